/*
 * Tests AppModel's storage maintenance: status lines, clearing every saved session, forgetting one
 * card's saved scan, and refusing this work while media work runs. StorageModel builds each model
 * over a fake thumbnailer and a FailableSessions wrapper around the live session store in the
 * environment's data home. Tests save sessions straight through the wrapper, call a model action,
 * then pump the environment until the model's published state changes, because the storage work
 * finishes later than the call. FailableSessions passes every call to the live store, but it can
 * report failed deletes or stop clearAll at a gate, so tests can reach the failure paths and drop
 * the model while clearing is held.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "catalog/byte_count_text.hpp"
#include "model/app_model.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/fake_thumbnailer.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::FakeThumbnailer;
using testing::ModelTestEnvironment;

// The live store, except that deleting can be made to fail.
class FailableSessions final : public SessionPersisting {
 public:
  explicit FailableSessions(std::shared_ptr<SessionPersisting> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> failDeletes{false};
  std::shared_ptr<testing::Gate> holdClearing;

  SessionSaveOutcome save(const Session& session) override { return inner_->save(session); }
  SessionLoadOutcome load(const std::optional<std::string>& identity) override { return inner_->load(identity); }
  SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity) override {
    return inner_->loadSummary(identity);
  }
  SessionDeleteOutcome deleteSession(const std::string& identity) override {
    // failDeletes is read on each call. While it is set, the inner store is never touched, so the
    // saved scan stays on disk; AFailedForgetShowsTheSavedScanAgain depends on this.
    return failDeletes ? SessionDeleteOutcome::failed : inner_->deleteSession(identity);
  }
  SessionStorageStatus status() override { return inner_->status(); }
  SessionClearAllOutcome clearAll() override {
    // Only when a gate has been set does clearAll stop here before forwarding. The ownership test
    // uses this to keep clearing under way while it drops the model.
    if (holdClearing) holdClearing->pass();
    return inner_->clearAll();
  }

 private:
  std::shared_ptr<SessionPersisting> inner_;
};

// Members are built in declaration order, so env exists when sessions is built from
// env.dataHome(). The constructor body then installs the thumbnailer and the sessions wrapper into
// env.environment before makeModel, so the model is created over both.
struct StorageModel {
  StorageModel() {
    env.environment.thumbnailer = thumbnails;
    env.environment.sessions = sessions;
    model = env.makeModel();
  }

  void saveSessionOf(const RemovableDisk& disk) {
    // Saves an earlier session directly through the wrapper, bypassing the model. Because the
    // helper returns void, a failed ASSERT here leaves only the helper, not the calling test.
    ASSERT_NE(sessions->save(testing::earlierSession(disk)).kind, SessionSaveOutcome::Case::failed);
  }

  void selectWithSavedScan(const RemovableDisk& disk) {
    saveSessionOf(disk);
    Access::setDisks(*model, {disk});
    model->setSelectedDiskID(disk.id);
    // Waits until the model has loaded a resumable summary for the selected card, so each forget
    // test starts with something to forget.
    ASSERT_TRUE(env.pumpUntil([&] { return model->resumableSummary().has_value(); }));
  }

  // Returns false if pumpUntil gives up before maintenance ends; callers wrap the call in
  // ASSERT_TRUE.
  bool settle() {
    return env.pumpUntil([&] { return !model->isStorageMaintenanceActive(); });
  }

  ModelTestEnvironment env;
  std::shared_ptr<FakeThumbnailer> thumbnails = FakeThumbnailer::make();
  std::shared_ptr<FailableSessions> sessions =
      std::make_shared<FailableSessions>(std::make_shared<LiveSessionPersistence>(env.dataHome()));
  std::shared_ptr<AppModel> model;
};

TEST(AppModelStorage, StatusLines) {
  StorageModel m;
  EXPECT_EQ(m.model->sessionStorageSummary(), "Checking saved sessions…");
  EXPECT_EQ(m.model->previewCacheStorageSummary(), "Checking preview cache…");

  m.model->refreshStorageStatus();
  // Both summaries start as placeholder text and change only once a refresh has completed.
  ASSERT_TRUE(m.env.pumpUntil([&] { return m.model->sessionStorageSummary() != "Checking saved sessions…"; }));
  EXPECT_EQ(m.model->sessionStorageSummary(), "No saved scan catalogs · up to 20 retained");
  EXPECT_FALSE(m.model->hasStoredSessions());
  EXPECT_EQ(m.model->previewCacheStorageSummary(), "Preview-cache status is unavailable");

  const std::string cap = ByteCountText::file(2'000'000'000);
  // Each round sets a new cache status and expects its text. 1500 bytes is shown as 2 KB, and a
  // count of 0 is given 0 bytes, shown as "Zero bytes". The cap is formatted by the same
  // ByteCountText call, so the test does not fix that format.
  for (const auto& [count, text] : {std::pair<std::int64_t, std::string>{1, "1 thumbnail · 2 KB of " + cap},
                                    {0, "0 thumbnails · Zero bytes of " + cap},
                                    {3, "3 thumbnails · 2 KB of " + cap}}) {
    m.thumbnails->setStatus(ThumbnailCacheStorageStatus::available(count, count == 0 ? 0 : 1500, 2'000'000'000));
    // The same card is saved every round, so the summary at the end still reports only 1 of 20
    // sessions.
    m.saveSessionOf(testing::testCard("sdb"));
    m.model->refreshStorageStatus();
    ASSERT_TRUE(m.env.pumpUntil([&] { return m.model->previewCacheStorageSummary() == text; })) << text;
  }
  EXPECT_TRUE(m.model->hasStoredSessions());
  EXPECT_EQ(m.model->sessionStorageSummary().rfind("1 of 20 saved · ", 0), 0U) << m.model->sessionStorageSummary();
}

TEST(AppModelStorage, ClearingAllSavedSessionsReportsCountAndBytes) {
  StorageModel m;
  m.saveSessionOf(testing::testCard("sdb"));
  RemovableDisk other = testing::testCard("sdc");
  // A media UUID of its own makes this card a second stored session, so the clear below counts 2
  // sessions.
  other.mediaUUID = "0D4E5F6A-7B8C-4E21-8C3B-6F1C2B5E9A7D";
  m.saveSessionOf(other);
  m.model->clearPreviousSessions();
  // Both flags are set by the call itself, before any pumping.
  EXPECT_TRUE(m.model->isStorageMaintenanceActive());
  EXPECT_TRUE(m.model->isBusyForUpdateInstallation());
  ASSERT_TRUE(m.settle());
  const std::string& message = *m.model->storageMaintenanceMessage();
  EXPECT_EQ(message.rfind("Cleared 2 saved sessions (", 0), 0U) << message;
  EXPECT_NE(message.find(" bytes). Cards and recovered photos were not changed."), std::string::npos) << message;
  EXPECT_EQ(m.model->sessionStorageSummary(), "No saved scan catalogs · up to 20 retained");
  EXPECT_FALSE(m.model->hasStoredSessions());
  // Checks the store directly, not just the model's summary.
  EXPECT_TRUE(m.sessions->load(testing::testCard("sdb").sessionIdentity()).missing());

  // A second clear with nothing stored ends with its own message, not with an error.
  m.model->clearPreviousSessions();
  ASSERT_TRUE(m.settle());
  EXPECT_EQ(m.model->storageMaintenanceMessage(),
            "No saved sessions needed clearing. Cards and recovered photos were not changed.");
}

// Storage work on the model's queue never becomes the model's owner: the model goes where its
// owner lets it go, after that work ends, and never later on the queue's own thread.
TEST(AppModelStorage, TheModelEndsWithItsOwnerWhileClearingIsUnderWay) {
  StorageModel m;
  m.sessions->holdClearing = testing::Gate::make();
  m.model->clearPreviousSessions();
  // Waits until the clearing worker is at the gate, so clearing is really under way when the model
  // is dropped.
  ASSERT_TRUE(m.sessions->holdClearing->waitForWaiting(1));
  const std::weak_ptr<AppModel> watched = m.model;
  // The gate opens only after 50 ms, so the reset below happens while clearAll is still held. If
  // the queued work owned the model, watched would not have expired at the check.
  std::thread opener([gate = m.sessions->holdClearing] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate->open();
  });
  m.model.reset();
  EXPECT_TRUE(watched.expired());
  opener.join();
}

TEST(AppModelStorage, MaintenanceIsRefusedWhileMediaWorkRuns) {
  // Each case gets a fresh model with one saved session. set forces a single busy condition
  // through test access before clearing is asked for.
  const auto refusedWhen = [](const char* what, const std::function<void(AppModel&)>& set) {
    StorageModel m;
    m.saveSessionOf(testing::testCard("sdb"));
    set(*m.model);
    m.model->clearPreviousSessions();
    EXPECT_EQ(m.model->storageMaintenanceMessage(),
              "Return to the card picker and finish active media work before clearing saved sessions.")
        << what;
    EXPECT_FALSE(m.model->isStorageMaintenanceActive()) << what;
    // Pumping lets any clear that was wrongly queued run before the store is checked for the
    // session.
    m.env.pump();
    EXPECT_TRUE(m.sessions->load(testing::testCard("sdb").sessionIdentity()).loaded()) << what;
  };
  refusedWhen("scanning", [](AppModel& m) { Access::setIsScanning(m, true); });
  refusedWhen("recovering", [](AppModel& m) { Access::setIsRecovering(m, true); });
  refusedWhen("results", [](AppModel& m) { Access::setStage(m, AppModel::Stage::results); });
  refusedWhen("copying", [](AppModel& m) { Access::setStage(m, AppModel::Stage::copying); });
  refusedWhen("source open", [](AppModel& m) {
    // An open source reader counts as active media work on its own, even with no scan or copy
    // running.
    Access::reader(m) = std::make_shared<WatchdogReader>(testing::MemoryReader::make(Bytes(512)),
                                                         kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  });

  // Quitting: not even a sentence.
  StorageModel m;
  // Once termination preparation has started, all three storage calls below do nothing. No message
  // is posted and no work becomes active.
  Access::terminationPreparationStarted(*m.model) = true;
  m.model->clearPreviousSessions();
  m.model->clearPreviewCachesFromSettings();
  m.model->refreshStorageStatus();
  EXPECT_EQ(m.model->storageMaintenanceMessage(), std::nullopt);
  EXPECT_FALSE(m.model->isStorageMaintenanceActive());
}

TEST(AppModelStorage, ForgettingTheSelectedCardsSavedScan) {
  StorageModel m;
  const RemovableDisk card = testing::testCard("sdb");
  m.selectWithSavedScan(card);
  // The summary disappears at once, before the delete has finished.
  m.model->forgetSavedScan();
  EXPECT_EQ(m.model->resumableSummary(), std::nullopt);
  ASSERT_TRUE(m.settle());
  EXPECT_EQ(m.model->pickerNotice(),
            "This card's saved scan was forgotten. The card and recovered photos were not changed.");
  EXPECT_TRUE(m.sessions->load(card.sessionIdentity()).missing());
  EXPECT_EQ(m.model->sessionStorageSummary(), "No saved scan catalogs · up to 20 retained");

  // Nothing shown for the card, nothing to forget.
  Access::setPickerNotice(*m.model, std::nullopt);
  m.model->forgetSavedScan();
  EXPECT_FALSE(m.model->isStorageMaintenanceActive());
  EXPECT_EQ(m.model->pickerNotice(), std::nullopt);
}

TEST(AppModelStorage, AFailedForgetShowsTheSavedScanAgain) {
  StorageModel m;
  const RemovableDisk card = testing::testCard("sdb");
  m.selectWithSavedScan(card);
  const auto summary = m.model->resumableSummary();
  // From here on, deletes report failure and leave the stored session in place.
  m.sessions->failDeletes = true;
  m.model->forgetSavedScan();
  ASSERT_TRUE(m.settle());
  EXPECT_EQ(m.model->pickerNotice(),
            "This card's saved scan could not be removed. It is still available. The card and recovered photos were "
            "not changed.");
  // After the failure the summary comes back, equal to the one shown before the forget.
  ASSERT_TRUE(m.env.pumpUntil([&] { return m.model->resumableSummary().has_value(); }));
  EXPECT_EQ(m.model->resumableSummary(), summary);
}

}  // namespace
}  // namespace kestrune
