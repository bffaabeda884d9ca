#pragma once
// FAT-style packed dates and times, and their conversion to instants in a chosen zone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "filesystem/time_zone.hpp"

namespace kestrune {

struct FilesystemClock {
  // Seconds since 1970-01-01 UTC, with the fractions some formats carry.
  using Instant = std::chrono::sys_time<std::chrono::duration<double>>;

  // The zone in which local timestamps are read; none reads them as UTC.
  std::shared_ptr<const TimeZone> timeZone;

  // Seconds since 1970-01-01 00:00 counting the wall-clock reading as if it were UTC; none
  // for an impossible date or time, which is never clamped.
  static std::optional<double> localSeconds(std::uint16_t date, std::uint16_t time);

  static std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day);

  // The instant at which the zone shows this wall-clock time.
  Instant zonedDate(double localSeconds) const;

  static Instant instant(double secondsSince1970) { return Instant(std::chrono::duration<double>(secondsSince1970)); }
};

}  // namespace kestrune
