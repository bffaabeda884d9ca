/*
 * Checks when the model counts itself busy and which gates it keeps closed. The checked gates are
 * the update-installation reservation, media work asked from other threads, scan resumption, the
 * checkpoint kept on quit, result-file actions and storage maintenance. Each test or table case
 * builds its own ModelTestEnvironment and model, so no case inherits another's flags, leases or
 * queued work. The helpers cover the busy states that need real threads: `eventually` polls on the
 * wall clock, `occupy` parks a task on a tracked queue, and `openedReader` opens the test card
 * through a watchdog.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::Gate;
using testing::ModelTestEnvironment;
using Shared = MediaIOCoordinator::SharedUse;
using Exclusive = MediaIOCoordinator::ExclusiveUse;
using Cleanup = std::function<void()>;

// Polls on the real steady clock, not the environment's virtual clock, because the condition
// depends on worker threads; gives up with false after 10 seconds.
bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // A 1 ms sleep between checks keeps the loop from spinning while a worker finishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Grants every lease, so that a decoding thumbnail is the only thing that keeps the model busy.
class OpenMediaAccess final : public ThumbnailMediaAccess {
 public:
  // Any generation is reported current, so a thumbnail decode is never turned away for a stale
  // session.
  bool isCurrent(MediaGeneration) override { return true; }
  // Each lease is a fresh owned int; holding it is all a lease needs to do here.
  Lease acquireShared(MediaGeneration) override { return std::make_shared<int>(0); }
};

// Holds a tracked queue busy until the cleanup runs.
Cleanup occupy(TrackedWorkQueue& queue) {
  // The posted task blocks inside the gate, so the queue has outstanding work until the cleanup
  // opens it.
  auto gate = Gate::make();
  queue.async([gate] { gate->pass(); });
  // Waiting until the task is parked in the gate makes the queue busy before the caller checks the
  // model.
  EXPECT_TRUE(gate->waitForWaiting(1));
  // The queue is captured by reference, so the cleanup must run while the model that owns it is
  // still alive.
  return [gate, &queue] {
    gate->open();
    // Waits until the queue is empty, so the following not-busy check cannot race the gate task's
    // exit.
    EXPECT_TRUE(eventually([&] { return !queue.hasOutstandingWork(); }));
  };
}

std::shared_ptr<WatchdogReader> openedReader(ModelTestEnvironment& env) {
  auto inner = env.opener->open(testing::testCard("sdb"));
  // Wraps the test card's reader in a WatchdogReader with the standard read timeout, giving the
  // model an open source like a real session's.
  return std::make_shared<WatchdogReader>(inner->reader, kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
}

TEST(AppModelGates, EachBusyCauseRefusesTheReservationAndLeavesTheMediumFree) {
  struct Cause {
    std::string name;
    std::function<Cleanup(ModelTestEnvironment&, AppModel&)> apply;
  };
  // Turns a boolean setter into a cause: set to true now, and the returned cleanup sets it back to
  // false.
  const auto flag = [](void (*set)(AppModel&, bool)) {
    return [set](ModelTestEnvironment&, AppModel& m) -> Cleanup {
      set(m, true);
      return [set, &m] { set(m, false); };
    };
  };
  const std::vector<Cause> causes = {
      {"quitting has started",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         Access::terminationPreparationStarted(m) = true;
         return [&m] { Access::terminationPreparationStarted(m) = false; };
       }},
      {"a scan attempt is starting",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         Access::activeScanAttemptGeneration(m) = MediaGeneration{1};
         return [&m] { Access::activeScanAttemptGeneration(m).reset(); };
       }},
      {"scanning", flag(&Access::setIsScanning)},
      {"recovering", flag(&Access::setIsRecovering)},
      {"refreshing previews", flag(&Access::setIsRefreshingPreviews)},
      {"exporting a report", flag(&Access::setIsExportingReport)},
      {"copying", flag(&Access::setIsCopying)},
      {"exporting an image", flag(&Access::setIsExportingImage)},
      {"storage maintenance", flag(&Access::setIsStorageMaintenanceActive)},
      {"a folder panel is open",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         m.setDestinationPickerIsPresented(true);
         return [&m] { m.setDestinationPickerIsPresented(false); };
       }},
      {"a metadata sweep runs",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         Access::activeMetadataSweep(m) = std::make_shared<AppModel::CancellationToken>();
         return [&m] { Access::activeMetadataSweep(m).reset(); };
       }},
      {"a preview is being prepared",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         Access::previewRequestsInFlight(m).insert(testing::modelFileID(1));
         return [&m] { Access::previewRequestsInFlight(m).clear(); };
       }},
      {"files are being opened",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         Access::batchOpenInFlight(m) = 1;
         return [&m] { Access::batchOpenInFlight(m) = 0; };
       }},
      {"the scan queue holds work", [](ModelTestEnvironment&, AppModel& m) { return occupy(Access::queues(m).scan); }},
      {"the recover queue holds work",
       [](ModelTestEnvironment&, AppModel& m) { return occupy(Access::queues(m).recover); }},
      {"the meta queue holds work", [](ModelTestEnvironment&, AppModel& m) { return occupy(Access::queues(m).meta); }},
      {"the preview queue holds work",
       [](ModelTestEnvironment&, AppModel& m) { return occupy(Access::queues(m).preview); }},
      {"a shared lease is held",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         // A shared thumbnail lease under the default generation; the model must stay busy as long
         // as the copy in the cleanup lives.
         auto lease = m.mediaIO()->acquireShared(Shared::thumbnail, MediaGeneration{});
         EXPECT_NE(lease, nullptr);
         return [lease]() mutable { lease.reset(); };
       }},
      {"the exclusive lease is held",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         // The grant arrives through a callback, so the lease is kept in a shared box the cleanup
         // can reset; with nothing else holding the medium the test expects it granted before the
         // call returns.
         auto held = std::make_shared<std::shared_ptr<MediaIOCoordinator::Lease>>();
         m.mediaIO()->requestExclusive(Exclusive::scan, MediaGeneration{},
                                       [held](std::shared_ptr<MediaIOCoordinator::Lease> lease) { *held = lease; });
         EXPECT_NE(*held, nullptr);
         return [held] { held->reset(); };
       }},
      {"an exclusive request waits behind a shared lease",
       [](ModelTestEnvironment&, AppModel& m) -> Cleanup {
         // The shared preview lease is taken first, so the exclusive recovery request must queue
         // behind it.
         auto shared = m.mediaIO()->acquireShared(Shared::preview, MediaGeneration{});
         auto held = std::make_shared<std::shared_ptr<MediaIOCoordinator::Lease>>();
         m.mediaIO()->requestExclusive(Exclusive::recovery, MediaGeneration{},
                                       [held](std::shared_ptr<MediaIOCoordinator::Lease> lease) { *held = lease; });
         EXPECT_EQ(*held, nullptr) << "queued, not granted";
         return [shared, held]() mutable {
           // Dropping the shared lease hands the medium to the queued exclusive request, which is
           // checked and then released in turn.
           shared.reset();  // grants the queued request
           EXPECT_NE(*held, nullptr);
           held->reset();
         };
       }},
      {"a thumbnail is being decoded",
       [](ModelTestEnvironment& env, AppModel& m) -> Cleanup {
         auto gate = Gate::make();
         // The decode stops at the gate, so the thumbnailer keeps an active worker until the
         // cleanup opens it.
         env.thumbnailDecode.holdAt(gate);
         m.thumbnailer()->configure(std::make_shared<OpenMediaAccess>(), MediaGeneration{1});
         m.thumbnailer()->thumbnail(*testing::modelFile(1), 64, nullptr);
         EXPECT_TRUE(gate->waitForWaiting(1));
         return [gate, &env, &m] {
           gate->open();
           // Pumps the main thread until the worker count drops to zero, since the decode finishes
           // only after the gate opens.
           EXPECT_TRUE(env.pumpUntil([&] { return m.thumbnailer()->activeWorkerCount() == 0; }));
         };
       }},
  };

  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.name);
    ModelTestEnvironment env;
    auto model = env.makeModel();
    // A fresh model starts idle; otherwise the busy check below would prove nothing about the
    // cause.
    EXPECT_FALSE(model->isBusyForUpdateInstallation());
    const Cleanup cleanup = cause.apply(env, *model);
    EXPECT_TRUE(model->isBusyForUpdateInstallation());
    // The refusal must not leave a half-made reservation behind, which both this line and the next
    // check.
    EXPECT_FALSE(model->reserveForUpdateInstallation());
    EXPECT_FALSE(model->isUpdateInstallationReserved());
    cleanup();
    EXPECT_FALSE(model->isBusyForUpdateInstallation());
    // The refusal left the coordinator unreserved: the reservation goes through now.
    EXPECT_TRUE(model->reserveForUpdateInstallation());
    // Released so the model ends with no reservation held.
    model->releaseUpdateInstallationReservation();
  }
}

TEST(AppModelGates, TheReservationClosesEveryMediaGateUntilReleased) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  std::vector<ModelProperty> seen;
  auto subscription = model->changes().subscribe([&](ModelProperty p) { seen.push_back(p); });

  ASSERT_TRUE(model->reserveForUpdateInstallation());
  EXPECT_TRUE(model->isUpdateInstallationReserved());
  // Reserving publishes exactly one change, for the reservation property.
  EXPECT_EQ(seen, std::vector<ModelProperty>{ModelProperty::isUpdateInstallationReserved});
  EXPECT_FALSE(model->canStartMediaWork());
  EXPECT_FALSE(model->canContinueResultFileAction());
  EXPECT_FALSE(model->isStorageMaintenanceAvailable());
  // With the reservation held, no media generation can begin.
  EXPECT_EQ(Access::beginMediaGeneration(*model), std::nullopt);
  EXPECT_EQ(model->mediaIO()->acquireShared(Shared::thumbnail, MediaGeneration{}), nullptr) << "medium reserved";

  // Asked again, the model answers no by itself: the coordinator is not asked to reserve again.
  model->mediaIO()->releaseInstallationReservation();
  // The model refuses from its own flag, and the next line shows the coordinator was not reserved
  // again by this call.
  EXPECT_FALSE(model->reserveForUpdateInstallation());
  EXPECT_NE(model->mediaIO()->acquireShared(Shared::thumbnail, MediaGeneration{}), nullptr);

  // Releasing through the model clears its flag and opens the gates again, so a new generation can
  // begin.
  model->releaseUpdateInstallationReservation();
  EXPECT_FALSE(model->isUpdateInstallationReserved());
  EXPECT_TRUE(model->canStartMediaWork());
  EXPECT_NE(Access::beginMediaGeneration(*model), std::nullopt);
}

TEST(AppModelGates, CanStartMediaWorkAskedFromOtherThreadsGetsTheMainThreadsAnswer) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto askFromThread = [&] {
    std::atomic<int> answer = -1;
    // Asked from a plain thread, the answer can arrive only after the main thread runs the posted
    // question, hence the pump.
    std::thread asker([&] { answer = model->canStartMediaWork() ? 1 : 0; });
    EXPECT_TRUE(env.pumpUntil([&] { return answer.load() != -1; }));
    asker.join();
    return answer.load();
  };
  const auto askFromScanQueue = [&] {
    std::atomic<int> answer = -1;
    // A raw pointer keeps the queued task from holding the model alive.
    AppModel* raw = model.get();
    // The same question asked from inside the model's scan queue must get the same answer as the
    // thread did.
    Access::queues(*model).scan.async([raw, &answer] { answer = raw->canStartMediaWork() ? 1 : 0; });
    EXPECT_TRUE(env.pumpUntil([&] { return answer.load() != -1; }));
    return answer.load();
  };
  EXPECT_EQ(askFromThread(), 1);
  EXPECT_EQ(askFromScanQueue(), 1);
  ASSERT_TRUE(model->reserveForUpdateInstallation());
  EXPECT_EQ(askFromThread(), 0);
  EXPECT_EQ(askFromScanQueue(), 0);
  model->releaseUpdateInstallationReservation();
  // Quitting alone turns the answer to no, with no reservation held.
  Access::terminationPreparationStarted(*model) = true;
  EXPECT_EQ(askFromThread(), 0);
}

// The model goes away while one of its workers waits for the main thread: the worker is told
// no at once, the destructor's join returns, and the answer that was posted never runs.
TEST(AppModelGates, AWorkerWaitingOnTheMainThreadIsReleasedWhenTheModelGoes) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  std::atomic<int> answer = -1;
  AppModel* raw = model.get();
  // The scan worker asks the main thread and blocks until it answers or the model goes.
  Access::queues(*model).scan.async([raw, &answer] { answer = raw->canStartMediaWork() ? 1 : 0; });
  // Polled on the real clock, so the question is known to be posted before the model is dropped.
  ASSERT_TRUE(eventually([&] { return env.main->pendingCount() >= 1; })) << "the question reached the main thread";
  // Dropping the last owner runs the destructor, which must not hang on the waiting worker.
  model.reset();
  // The worker was released with no, not with the main thread's answer.
  EXPECT_EQ(answer.load(), 0);
  env.pump();  // the posted question finds the model gone and does nothing
}

TEST(AppModelGates, CanResumeScanNeedsAnOpenCurrentSourceAndSomethingLeftToScan) {
  struct Case {
    std::string name;
    std::function<void(ModelTestEnvironment&, AppModel&)> change;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"an open source with bytes left", [](ModelTestEnvironment&, AppModel&) {}, true},
      {"the session ended (no reader)", [](ModelTestEnvironment&, AppModel& m) { Access::reader(m).reset(); }, false},
      {"the generation was invalidated",
       [](ModelTestEnvironment&, AppModel& m) { m.mediaIO()->invalidate(m.currentGeneration()); }, false},
      {"a scan runs", [](ModelTestEnvironment&, AppModel& m) { Access::setIsScanning(m, true); }, false},
      {"a recovery runs", [](ModelTestEnvironment&, AppModel& m) { Access::setIsRecovering(m, true); }, false},
      {"previews are refreshed", [](ModelTestEnvironment&, AppModel& m) { Access::setIsRefreshingPreviews(m, true); },
       false},
      {"everything was scanned", [](ModelTestEnvironment&, AppModel& m) { Access::setBytesScanned(m, 1000); }, false},
      {"no total", [](ModelTestEnvironment&, AppModel& m) { Access::setTotalBytes(m, 0); }, false},
      {"reserved for an update",
       [](ModelTestEnvironment&, AppModel& m) { ASSERT_TRUE(m.reserveForUpdateInstallation()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTestEnvironment env;
    auto model = env.makeModel();
    // Baseline for every case: a current generation, an open reader, and 400 of 1000 bytes
    // scanned, so it can resume; each case changes one thing.
    ASSERT_TRUE(Access::beginMediaGeneration(*model));
    Access::reader(*model) = openedReader(env);
    Access::setTotalBytes(*model, 1000);
    Access::setBytesScanned(*model, 400);
    c.change(env, *model);
    // With 1000 of 1000 bytes scanned, or a total of 0, nothing is left to resume.
    EXPECT_EQ(model->canResumeScan(), c.expected);
  }
}

TEST(AppModelGates, WhatQuittingWouldDoToTheScan) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  AppModel& m = *model;
  const auto generation = Access::beginMediaGeneration(m);
  ASSERT_TRUE(generation);
  const RemovableDisk card = testing::testCard("sdb");

  // With no disk or identity set, quitting saves nothing.
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesNothing);
  Access::currentDisk(m) = card;
  Access::currentMediaIdentity(m) = env.opener->open(card)->identity;
  // A known medium without a fingerprint still saves nothing.
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesNothing) << "fingerprint not known yet";
  Access::currentFingerprint(m) = std::string(64, 'a');
  // The 64-character fingerprint makes quitting save a checkpoint.
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesCheckpoint);

  Access::sessionReplacementBarrier(m) = AppModel::SessionReplacementBarrier{*generation, card.sessionIdentity()};
  // A barrier for this generation and this card's session keeps the earlier scan instead.
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::keepsPreviousScan);
  Access::sessionReplacementBarrier(m) = AppModel::SessionReplacementBarrier{*generation, "another-card"};
  // A barrier for another session, or from an older generation, is ignored, and the checkpoint is
  // saved.
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesCheckpoint);
  Access::sessionReplacementBarrier(m) = AppModel::SessionReplacementBarrier{MediaGeneration{}, card.sessionIdentity()};
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesCheckpoint) << "an older generation's barrier";
  // Clearing the identity alone brings it back to saving nothing.
  Access::currentMediaIdentity(m).reset();
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesNothing);
}

TEST(AppModelGates, ResultFileActionsAndStorageMaintenanceWaitForRunningWork) {
  struct Case {
    std::string name;
    std::function<void(ModelTestEnvironment&, AppModel&)> change;
    bool fileActions;
    bool maintenance;
  };
  // Refreshing previews or exporting a report stops file actions but leaves maintenance available;
  // reaching the results or opening a source does the reverse.
  const std::vector<Case> cases = {
      {"idle at the picker", [](ModelTestEnvironment&, AppModel&) {}, true, true},
      {"quitting", [](ModelTestEnvironment&, AppModel& m) { Access::terminationPreparationStarted(m) = true; }, false,
       false},
      {"scanning", [](ModelTestEnvironment&, AppModel& m) { Access::setIsScanning(m, true); }, false, false},
      {"recovering", [](ModelTestEnvironment&, AppModel& m) { Access::setIsRecovering(m, true); }, false, false},
      {"refreshing previews", [](ModelTestEnvironment&, AppModel& m) { Access::setIsRefreshingPreviews(m, true); },
       false, true},
      {"exporting a report", [](ModelTestEnvironment&, AppModel& m) { Access::setIsExportingReport(m, true); }, false,
       true},
      {"maintenance already running",
       [](ModelTestEnvironment&, AppModel& m) { Access::setIsStorageMaintenanceActive(m, true); }, true, false},
      {"at the results", [](ModelTestEnvironment&, AppModel& m) { Access::setStage(m, AppModel::Stage::results); },
       true, false},
      {"a source is open", [](ModelTestEnvironment& env, AppModel& m) { Access::reader(m) = openedReader(env); }, true,
       false},
      {"a scan attempt is starting",
       [](ModelTestEnvironment&, AppModel& m) { Access::activeScanAttemptGeneration(m) = MediaGeneration{3}; }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTestEnvironment env;
    auto model = env.makeModel();
    // Each case changes one thing on a fresh model and checks both gates together.
    c.change(env, *model);
    EXPECT_EQ(model->canContinueResultFileAction(), c.fileActions);
    EXPECT_EQ(model->isStorageMaintenanceAvailable(), c.maintenance);
  }
}

}  // namespace
}  // namespace kestrune
