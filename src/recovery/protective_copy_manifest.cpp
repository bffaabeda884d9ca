/*
 * Converts the copy's manifest to and from JSON. encoded writes each field under its own key, with
 * the creation time as an internet date in whole seconds and the media UUID only when set. decoded
 * reads those keys back through accessors that accept only the exact JSON kind. Any missing,
 * mistyped or unparsable field gives ManifestInvalid, and unknown keys are ignored. decoded never
 * calls sizesAreValid, so it returns manifests with any sizes; that check is left to
 * sizesAreValid.
 */
#include "recovery/protective_copy_manifest.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "carving/internet_date.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;
using Seconds = std::chrono::seconds;

// The manifest's dates are internet dates like every other document's; the creation time is
// always the present, so it always has a four-digit form.
std::string isoText(std::chrono::system_clock::time_point when) {
  // floor drops the fraction, so 12:00:00.9 is written as 12:00:00, and a decoded manifest differs
  // from one that held subsecond time.
  const auto seconds = std::chrono::floor<Seconds>(when).time_since_epoch().count();
  return formatInternetDate(RecoveredFile::Date(std::chrono::duration<double>(static_cast<double>(seconds))))
      .value_or("1970-01-01T00:00:00Z");
}

// A date the system clock cannot hold (it counts nanoseconds: about the years 1678 to 2262)
// cannot be a copy's creation time, and converting it would overflow: it reads as invalid.
std::optional<std::chrono::system_clock::time_point> parseIso(std::string_view text) {
  const auto date = parseInternetDate(text);
  if (!date) return std::nullopt;
  // Fractions round down, matching the floor used when writing, so -0.5 s becomes -1 s.
  const auto seconds = static_cast<std::int64_t>(std::floor(date->time_since_epoch().count()));
  constexpr auto kEarliest = std::chrono::floor<Seconds>(std::chrono::system_clock::time_point::min());
  constexpr auto kLatest = std::chrono::floor<Seconds>(std::chrono::system_clock::time_point::max());
  // Both ends are excluded, so every accepted whole-second value converts back to a nanosecond
  // time point without reaching the clock's limits.
  if (seconds <= kEarliest.time_since_epoch().count() || seconds >= kLatest.time_since_epoch().count()) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(Seconds(seconds));
}

// Checked accessors: the JSON kind must be the one the field needs; nothing is converted.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsignedValue(const Json* value) {
  // nlohmann reads non-negative integers as unsigned, so 4096 passes, while -1, 4096.0 and "4096"
  // are refused.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> signedValue(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // Values above INT64_MAX are refused instead of wrapping to a negative number.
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
  // The chain requires kMinChunkBytes ≤ retryBytes ≤ chunkBytes ≤ kMaxChunkBytes and 1 ≤
  // granularityBytes ≤ chunkBytes; no size has to divide another.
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
  // An unset UUID leaves the key out; decoded treats an absent key and null the same way.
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
  // Without exceptions, malformed text yields a discarded value, which is checked next, along with
  // a top level that is not an object.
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
  // All eight fields are read before any is stored. schemaVersion only has to be an integer; its
  // value is not checked here.
  if (!schema || !id || !created || !name || !size || !chunk || !retry || !granularity) return std::unexpected(invalid);
  const auto uuid = Uuid::parse(*id);
  const auto date = parseIso(*created);
  if (!uuid || !date) return std::unexpected(invalid);
  if (const Json* mediaUUID = member(json, "sourceMediaUUID"); mediaUUID != nullptr && !mediaUUID->is_null()) {
    // Any kind other than a string or null makes the whole manifest invalid.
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
