/*
 * Turns a Session into the bytes written to disk, shortening camera model and serial labels whose
 * JSON form exceeds kCameraLabelBound. encodedPayload first sorts the labels into those that fit
 * and those that are too long, keyed by canonical form so that equivalent spellings count once.
 * Each over-long label then gets a bounded form: a prefix of its repaired text, the ellipsis, 20
 * hex digits of its SHA-256 and, when needed, an attempt counter, chosen to differ canonically
 * from every label in use. The rewritten metadata goes into a copy, and allocation and JSON errors
 * become PayloadEncodingError values.
 */
#include <cstddef>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "catalog/session_json.hpp"
#include "catalog/session_store_internal.hpp"
#include "catalog/unicode_text.hpp"
#include "platform/sha256.hpp"

namespace kestrune::SessionStore {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Labels that are canonically equivalent are one label.
std::string canonical(const std::string& label) { return unicode::isASCII(label) ? label : unicode::nfc(label); }

// Sizes are measured as the writer emits them, quotes and escapes included, because the bound
// applies to the encoded label.
std::size_t jsonSize(const std::string& text) { return writeSessionJSON(text).size(); }

// Byte offsets at which each Unicode scalar value of well-formed UTF-8 begins, plus the end.
std::vector<std::size_t> scalarBoundaries(const std::string& text) {
  std::vector<std::size_t> boundaries;
  boundaries.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte starts a scalar unless it is a continuation byte (10xxxxxx); for "aé", bytes 61 C3
    // A9, the result is {0, 1, 3}.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) boundaries.push_back(i);
  }
  boundaries.push_back(text.size());
  return boundaries;
}

// Well-formed UTF-8: the writer turns each ill-formed sequence into U+FFFD, so cutting the
// repaired text never splits what the writer would have written.
std::string repaired(const std::string& text) {
  // Writing the label as a JSON string and parsing it back yields its repaired form.
  const nlohmann::ordered_json value = text;
  const std::string quoted = writeSessionJSON(value);
  // Unescape only what the writer escapes: the prefix is rebuilt from scalar values, so the
  // escaped form is decoded back through the parser.
  return nlohmann::ordered_json::parse(quoted).get<std::string>();
}

std::optional<std::string> boundedForm(const std::string& label, std::unordered_set<std::string>& fitting) {
  // The digest is taken from the original label, not the repaired one.
  const auto digest = Sha256::digest(ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  const std::string hex = toHex(digest).substr(0, 20);
  // count0, the number of labels already in use, caps the attempts at count0 + 1, each with a
  // different counter suffix.
  const std::size_t count0 = fitting.size();
  const std::string text = repaired(label);
  const std::vector<std::size_t> boundaries = scalarBoundaries(text);
  const std::size_t scalars = boundaries.size() - 1;

  for (std::size_t attempt = 0;; ++attempt) {
    std::string suffix = std::string(kEllipsis) + hex;
    if (attempt > 0) suffix += fmt::format("_{}", attempt);
    // When the suffix alone is over the bound, no prefix length can help, so the label has no
    // bounded form.
    if (jsonSize(suffix) > kCameraLabelBound) return std::nullopt;

    std::size_t lo = 0;
    std::size_t hi = scalars;
    while (lo < hi) {
      // Binary search for the largest scalar count whose prefix plus suffix fits; mid rounds up so
      // lo = mid always moves, e.g. lo 0 and hi 1 give mid 1.
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (jsonSize(text.substr(0, boundaries[mid]) + suffix) <= kCameraLabelBound) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // lo may be 0, leaving only the suffix, which the check above has shown to fit.
    std::string candidate = text.substr(0, boundaries[lo]) + suffix;
    // Recording the canonical form in fitting stops later over-long labels from taking the same
    // shortened form.
    if (fitting.insert(canonical(candidate)).second) return candidate;
    if (attempt == count0) return std::nullopt;
  }
}

}  // namespace

std::string PayloadEncodingError::description() const {
  return std::visit(
      Overloaded{
          [](const CameraLabelsExhausted&) {
            return std::string("The session could not be written: a camera name has no unique shortened form.");
          },
          [](const EncodingFailed& failed) {
            return fmt::format("The session could not be written: {}.", failed.reason);
          },
      },
      value());
}

std::expected<Bytes, PayloadEncodingError> encodedPayload(const Session& session) {
  try {
    std::unordered_set<std::string> fitting;
    std::map<std::string, std::string> overLong;  // canonical form -> the label as first seen
    const auto sort = [&](const std::optional<std::string>& label) {
      if (!label) return;
      std::string key = canonical(*label);
      // A label canonically equal to one already seen is skipped, so the first spelling seen is
      // the one kept in overLong.
      if (fitting.contains(key) || overLong.contains(key)) return;
      // Fitting labels stay as they are, and their canonical forms are reserved against the
      // shortened forms made later.
      if (jsonSize(*label) <= kCameraLabelBound) {
        fitting.insert(std::move(key));
      } else {
        overLong.emplace(std::move(key), *label);
      }
    };
    for (const auto& [id, meta] : session.meta) {
      sort(meta.cameraModel);
      sort(meta.cameraSerial);
    }

    std::expected<std::string, SessionEncodingError> document;
    // With no over-long label the session is encoded unchanged.
    if (overLong.empty()) {
      document = encodeSessionDocument(session);
    } else {
      std::map<std::string, std::string> replacements;  // canonical form -> bounded form
      // std::map visits keys in order, so for the same labels the bounded forms and their counters
      // come out the same.
      for (const auto& [key, label] : overLong) {
        auto bounded = boundedForm(label, fitting);
        if (!bounded) return std::unexpected(PayloadEncodingError::CameraLabelsExhausted{});
        replacements.emplace(key, std::move(*bounded));
      }
      // The session itself is left untouched; only this copy of its metadata is rewritten.
      std::map<std::string, FileMeta> meta = session.meta;
      const auto replace = [&](std::optional<std::string>& label) {
        if (!label) return;
        // The lookup goes by canonical form, so every spelling of an over-long label gets the same
        // bounded form.
        const auto found = replacements.find(canonical(*label));
        if (found != replacements.end()) label = found->second;
      };
      for (auto& [id, entry] : meta) {
        replace(entry.cameraModel);
        replace(entry.cameraSerial);
      }
      document = encodeSessionDocument(session, meta);
    }
    if (!document) return std::unexpected(PayloadEncodingError::EncodingFailed{document.error().reason});
    return Bytes(document->begin(), document->end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(PayloadEncodingError::EncodingFailed{"not enough memory"});
  } catch (const std::length_error&) {
    return std::unexpected(PayloadEncodingError::EncodingFailed{"not enough memory"});
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(PayloadEncodingError::EncodingFailed{error.what()});
  }
}

}  // namespace kestrune::SessionStore
