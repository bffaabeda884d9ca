// Ending a media session: back to the picker. A running scan's place is saved, every piece of
// work tied to the session is stopped, its generation invalidated so nothing in flight can
// publish, and the results state reset. Runs on the main thread and waits for no queue.

#include "model/app_model.hpp"

namespace kestrune {

void AppModel::backToPicker() {
  requireMainThread();
  if (isUpdateInstallationReserved_) return;
  // A protective copy is not ended from here: its own cancellation decides the stage.
  if (isCopying_) {
    tearDownProtectiveCopy();
    return;
  }
  const MediaGeneration generation = currentGeneration_;
  const bool recoveryWithoutGate = !activeRecoveryOperation_ && isRecovering_;
  tearDownRecoveryGate();

  const auto record = [this](DiagnosticEvent event) {
    environment_.diagnostics->record({event, std::nullopt, std::nullopt});
  };
  record(DiagnosticEvent::backRequested);
  record(DiagnosticEvent::mediaTeardownStarted);
  if (activeScanAttemptGeneration_ == generation || isScanning_) record(DiagnosticEvent::scanCancelledByNavigation);
  if (activeScanAttemptGeneration_ == generation) activeScanAttemptGeneration_.reset();
  if (recoveryWithoutGate) record(DiagnosticEvent::recoveryCancelled);
  recordRecoveryGateEnd();

  mediaIO_->invalidate(generation);
  filterPublicationGeneration_.reset();
  tearingDown_ = true;
  if (scanRunner_) scanRunner_->cancel();

  // The checkpoint is where carving had got to, never below where this generation's carving
  // began, never past the medium. The end of the last file found is no measure: after
  // enrichment it can lie past a hit still pending in the worker, which the invalidated
  // generation then drops, so that hit would be skipped by the continued scan. Without a
  // fingerprint there is nothing to save, and an older saved scan stays as it is.
  if (isScanning_ && currentDisk_ && currentFingerprint_) {
    lastScannedOffset_ = checkpointWithFloor(lastScannedOffset_, generation, currentDisk_->sizeBytes);
    saveSession(false, nullptr);
  }

  setIsScanning(false);
  setIsRecovering(false);
  activeRecoveryOperation_.reset();

  cancelSweep();
  environment_.thumbnailer->cancelAllPending();
  if (thumbnailProgressTimer_) thumbnailProgressTimer_->cancel();
  thumbnailProgressTimer_.reset();
  setThumbnailProgress(ThumbnailSweepProgress{});
  setPreviewRefreshMessage(std::nullopt);
  environment_.decode.reset(generation.rawValue);

  scanRunner_.reset();
  reader_.reset();

  setFiles(FileList());
  setSelection({});
  setMeta(emptyMetaMap());
  setCameraFilter({});
  setShowOnlyIntact(false);
  setSearchText("");
  setTypeFilter({});
  setOriginFilter({});
  setListing(std::nullopt);
  setListingUnavailable(false);
  setSortOrder(SortOrder::discovery);
  setFocusedResultID(std::nullopt);
  setChosenRecoveryFolder(std::nullopt);
  setSavedScan(std::nullopt);
  setLastRecoveryOutcome(std::nullopt);
  setResultsToast(std::nullopt);

  ++displayedFilesRevision_;
  setDisplayedFilesCache({});
  setLastRecoveryFolder(std::nullopt);

  currentDisk_.reset();
  currentFingerprint_.reset();
  currentMediaIdentity_.reset();
  lastScannedOffset_ = 0;
  sessionReplacementBarrier_.reset();
  activeSessionStatusPublication_ = std::make_shared<const SessionStatusPublicationToken>();
  scanCheckpointFloor_.reset();

  const bool previewsCleared = tearDownPreviews();

  setRecoverDone(0);
  setRecoverTotal(0);
  setRecoverResult(std::nullopt);
  setReportExportMessage(std::nullopt);
  setReportExportIsError(false);
  if (imageExportCancellation_) imageExportCancellation_->cancel();
  setImageExportMessage(std::nullopt);
  setImageExportIsError(false);
  setCurrentSourceMap(std::nullopt);

  setErrorMessage(previewsCleared ? std::nullopt : std::optional(previewCleanupFailureMessage()));
  setStage(Stage::picker);
  record(DiagnosticEvent::mediaStateCleared);
  // A lookup still in flight was asked before this session's save was queued; the refresh
  // looks the selection up again behind that save.
  activeSessionLookup_ = std::make_shared<const SessionLookupPublicationToken>();
  refreshDisks();
}

}  // namespace kestrune
