#include "filesystem/filesystem_clock.hpp"

#include <gtest/gtest.h>

#include "filesystem/test_images.hpp"

namespace kestrune {
namespace {

using testing::packDate;
using testing::packTime;

TEST(FilesystemClockTest, LocalSecondsRejectImpossibleDatesAndTimes) {
  EXPECT_EQ(FilesystemClock::localSeconds(packDate(1980, 1, 1), 0), 315'532'800.0);
  EXPECT_EQ(FilesystemClock::localSeconds(packDate(2021, 6, 15), packTime(12, 0, 58)), 1'623'758'458.0);
  EXPECT_TRUE(FilesystemClock::localSeconds(packDate(2000, 2, 29), 0));
  struct Case {
    std::uint16_t date;
    std::uint16_t time;
  };
  const Case invalid[] = {
      {0, 0},                           // day 0
      {packDate(2100, 2, 29), 0},       // not a leap year
      {packDate(2021, 4, 31), 0},       // April has 30 days
      {packDate(2021, 13 & 15, 1), 0},  // month 13
      {packDate(2021, 1, 1), packTime(24, 0, 0)},
      {packDate(2021, 1, 1), static_cast<std::uint16_t>(60 << 5)},
      {packDate(2021, 1, 1), 30},  // 60 seconds
  };
  for (const auto& c : invalid) EXPECT_FALSE(FilesystemClock::localSeconds(c.date, c.time)) << c.date << " " << c.time;
  EXPECT_TRUE(FilesystemClock::localSeconds(packDate(2021, 1, 1), 29));
}

TEST(FilesystemClockTest, DaysFromCivil) {
  EXPECT_EQ(FilesystemClock::daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(FilesystemClock::daysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(FilesystemClock::daysFromCivil(2000, 3, 1), 11'017);
  EXPECT_EQ(FilesystemClock::daysFromCivil(-1, 1, 1), -719'893);
}

// A zone one hour east of UTC that moves to two hours at a fixed instant.
class SwitchingZone final : public TimeZone {
 public:
  explicit SwitchingZone(double at) : at_(at) {}
  std::int64_t secondsFromUTC(double instant) const override { return instant < at_ ? 3600 : 7200; }

 private:
  double at_;
};

TEST(FilesystemClockTest, ZonedDateTakesTheOffsetInForceAtTheResult) {
  const FilesystemClock east{FixedTimeZone::make(3600)};
  const double noon = *FilesystemClock::localSeconds(packDate(2021, 6, 15), packTime(12, 0, 0));
  EXPECT_EQ(east.zonedDate(noon), FilesystemClock::instant(noon - 3600));
  EXPECT_EQ(FilesystemClock{}.zonedDate(noon), FilesystemClock::instant(noon));

  // The change happens at local 02:00 (UTC 01:00); local 02:30 lies after it on the wall
  // clock but its first guess (01:30 UTC) is already past the switch.
  const double change = *FilesystemClock::localSeconds(packDate(2021, 3, 28), packTime(1, 0, 0));
  const FilesystemClock switching{std::make_shared<SwitchingZone>(change)};
  const double before = change - 1800;  // local 01:30 + 1 h offset
  EXPECT_EQ(switching.zonedDate(before + 3600), FilesystemClock::instant(before));
  const double after = change + 3 * 3600;  // local 04:00 -> 02:00 UTC at +2
  EXPECT_EQ(switching.zonedDate(after + 3600), FilesystemClock::instant(after - 3600));
}

}  // namespace
}  // namespace kestrune
