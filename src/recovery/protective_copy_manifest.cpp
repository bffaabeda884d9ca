#include "recovery/protective_copy_manifest.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrune {

namespace {

using Json = nlohmann::json;
using Seconds = std::chrono::seconds;

std::string isoText(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<Seconds>(when).time_since_epoch().count();
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (::gmtime_r(&t, &utc) == nullptr) return "1970-01-01T00:00:00Z";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" / "-HH:MM".
std::optional<std::chrono::system_clock::time_point> parseIso(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + ((month == 2 && leap) ? 1 : 0)) return std::nullopt;
  std::int64_t offsetSeconds = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t total = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return std::chrono::system_clock::time_point(Seconds(total));
}

// Checked accessors: the JSON kind must be the one the field needs; nothing is converted.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsignedValue(const Json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> signedValue(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> textValue(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

bool ProtectiveCopyManifest::sizesAreValid() const {
  return sourceSizeBytes >= 1 && sourceSizeBytes <= kMaxSourceSizeBytes && chunkBytes >= kMinChunkBytes &&
         chunkBytes <= kMaxChunkBytes && retryBytes >= kMinChunkBytes && retryBytes <= chunkBytes &&
         granularityBytes >= 1 && granularityBytes <= chunkBytes;
}

Bytes ProtectiveCopyManifest::encoded() const {
  Json json = Json::object();  // keys come out sorted
  json["schemaVersion"] = schemaVersion;
  json["copyID"] = copyID.text();
  json["createdAt"] = isoText(createdAt);
  json["sourceMediaName"] = sourceMediaName;
  json["sourceSizeBytes"] = sourceSizeBytes;
  if (sourceMediaUUID) json["sourceMediaUUID"] = *sourceMediaUUID;
  json["chunkBytes"] = chunkBytes;
  json["retryBytes"] = retryBytes;
  json["granularityBytes"] = granularityBytes;
  // Invalid UTF-8 in a name is written as U+FFFD rather than refused.
  const std::string text = json.dump(2, ' ', false, Json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

std::expected<ProtectiveCopyManifest, ProtectiveCopyError> ProtectiveCopyManifest::decoded(ByteView bytes) {
  const ProtectiveCopyError invalid = ProtectiveCopyError::ManifestInvalid{};
  const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(invalid);

  ProtectiveCopyManifest manifest;
  const auto schema = signedValue(member(json, "schemaVersion"));
  const auto id = textValue(member(json, "copyID"));
  const auto created = textValue(member(json, "createdAt"));
  const auto name = textValue(member(json, "sourceMediaName"));
  const auto size = unsignedValue(member(json, "sourceSizeBytes"));
  const auto chunk = unsignedValue(member(json, "chunkBytes"));
  const auto retry = unsignedValue(member(json, "retryBytes"));
  const auto granularity = unsignedValue(member(json, "granularityBytes"));
  if (!schema || !id || !created || !name || !size || !chunk || !retry || !granularity) return std::unexpected(invalid);
  const auto uuid = Uuid::parse(*id);
  const auto date = parseIso(*created);
  if (!uuid || !date) return std::unexpected(invalid);
  if (const Json* mediaUUID = member(json, "sourceMediaUUID"); mediaUUID != nullptr && !mediaUUID->is_null()) {
    if (!mediaUUID->is_string()) return std::unexpected(invalid);
    manifest.sourceMediaUUID = mediaUUID->get<std::string>();
  }
  manifest.schemaVersion = *schema;
  manifest.copyID = *uuid;
  manifest.createdAt = *date;
  manifest.sourceMediaName = *name;
  manifest.sourceSizeBytes = *size;
  manifest.chunkBytes = *chunk;
  manifest.retryBytes = *retry;
  manifest.granularityBytes = *granularity;
  return manifest;
}

}  // namespace kestrune
