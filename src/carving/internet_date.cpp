/*
 * Converts between a floating-point seconds-since-epoch date and the fixed 20-character UTC form,
 * using std::chrono calendar types. The writer floors to whole seconds and fills digits in place.
 * The reader checks each field's position and digits, validates the calendar date, then folds a Z
 * or ±hh:mm offset into a UTC second count.
 */
#include "carving/internet_date.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace kestrune {

namespace {

// Reads exactly count decimal digits starting at at; gives nothing if the span runs past the text
// or holds a non-digit. The bounds check subtracts rather than adds, so at + count cannot
// overflow.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at > text.size() || count > text.size() - at) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

bool formatInternetDate(RecoveredFile::Date date, std::array<char, 20>& out) {
  const double seconds = date.time_since_epoch().count();
  constexpr double kFirst = -62135596800.0;     // 0001-01-01T00:00:00Z
  constexpr double kPastLast = 253402300800.0;  // 10000-01-01T00:00:00Z
  if (!std::isfinite(seconds) || seconds < kFirst || seconds >= kPastLast) return false;
  // Floors rather than truncates, so -0.5 seconds becomes 1969-12-31T23:59:59, not the epoch
  // second.
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  const std::chrono::sys_seconds instant{std::chrono::seconds(whole)};
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{instant - day};
  // Writes value right to left in width digits, zero-padded; the range check above keeps every
  // field within its width, years 1 to 9999 included.
  const auto put = [&](std::size_t at, long value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i, value /= 10) out[at + i - 1] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<int>(ymd.year()), 4);
  out[4] = '-';
  put(5, static_cast<long>(static_cast<unsigned>(ymd.month())), 2);
  out[7] = '-';
  put(8, static_cast<long>(static_cast<unsigned>(ymd.day())), 2);
  out[10] = 'T';
  put(11, static_cast<long>(time.hours().count()), 2);
  out[13] = ':';
  put(14, static_cast<long>(time.minutes().count()), 2);
  out[16] = ':';
  put(17, static_cast<long>(time.seconds().count()), 2);
  out[19] = 'Z';
  return true;
}

std::optional<std::string> formatInternetDate(RecoveredFile::Date date) {
  std::array<char, 20> text{};
  if (!formatInternetDate(date, text)) return std::nullopt;
  return std::string(text.data(), text.size());
}

std::optional<RecoveredFile::Date> parseInternetDate(std::string_view text) {
  // Twenty characters is the minimum: nineteen for the date-time plus a zone of at least one
  // character.
  if (text.size() < 20) return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // ok() checks the day against the month and leap years, so 2023-02-29 is refused.
  if (!ymd.ok()) return std::nullopt;

  std::int64_t offsetSeconds = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto offsetHours = digits(zone, 1, 2), offsetMinutes = digits(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    // For example +01:30 gives 5400 seconds, which is subtracted below, so 10:00+01:30 becomes
    // 08:30 UTC.
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t local =
      std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + *hour * 3600 + *minute * 60 + *second;
  return RecoveredFile::Date(std::chrono::duration<double>(static_cast<double>(local - offsetSeconds)));
}

}  // namespace kestrune
