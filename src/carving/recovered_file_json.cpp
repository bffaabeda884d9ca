#include "carving/recovered_file_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kestrune {

namespace {

using Date = RecoveredFile::Date;
using Failure = std::unexpected<RecoveredFileDecodingError>;

Failure fail(std::string_view key, std::string_view reason) {
  return Failure(RecoveredFileDecodingError{std::string(key), std::string(reason)});
}

// Whole seconds: sub-second precision is not part of the stored form. Dates outside the
// four-digit years cannot be written in this form; such a date is left out rather than
// written in a form that would make the whole session unreadable.
std::optional<std::string> formatDate(Date date) {
  const double seconds = date.time_since_epoch().count();
  // Years 0001 to 9999.
  constexpr double kFirst = -62135596800.0;
  constexpr double kPastLast = 253402300800.0;
  if (!std::isfinite(seconds) || seconds < kFirst || seconds >= kPastLast) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  const std::chrono::sys_seconds instant{std::chrono::seconds(whole)};
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{instant - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at > text.size() || count > text.size() - at) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// An RFC 3339 date-time without a fractional part: "2024-03-05T14:07:09Z" or with a
// numeric offset such as "+01:00".
std::optional<Date> parseDate(std::string_view text) {
  if (text.size() < 20) return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;

  std::int64_t offsetSeconds = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto offsetHours = digits(zone, 1, 2), offsetMinutes = digits(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t local = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 +
                             *hour * 3600 + *minute * 60 + *second;
  return Date(std::chrono::duration<double>(static_cast<double>(local - offsetSeconds)));
}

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
  if (value.is_number_unsigned()) {
    const auto raw = value.template get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(key, "integer out of range");
    }
    return static_cast<std::int64_t>(raw);
  }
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
  if (const Json* value = optional("structuralClean")) {
    if (!value->is_boolean()) return fail("structuralClean", "expected true or false");
    file.structuralClean = value->template get<bool>();
  }
  if (const Json* value = optional("origin")) {
    const auto text = textValue(*value, "origin");
    if (!text) return Failure(text.error());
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
    const auto date = parseDate(*text);
    if (!date) return fail("listedDate", "not an RFC 3339 date-time without fractional seconds");
    file.listedDate = *date;
  }
  if (const Json* value = optional("extents")) {
    if (!value->is_array()) return fail("extents", "expected an array");
    std::vector<FileExtent> extents;
    extents.reserve(value->size());
    for (const Json& piece : *value) {
      if (!piece.is_object()) return fail("extents", "expected extent objects");
      FileExtent extent;
      for (const auto& [key, target] : {std::pair<std::string_view, std::uint64_t*>{"offset", &extent.offset},
                                        std::pair<std::string_view, std::uint64_t*>{"length", &extent.length}}) {
        const Json* field = find(piece, key);
        if (field == nullptr) return fail("extents", fmt::format("extent without \"{}\"", key));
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
  return file;
}

}  // namespace

std::string RecoveredFileDecodingError::description() const {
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
  if (file.origin != RecoveredFileOrigin::carved) object["origin"] = std::string(rawValue(file.origin));
  if (file.originalName) object["originalName"] = *file.originalName;
  if (file.originalFolder) object["originalFolder"] = *file.originalFolder;
  if (file.listedDate) {
    if (auto text = formatDate(*file.listedDate)) object["listedDate"] = std::move(*text);
  }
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

std::expected<RecoveredFile, RecoveredFileDecodingError> decodeRecoveredFile(const nlohmann::ordered_json& object) {
  return decode(object);
}

std::expected<RecoveredFile, RecoveredFileDecodingError> decodeRecoveredFile(const nlohmann::json& object) {
  return decode(object);
}

}  // namespace kestrune
