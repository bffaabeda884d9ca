#include "app/single_instance.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>

#include "app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

TEST(SingleInstance, ALaterLaunchRaisesTheFirstAndDoesNotRun) {
  testing::TempDir folder;
  SingleInstance first(folder.path());
  ASSERT_EQ(first.acquire(), SingleInstance::Outcome::first);
  QSignalSpy raised(&first, &SingleInstance::raiseRequested);
  // flock locks per open file: a second open in this process is refused like another process.
  SingleInstance second(folder.path());
  EXPECT_EQ(second.acquire(), SingleInstance::Outcome::another);
  EXPECT_TRUE(testing::pumpUntil([&] { return raised.count() == 1; }));
}

TEST(SingleInstance, RunsUnguardedWhereNoLockCanBeMade) {
  testing::TempDir folder;
  const auto file = folder.path() / "not-a-folder";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  SingleInstance instance(file);
  EXPECT_EQ(instance.acquire(), SingleInstance::Outcome::unguarded);
}

// The program itself: a second launch asks the first to come forward and ends with 0, and the
// first still runs.
TEST(SingleInstance, SecondProgramLaunchRaisesTheFirstAndExitsZero) {
  QProcess first;
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.start(QStringLiteral(KESTRUNE_APP_PROGRAM), {});
  ASSERT_TRUE(first.waitForStarted(5000));
  const auto socket = SingleInstance(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()).socketPath();
  ASSERT_TRUE(testing::pumpUntil([&] { return std::filesystem::exists(socket); }, 15000));
  QProcess second;
  second.start(QStringLiteral(KESTRUNE_APP_PROGRAM), {});
  ASSERT_TRUE(second.waitForFinished(15000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  // SIGTERM runs the quit path and ends the first.
  first.terminate();
  ASSERT_TRUE(first.waitForFinished(15000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

}  // namespace
}  // namespace kestrune
