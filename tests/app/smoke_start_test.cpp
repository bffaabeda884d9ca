// The smoke start of the program as the run script builds it: it shows its window and proves
// that the disk utility and the decode service answer from where the program finds them, so a
// layout in which the program cannot scan fails here, with one line that says why.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "smoke_run.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::runSmoke;
using testing::smokeFailures;
using testing::SmokeRun;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(SmokeStart, TheProgramTheRunScriptStartsFindsAndProvesItsHelpers) {
  if (testing::kDecodeServiceSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  const fs::path program = fs::path(KESTRUNE_BINARY_DIR) / "bin" / "thekestrune";
  ASSERT_TRUE(fs::is_symlink(program)) << "bin/thekestrune leads to the program, as the install makes it";
  const SmokeRun run = runSmoke(program, QProcessEnvironment::systemEnvironment());
  EXPECT_TRUE(run.exitedNormally);
  EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
  EXPECT_TRUE(smokeFailures(run.errors).isEmpty()) << run.errors.toStdString();
}

TEST(SmokeStart, AMissingHelperEndsItWithOneLineNamingTheHelper) {
  struct Case {
    const char* missing;
    const char* present;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"thekestrune-diskutil", "thekestrune-decode", "the disk utility"},
      {"thekestrune-decode", "thekestrune-diskutil", "the decode service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // The program and one of its helpers, as a broken install or build tree would have them.
    const fs::path folder =
        fs::path(KESTRUNE_BINARY_DIR) / ("smoke-without-" + std::string(c.missing) + "-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    for (const char* name : {"thekestrune", c.present}) {
      if (!error) fs::create_hard_link(fs::path(KESTRUNE_PROGRAM_DIR) / name, folder / name, error);
    }
    if (error) {
      fs::remove_all(folder, error);
      GTEST_SKIP() << "the build's programs cannot be linked into a folder of their own";
    }
    const SmokeRun run = runSmoke(folder / "thekestrune", QProcessEnvironment::systemEnvironment());
    fs::remove_all(folder, error);

    EXPECT_TRUE(run.exitedNormally);
    EXPECT_NE(run.exitCode, 0);
    const QStringList failures = smokeFailures(run.errors);
    ASSERT_EQ(failures.size(), 1) << run.errors.toStdString();
    EXPECT_TRUE(failures[0].contains(QLatin1String(c.named))) << failures[0].toStdString();
    EXPECT_TRUE(failures[0].contains(QLatin1String(c.missing))) << failures[0].toStdString();
  }
}

// A brand-new account: a home with nothing in it, no XDG folders named.
TEST(SmokeStart, AnEmptyHomeStartsAndGetsPrivateFolders) {
  if (testing::kDecodeServiceSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  testing::TempDir home;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.path().string()));
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    environment.remove(QString::fromLatin1(name));
  }
  const SmokeRun run = runSmoke(fs::path(KESTRUNE_PROGRAM_DIR) / "thekestrune", environment);
  EXPECT_TRUE(run.exitedNormally);
  EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
  EXPECT_EQ(modeOf(home.path() / ".cache"), 0700U);
  EXPECT_TRUE(fs::is_directory(home.path() / ".cache" / "thekestrune"));
}

}  // namespace
}  // namespace kestrune
