/*
 * Unpacks the packed 16-bit date and time words of FAT-style entries into seconds since 1970 and
 * turns them into instants. localSeconds rejects impossible fields and counts the wall-clock
 * reading as if it were UTC, using daysFromCivil for the day count. zonedDate then subtracts the
 * zone's offset, or uses the reading unchanged when no zone is set.
 */
#include "filesystem/filesystem_clock.hpp"

namespace kestrune {
namespace {

// Gregorian rule: 1900 is not a leap year, 2000 is, 2024 is.
bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Only called with months 1 to 12, so the default branch serves the remaining 31-day months.
std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return isLeapYear(year) ? 29 : 28;
    default:
      return 31;
  }
}

// Rounds toward negative infinity, unlike `/`: floorDivide(-1, 400) gives -1, not 0.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<double> FilesystemClock::localSeconds(std::uint16_t date, std::uint16_t time) {
  // Bits 0-4 hold the day, bits 5-8 the month and bits 9-15 the years after 1980, so the years run
  // from 1980 to 2107.
  const std::int64_t day = date & 0x1F;
  const std::int64_t month = (date >> 5) & 0x0F;
  const std::int64_t year = 1980 + (date >> 9);
  if (day == 0 || month == 0 || month > 12 || day > daysInMonth(year, month)) return std::nullopt;
  // Seconds are stored halved, so 0 to 29 stand for 0 to 58; 30 and 31 are rejected below.
  const std::int64_t twoSeconds = time & 0x1F;
  const std::int64_t minutes = (time >> 5) & 0x3F;
  const std::int64_t hours = time >> 11;
  if (hours >= 24 || minutes >= 60 || twoSeconds >= 30) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day);
  return static_cast<double>(days * 86'400 + hours * 3'600 + minutes * 60 + twoSeconds * 2);
}

// Counts from a year that starts in March, so a leap day falls at the year's end, within 400-year
// eras of 146,097 days; 1970-01-01 gives y 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra
// 135,080, and 4 × 146,097 + 135,080 - 719,468 = 0.
std::int64_t FilesystemClock::daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floorDivide(y, 400);
  const std::int64_t yearOfEra = y - era * 400;
  // Months are shifted so that March is 0; (153 × m + 2) / 5 gives the days before each month,
  // e.g. January as m 10 gives 306.
  const std::int64_t dayOfYear = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;
}

FilesystemClock::Instant FilesystemClock::zonedDate(double local) const {
  if (!timeZone) return instant(local);
  // The second look-up takes the offset in force at the result itself, which matters for
  // wall-clock times close to a daylight-saving change.
  const auto first = static_cast<double>(timeZone->secondsFromUTC(local));
  const auto offset = static_cast<double>(timeZone->secondsFromUTC(local - first));
  return instant(local - offset);
}

}  // namespace kestrune
