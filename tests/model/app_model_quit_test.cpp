/*
 * Drives AppModel::prepareForTermination in a test environment whose main queue and clock the
 * tests pump and advance by hand. The tests check that the quit stops each kind of running work,
 * waits for the recover and meta queues and the copy drain, and calls its completion once on the
 * main thread. Gates hold queued work open, so a quit can be placed before, during or after it.
 * The Completion helper can run a check at the moment it is called, which is how the tests see
 * what is on disk when the application would end. The last test forks the process to show that a
 * read stuck forever does not keep it from exiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "catalog/session_persistence.hpp"
#include "model/app_model.hpp"
#include "platform/process_exit.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::Gate;
using testing::ModelTestEnvironment;
using testing::ScanCard;
using testing::TempDir;

// Counts the completion's calls and checks they are on the main thread.
struct Completion {
  explicit Completion(ModelTestEnvironment& environment) : env(environment) {}
  // Each call returns a new closure that holds this object by pointer, so the Completion must
  // outlive every closure it made. The closure checks the thread, counts the call, then runs
  // onCall if one is set.
  std::function<void()> make() {
    return [this] {
      EXPECT_TRUE(env.main->onMainThread());
      ++calls;
      if (onCall) onCall();
    };
  }
  ModelTestEnvironment& env;
  int calls = 0;
  // Runs after the count is raised, so code inside it already sees calls including this one.
  std::function<void()> onCall;
};

TEST(AppModelQuit, WithNothingRunningTheQuitCompletesOnceAfterTheDrains) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  Completion done(env);
  model->prepareForTermination(done.make());
  EXPECT_EQ(done.calls, 0) << "never from inside the call";
  // New media work is refused from the moment the quit begins, before any drain has ended.
  EXPECT_FALSE(model->canStartMediaWork());
  ASSERT_TRUE(env.pumpUntil([&] { return done.calls == 1; }));
  // Moving the clock well past the drain deadline shows that reaching the deadline after the
  // drains ended does not call the completion a second time.
  env.advance(AppModel::kTerminationDrainDeadline * 2);
  EXPECT_EQ(done.calls, 1) << "the deadline does not call it again";
}

TEST(AppModelQuit, TheQuitStopsEveryKindOfWorkResumably) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  // Opens a media generation, so the quit has a current generation to invalidate; the check below
  // expects it to be no longer current.
  const auto generation = *Access::beginMediaGeneration(*model);
  // Entering results and observing thumbnail progress gives the quit a running progress timer to
  // stop.
  Access::setStage(*model, AppModel::Stage::results);
  Access::observeThumbnailProgress(*model);
  auto recovery = std::make_shared<RecoveryOperationGate>(env.diagnostics);
  // A recovery still in validation has written nothing, so the quit can end it outright.
  ASSERT_TRUE(recovery->beginValidation());
  Access::activeRecoveryOperation(*model) = recovery;
  auto export_ = std::make_shared<CancellationToken>();
  Access::imageExportCancellation(*model) = export_;
  auto sweep = std::make_shared<CancellationToken>();
  Access::activeMetadataSweep(*model) = sweep;

  Completion done(env);
  model->prepareForTermination(done.make());
  EXPECT_TRUE(Access::terminationPreparationStarted(*model));
  EXPECT_FALSE(Access::thumbnailProgressTimerRunning(*model));
  EXPECT_FALSE(model->mediaIO()->isCurrent(generation));
  EXPECT_EQ(recovery->phase(), RecoveryOperationGate::Phase::terminal(RecoveryOperationGate::Terminal::cancelled))
      << "a recovery still validating ends before anything is written";
  EXPECT_TRUE(export_->isCancelled());
  EXPECT_TRUE(sweep->isCancelled());
  // A copy with no stop set gets a pause, the resumable kind of stop, rather than a cancel.
  EXPECT_EQ(Access::copyControl(*model)->stop(), AppModel::CopyControl::StopKind::pause);
  ASSERT_TRUE(env.pumpUntil([&] { return done.calls == 1; }));

  // A recovery writing is asked to stop; a copy already cancelled stays cancelled.
  ModelTestEnvironment env2;
  // A second, separate model, because the first one has already begun terminating.
  auto model2 = env2.makeModel();
  auto writing = std::make_shared<RecoveryOperationGate>(env2.diagnostics);
  ASSERT_TRUE(writing->beginValidation());
  ASSERT_TRUE(writing->beginWriting());
  Access::activeRecoveryOperation(*model2) = writing;
  Access::copyControl(*model2)->setStop(AppModel::CopyControl::StopKind::cancel);
  Completion done2(env2);
  model2->prepareForTermination(done2.make());
  // A recovery already writing keeps its writing phase; the quit only raises the cancellation
  // request that the writer is expected to check.
  EXPECT_EQ(writing->phase(), RecoveryOperationGate::Phase::writing());
  EXPECT_TRUE(writing->isCancellationRequested());
  // A cancel that is already set is not weakened to a pause.
  EXPECT_EQ(Access::copyControl(*model2)->stop(), AppModel::CopyControl::StopKind::cancel);
  ASSERT_TRUE(env2.pumpUntil([&] { return done2.calls == 1; }));
}

TEST(AppModelQuit, TheQuitWaitsForRecoveryWorkAndTheProtectiveCopy) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  auto recoverGate = Gate::make();
  // Parks queued recover work at the gate, so the quit has unfinished recovery work to wait for.
  Access::queues(*model).recover.async([recoverGate] { recoverGate->pass(); });
  // Holds the copy drain open until the matching leave below.
  Access::copyDrain(*model)->enter();

  Completion done(env);
  model->prepareForTermination(done.make());
  // The queued block has reached the gate, so the quit was asked while that work was still
  // running.
  ASSERT_TRUE(recoverGate->waitForWaiting(1));
  // Pumps for 100 ms with a predicate that never holds, giving an early completion every chance to
  // run.
  env.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(done.calls, 0);
  recoverGate->open();
  env.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(done.calls, 0) << "the copy still holds its drain";
  Access::copyDrain(*model)->leave();
  ASSERT_TRUE(env.pumpUntil([&] { return done.calls == 1; }));
}

TEST(AppModelQuit, ADrainThatNeverEndsIsCutOffAtTheDeadline) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  // A card named sdb of 1 << 20 = 1,048,576 bytes.
  const RemovableDisk disk = testing::testCard("sdb", 1 << 20);
  // A whole session is saved before the quit; a failed save would leave nothing to compare
  // against.
  ASSERT_NE(env.environment.sessions->save(testing::earlierSession(disk)).kind, SessionSaveOutcome::Case::failed);

  // An open media session whose checkpoint the quit saves, behind saved-session work that hangs.
  Access::beginMediaGeneration(*model);
  Access::currentDisk(*model) = disk;
  Access::currentFingerprint(*model) = std::string(64, 'a');
  Access::currentMediaIdentity(*model) = testing::cardIdentity(disk, disk.sizeBytes);
  // The live offset 8192 lets the two saves be told apart: the test expects 4096, from the earlier
  // session, when the deadline cuts the quit off, and 8192 once the hung work ends.
  Access::lastScannedOffsetField(*model) = 8192;
  auto hang = Gate::make();
  // The hang sits on the meta queue, so any checkpoint save the quit queues there waits behind it.
  Access::queues(*model).meta.async([hang] { hang->pass(); });

  Completion done(env);
  done.onCall = [&] {
    // The application ends now: what is on disk must still be a whole saved session.
    const auto saved = savedSession(env, disk);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lastScannedOffset, 4096U);
  };
  model->prepareForTermination(done.make());
  ASSERT_TRUE(hang->waitForWaiting(1));
  env.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  // One second short of the deadline nothing has completed; the last second reaches it, and the
  // completion runs while the meta queue is still blocked.
  env.advance(AppModel::kTerminationDrainDeadline - std::chrono::seconds(1));
  EXPECT_EQ(done.calls, 0);
  env.advance(std::chrono::seconds(1));
  EXPECT_EQ(done.calls, 1);

  // The hang ends after all: the checkpoint is written, and the completion is not called again.
  done.onCall = nullptr;
  hang->open();
  // Runs the meta queue to empty, including the save that was held behind the hang.
  ASSERT_NO_FATAL_FAILURE(testing::drainMeta(env, *model));
  env.pump();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(savedSession(env, disk)->lastScannedOffset, 8192U);
}

TEST(AppModelQuit, QuittingDuringAScanSavesItsCheckpointBeforeCompleting) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir, true);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  // A model on the card whose scan blocks at a latch while reading the second photo, at offset
  // second.
  auto held = testing::heldAtSecondPhoto(env, card);
  auto& [model, disk, latch, second] = held;
  model->startScan();
  // The scan worker is now inside its held read.
  ASSERT_TRUE(env.pumpUntil([&] { return latch->waiting() == 1; }));
  // One more pump settles main-queue work the scan posted before it reached the latch.
  env.pump();

  Completion done(env);
  std::optional<Session> atCompletion;
  // Takes the session as it stands at completion, since the held scan is released later.
  done.onCall = [&] { atCompletion = savedSession(env, disk); };
  model->prepareForTermination(done.make());
  ASSERT_TRUE(env.pumpUntil([&] { return done.calls == 1; }));
  ASSERT_TRUE(atCompletion && atCompletion->lastScannedOffset) << "the checkpoint is on disk when the quit completes";
  EXPECT_LE(*atCompletion->lastScannedOffset, second) << "the photo being read is not skipped";
  // Every saved file lies before the checkpoint, so nothing past the resume point is claimed as
  // already found.
  for (const auto& file : atCompletion->files) EXPECT_LT(file.deviceOffset, *atCompletion->lastScannedOffset);

  // The held read comes back to a cancelled scan, which publishes nothing and saves nothing more.
  ASSERT_TRUE(testing::releaseHeldScan(env, held)) << "the scan still holds the model";
  EXPECT_EQ(done.calls, 1);
  // Releasing the scan leaves the saved offset as the quit left it.
  EXPECT_EQ(savedSession(env, disk)->lastScannedOffset, atCompletion->lastScannedOffset);
}

// The process itself, forked: a scan held in a card read that never returns must not keep it
// alive once the quit is over, and what the quit saved is whole on disk afterwards.
TEST(AppModelQuit, AReadThatNeverReturnsDoesNotKeepTheProcessAliveAfterTheQuit) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir, true);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  TempDir sessions;
  // Exit statuses of the forked process.
  constexpr int kLeftInTime = 0;
  // Status when the hook is reached more than kExitSettleLimit plus a five-second margin after the
  // quit ended.
  constexpr int kLeftLate = 3;
  // Status for every path that never reaches the hook: a wait that timed out, or a model reset
  // that returned.
  constexpr int kNeverLeft = 4;
  // The fast style forks the running test directly instead of re-executing the test binary.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ModelTestEnvironment env;
        env.environment.sessions = std::make_shared<LiveSessionPersistence>(sessions.path());
        auto quitEnded = std::make_shared<std::chrono::steady_clock::time_point>();
        env.environment.leaveWithoutJoining = [quitEnded] {
          // Time from the end of the quit to the model's attempt to leave; quitEnded is shared so
          // the hook sees the value set after the pump.
          const auto waited = std::chrono::steady_clock::now() - *quitEnded;
          const auto margin = std::chrono::seconds(5);
          // Hands the chosen status to the process-exit helper, so only an exit within the settle
          // limit plus five seconds passes the EXPECT_EXIT below.
          leaveWithoutJoining(waited <= AppModel::kExitSettleLimit + margin ? kLeftInTime : kLeftLate);
        };
        auto held = testing::heldAtSecondPhoto(env, card);
        held.model->startScan();
        if (!env.pumpUntil([&] { return held.latch->waiting() == 1; })) std::_Exit(kNeverLeft);
        env.pump();
        bool done = false;
        held.model->prepareForTermination([&] { done = true; });
        if (!env.pumpUntil([&] { return done; })) std::_Exit(kNeverLeft);
        *quitEnded = std::chrono::steady_clock::now();
        // The application ends: the model goes, with its scan worker still inside the read.
        held.model.reset();
        std::_Exit(kNeverLeft);
      },
      ::testing::ExitedWithCode(kLeftInTime), "");

  // The same disk description the child used, so its session identity matches the one saved.
  const RemovableDisk disk = testing::testCard("sdb", card.size);
  // Read back in the parent after the child has exited, from the sessions folder the child wrote.
  const auto loaded = LiveSessionPersistence(sessions.path()).load(disk.sessionIdentity());
  ASSERT_TRUE(loaded.loaded()) << "the checkpoint the quit saved";
  ASSERT_TRUE(loaded.loaded()->lastScannedOffset);
  EXPECT_LE(*loaded.loaded()->lastScannedOffset, card.photos[1].offset) << "the photo being read is not skipped";
  for (const auto& file : loaded.loaded()->files) EXPECT_LT(file.deviceOffset, *loaded.loaded()->lastScannedOffset);
}

}  // namespace
}  // namespace kestrune
