// The preview caches (the thumbnailer's disk cache, the preview store's active folder and the
// model's record of its copies) and the background thumbnail sweep's progress line. The sweep's
// progress is sampled every 500 ms while the results are shown; the caches are emptied either
// from the results (Refresh Previews, which renders everything again) or from Settings (which
// publishes the storage figures afterwards). Both clears run on the meta queue, so they never
// overlap each other or the saved-session work that shares it.

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

namespace {

constexpr Duration kThumbnailProgressInterval = std::chrono::milliseconds(500);

}  // namespace

void AppModel::observeThumbnailProgress() {
  requireMainThread();
  setThumbnailProgress(environment_.thumbnailer->currentSweepProgress());
  sayDecoderUnavailableOnce();
  // Repeated calls never make a second timer.
  if (thumbnailProgressTimer_) return;
  thumbnailProgressTimer_ = bridge_->main()->every(kThumbnailProgressInterval, [weak = weak_from_this()] {
    if (const auto model = weak.lock()) model->sampleThumbnailProgress();
  });
}

void AppModel::sampleThumbnailProgress() {
  requireMainThread();
  if (stage_ == Stage::results && !terminationPreparationStarted_) {
    const ThumbnailSweepProgress progress = environment_.thumbnailer->currentSweepProgress();
    if (progress != thumbnailProgress_) setThumbnailProgress(progress);
    sayDecoderUnavailableOnce();
    return;
  }
  // Sampling stops by itself once the results are left; the last value stays.
  if (thumbnailProgressTimer_) thumbnailProgressTimer_->cancel();
  thumbnailProgressTimer_.reset();
}

bool AppModel::decoderUnavailable() const {
  return environment_.decode.serviceUnavailable && environment_.decode.serviceUnavailable();
}

void AppModel::sayDecoderUnavailableOnce() {
  requireMainThread();
  if (decoderUnavailableSaid_ || stage_ != Stage::results || terminationPreparationStarted_ || !decoderUnavailable()) {
    return;
  }
  decoderUnavailableSaid_ = true;
  // A failure of the results screen: it stays in the notice strip until dismissed.
  setResultsToast(ResultsToast::make(
      model_text::text("Previews and camera details are unavailable: the photo decoder could not start."), true));
}

std::string AppModel::thumbnailProgressMessage() const {
  requireMainThread();
  using Phase = ThumbnailSweepProgress::Phase;
  if (isRefreshingPreviews_) return model_text::text("Refreshing previews…");
  if (isScanning_ || isRecovering_) return model_text::text("Previews continue when the card is idle.");
  const ThumbnailSweepProgress& progress = thumbnailProgress_;
  switch (progress.phase) {
    case Phase::idle:
      return {};
    case Phase::running:
      return model_text::formatted("Rendering previews: %ld of %ld checked.",
                                   {progress.completed + progress.failed, progress.total});
    case Phase::complete:
      if (progress.failed < 1) return model_text::formatted("All %ld previews are ready.", {progress.completed});
      return model_text::formatted("%ld previews ready; %ld could not be rendered. Use Refresh Previews to try again.",
                                   {progress.completed, progress.failed});
    case Phase::capacityReached:
      return model_text::text(
          "Preview cache limit reached (2 GB or 32,768 thumbnails). Other previews render as you browse.");
    case Phase::cacheUnavailable:
      return model_text::text(
          "Preview cache unavailable. Previews render as you browse; use Refresh Previews to retry.");
    case Phase::paused:
      return model_text::text("Preview rendering is waiting for the card to become available.");
  }
  return {};
}

bool AppModel::canRefreshPreviews() const {
  requireMainThread();
  return stage_ == Stage::results && canStartMediaWork() && canContinueResultFileAction() &&
         !isStorageMaintenanceActive_ && reader_ != nullptr && mediaIO_->isCurrent(currentGeneration_);
}

void AppModel::refreshPreviewsFromResults() {
  requireMainThread();
  if (!canRefreshPreviews()) return;
  setIsRefreshingPreviews(true);
  setIsStorageMaintenanceActive(true);
  setPreviewRefreshMessage(std::nullopt);
  cancelSweep();
  environment_.thumbnailer->stopBackgroundSweep();
  setPreviewCacheRevision(previewCacheRevision_ + 1);
  environment_.diagnostics->record({DiagnosticEvent::previewCacheClearRequested, std::nullopt, std::nullopt});

  const MediaGeneration generation = currentGeneration_;
  queues_->meta.async([this, weak = weak_from_this(), generation] {
    if (weak.expired()) return;
    const bool succeeded = clearPreviewCacheBytes();
    postToMain([generation, succeeded](AppModel& model) {
      model.setIsRefreshingPreviews(false);
      model.setIsStorageMaintenanceActive(false);
      if (model.terminationPreparationStarted_ || generation != model.currentGeneration_ ||
          model.stage_ != Stage::results || !model.mediaIO_->isCurrent(generation)) {
        return;
      }
      model.publishPreviewCacheClear(succeeded);
      model.setPreviewRefreshMessage(
          succeeded
              ? model_text::text("Preview cache refreshed.")
              : model_text::text(
                    "Some preview cache files could not be removed. Available thumbnails will still regenerate."));
      // The refresh is over by now, so it does not hold its own restart back.
      model.restartCatalogPrewarm(model.currentPreviewPublication());
    });
  });
}

void AppModel::clearPreviewCachesFromSettings() {
  requireMainThread();
  if (terminationPreparationStarted_) return;
  if (!isStorageMaintenanceAvailable()) {
    setStorageMaintenanceMessage(
        model_text::text("Return to the card picker and finish active media work before clearing previews."));
    return;
  }
  setIsStorageMaintenanceActive(true);
  setStorageMaintenanceMessage(std::nullopt);
  // Any status read still under way is superseded: this clear publishes its own.
  auto token = std::make_shared<const StorageStatusPublicationToken>();
  activeStorageStatusPublication_ = token;

  queues_->meta.async([this, weak = weak_from_this(), token] {
    if (weak.expired()) return;
    environment_.diagnostics->record({DiagnosticEvent::previewCacheClearRequested, std::nullopt, std::nullopt});
    const bool succeeded = clearPreviewCacheBytes();
    const StorageStatus status = readStorageStatus();
    postToMain([token, succeeded, status](AppModel& model) {
      if (model.activeStorageStatusPublication_ != token) return;
      model.publishPreviewCacheClear(succeeded);
      model.applyStorageStatus(status.sessions, status.previews);
      model.setIsStorageMaintenanceActive(false);
      model.setStorageMaintenanceMessage(
          succeeded
              ? model_text::text("Preview cache cleared. Cards, saved sessions, and recovered photos were not changed.")
              : model_text::text(
                    "Preview cache could not be fully cleared. No card, saved session, or recovered photo was "
                    "changed."));
      model.refreshResumable();
    });
  });
}

bool AppModel::clearPreviewCacheBytes() {
  bool storeCleared = false;
  {
    // A copy still being made under the old publication discards itself.
    std::lock_guard guard(previewLock_);
    activePreviewPublication_ = std::make_shared<const PreviewPublicationToken>();
    previewURLs_.clear();
    previewFailures_.clear();
    previewFailureGeneration_.reset();
    storeCleared = environment_.previewStore->clearActive();
  }
  const bool thumbnailsCleared = environment_.thumbnailer->clearDiskCache();
  return storeCleared && thumbnailsCleared;
}

void AppModel::publishPreviewCacheClear(bool succeeded) {
  requireMainThread();
  setPreviewCacheRevision(previewCacheRevision_ + 1);
  if (!succeeded) {
    environment_.diagnostics->record(
        {DiagnosticEvent::previewCacheClearFailed, DiagnosticFailureKind::persistence, std::nullopt});
    setErrorMessage(previewCleanupFailureMessage());
    return;
  }
  // Only the text this clear would have put there; any other error stays.
  if (errorMessage_ == previewCleanupFailureMessage()) setErrorMessage(std::nullopt);
}

void AppModel::revealLastRecovery(std::function<void(bool shown)> answered) {
  requireMainThread();
  if (!lastRecoveryFolder_) {
    answered(false);
    return;
  }
  environment_.diagnostics->record({DiagnosticEvent::finderRevealRequested, std::nullopt, std::nullopt});
  environment_.desktop.reveal(*lastRecoveryFolder_,
                              [main = bridge_->main(), answered = std::move(answered)](bool shown) mutable {
                                main->post([shown, answered = std::move(answered)] { answered(shown); });
                              });
}

}  // namespace kestrune
