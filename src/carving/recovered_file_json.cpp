/*
 * Encodes a RecoveredFile as a JSON object and decodes one back. One decode template serves both
 * the ordered and the plain nlohmann types. It reads the required keys id, index, label, ext,
 * deviceOffset and size in that order, then the optional ones, and stops at the first fault,
 * returning its key and a reason. Encoding writes keys in a fixed order and leaves out what
 * decoding restores by default: a carved origin, and extents of fewer than two pieces.
 */
#include "carving/recovered_file_json.hpp"

#include "carving/internet_date.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kestrune {

namespace {

using Failure = std::unexpected<RecoveredFileDecodingError>;

// Every check returns through this, so the error always carries the key at fault for description
// to quote.
Failure fail(std::string_view key, std::string_view reason) {
  return Failure(RecoveredFileDecodingError{std::string(key), std::string(reason)});
}

// Null for an absent key; otherwise a pointer into the object, valid only while the object lives.
template <class Json>
const Json* find(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class Json>
std::expected<std::uint64_t, RecoveredFileDecodingError> unsignedValue(const Json& value, std::string_view key) {
  // nlohmann keeps non-negative integers as unsigned and negative ones as signed; a
  // fraction or exponent is a float. Only the first is a valid offset or size.
  if (!value.is_number_unsigned()) return fail(key, "expected an unsigned integer");
  return value.template get<std::uint64_t>();
}

template <class Json>
std::expected<std::int64_t, RecoveredFileDecodingError> signedValue(const Json& value, std::string_view key) {
  // An unsigned value above INT64_MAX would wrap when cast, so it is refused: 9223372036854775808
  // fails as out of range while 9223372036854775807 is kept.
  if (value.is_number_unsigned()) {
    const auto raw = value.template get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(key, "integer out of range");
    }
    return static_cast<std::int64_t>(raw);
  }
  // A negative integer is stored signed and passes here; a float such as 3.0 fails.
  if (!value.is_number_integer()) return fail(key, "expected an integer");
  return value.template get<std::int64_t>();
}

template <class Json>
std::expected<std::string, RecoveredFileDecodingError> textValue(const Json& value, std::string_view key) {
  if (!value.is_string()) return fail(key, "expected a string");
  return value.template get<std::string>();
}

template <class Json>
std::expected<RecoveredFile, RecoveredFileDecodingError> decode(const Json& object) {
  if (!object.is_object()) return fail("", "expected an object");
  RecoveredFile file;

  // Yields the value or a "missing" failure, which the caller passes on unchanged.
  const auto required = [&](std::string_view key) -> std::expected<const Json*, RecoveredFileDecodingError> {
    const Json* value = find(object, key);
    if (value == nullptr) return fail(key, "missing");
    return value;
  };
  // Null under an optional key reads as missing.
  const auto optional = [&](std::string_view key) -> const Json* {
    const Json* value = find(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
  };

  {
    const auto value = required("id");
    if (!value) return Failure(value.error());
    const auto text = textValue(**value, "id");
    if (!text) return Failure(text.error());
    const auto id = Uuid::parse(*text);
    if (!id) return fail("id", "not a UUID");
    file.id = *id;
  }
  {
    const auto value = required("index");
    if (!value) return Failure(value.error());
    const auto index = signedValue(**value, "index");
    if (!index) return Failure(index.error());
    file.index = *index;
  }
  // Both text fields go through one loop by pointer into the record; a failure on "label" returns
  // before "ext" is read.
  for (const auto& [key, target] : {std::pair<std::string_view, std::string*>{"label", &file.label},
                                    std::pair<std::string_view, std::string*>{"ext", &file.ext}}) {
    const auto value = required(key);
    if (!value) return Failure(value.error());
    auto text = textValue(**value, key);
    if (!text) return Failure(text.error());
    *target = std::move(*text);
  }
  for (const auto& [key, target] : {std::pair<std::string_view, std::uint64_t*>{"deviceOffset", &file.deviceOffset},
                                    std::pair<std::string_view, std::uint64_t*>{"size", &file.size}}) {
    const auto value = required(key);
    if (!value) return Failure(value.error());
    const auto number = unsignedValue(**value, key);
    if (!number) return Failure(number.error());
    *target = *number;
  }
  // Only a JSON boolean is taken; 0 or the text "true" fails.
  if (const Json* value = optional("structuralClean")) {
    if (!value->is_boolean()) return fail("structuralClean", "expected true or false");
    file.structuralClean = value->template get<bool>();
  }
  if (const Json* value = optional("origin")) {
    const auto text = textValue(*value, "origin");
    if (!text) return Failure(text.error());
    // Matching is exact and case-sensitive, so "Carved" fails as an unknown origin.
    const auto origin = recoveredFileOriginFromRawValue(*text);
    if (!origin) return fail("origin", "unknown origin");
    file.origin = *origin;
  }
  for (const auto& [key, target] :
       {std::pair<std::string_view, std::optional<std::string>*>{"originalName", &file.originalName},
        std::pair<std::string_view, std::optional<std::string>*>{"originalFolder", &file.originalFolder}}) {
    if (const Json* value = optional(key)) {
      auto text = textValue(*value, key);
      if (!text) return Failure(text.error());
      *target = std::move(*text);
    }
  }
  if (const Json* value = optional("listedDate")) {
    const auto text = textValue(*value, "listedDate");
    if (!text) return Failure(text.error());
    const auto date = parseInternetDate(*text);
    if (!date) return fail("listedDate", "not an RFC 3339 date-time without fractional seconds");
    file.listedDate = *date;
  }
  if (const Json* value = optional("extents")) {
    if (!value->is_array()) return fail("extents", "expected an array");
    std::vector<FileExtent> extents;
    extents.reserve(value->size());
    // Each piece must be an object holding unsigned offset and length; one bad piece fails the
    // whole record.
    for (const Json& piece : *value) {
      if (!piece.is_object()) return fail("extents", "expected extent objects");
      FileExtent extent;
      for (const auto& [key, target] : {std::pair<std::string_view, std::uint64_t*>{"offset", &extent.offset},
                                        std::pair<std::string_view, std::uint64_t*>{"length", &extent.length}}) {
        const Json* field = find(piece, key);
        if (field == nullptr) return fail("extents", fmt::format("extent without \"{}\"", key));
        // The error is filed under "extents" rather than the inner key, so it names the array that
        // holds the fault.
        const auto number = unsignedValue(*field, "extents");
        if (!number) return Failure(number.error());
        *target = *number;
      }
      extents.push_back(extent);
    }
    // A single piece is never written; reading one back as no pieces keeps the record's
    // promise that a fragmented file has at least two.
    if (extents.size() >= 2) file.extents = std::move(extents);
  }
  // Optional fields the object omits keep the defaults RecoveredFile declares.
  return file;
}

}  // namespace

std::string RecoveredFileDecodingError::description() const {
  // With key "size" and reason "missing" this gives: The recovered file record is invalid: "size":
  // missing.
  if (key.empty()) return fmt::format("The recovered file record is invalid: {}.", reason);
  return fmt::format("The recovered file record is invalid: \"{}\": {}.", key, reason);
}

nlohmann::ordered_json encodeRecoveredFile(const RecoveredFile& file) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = file.id.text();
  object["index"] = file.index;
  object["label"] = file.label;
  object["ext"] = file.ext;
  object["deviceOffset"] = file.deviceOffset;
  object["size"] = file.size;
  object["structuralClean"] = file.structuralClean;
  // A carved origin is left out, since decoding reads a missing origin as carved.
  if (file.origin != RecoveredFileOrigin::carved) object["origin"] = std::string(rawValue(file.origin));
  if (file.originalName) object["originalName"] = *file.originalName;
  if (file.originalFolder) object["originalFolder"] = *file.originalFolder;
  if (file.listedDate) {
    // A date formatInternetDate cannot write is dropped rather than failing the record, which then
    // decodes with no listed date.
    if (auto text = formatInternetDate(*file.listedDate)) object["listedDate"] = std::move(*text);
  }
  // A single-piece list is not written, so it reads back as absent, like a file never split.
  if (file.extents && file.extents->size() >= 2) {
    nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
    for (const FileExtent& extent : *file.extents) {
      nlohmann::ordered_json piece = nlohmann::ordered_json::object();
      piece["offset"] = extent.offset;
      piece["length"] = extent.length;
      pieces.push_back(std::move(piece));
    }
    object["extents"] = std::move(pieces);
  }
  return object;
}

// Both overloads share decode, so plain and ordered documents are held to the same checks.
std::expected<RecoveredFile, RecoveredFileDecodingError> decodeRecoveredFile(const nlohmann::ordered_json& object) {
  return decode(object);
}

std::expected<RecoveredFile, RecoveredFileDecodingError> decodeRecoveredFile(const nlohmann::json& object) {
  return decode(object);
}

}  // namespace kestrune
