// Each date style written with the locale's own pattern for it, from ICU's data: no locale has
// to be installed on the system.

#include "catalog/date_styles.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using Style = DateStyles::Style;

constexpr double kJuly22 = 1'690'000'080;  // 22 July 2023, 04:28 UTC

TEST(DateStyles, EachStyleIsTheLocalesOwnForm) {
  struct Case {
    const char* locale;
    Style style;
    std::string expected;
  };
  // ICU writes a narrow no-break space before the day period in English.
  const std::vector<Case> cases{
      {"en_US", Style::mediumDate, "Jul 22, 2023"},
      {"en_US", Style::shortTime, "4:28\u202FAM"},
      {"en_US", Style::mediumDateTime, "Jul 22, 2023, 4:28\u202FAM"},
      {"en_US", Style::monthDay, "Jul 22"},
      {"de_DE", Style::mediumDate, "22.07.2023"},
      {"de_DE", Style::shortTime, "04:28"},
      {"de_DE", Style::mediumDateTime, "22.07.2023, 04:28"},
      {"de_DE", Style::monthDay, "22. Juli"},
      {"fr_FR", Style::mediumDate, "22 juil. 2023"},
      {"fr_FR", Style::shortTime, "04:28"},
      {"fr_FR", Style::mediumDateTime, "22 juil. 2023, 04:28"},
      {"fr_FR", Style::monthDay, "22 juil."},
      {"ja_JP", Style::mediumDate, "2023/07/22"},
      {"ja_JP", Style::monthDay, "7\u670822\u65E5"},
      // The toolkit's name of the plain C locale is ICU's POSIX English.
      {"C", Style::mediumDate, "Jul 22, 2023"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateStyles::format(kJuly22, c.style, c.locale, "UTC"), c.expected)
        << c.locale << " style " << static_cast<int>(c.style);
  }
  // The zone moves the reading, not the form.
  EXPECT_EQ(DateStyles::format(kJuly22, Style::mediumDateTime, "de_DE", "Europe/Berlin"), "22.07.2023, 06:28");
}

TEST(DateStyles, ARelativeDayJoinsItsTimeAsTheLocaleJoinsDateAndTime) {
  EXPECT_EQ(DateStyles::joinDayAndTime("Today", "4:28\u202FAM", "en_US"), "Today, 4:28\u202FAM");
  EXPECT_EQ(DateStyles::joinDayAndTime("Heute", "04:28", "de_DE"), "Heute, 04:28");
  EXPECT_EQ(DateStyles::joinDayAndTime("Today", "04:28", "C"), "Today, 04:28");
}

TEST(DateStyles, AnInstantThatIsNoNumberWritesNothing) {
  EXPECT_EQ(DateStyles::format(std::numeric_limits<double>::infinity(), Style::mediumDate, "en_US", "UTC"), "");
  EXPECT_EQ(DateStyles::format(std::numeric_limits<double>::quiet_NaN(), Style::monthDay, "de_DE", "UTC"), "");
  EXPECT_EQ(DateStyles::format(1e300, Style::mediumDate, "en_US", "UTC"), "");
}

}  // namespace
}  // namespace kestrune
