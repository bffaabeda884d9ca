// The three ways a scan stops and leaves its photos on screen: the user pauses it (and may
// continue it on the same reader), the card stops answering, or the scan meets any other
// error. An interruption ends the media session and leaves a retry checkpoint in the saved
// session, from which the reconnected card continues past the place that failed.

#include <algorithm>

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

namespace {

const BlockReaderError* readError(const ScanRunError& error) {
  if (const auto* listing = error.getIf<ScanRunError::ListingFailed>()) return &listing->error;
  if (const auto* carving = error.getIf<ScanRunError::CarvingFailed>()) {
    return std::get_if<BlockReaderError>(&carving->failure.error);
  }
  return nullptr;
}

}  // namespace

void AppModel::stopScan() {
  requireMainThread();
  // Reaches a worker that has not installed its carve yet: its begin step applies it.
  pendingPauseGeneration_ = currentGeneration_;
  if (scanRunner_) scanRunner_->cancel();
  environment_.diagnostics->record({DiagnosticEvent::scanPauseRequested, std::nullopt, std::nullopt});
}

void AppModel::resumeScan() {
  requireMainThread();
  if (terminationPreparationStarted_ || !canResumeScan()) return;
  if (!currentDisk_ || !reader_ || !currentMediaIdentity_ || !currentFingerprint_) return;

  std::shared_ptr<const PreviewPublicationToken> previewPublication;
  {
    std::lock_guard lock(previewLock_);
    previewPublication = activePreviewPublication_;
  }
  const MediaGeneration generation = currentGeneration_;
  tearingDown_ = false;
  // Both sweeps hold shared leases, which the exclusive lease of the scan waits for.
  cancelSweep();
  environment_.thumbnailer->stopBackgroundSweep();
  pendingPauseGeneration_.reset();
  setIsScanning(true);

  const std::uint64_t startOffset = lastScannedOffset_;
  std::int64_t highestIndex = 0;
  for (const SharedRecoveredFile& file : files_) highestIndex = std::max(highestIndex, file->index);
  const std::int64_t startIndex = highestIndex + 1;
  environment_.diagnostics->record({DiagnosticEvent::scanResumeRequested, std::nullopt, std::nullopt});

  const std::shared_ptr<WatchdogReader> reader = reader_;
  if (!isCurrentOnMain(generation) || !isScanning_ || reader_ != reader) return;
  mediaIO_->requestExclusive(
      MediaIOCoordinator::ExclusiveUse::scan, generation,
      [weak = weak_from_this(), main = bridge_->main(), disk = *currentDisk_, reader, identity = *currentMediaIdentity_,
       fingerprint = *currentFingerprint_, generation, previewPublication, startOffset,
       startIndex](std::shared_ptr<MediaIOCoordinator::Lease> lease) {
        main->post([=]() mutable {
          const auto self = weak.lock();
          if (!self) return;
          if (!lease) {
            if (self->isCurrentOnMain(generation) && self->isScanning_) {
              self->setIsScanning(false);
              self->scheduleFilter(true);
            }
            return;
          }
          AppModel* model = self.get();
          // Moved, never copied: the worker's release before the end is published must really
          // give the medium back.
          model->queues_->scan.async([=, lease = std::move(lease)]() mutable {
            model->runCarve(disk, reader, identity, generation, std::move(lease), previewPublication, fingerprint,
                            startOffset, startIndex, CarveEntry::liveContinuation());
          });
        });
      });
}

std::uint64_t AppModel::resumeCheckpoint(const RecoveredFile& after, std::uint64_t mediaLength) {
  constexpr std::uint64_t kSector = 512;
  const bool pieces = after.extents && !after.extents->empty();
  const std::uint64_t offset = pieces ? after.extents->front().offset : after.deviceOffset;
  const std::uint64_t length = pieces ? after.extents->front().length : after.size;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    end = after.deviceOffset - after.deviceOffset % kSector;
  } else if (const std::uint64_t rest = end % kSector; rest != 0 && end <= UINT64_MAX - (kSector - rest)) {
    end += kSector - rest;
  }
  return std::min(end, mediaLength);
}

void AppModel::finishInterruptedScan(const ScanRunError& error, MediaGeneration generation) {
  postToMain([error, generation](AppModel& model) { model.publishInterruption(error, generation); });
}

void AppModel::publishInterruption(const ScanRunError& error, MediaGeneration generation) {
  requireMainThread();
  if (!isCurrentOnMain(generation)) return;
  if (activeScanAttemptGeneration_ == generation) activeScanAttemptGeneration_.reset();

  const BlockReaderError* reading = readError(error);
  const bool cardLost = reading != nullptr &&
                        (reading->is<BlockReaderError::ReadFailed>() || reading->is<BlockReaderError::ReadTimedOut>());
  if (cardLost && currentDisk_ && !currentDisk_->isFileBacked()) setProtectiveCopySuggestion(true);

  // The retry goes on just after the last photo found, not past the area that failed: photos
  // that followed it in the failed area are read again once the card is back. Every photo found
  // was published before this. Without one, the progress reached stands.
  const std::uint64_t mediaLength = currentDisk_ ? currentDisk_->sizeBytes : totalBytes_;
  const std::uint64_t candidate =
      files_.empty() ? lastScannedOffset_ : resumeCheckpoint(*files_[files_.size() - 1], mediaLength);
  lastScannedOffset_ = checkpointWithFloor(candidate, generation, mediaLength);

  const auto count = static_cast<std::int64_t>(files_.size());
  const std::string errorText = error.description();
  const DiagnosticFailureKind failure =
      reading != nullptr ? diagnosticFailure(SourceOpenError(*reading)) : DiagnosticFailureKind::unknown;
  const auto token = std::make_shared<const SessionStatusPublicationToken>();
  activeSessionStatusPublication_ = token;

  const auto endMediaSession = [this, generation] {
    mediaIO_->invalidate(generation);
    environment_.decode.reset(generation.rawValue);
    setIsScanning(false);
    scanRunner_.reset();
    reader_.reset();
    currentMediaIdentity_.reset();
    scheduleFilter(true);
  };
  const auto showInResults = [this](const std::string& text) {
    setStatusMessage(text);
    setErrorMessage(std::nullopt);
    setRecoverResultIsError(true);
    setRecoverResult(text);
    setStage(Stage::results);
  };

  if (sessionReplacementBarrier_ && sessionReplacementBarrier_->generation == generation) {
    // Nothing is saved: the previous saved scan stays the one to reopen.
    endMediaSession();
    std::string text =
        model_text::text("The resumed scan stopped before a complete replacement catalog was established. ");
    if (count == 0) {
      text += model_text::text("No recoverable photos had been cataloged in this attempt, ");
    } else {
      text += model_text::counted("The %ld recoverable photo found in this window remains visible, ",
                                  "The %ld recoverable photos found in this window remain visible, ", count, {count});
    }
    text += model_text::formatted(
        "and your previous saved scan was kept unchanged. Reconnect the same card to retry. (%@)", {errorText});
    showInResults(text);
    environment_.diagnostics->record({DiagnosticEvent::scanFailedResume, failure, count});
    return;
  }

  const auto interrupted = [] { return model_text::text("Scan interrupted because the card became unavailable. "); };
  const auto notSaved = [count, errorText, interrupted] {
    std::string text = interrupted();
    if (count == 0) {
      text += model_text::text("No recoverable photos had been cataloged yet, and the retry checkpoint ");
      text += model_text::text("could not be saved. Reconnect the same card and scan again before quitting. ");
      text += model_text::formatted("(%@)", {errorText});
    } else {
      text += model_text::counted("The %ld recoverable photo remains visible in this window, ",
                                  "The %ld recoverable photos remain visible in this window, ", count, {count});
      text += model_text::text("but the retry checkpoint could not be saved. Reconnect the same card ");
      text += model_text::formatted("and scan again before quitting. (%@)", {errorText});
    }
    return text;
  };

  // Saved first, while the media session is still whole.
  const bool queued = saveSession(false, [generation, token, count, errorText, failure, interrupted, notSaved](
                                             AppModel& model, SessionSaveOutcome outcome) {
    if (generation != model.currentGeneration_ || model.activeSessionStatusPublication_ != token ||
        model.stage_ != Stage::results) {
      return;
    }
    const bool saved = outcome.kind != SessionSaveOutcome::Case::failed;
    std::string text;
    if (saved) {
      text = interrupted();
      if (count == 0) {
        text += model_text::text("An empty retry checkpoint was saved; ");
      } else {
        text += model_text::counted("The %ld recoverable photo found so far was kept and saved; ",
                                    "The %ld recoverable photos found so far were kept and saved; ", count, {count});
      }
      text += model_text::formatted("reconnect the same card to continue. (%@)", {errorText});
      text += sessionSaveWarning(outcome);
    } else {
      text = notSaved();
    }
    model.setStatusMessage(text);
    model.setRecoverResult(text);
    if (saved) model.environment_.diagnostics->record({DiagnosticEvent::scanInterruptedCatalogSaved, failure, count});
  });
  endMediaSession();

  std::string text;
  if (queued) {
    text = interrupted();
    if (count == 0) {
      text += model_text::text("No recoverable photos had been cataloged yet. ");
    } else {
      text += model_text::counted("The %ld recoverable photo found so far remains visible in this window. ",
                                  "The %ld recoverable photos found so far remain visible in this window. ", count,
                                  {count});
    }
    text += model_text::formatted("Saving a retry checkpoint… (%@)", {errorText});
  } else {
    // No write was queued (quitting has begun): saying it is being saved would never be undone.
    text = notSaved();
  }
  showInResults(text);
}

void AppModel::restartCatalogPrewarm(const std::shared_ptr<const PreviewPublicationToken>& ifCurrent) {
  requireMainThread();
  if (terminationPreparationStarted_ || isUpdateInstallationReserved_) return;
  if (ifCurrent != currentPreviewPublication() || isScanning_ || isRecovering_ || isRefreshingPreviews_) return;
  // Not under the preview lock: starting the sweeps publishes, and an observer that asks for a
  // preview would take that lock again on this same thread.
  startCameraSweep();
  environment_.thumbnailer->startBackgroundSweep(files_.toVector(), Thumbnailer::kDefaultSweepMaxPixel);
  observeThumbnailProgress();
}

void AppModel::cancelSweep() {
  requireMainThread();
  if (activeMetadataSweep_) activeMetadataSweep_->cancel();
  activeMetadataSweep_.reset();
  activeSweepReadings_.reset();
}

}  // namespace kestrune
