/*
 * Reads and writes FileMeta as JSON objects. One decode template serves both ordered and plain
 * json: it checks the keys in turn and stops at the first failure, naming the key and the reason.
 * The encoder writes only the fields that are present, and integrity always, as its raw number.
 */
#include "catalog/file_meta_json.hpp"

#include <fmt/format.h>

#include "carving/internet_date.hpp"

namespace kestrune {

namespace {

using Failure = std::unexpected<FileMetaDecodingError>;

// Wraps the key and the reason into the unexpected value that decode returns.
Failure fail(std::string_view key, std::string_view reason) {
  return Failure(FileMetaDecodingError{std::string(key), std::string(reason)});
}

template <class Json>
std::expected<FileMeta, FileMetaDecodingError> decode(const Json& object) {
  if (!object.is_object()) return fail("", "expected an object");
  FileMeta meta;

  // Null under an optional key reads as absent.
  const auto optional = [&](std::string_view key) -> const Json* {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
  };

  // A present date must be text that parses, or the whole object fails.
  if (const Json* value = optional("date")) {
    if (!value->is_string()) return fail("date", "expected a date text");
    const auto date = parseInternetDate(value->template get_ref<const std::string&>());
    if (!date) return fail("date", "not an internet date-time");
    meta.date = *date;
  }
  // Both camera fields go through one check; an empty string stays present, not absent.
  for (const auto& [key, target] :
       {std::pair<std::string_view, std::optional<std::string>*>{"cameraModel", &meta.cameraModel},
        std::pair<std::string_view, std::optional<std::string>*>{"cameraSerial", &meta.cameraSerial}}) {
    if (const Json* value = optional(key)) {
      if (!value->is_string()) return fail(key, "expected a string");
      *target = value->template get<std::string>();
    }
  }

  // Unlike the optional keys, null here is not absent: it is neither kind of integer, so it fails
  // as "expected an integer".
  const auto integrity = object.find("integrity");
  if (integrity == object.end()) return fail("integrity", "missing");
  // Only whole numbers: a fraction or a text is not a verdict.
  std::optional<Integrity> verdict;
  // Unsigned values are compared before the cast, because one above the int64 range would wrap to
  // a negative number. For example, 3 gives no verdict and fails as "not a verdict".
  if (integrity->is_number_unsigned()) {
    verdict = integrity->template get<std::uint64_t>() <= 2
                  ? integrityFromRawValue(static_cast<std::int64_t>(integrity->template get<std::uint64_t>()))
                  : std::nullopt;
  } else if (integrity->is_number_integer()) {
    // Negative integers map directly: -1 is unknown, and -2 gives no verdict.
    verdict = integrityFromRawValue(integrity->template get<std::int64_t>());
  } else {
    return fail("integrity", "expected an integer");
  }
  if (!verdict) return fail("integrity", "not a verdict");
  meta.integrity = *verdict;
  return meta;
}

}  // namespace

std::string FileMetaDecodingError::description() const {
  // An empty key gives, for example, "File metadata: expected an object".
  if (key.empty()) return fmt::format("File metadata: {}", reason);
  return fmt::format("File metadata, {}: {}", key, reason);
}

nlohmann::ordered_json encodeFileMeta(const FileMeta& meta) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (meta.date) {
    // A date that formatInternetDate cannot write is left out, and the rest of the object is still
    // written.
    if (auto text = formatInternetDate(*meta.date)) object["date"] = std::move(*text);
  }
  if (meta.cameraModel) object["cameraModel"] = *meta.cameraModel;
  if (meta.cameraSerial) object["cameraSerial"] = *meta.cameraSerial;
  // Cast to int so that the raw value is stored as a JSON number from -1 to 2.
  object["integrity"] = static_cast<int>(rawValue(meta.integrity));
  return object;
}

std::expected<FileMeta, FileMetaDecodingError> decodeFileMeta(const nlohmann::ordered_json& object) {
  return decode(object);
}

std::expected<FileMeta, FileMetaDecodingError> decodeFileMeta(const nlohmann::json& object) { return decode(object); }

}  // namespace kestrune
