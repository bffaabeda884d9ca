/*
 * Checks AppModel::organizedSubpath, which maps an organize mode, a recovered file and its camera
 * metadata to the subfolder a recovery writes into, over a table of cases run under a fixed time
 * zone. The cases cover the fallbacks for a missing or unusable camera model, a missing date,
 * carved versus listed files, and the cleaning of original folder paths.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "support/scoped_time_zone.hpp"

namespace kestrune {
namespace {

using testing::modelFile;

// Builds a file date from a count of seconds held as a double.
RecoveredFile::Date at(double seconds) { return RecoveredFile::Date(std::chrono::duration<double>(seconds)); }

TEST(AppModelRecoveryFolders, EachModeGivesItsSubfolder) {
  // 2021-05-01 23:30 UTC is already 2 May in Auckland: the current zone places the day.
  testing::ScopedTimeZone zone("Pacific/Auckland");
  const double lateEvening = 1'619'911'800.0;

  // A fixture file left with its default origin, which the table treats as carved.
  RecoveredFile carved = *modelFile(1);
  RecoveredFile listed = *modelFile(2);
  listed.origin = RecoveredFileOrigin::listedLive;
  listed.originalFolder = "DCIM/100 PHOTO/";
  listed.listedDate = at(1'600'000'000.0);  // 2020-09-14 00:26 in Auckland
  RecoveredFile deepListed = listed;
  // Doubled and outer slashes, which the expected result drops.
  deepListed.originalFolder = "/DCIM//100PHOTO/";
  RecoveredFile longListed = listed;
  // A first piece of 100 characters and a last of two accented letters; the table expects the
  // first cut to 64 and the second replaced by Folder.
  longListed.originalFolder = std::string(100, 'a') + "/\u00E9\u00E8";
  RecoveredFile noFolder = listed;
  // With no folder at all, even a listed file goes to Found_by_scan.
  noFolder.originalFolder.reset();
  RecoveredFile carvedWithFolder = carved;
  // A carved file that carries a folder, which originalFolders mode still ignores.
  carvedWithFolder.originalFolder = "DCIM";
  RecoveredFile rootFolder = listed;
  // A bare root slash, expected to give an empty subpath.
  rootFolder.originalFolder = "/";

  FileMeta none;
  FileMeta camera;
  camera.cameraModel = "Model A1";
  camera.cameraSerial = "0123";
  camera.date = at(lateEvening);
  FileMeta noSerial;
  noSerial.cameraModel = "Model A1";
  // An empty serial is expected to drop the _SN_ part rather than leave it empty.
  noSerial.cameraSerial = "";
  FileMeta unsanitisable;
  // A model made only of accented letters, expected to clean down to nothing and fall back to
  // Unknown_Camera.
  unsanitisable.cameraModel = "\u00C9\u00C8";

  struct Case {
    const char* name;
    OrganizeMode mode;
    // References into the locals above, which outlive the table.
    const RecoveredFile& file;
    const FileMeta& meta;
    std::string expected;
  };
  const Case cases[] = {
      {"one folder", OrganizeMode::oneFolder, listed, camera, ""},
      {"camera and serial", OrganizeMode::byCamera, carved, camera, "Model_A1_SN_0123"},
      {"empty serial", OrganizeMode::byCamera, carved, noSerial, "Model_A1"},
      {"no model", OrganizeMode::byCamera, carved, none, "Unknown_camera"},
      {"model that sanitises away", OrganizeMode::byCamera, carved, unsanitisable, "Unknown_Camera"},
      {"date near midnight, local zone", OrganizeMode::byDate, carved, camera, "2021-05-02"},
      {"carved without any date", OrganizeMode::byDate, carved, none, "Unknown_Date"},
      {"listed date stands in", OrganizeMode::byDate, listed, none, "2020-09-14"},
      {"camera then date", OrganizeMode::byCameraThenDate, carved, camera, "Model_A1_SN_0123/2021-05-02"},
      {"nothing known", OrganizeMode::byCameraThenDate, carved, none, "Unknown_camera/Unknown_Date"},
      {"listed folder keeps its depth", OrganizeMode::originalFolders, listed, none, "DCIM/100_PHOTO"},
      {"doubled and outer slashes", OrganizeMode::originalFolders, deepListed, none, "DCIM/100PHOTO"},
      {"long and empty pieces", OrganizeMode::originalFolders, longListed, none, std::string(64, 'a') + "/Folder"},
      {"carved with a folder", OrganizeMode::originalFolders, carvedWithFolder, none, "Found_by_scan"},
      {"listed without a folder", OrganizeMode::originalFolders, noFolder, none, "Found_by_scan"},
      {"root folder", OrganizeMode::originalFolders, rootFolder, none, ""},
  };
  for (const auto& c : cases) {
    // The case name goes into the failure message, so a mismatch names its row.
    EXPECT_EQ(AppModel::organizedSubpath(c.mode, c.file, c.meta), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
