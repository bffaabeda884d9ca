/*
 * Tests formatInternetDate and parseInternetDate against a reference built from the standard
 * library's calendar. A table of fixed instants covers the epoch, fractions, the edges of years 1
 * and 9999 and non-finite values. Twenty thousand random instants across the whole range follow,
 * and each formatted text is parsed back.
 */
#include "carving/internet_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace kestrune {
namespace {

// Builds a Date from a fractional count of seconds since the epoch.
RecoveredFile::Date at(double seconds) { return RecoveredFile::Date(std::chrono::duration<double>(seconds)); }

// The date through the calendar of the standard library and a formatting library.
std::optional<std::string> reference(double seconds) {
  // The accepted range runs from 0001-01-01T00:00:00Z up to, but not including, 10000-01-01;
  // anything outside it or not finite has no text.
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds >= 253402300800.0) return std::nullopt;
  // Flooring takes fractions towards the past: −0.5 becomes −1, which is 1969-12-31T23:59:59Z.
  const std::chrono::sys_seconds instant{std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds)))};
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{instant - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

TEST(InternetDate, FormatsWholeSecondsInUTC) {
  struct Case {
    double seconds;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1709647629, "2024-03-05T14:07:09Z"},
      {1709647629.999, "2024-03-05T14:07:09Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {-62135596800.0, "0001-01-01T00:00:00Z"},
      {253402300799.0, "9999-12-31T23:59:59Z"},
      {253402300800.0, std::nullopt},
      {-62135596800.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatInternetDate(at(c.seconds)), c.text) << c.seconds;
    // The buffer overload writes exactly the 20 characters of the text; when it refuses, the 'x'
    // fill must stay untouched.
    std::array<char, 20> text{};
    text.fill('x');
    EXPECT_EQ(formatInternetDate(at(c.seconds), text), c.text.has_value()) << c.seconds;
    EXPECT_EQ(std::string(text.data(), text.size()), c.text.value_or(std::string(20, 'x'))) << c.seconds;
  }
}

TEST(InternetDate, AgreesWithTheCalendarOverTheWholeRange) {
  // A fixed seed makes every run draw the same instants.
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> anywhere(-62135596800.0, 253402300800.0);
  for (int i = 0; i < 20000; ++i) {
    // Odd iterations use whole seconds, so both fractional and exact instants are covered.
    const double seconds = i % 2 == 0 ? anywhere(random) : std::floor(anywhere(random));
    EXPECT_EQ(formatInternetDate(at(seconds)), reference(seconds)) << fmt::format("{:.3f}", seconds);
    const auto text = formatInternetDate(at(seconds));
    ASSERT_TRUE(text.has_value());
    // Parsing recovers the instant up to the dropped fraction, so it equals the floored seconds.
    EXPECT_EQ(parseInternetDate(*text), at(std::floor(seconds)));
  }
}

}  // namespace
}  // namespace kestrune
