#include "carving/output_name.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/scoped_time_zone.hpp"

namespace kestrune {
namespace {

using Date = RecoveredFile::Date;

Date at(double secondsSinceEpoch) { return Date(std::chrono::duration<double>(secondsSinceEpoch)); }

RecoveredFile record(std::int64_t index, std::string ext, std::optional<std::string> originalName) {
  RecoveredFile file;
  file.index = index;
  file.ext = std::move(ext);
  file.originalName = std::move(originalName);
  return file;
}

// Date names are in the current time zone; each test pins one.
class OutputNameRules : public ::testing::Test {
 protected:
  void pinZone(const char* zone) { zone_.pin(zone); }

 private:
  kestrune::testing::ScopedTimeZone zone_{"UTC"};
};

// 2024-03-09T14:05:30.75Z
constexpr double kCapture = 1709993130.75;

TEST_F(OutputNameRules, ListedNamesAreKeptSafeWithTheCarvedKind) {
  struct Case {
    std::optional<std::string> listed;
    std::string ext;
    std::string expected;
  };
  const Case cases[] = {
      {"IMG_0042.JPG", "jpg", "IMG_0042.JPG"},             // listed case of a matching extension kept
      {"holiday photo.png", "jpg", "holiday_photo.jpg"},   // disagreeing extension replaced
      {"\u00E9\u00E9\u00E9.jpg", "jpg", "IMG_00007.jpg"},  // nothing of the stem survives
      {"README", "jpg", "README.jpg"},                     // no extension
      {".jpg", "jpg", "jpg.jpg"},                          // a leading dot is no extension
      {"photo.j p", "jpg", "photo.jpg"},                   // extension that is not letters and digits
      {"../../etc/passwd.cr2", "cr2", "etc_passwd.cr2"},   // separators never reach the name
      {"x." + std::string(300, 'a') + ".heic", "heic", "x_" + std::string(62, 'a') + ".heic"},
      {"DSC.CR2", "cr2", "DSC.CR2"},
  };
  for (const Case& c : cases) {
    const RecoveredFile file = record(7, c.ext, c.listed);
    EXPECT_EQ(OutputName::forFile(file, at(kCapture), true), c.expected) << c.listed.value_or("(none)");
  }
}

TEST_F(OutputNameRules, CaptureDateThenNumberWhenNoListedNameIsUsed) {
  const RecoveredFile listed = record(7, "jpg", "IMG_0042.JPG");
  const RecoveredFile carved = record(7, "jpg", std::nullopt);
  const RecoveredFile emptyName = record(7, "jpg", std::string());

  EXPECT_EQ(OutputName::forFile(listed, at(kCapture), false), "2024-03-09_14-05-30.jpg");
  EXPECT_EQ(OutputName::forFile(carved, at(kCapture), true), "2024-03-09_14-05-30.jpg");
  EXPECT_EQ(OutputName::forFile(emptyName, at(kCapture), true), "2024-03-09_14-05-30.jpg");
  EXPECT_EQ(OutputName::forFile(listed, std::nullopt, false), "IMG_00007.jpg");
  EXPECT_EQ(OutputName::forFile(carved, std::nullopt, true), carved.suggestedName());
  EXPECT_EQ(OutputName::forFile(record(123456, "png", std::nullopt), std::nullopt, true), "IMG_123456.png");

  pinZone("Asia/Tokyo");
  EXPECT_EQ(OutputName::forFile(carved, at(kCapture), true), "2024-03-09_23-05-30.jpg");
  pinZone("America/New_York");
  // Whole seconds are taken towards the past, also before 1970.
  EXPECT_EQ(OutputName::forFile(carved, at(-0.5), true), "1969-12-31_18-59-59.jpg");
}

TEST_F(OutputNameRules, DatesNoCalendarCanPlaceFallBackToTheNumber) {
  const RecoveredFile carved = record(3, "jpg", std::nullopt);
  for (const double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_EQ(OutputName::forFile(carved, at(seconds), true), "IMG_00003.jpg") << seconds;
  }
  // Years beyond four digits and before the common era still give a name of that form.
  EXPECT_EQ(OutputName::nameFormatter(at(253402300800.0)), "10000-01-01_00-00-00");
  EXPECT_EQ(OutputName::nameFormatter(at(-62135596800.0 - 86400.0)), "0001-12-31_00-00-00");
}

}  // namespace
}  // namespace kestrune
