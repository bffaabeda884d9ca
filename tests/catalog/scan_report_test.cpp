// The CSV text of the scan report.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "carving/output_name.hpp"
#include "catalog/scan_report.hpp"
#include "catalog_fixtures.hpp"
#include "support/scoped_time_zone.hpp"

namespace kestrune {
namespace {

using testing::at;
using testing::file;
using testing::idFor;
using testing::listed;
using testing::meta;

constexpr std::string_view kHeaderLine =
    "index,suggested_name,original_name,original_folder,listing,fragments,listed_modified,type,extension,camera,"
    "camera_serial,capture_date,size_bytes,badge,device_offset,structural_end\r\n";

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Date-based names are in local time; the report tests pin it.
class ScanReportCsv : public ::testing::Test {
 private:
  kestrune::testing::ScopedTimeZone zone_{"UTC"};
};

TEST_F(ScanReportCsv, EmptyCatalogIsTheHeaderLine) {
  EXPECT_EQ(text(ScanReport::csv(std::vector<RecoveredFile>{}, {})), kHeaderLine);
  EXPECT_EQ(ScanReport::header().size(), 16U);
}

TEST_F(ScanReportCsv, Golden) {
  std::vector<RecoveredFile> files;
  files.push_back(file(1, "jpg", 1000));  // carved, no metadata

  RecoveredFile formula = listed(2, "=SUM(A1)", "DCIM");
  formula.extents = std::vector<FileExtent>{{8192, 10}, {100000, 10}, {200000, 5}};
  formula.size = 25;
  formula.listedDate = at(1709647629);
  formula.structuralClean = true;
  files.push_back(formula);

  RecoveredFile comma = listed(3, "-1,5", "a\r\nb", RecoveredFileOrigin::listedDeleted);
  comma.extents = std::vector<FileExtent>{{12288, 100}};
  files.push_back(comma);

  files.push_back(file(4, "cr2", 77));
  RecoveredFile kept = listed(5, "IMG_0042.JPG", "", RecoveredFileOrigin::listedLive);
  files.push_back(kept);

  MetaMap metadata;
  metadata[idFor(2)] = meta("Cam \"Pro\"", "SN1", Integrity::intact, 1709647629);
  metadata[idFor(3)] = meta("", std::nullopt, Integrity::partial);
  metadata[idFor(4)] = meta("Line\nBreak", std::nullopt, Integrity::failed, 1709647629);
  metadata[idFor(5)] = meta(std::nullopt, std::nullopt, Integrity::unknown);

  const std::string expected =
      std::string(kHeaderLine) +
      "1,IMG_00001.jpg,,,scan,1,,JPEG,jpg,,,,1000,unchecked,4096,heuristic\r\n"
      "2,SUM_A1.jpg,'=SUM(A1),DCIM,live,3,2024-03-05T14:07:09Z,JPEG,jpg,\"Cam \"\"Pro\"\"\",SN1,"
      "2024-03-05T14:07:09Z,25,intact,8192,definitive\r\n"
      "3,1_5.jpg,\"'-1,5\",\"a\r\nb\",deleted,1,,JPEG,jpg,,,,1000,partial,12288,heuristic\r\n"
      "4,2024-03-05_14-07-09.cr2,,,scan,1,,Canon RAW,cr2,\"Line\nBreak\",,2024-03-05T14:07:09Z,77,failed,16384,"
      "heuristic\r\n"
      "5,IMG_0042.JPG,IMG_0042.JPG,,live,1,,JPEG,jpg,,,,1000,unchecked,20480,heuristic\r\n";
  EXPECT_EQ(text(ScanReport::csv(files, metadata)), expected);

  // The catalog's shared records give the same report.
  std::vector<SharedRecoveredFile> shared;
  for (const RecoveredFile& f : files) shared.push_back(std::make_shared<const RecoveredFile>(f));
  EXPECT_EQ(text(ScanReport::csv(shared, metadata)), expected);
}

TEST_F(ScanReportCsv, EscapesEveryCellTheSameWay) {
  struct Case {
    std::string label, cell;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"+1", "'+1"},
      {"@here", "'@here"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a\"b", "\"a\"\"b\""},
      {"x\ry", "\"x\ry\""},
      {"x\r\ny", "\"x\r\ny\""},
      {"mid=dle-", "mid=dle-"},
  };
  for (const auto& c : cases) {
    RecoveredFile f = file(1);
    f.label = c.label;
    const std::string row = text(ScanReport::csv({f}, {})).substr(kHeaderLine.size());
    EXPECT_EQ(row, "1,IMG_00001.jpg,,,scan,1,," + c.cell + ",jpg,,,,1000,unchecked,4096,heuristic\r\n") << c.label;
  }
}

TEST_F(ScanReportCsv, NameColumnPrefersListedNameThenCaptureDateThenListedDate) {
  RecoveredFile listedDate = file(7, "jpg");
  listedDate.listedDate = at(1709647629 + 60);
  RecoveredFile wrongExtension = listed(8, "holiday photo.png");
  RecoveredFile noExtension = listed(9, "README");
  RecoveredFile dropped = listed(10, "\u00E9\u00E9\u00E9.jpg");
  MetaMap metadata;
  metadata[idFor(8)] = meta("A", {}, Integrity::intact, 1709647629);  // the listed name still wins
  const std::string csv = text(ScanReport::csv({listedDate, wrongExtension, noExtension, dropped}, metadata));
  EXPECT_NE(csv.find("\r\n7,2024-03-05_14-08-09.jpg,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n8,holiday_photo.jpg,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n9,README.jpg,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n10,IMG_00010.jpg,"), std::string::npos);
}

// The report forms date names from a zone offset it looks up once per day; whatever the zone's
// rules, the names must be those recovery gives, on both sides of every change of offset.
TEST_F(ScanReportCsv, DateNamesAreTheRecoveryNamesInEveryZone) {
  const char* zones[] = {
      "UTC",
      "CET-1CEST,M3.5.0,M10.5.0/3",             // central Europe
      "EST5EDT,M3.2.0,M11.1.0",                 // eastern North America
      "NZST-12NZDT,M9.5.0,M4.1.0/3",            // southern summer across the new year
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",   // half an hour of summer time
      "<-0330>3:30<-0230>,M3.2.0/2,M11.1.0/2",  // half-hour offsets
      "Europe/Berlin",                          // the zone database, where installed
  };
  std::vector<RecoveredFile> files;
  MetaMap metadata;
  std::mt19937_64 random(17);
  const auto add = [&](double seconds) {
    RecoveredFile f = file(static_cast<std::int64_t>(files.size() + 1), "jpg");
    metadata[f.id] = meta("Cam", std::nullopt, Integrity::intact);
    metadata[f.id].date = RecoveredFile::Date(std::chrono::duration<double>(seconds));
    files.push_back(f);
  };
  // A year in steps that land at every minute of the day over the year, and seconds on each side
  // of UTC midnight.
  for (double seconds = 1704067200; seconds < 1735689600; seconds += 1777.25) add(seconds);
  for (double day = 1704067200; day < 1735689600; day += 86400 * 13) {
    for (double near : {-1.0, -0.25, 0.0, 0.5, 1.0}) add(day + near);
  }
  // Anywhere in the calendar, its ends, and dates that have no name.
  for (int i = 0; i < 3000; ++i) add(-62135596800.0 + static_cast<double>(random() % 315537897600ULL));
  for (double edge : {-62135596800.0, -62135596800.0 + 86399, 253402300799.0, 253402300800.0, -1e15, 1e15}) add(edge);
  add(std::numeric_limits<double>::quiet_NaN());

  for (const char* zone : zones) {
    kestrune::testing::ScopedTimeZone pinned(zone);
    const std::string csv = text(ScanReport::csv(files, metadata));
    std::size_t line = csv.find("\r\n") + 2;
    for (const RecoveredFile& f : files) {
      const std::size_t end = csv.find("\r\n", line);
      const std::string row = csv.substr(line, end - line);
      line = end + 2;
      const std::size_t first = row.find(',');
      const std::string name = row.substr(first + 1, row.find(',', first + 1) - first - 1);
      ASSERT_EQ(name, OutputName::forFile(f, metadata[f.id].date, true))
          << zone << " at " << metadata[f.id].date->time_since_epoch().count();
    }
  }
}

}  // namespace
}  // namespace kestrune
