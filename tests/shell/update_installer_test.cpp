#include "shell/update_installer.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update_test_support.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) != 0) return 07777;
  return status.st_mode & 07777;
}

// A release build trusts an installed build only while every folder from its program up to the
// installation's root is writable by the user alone, so the installer must leave them so whatever
// the user's file-creation mask, and close folders an earlier run left open.
TEST(UpdateInstallerFolders, TheFoldersOfAnInstalledBuildAreWritableByTheUserAlone) {
  struct Case {
    const char* name;
    mode_t mask;
    std::optional<fs::perms> existingFolders;  // made before the update, with these permissions
  };
  const std::vector<Case> cases = {
      {"the usual mask", 022, std::nullopt},
      {"a mask that lets the user's group write", 002, std::nullopt},
      {"a mask that lets everybody write", 000, std::nullopt},
      {"folders an earlier run left writable by the group", 022, fs::perms(0775)},
      {"folders an earlier run left writable by everybody", 022, fs::perms(0777)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const UpdateInstallationLayout layout{home / "lib" / "thekestrune", home / "bin", home / "share" / "applications"};
    if (c.existingFolders) {
      fs::create_directories(layout.versions());
      fs::permissions(layout.root, *c.existingFolders);
      fs::permissions(layout.versions(), *c.existingFolders);
    }
    const UpdateInstaller installer(layout);
    const mode_t previous = ::umask(c.mask);
    const bool installed =
        installer.stage(testing::installerArchive("58"), "58").has_value() && installer.install("58").has_value();
    ::umask(previous);
    ASSERT_TRUE(installed);
    for (const fs::path& folder :
         {layout.root, layout.versions(), layout.versions() / "58", layout.versions() / "58" / "bin"}) {
      EXPECT_EQ(modeOf(folder) & (S_IWGRP | S_IWOTH), 0U) << folder << " " << std::oct << modeOf(folder);
    }
  }
}

}  // namespace
}  // namespace kestrune
