// SIGTERM, SIGINT and SIGHUP with real processes: the application quits without asking, puts its
// work down resumably and saves the scan's checkpoint, even when the quit question is already
// open (nobody may be there to answer it at logout or shutdown).

#include "app/termination_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iostream>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include "app/quit_controller.hpp"
#include "app_fixture.hpp"
#include "model/scan_fixtures.hpp"
#include "model/scan_steps.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

constexpr const char* kChildVariable = "KESTRUNE_TERMINATION_SIGNAL_CHILD";

// Runs only as the child process the test below starts: a model held in the middle of a scan,
// the quit question open over it, and the signal handling of the application.
TEST(TerminationSignalsChild, AScanHeldWithTheQuitQuestionOpen) {
  if (qEnvironmentVariableIsEmpty(kChildVariable)) GTEST_SKIP() << "the child of TerminationSignals.*";
  ASSERT_TRUE(TerminationSignals::install());
  testing::TempDir dir;
  const testing::ScanCard card = testing::makeScanCard(dir, true);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  testing::ModelTestEnvironment env;
  auto held = testing::heldAtSecondPhoto(env, card);
  auto& [model, disk, latch, second] = held;
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return latch->waiting() == 1; }));
  env.pump();
  ASSERT_EQ(model->scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesCheckpoint);

  bool exited = false;
  QuitController controller(QuitController::Hooks{
      .hasPreparedUpdate = {},
      .workState = nullptr,
      .confirmationPrompt = [&] { return terminationPrompt(*model); },
      .confirm = {},  // the real alert
      .dismissQuestion = {},
      .prepareForTermination = [&](std::function<void()> done) { model->prepareForTermination(std::move(done)); },
      .exit = [&] { exited = true; }});
  TerminationSignals signals_;
  QObject::connect(&signals_, &TerminationSignals::received, [&] { controller.quitWithoutAsking(); });
  // The model's main thread is pumped by hand; the question runs its own event loop.
  QTimer pumpModel;
  QObject::connect(&pumpModel, &QTimer::timeout, [&] {
    env.pump();
    static bool told = false;
    if (!told && qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr) {
      told = true;
      std::cout << "asking" << std::endl;
    }
  });
  pumpModel.start(10);
  QTimer::singleShot(0, [&] { controller.requestQuit(); });
  // Bounded only against a hang: the quit itself ends by its own deadline.
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        env.pump();
        return exited;
      },
      120'000));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the question was closed";
  const auto saved = testing::savedSession(env, disk);
  ASSERT_TRUE(saved && saved->lastScannedOffset);
  EXPECT_LE(*saved->lastScannedOffset, second);
  std::cout << "checkpoint " << *saved->lastScannedOffset << std::endl;
  // The process outlives the held scan here, unlike the application's, which leaves it behind.
  EXPECT_TRUE(testing::releaseHeldScan(env, held)) << "the scan still holds the model";
}

TEST(TerminationSignals, EachSignalQuitsMidScanWithoutAskingAndSavesTheCheckpoint) {
  for (const int signal : TerminationSignals::kSignals) {
    SCOPED_TRACE(::strsignal(signal));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=TerminationSignalsChild.AScanHeldWithTheQuitQuestionOpen")});
    ASSERT_TRUE(child.waitForStarted(10'000));
    QByteArray output;
    // The child says when the question is up (or that it could not set up its card).
    while (!output.contains("asking\n") && !output.contains("SKIPPED") && child.state() == QProcess::Running) {
      child.waitForReadyRead(1000);
      output += child.readAll();
    }
    if (output.contains("SKIPPED")) {
      child.waitForFinished(60'000);
      GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    }
    ASSERT_TRUE(output.contains("asking\n")) << output.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), signal), 0);
    ASSERT_TRUE(child.waitForFinished(120'000)) << "the signal was not taken as a quit";
    output += child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("checkpoint ")) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

// The program itself ends through its quit path on each signal, with status 0.
TEST(TerminationSignals, TheProgramQuitsOnEachSignal) {
  for (const int signal : TerminationSignals::kSignals) {
    SCOPED_TRACE(::strsignal(signal));
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(KESTRUNE_APP_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    const auto socket = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString() + "/thekestrune.socket";
    ASSERT_TRUE(testing::pumpUntil([&] { return std::filesystem::exists(socket); }, 30'000));
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), signal), 0);
    ASSERT_TRUE(program.waitForFinished(60'000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    ASSERT_TRUE(testing::pumpUntil([&] { return !std::filesystem::exists(socket); }, 30'000));
  }
}

}  // namespace
}  // namespace kestrune
