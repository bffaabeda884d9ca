#include "catalog/session_json.hpp"

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "carving/internet_date.hpp"
#include "carving/recovered_file_json.hpp"
#include "catalog/file_meta_json.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;
using Failure = std::unexpected<SessionDecodingError>;

Failure fail(std::string_view key, std::string_view reason) {
  return Failure(SessionDecodingError{std::string(key), std::string(reason)});
}

// The deepest a session document goes is five levels (files, a file, its extents, an extent);
// unknown keys may nest a little more. Anything far deeper is refused before the parser builds
// a tree whose size the file, not the format, would decide.
constexpr std::size_t kMaximumNesting = 64;

bool nestingWithinBound(ByteView bytes) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const std::uint8_t byte : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
      continue;
    }
    if (byte == '"') {
      inString = true;
    } else if (byte == '{' || byte == '[') {
      if (++depth > kMaximumNesting) return false;
    } else if ((byte == '}' || byte == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Null under a key reads as absent.
const Json* present(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::expected<std::string, SessionDecodingError> requiredText(const Json& object, std::string_view key) {
  const Json* value = present(object, key);
  if (value == nullptr) return fail(key, "missing");
  if (!value->is_string()) return fail(key, "expected a string");
  return value->get<std::string>();
}

std::expected<std::uint64_t, SessionDecodingError> unsignedNumber(const Json& value, std::string_view key) {
  if (!value.is_number_unsigned()) return fail(key, "expected an unsigned integer");
  return value.get<std::uint64_t>();
}

std::expected<Session, SessionDecodingError> decode(const Json& document) {
  if (!document.is_object()) return fail("", "expected an object");
  Session session;

  auto identity = requiredText(document, "identity");
  if (!identity) return Failure(identity.error());
  session.identity = std::move(*identity);

  if (const Json* value = present(document, "mediaUUID")) {
    if (!value->is_string()) return fail("mediaUUID", "expected a string");
    session.mediaUUID = value->get<std::string>();
  }

  auto mediaName = requiredText(document, "mediaName");
  if (!mediaName) return Failure(mediaName.error());
  session.mediaName = std::move(*mediaName);

  {
    const Json* value = present(document, "sizeBytes");
    if (value == nullptr) return fail("sizeBytes", "missing");
    const auto size = unsignedNumber(*value, "sizeBytes");
    if (!size) return Failure(size.error());
    session.sizeBytes = *size;
  }

  auto fingerprint = requiredText(document, "fingerprint");
  if (!fingerprint) return Failure(fingerprint.error());
  session.fingerprint = std::move(*fingerprint);

  {
    const auto text = requiredText(document, "savedAt");
    if (!text) return Failure(text.error());
    const auto date = parseInternetDate(*text);
    if (!date) return fail("savedAt", "not an RFC 3339 date-time without fractional seconds");
    session.savedAt = *date;
  }

  {
    const Json* value = present(document, "files");
    if (value == nullptr) return fail("files", "missing");
    if (!value->is_array()) return fail("files", "expected an array");
    session.files.reserve(value->size());
    for (const Json& object : *value) {
      // The record reader folds a lone extent into none; a stored list of fewer than two
      // pieces is not what the writer writes, so it is refused rather than reinterpreted.
      if (object.is_object()) {
        if (const Json* extents = present(object, "extents");
            extents != nullptr && extents->is_array() && extents->size() < 2) {
          return fail("files", "a file lists fewer than two extents");
        }
      }
      auto file = decodeRecoveredFile(object);
      if (!file) return fail("files", file.error().description());
      session.files.push_back(std::move(*file));
    }
  }

  {
    const Json* value = present(document, "meta");
    if (value == nullptr) return fail("meta", "missing");
    if (!value->is_object()) return fail("meta", "expected an object");
    for (const auto& [key, object] : value->items()) {
      auto meta = decodeFileMeta(object);
      if (!meta) return fail("meta", meta.error().description());
      session.meta.emplace_hint(session.meta.end(), key, std::move(*meta));
    }
  }

  if (const Json* value = present(document, "lastScannedOffset")) {
    const auto offset = unsignedNumber(*value, "lastScannedOffset");
    if (!offset) return Failure(offset.error());
    session.lastScannedOffset = *offset;
  }
  return session;
}

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

std::string SessionDecodingError::description() const {
  if (key.empty()) return fmt::format("The saved session is invalid: {}.", reason);
  return fmt::format("The saved session is invalid: \"{}\": {}.", key, reason);
}

std::string SessionEncodingError::description() const {
  return fmt::format("The session could not be written: {}.", reason);
}

std::string writeSessionJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, SessionEncodingError> encodeSessionDocument(const Session& session) {
  return encodeSessionDocument(session, session.meta);
}

std::expected<std::string, SessionEncodingError> encodeSessionDocument(const Session& session,
                                                                       const std::map<std::string, FileMeta>& meta) {
  const auto savedAt = formatInternetDate(session.savedAt);
  if (!savedAt) return std::unexpected(SessionEncodingError{"the save date has no four-digit year"});
  try {
    std::string out;
    out.reserve(256 + session.files.size() * 420);
    out += '{';
    appendKey(out, "identity");
    out += writeSessionJSON(session.identity);
    if (session.mediaUUID) {
      out += ',';
      appendKey(out, "mediaUUID");
      out += writeSessionJSON(*session.mediaUUID);
    }
    out += ',';
    appendKey(out, "mediaName");
    out += writeSessionJSON(session.mediaName);
    out += ',';
    appendKey(out, "sizeBytes");
    out += std::to_string(session.sizeBytes);
    out += ',';
    appendKey(out, "fingerprint");
    out += writeSessionJSON(session.fingerprint);
    out += ',';
    appendKey(out, "savedAt");
    out += writeSessionJSON(*savedAt);
    out += ',';
    appendKey(out, "files");
    out += '[';
    bool first = true;
    for (const RecoveredFile& file : session.files) {
      if (!first) out += ',';
      first = false;
      out += writeSessionJSON(encodeRecoveredFile(file));
    }
    out += "],";
    appendKey(out, "meta");
    out += '{';
    first = true;
    for (const auto& [key, entry] : meta) {
      if (!first) out += ',';
      first = false;
      out += writeSessionJSON(key);
      out += ':';
      out += writeSessionJSON(encodeFileMeta(entry));
    }
    out += '}';
    if (session.lastScannedOffset) {
      out += ',';
      appendKey(out, "lastScannedOffset");
      out += std::to_string(*session.lastScannedOffset);
    }
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(SessionEncodingError{"not enough memory"});
  } catch (const std::length_error&) {
    return std::unexpected(SessionEncodingError{"not enough memory"});
  }
}

std::expected<Session, SessionDecodingError> decodeSession(ByteView document) {
  if (!nestingWithinBound(document)) return fail("", "nested too deeply");
  try {
    const auto* begin = reinterpret_cast<const char*>(document.data());
    const Json parsed = Json::parse(begin, begin + document.size(), nullptr, false);
    if (parsed.is_discarded()) return fail("", "not JSON");
    return decode(parsed);
  } catch (const std::bad_alloc&) {
    return fail("", "not enough memory");
  } catch (const std::length_error&) {
    return fail("", "not enough memory");
  } catch (const nlohmann::json::exception& error) {
    return fail("", error.what());
  }
}

}  // namespace kestrune
