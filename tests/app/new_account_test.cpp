// A brand-new account: a home that holds none of the XDG base folders, none of them named. The
// application's live environment makes what it needs, private to the user.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/session_store_internal.hpp"
#include "model/model_environment.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "support/temp_dir.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune {
namespace {

// Points HOME at a folder and leaves the XDG folders unnamed for the test's lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return 0;
  return status.st_mode & 07777;
}

// A brand-new account's home holds none of the XDG base folders: the stores make them, private
// to the user, and their own folders inside.
TEST(NewAccount, GetsItsBaseAndPrivateFolders) {
  testing::TempDir home;
  ScopedHome scoped(home.path());
  auto main = std::make_shared<ManualMainExecutor>();
  const ModelEnvironment live = makeLiveEnvironment(main, DesktopServices{});

  EXPECT_TRUE(live.previewStore->isAvailable()) << "the preview cache";
  EXPECT_TRUE(live.thumbnailer->diskCacheStatus().has_value()) << "the thumbnail cache";
  EXPECT_TRUE(live.userDefaults->setBoolean("newAccountCheck", true)) << "the settings";
  // Settings are written behind the main thread: the file is there once the write is done.
  EXPECT_TRUE(live.userDefaults->flush()) << "the settings written";
  EXPECT_EQ(SessionStore::openSessionsDirectory(std::nullopt, true).kind,
            SessionStore::SessionsDirectoryOutcome::Case::opened)
      << "the saved sessions";

  const std::filesystem::path h = home.path();
  const std::vector<std::pair<std::filesystem::path, mode_t>> folders = {
      {h / ".cache", 0700},
      {h / ".config", 0700},
      {h / ".local", 0700},
      {h / ".local" / "share", 0700},
      {h / ".cache" / "thekestrune", 0700},
      {h / ".config" / "thekestrune", 0700},
      {h / ".local" / "share" / "thekestrune", 0700},
  };
  for (const auto& [folder, mode] : folders) EXPECT_EQ(modeOf(folder), mode) << folder;
  EXPECT_TRUE(std::filesystem::is_regular_file(h / ".config" / "thekestrune" / "defaults.json"));
}

// Base folders that exist are the user's: they are used as they are, never changed.
TEST(NewAccount, ExistingBaseFoldersKeepTheirModes) {
  testing::TempDir home;
  ScopedHome scoped(home.path());
  for (const char* name : {".cache", ".config", ".local", ".local/share"}) {
    std::filesystem::create_directories(home.path() / name);
    ::chmod((home.path() / name).c_str(), 0755);
  }
  auto main = std::make_shared<ManualMainExecutor>();
  const ModelEnvironment live = makeLiveEnvironment(main, DesktopServices{});
  EXPECT_TRUE(live.previewStore->isAvailable());
  EXPECT_TRUE(live.userDefaults->setBoolean("newAccountCheck", true));
  EXPECT_EQ(SessionStore::openSessionsDirectory(std::nullopt, true).kind,
            SessionStore::SessionsDirectoryOutcome::Case::opened);
  for (const char* name : {".cache", ".config", ".local", ".local/share"}) {
    EXPECT_EQ(modeOf(home.path() / name), 0755U) << name;
  }
}

}  // namespace
}  // namespace kestrune
