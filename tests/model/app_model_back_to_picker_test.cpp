// Going back to the picker without a card behind it: what is saved, what is reset, and what the
// user is told when the temporary previews could not be removed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "model/app_model.hpp"
#include "scan_steps.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::ModelTestEnvironment;

// Drives backToPicker from three forced starting states and checks stage, flags, saved sessions
// and diagnostics afterwards. State is set through AppModelTestAccess instead of by running a real
// scan or copy. drainMeta lets work posted to the meta queue finish before the session store and
// diagnostic records are read, since saving and clearing go through that queue.
TEST(AppModelBackToPicker, AScanWithoutAFingerprintSavesNothingAndKeepsTheOlderSavedScan) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const RemovableDisk disk = testing::testCard("sdb", 1 << 20);
  const Session older = testing::earlierSession(disk);
  // The older session is stored first so the test can show that leaving a scan without a
  // fingerprint did not overwrite it; a failed save would make that check meaningless, hence
  // ASSERT.
  ASSERT_NE(env.environment.sessions->save(older).kind, SessionSaveOutcome::Case::failed);

  Access::currentDisk(*model) = disk;
  Access::setIsScanning(*model, true);
  Access::setStage(*model, AppModel::Stage::scanning);
  model->setSearchText("harbour");
  model->backToPicker();
  drainMeta(env, *model);

  const auto kept = env.environment.sessions->load(older.identity);
  ASSERT_TRUE(kept.loaded());
  // The stored session must still carry its own last scanned offset, 4096, showing the interrupted
  // scan wrote nothing over it.
  EXPECT_EQ(kept.loaded()->lastScannedOffset, 4096U);
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  EXPECT_FALSE(model->isScanning());
  EXPECT_EQ(model->searchText(), "");
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_FALSE(Access::currentDisk(*model).has_value());
  const auto records = env.diagnostics->records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& r) { return r.event == DiagnosticEvent::mediaStateCleared; }));
}

TEST(AppModelBackToPicker, PreviewsThatCannotBeRemovedAreShownAsTheError) {
  ModelTestEnvironment env;
  // A preview store rooted at a folder that does not exist makes preview cleanup fail, which
  // drives the error path.
  env.environment.previewStore = std::make_shared<PreviewTempStore>(env.cacheHome() / "missing");
  auto model = env.makeModel();
  Access::setStage(*model, AppModel::Stage::results);
  model->backToPicker();
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  // The stage still moves to the picker; the failure only surfaces as the model's fixed
  // cleanup-failure text.
  EXPECT_EQ(model->errorMessage(), AppModel::previewCleanupFailureMessage());
}

TEST(AppModelBackToPicker, DuringAProtectiveCopyNothingElseIsEnded) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  Access::setIsCopying(*model, true);
  // The engine is copying, so the cancel waits for its safe point.
  Access::setCopyEngineRunning(*model, true);
  Access::setStage(*model, AppModel::Stage::copying);
  // With the copy engine running, backToPicker leaves the stage as it is and logs no backRequested
  // event.
  model->backToPicker();
  EXPECT_EQ(model->stage(), AppModel::Stage::copying);
  const auto records = env.diagnostics->records();
  EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                           [](const auto& r) { return r.event == DiagnosticEvent::backRequested; }));
}

}  // namespace
}  // namespace kestrune
