// The CSV text of the scan report.

#include <gtest/gtest.h>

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
  EXPECT_EQ(text(ScanReport::csv({}, {})), kHeaderLine);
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

  std::unordered_map<Uuid, FileMeta> metadata;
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
  std::unordered_map<Uuid, FileMeta> metadata;
  metadata[idFor(8)] = meta("A", {}, Integrity::intact, 1709647629);  // the listed name still wins
  const std::string csv = text(ScanReport::csv({listedDate, wrongExtension, noExtension, dropped}, metadata));
  EXPECT_NE(csv.find("\r\n7,2024-03-05_14-08-09.jpg,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n8,holiday_photo.jpg,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n9,README.jpg,"), std::string::npos);
  EXPECT_NE(csv.find("\r\n10,IMG_00010.jpg,"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
