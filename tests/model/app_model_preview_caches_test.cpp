/*
 * Tests the preview-cache side of AppModel: the thumbnail progress sentence, the timer that
 * samples the thumbnailer's progress while results show, Refresh Previews, clearing previews from
 * Settings, and revealing the last recovery folder. CacheModel hands the model a FakeThumbnailer,
 * so the tests can script its progress, status and clear answers and count its sweeps, clears and
 * reads. showResults supplies a current generation, a reader and the results stage, and
 * makePreviewCopy puts one real file into the store. Time moves only through env.advance and the
 * environment's pumping.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "model/app_model.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/fake_thumbnailer.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;
using Phase = ThumbnailSweepProgress::Phase;
using testing::FakeThumbnailer;
using testing::Gate;
using testing::ModelTestEnvironment;

// The error set when a clear cannot remove everything. A later successful clear withdraws it, but
// only if it is still the error shown.
const std::string kCleanupFailure =
    "Temporary previews could not be fully removed. Preview and Open are unavailable until the app restarts.";

// A model over a fake thumbnailer, showing results of an open, current source.
struct CacheModel {
  CacheModel() {
    // Assigned before makeModel so the model is built with the fake thumbnailer.
    env.environment.thumbnailer = thumbnails;
    model = env.makeModel();
  }

  // Same setup as the open-files tests but over 64 KiB (seed 9), without keeping the scripted
  // reader, since these tests never script reads.
  void showResults() {
    Access::beginMediaGeneration(*model);
    Access::reader(*model) =
        std::make_shared<WatchdogReader>(testing::MemoryReader::make(testing::patternedBytes(64 * 1024, 9)),
                                         kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
    Access::setStage(*model, AppModel::Stage::results);
  }

  // A preview copy of a small file, so the store's active folder holds something.
  fs::path makePreviewCopy() {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->ext = "jpg";
    // 1000 bytes fits inside the 64 KiB source the reader exposes.
    file->size = 1000;
    std::optional<fs::path> url;
    bool done = false;
    // The request must be accepted, so showResults has to run first. The completion records the
    // outcome's url and marks it done.
    EXPECT_TRUE(model->requestGridPreviewMaterialization(file, [&](AppModel::PreviewMaterializationOutcome outcome) {
      url = outcome.url;
      done = true;
    }));
    EXPECT_TRUE(env.pumpUntil([&] { return done; }));
    // An empty path means the copy produced no url; the following exists() check then fails.
    return url.value_or(fs::path());
  }

  ModelTestEnvironment env;
  std::shared_ptr<FakeThumbnailer> thumbnails = FakeThumbnailer::make();
  std::shared_ptr<AppModel> model;
};

// Each case sets the progress directly, bypassing the timer, and checks the sentence for that
// phase.
TEST(AppModelPreviewCaches, ProgressSentences) {
  CacheModel m;
  struct Case {
    ThumbnailSweepProgress progress;
    std::string text;
  };
  // For running, the second and third numbers together count as checked: 40 + 2 = 42 of 120. For
  // complete with failures they are the ready and failed counts. Idle gives an empty sentence.
  const Case cases[] = {
      {{Phase::idle, 0, 0, 0}, ""},
      {{Phase::running, 40, 2, 120}, "Rendering previews: 42 of 120 checked."},
      {{Phase::complete, 120, 0, 120}, "All 120 previews are ready."},
      {{Phase::complete, 110, 10, 120},
       "110 previews ready; 10 could not be rendered. Use Refresh Previews to try again."},
      {{Phase::capacityReached, 5, 0, 9},
       "Preview cache limit reached (2 GB or 32,768 thumbnails). Other previews render as you browse."},
      {{Phase::cacheUnavailable, 0, 0, 9},
       "Preview cache unavailable. Previews render as you browse; use Refresh Previews to retry."},
      {{Phase::paused, 0, 0, 9}, "Preview rendering is waiting for the card to become available."},
  };
  // The phase is streamed as an int to name the failing case.
  for (const Case& c : cases) {
    Access::setThumbnailProgress(*m.model, c.progress);
    EXPECT_EQ(m.model->thumbnailProgressMessage(), c.text) << static_cast<int>(c.progress.phase);
  }

  // Work on the card comes first whatever the phase, and a refresh before everything.
  Access::setThumbnailProgress(*m.model, {Phase::running, 1, 0, 5});
  // Precedence: a refresh in progress wins over everything, then recovery or scanning, then the
  // phase.
  Access::setIsRecovering(*m.model, true);
  EXPECT_EQ(m.model->thumbnailProgressMessage(), "Previews continue when the card is idle.");
  Access::setIsRecovering(*m.model, false);
  Access::setIsScanning(*m.model, true);
  EXPECT_EQ(m.model->thumbnailProgressMessage(), "Previews continue when the card is idle.");
  Access::setIsRefreshingPreviews(*m.model, true);
  EXPECT_EQ(m.model->thumbnailProgressMessage(), "Refreshing previews…");
}

TEST(AppModelPreviewCaches, SamplingRunsWhileResultsShowAndStopsItself) {
  CacheModel m;
  Access::setStage(*m.model, AppModel::Stage::results);
  m.thumbnails->setProgress({Phase::running, 1, 0, 10});
  // Observing twice reads progress once per call, 2 reads in all, but starts just one sampling
  // timer.
  Access::observeThumbnailProgress(*m.model);
  Access::observeThumbnailProgress(*m.model);
  EXPECT_EQ(m.model->thumbnailProgress(), (ThumbnailSweepProgress{Phase::running, 1, 0, 10}));
  EXPECT_EQ(m.thumbnails->progressReads(), 2);

  m.thumbnails->setProgress({Phase::running, 6, 1, 10});
  m.env.advance(std::chrono::milliseconds(500));
  // One 500 ms tick adds exactly one read, so observing twice did not start a second timer.
  EXPECT_EQ(m.thumbnails->progressReads(), 3) << "one timer, however often observed";
  EXPECT_EQ(m.model->thumbnailProgress(), (ThumbnailSweepProgress{Phase::running, 6, 1, 10}));

  // An unchanged sample publishes nothing.
  const auto revision = m.model->revision();
  m.env.advance(std::chrono::milliseconds(500));
  // A tick whose sample equals the last one leaves the model's revision unchanged.
  EXPECT_EQ(m.model->revision(), revision);

  // Leaving results makes the next tick stop the timer without publishing that tick's sample.
  Access::setStage(*m.model, AppModel::Stage::picker);
  m.thumbnails->setProgress({Phase::complete, 10, 0, 10});
  m.env.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(Access::thumbnailProgressTimerRunning(*m.model));
  const int reads = m.thumbnails->progressReads();
  m.env.advance(std::chrono::seconds(5));
  EXPECT_EQ(m.thumbnails->progressReads(), reads);
  // After the timer stops, the last published sample stays, not the later complete one.
  EXPECT_EQ(m.model->thumbnailProgress(), (ThumbnailSweepProgress{Phase::running, 6, 1, 10})) << "the last value stays";
}

// Refresh takes two steps. It bumps previewCacheRevision once and stops the sweep right away, then
// clears both caches on a queue and, when that finishes, bumps the revision again and restarts the
// sweep.
TEST(AppModelPreviewCaches, RefreshEmptiesBothCachesAndRendersAgain) {
  CacheModel m;
  m.showResults();
  const fs::path copy = m.makePreviewCopy();
  ASSERT_TRUE(fs::exists(copy));
  const auto publication = Access::activePreviewPublication(*m.model);
  ASSERT_TRUE(m.model->canRefreshPreviews());

  const auto revision = m.model->previewCacheRevision();
  // Needs canRefreshPreviews to be true, which showResults arranges.
  m.model->refreshPreviewsFromResults();
  EXPECT_TRUE(m.model->isRefreshingPreviews());
  EXPECT_TRUE(m.model->isStorageMaintenanceActive());
  // The first bump happens synchronously, so the grid drops its references before the copies are
  // deleted.
  EXPECT_EQ(m.model->previewCacheRevision(), revision + 1) << "the grid lets go before the files go";
  EXPECT_EQ(m.thumbnails->sweepStops(), 1);
  EXPECT_FALSE(m.model->canRefreshPreviews());
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isRefreshingPreviews(); }));

  EXPECT_FALSE(m.model->isStorageMaintenanceActive());
  // The preview copy file is removed from disk, previewURLs is emptied, and a new publication
  // replaces the old one.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(Access::previewURLs(*m.model).empty());
  EXPECT_NE(Access::activePreviewPublication(*m.model), publication);
  EXPECT_EQ(m.thumbnails->clears(), 1);
  // Two bumps in all: one when the refresh starts and one when the clear finishes.
  EXPECT_EQ(m.model->previewCacheRevision(), revision + 2);
  EXPECT_EQ(m.model->previewRefreshMessage(), "Preview cache refreshed.");
  // The refresh restarts the sweep and the progress timer.
  EXPECT_EQ(m.thumbnails->sweepStarts(), 1) << "the sweep renders everything again";
  EXPECT_TRUE(Access::thumbnailProgressTimerRunning(*m.model));
  EXPECT_TRUE(m.env.diagnostics->contains(DiagnosticEvent::previewCacheClearRequested));
}

TEST(AppModelPreviewCaches, AFailedClearShowsItsErrorUntilAClearSucceeds) {
  CacheModel m;
  m.showResults();
  // The fake reports a failed clear, so the refresh ends with both an error and a refresh message.
  m.thumbnails->setClearAnswer(false);
  m.model->refreshPreviewsFromResults();
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isRefreshingPreviews(); }));
  // The failed clear sets kCleanupFailure as the model's error.
  EXPECT_EQ(m.model->errorMessage(), kCleanupFailure);
  EXPECT_EQ(m.model->previewRefreshMessage(),
            "Some preview cache files could not be removed. Available thumbnails will still regenerate.");
  EXPECT_TRUE(m.env.diagnostics->contains(DiagnosticEvent::previewCacheClearFailed));

  // A later successful clear withdraws kCleanupFailure.
  m.thumbnails->setClearAnswer(true);
  m.model->refreshPreviewsFromResults();
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isRefreshingPreviews(); }));
  EXPECT_EQ(m.model->errorMessage(), std::nullopt);

  // Another error is not this clear's to withdraw.
  Access::setErrorMessage(*m.model, "Something else.");
  // With a different error showing, a successful clear leaves that error in place.
  m.model->refreshPreviewsFromResults();
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isRefreshingPreviews(); }));
  EXPECT_EQ(m.model->errorMessage(), "Something else.");
}

TEST(AppModelPreviewCaches, ARefreshWhoseSessionEndedPublishesNothing) {
  CacheModel m;
  m.showResults();
  auto gate = Gate::make();
  // Occupies the meta queue until the gate opens, so the refresh's queued work cannot finish
  // before backToPicker ends the session.
  Access::queues(*m.model).meta.async([gate] { gate->pass(); });
  m.model->refreshPreviewsFromResults();
  // Ends the session while the refresh is still held up behind the gate.
  m.model->backToPicker();
  gate->open();
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isRefreshingPreviews(); }));
  EXPECT_FALSE(m.model->isStorageMaintenanceActive());
  EXPECT_EQ(m.model->previewRefreshMessage(), std::nullopt);
  // A refresh that finishes after its session ended publishes no message, leaves maintenance off
  // and starts no sweep.
  EXPECT_EQ(m.thumbnails->sweepStarts(), 0);
}

// With no source and the picker stage, the model cannot refresh. Each busy flag below blocks it on
// its own.
TEST(AppModelPreviewCaches, RefreshIsRefusedWithoutACurrentSourceOrWhileWorkRuns) {
  CacheModel m;
  EXPECT_FALSE(m.model->canRefreshPreviews()) << "picker, no source";
  m.showResults();
  EXPECT_TRUE(m.model->canRefreshPreviews());
  // Each flag is set, checked and cleared in turn, so only one blocks at a time.
  for (auto set : {&Access::setIsScanning, &Access::setIsRecovering, &Access::setIsExportingReport,
                   &Access::setIsStorageMaintenanceActive}) {
    set(*m.model, true);
    EXPECT_FALSE(m.model->canRefreshPreviews());
    m.model->refreshPreviewsFromResults();
    EXPECT_FALSE(m.model->isRefreshingPreviews());
    set(*m.model, false);
  }
  // No refused refresh stopped the sweep, which shows none of them got past the check.
  EXPECT_EQ(m.thumbnails->sweepStops(), 0);
}

TEST(AppModelPreviewCaches, ClearingFromSettingsPublishesTheStorageFigures) {
  CacheModel m;
  Access::setStage(*m.model, AppModel::Stage::results);
  // In the results stage the clear is refused with guidance, and the thumbnailer is never asked to
  // clear.
  m.model->clearPreviewCachesFromSettings();
  EXPECT_EQ(m.model->storageMaintenanceMessage(),
            "Return to the card picker and finish active media work before clearing previews.");
  EXPECT_EQ(m.thumbnails->clears(), 0);

  Access::setStage(*m.model, AppModel::Stage::picker);
  // Zero thumbnails, zero bytes, and a 2,147,483,648-byte limit. The summary shows the limit in
  // decimal units, rounded to 2.15 GB.
  m.thumbnails->setStatus(ThumbnailCacheStorageStatus::available(0, 0, 2'147'483'648ULL));
  const auto revision = m.model->previewCacheRevision();
  m.model->clearPreviewCachesFromSettings();
  EXPECT_TRUE(m.model->isStorageMaintenanceActive());
  // A status read asked for meanwhile does nothing: the clear publishes its own.
  m.model->refreshStorageStatus();
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isStorageMaintenanceActive(); }));
  EXPECT_EQ(m.thumbnails->clears(), 1);
  // Clearing from Settings bumps the revision once, unlike refresh's two bumps.
  EXPECT_EQ(m.model->previewCacheRevision(), revision + 1);
  EXPECT_EQ(m.model->storageMaintenanceMessage(),
            "Preview cache cleared. Cards, saved sessions, and recovered photos were not changed.");
  // Both summaries are rebuilt from the figures the clear reads.
  EXPECT_EQ(m.model->previewCacheStorageSummary(), "0 thumbnails · Zero bytes of 2.15 GB");
  EXPECT_EQ(m.model->sessionStorageSummary(), "No saved scan catalogs · up to 20 retained");

  // A failed clear from Settings reports its own message and also sets kCleanupFailure.
  m.thumbnails->setClearAnswer(false);
  m.model->clearPreviewCachesFromSettings();
  ASSERT_TRUE(m.env.pumpUntil([&] { return !m.model->isStorageMaintenanceActive(); }));
  EXPECT_EQ(m.model->storageMaintenanceMessage(),
            "Preview cache could not be fully cleared. No card, saved session, or recovered photo was changed.");
  EXPECT_EQ(m.model->errorMessage(), kCleanupFailure);
}

// revealLastRecovery always answers through the callback: at once with false when no recovery
// folder is known, otherwise when the desktop answers.
TEST(AppModelPreviewCaches, RevealingTheLastRecoverySaysWhetherItWorkedOnceTheDesktopAnswers) {
  CacheModel m;
  std::vector<bool> answers;
  const auto record = [&](bool shown) { answers.push_back(shown); };
  // No recovery folder is set yet, so nothing reaches the desktop and no reveal diagnostic is
  // recorded.
  m.model->revealLastRecovery(record);
  EXPECT_EQ(answers, std::vector<bool>{false}) << "no recovery: answered at once";
  EXPECT_TRUE(m.env.desktop.revealed().empty());
  EXPECT_FALSE(m.env.diagnostics->contains(DiagnosticEvent::finderRevealRequested));

  // The main thread does not wait for the desktop: the answer comes when it answers.
  Access::setLastRecoveryFolder(*m.model, m.env.folders.path() / "Recovered");
  // Held reveals reach the fake desktop but get no answer until answerHeldReveals.
  m.env.desktop.holdReveals();
  m.model->revealLastRecovery(record);
  m.env.pump();
  EXPECT_EQ(m.env.desktop.revealed(), std::vector<fs::path>{m.env.folders.path() / "Recovered"});
  EXPECT_TRUE(m.env.diagnostics->contains(DiagnosticEvent::finderRevealRequested));
  // The request has gone out, but the callback has not run again.
  EXPECT_EQ(answers.size(), 1U) << "no answer before the desktop's";
  // Releasing the held reveal delivers true through the callback on a later pump.
  m.env.desktop.answerHeldReveals();
  ASSERT_TRUE(m.env.pumpUntil([&] { return answers.size() == 2; }));
  EXPECT_TRUE(answers.back());

  // Reveals are still held, so the false answer arrives only after they are released.
  m.env.desktop.setAnswer(false);
  m.model->revealLastRecovery(record);
  m.env.desktop.answerHeldReveals();
  ASSERT_TRUE(m.env.pumpUntil([&] { return answers.size() == 3; }));
  EXPECT_FALSE(answers.back());
}

}  // namespace
}  // namespace kestrune
