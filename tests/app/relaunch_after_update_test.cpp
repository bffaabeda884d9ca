// "Install and Relaunch" with real processes: the running instance holds the single-instance
// lock while it starts the newly installed build and only then quits. The new build must still
// be running afterwards, and be the only one.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QSignalSpy>

#include "app/single_instance.hpp"
#include "app_fixture.hpp"
#include "shell/update_installer.hpp"
#include "support/temp_dir.hpp"
#include "ui/windows/update_prompt_dialogs.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The processes of `program` whose environment names `runtime` as their runtime folder.
std::vector<pid_t> instancesOf(const fs::path& program, const fs::path& runtime) {
  std::vector<pid_t> found;
  std::error_code error;
  const fs::path wanted = fs::canonical(program, error);
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime.string();
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (fs::read_symlink(entry.path() / "exe", ignored) != wanted) continue;
    std::string environment = readAll(entry.path() / "environ");
    bool matches = false;
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = environment.find('\0', at);
      if (environment.substr(at, end - at) == marker) matches = true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // A process that is gone but not yet reaped has no environment left to read.
    if (matches) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

bool lockIsHeldElsewhere(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

TEST(RelaunchAfterUpdate, TheNewBuildRunsAloneOnceTheOldOneQuit) {
  testing::TempDir prefix;
  const UpdateInstallationLayout layout{prefix.path() / "lib" / "thekestrune", prefix.path() / "bin",
                                        prefix.path() / "share" / "applications"};
  // The build the update unpacked: its program starts this build's program.
  const fs::path staged = layout.versions() / "58.staged" / "bin";
  fs::create_directories(staged);
  std::ofstream(staged / "thekestrune") << "#!/bin/sh\nexec '" << KESTRUNE_APP_PROGRAM << "' \"$@\"\n";
  fs::permissions(staged / "thekestrune", fs::perms::owner_all);
  ASSERT_TRUE(UpdateInstaller(layout).install("58"));

  const fs::path runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
  ASSERT_TRUE(instancesOf(KESTRUNE_APP_PROGRAM, runtime).empty());
  std::vector<pid_t> running;
  {
    // The old build: it holds the lock while it starts the new one, and quits afterwards.
    SingleInstance old(runtime);
    ASSERT_EQ(old.acquire(), SingleInstance::Outcome::first);
    QSignalSpy raised(&old, &SingleInstance::raiseRequested);
    ASSERT_TRUE(startInstalledBuild(layout.launcher()));
    // The new process is up and waiting for the lock before the old one lets go.
    ASSERT_TRUE(testing::pumpUntil([&] { return !instancesOf(KESTRUNE_APP_PROGRAM, runtime).empty(); }, 30000));
    testing::pump(300);
    EXPECT_EQ(raised.count(), 0) << "the new build asked the old one to come forward instead of waiting";
  }
  // Released: the new build takes the lock and keeps running.
  EXPECT_TRUE(testing::pumpUntil([&] { return lockIsHeldElsewhere(SingleInstance(runtime).lockPath()); }, 60000));
  EXPECT_TRUE(testing::pumpUntil([&] { return fs::exists(SingleInstance(runtime).socketPath()); }, 30000));
  running = instancesOf(KESTRUNE_APP_PROGRAM, runtime);
  EXPECT_EQ(running.size(), 1U);

  for (const pid_t pid : running) ::kill(pid, SIGTERM);
  EXPECT_TRUE(testing::pumpUntil([&] { return instancesOf(KESTRUNE_APP_PROGRAM, runtime).empty(); }, 60000));
}

}  // namespace
}  // namespace kestrune
