// What may run now: the work gates, the update reservation and what quitting would do to the
// running scan. All of them read main-thread state; only canStartMediaWork may be asked from
// elsewhere, and it then waits for the main thread's answer.

#include "model/app_model.hpp"

namespace kestrune {

bool AppModel::canStartMediaWork() const {
  const auto open = [this] { return !terminationPreparationStarted_ && !isUpdateInstallationReserved_; };
  if (bridge_->onMainThread()) return open();
  // A model that is going away answers no.
  return bridge_->sync(open).value_or(false);
}

bool AppModel::canContinueResultFileAction() const {
  requireMainThread();
  return !terminationPreparationStarted_ && !isUpdateInstallationReserved_ && !isScanning_ && !isRecovering_ &&
         !isRefreshingPreviews_ && !isExportingReport_;
}

bool AppModel::isBusyForUpdateInstallation() const {
  requireMainThread();
  if (terminationPreparationStarted_ || activeScanAttemptGeneration_) return true;
  if (isScanning_ || isRecovering_ || isRefreshingPreviews_ || isExportingReport_ || isCopying_ || isExportingImage_ ||
      isStorageMaintenanceActive_ || destinationPickerIsPresented_) {
    return true;
  }
  if (activeMetadataSweep_ || !previewRequestsInFlight_.empty() || batchOpenInFlight_ >= 1) return true;
  // Each under its own lock, one at a time.
  if (queues_->scan.hasOutstandingWork() || queues_->recover.hasOutstandingWork() ||
      queues_->meta.hasOutstandingWork() || queues_->preview.hasOutstandingWork()) {
    return true;
  }
  if (mediaIO_->hasLeaseActivity()) return true;
  const auto& thumbnailer = environment_.thumbnailer;
  return thumbnailer->activeWorkerCount() >= 1 || thumbnailer->pendingVisibleCount() > 0;
}

bool AppModel::reserveForUpdateInstallation() {
  requireMainThread();
  if (isUpdateInstallationReserved_) return false;
  if (isBusyForUpdateInstallation()) return false;
  if (!mediaIO_->reserveIdleForInstallation()) return false;
  setIsUpdateInstallationReserved(true);
  return true;
}

void AppModel::releaseUpdateInstallationReservation() {
  requireMainThread();
  mediaIO_->releaseInstallationReservation();
  setIsUpdateInstallationReserved(false);
}

bool AppModel::isStorageMaintenanceAvailable() const {
  requireMainThread();
  return !terminationPreparationStarted_ && !isUpdateInstallationReserved_ && stage_ == Stage::picker &&
         reader_ == nullptr && !activeScanAttemptGeneration_ && !isScanning_ && !isRecovering_ &&
         !isStorageMaintenanceActive_;
}

bool AppModel::canResumeScan() const {
  requireMainThread();
  if (!canStartMediaWork() || reader_ == nullptr) return false;
  if (isScanning_ || isRecovering_ || isRefreshingPreviews_) return false;
  if (!mediaIO_->isCurrent(currentGeneration_)) return false;
  // A scan that stopped at the catalog limit would stop again at once, at the same hit.
  if (scanRunner_ && scanRunner_->catalogLimitReached()) return false;
  return totalBytes_ != 0 && bytesScanned_ < totalBytes_;
}

ScanCheckpointOnQuit AppModel::scanCheckpointOnQuit() const {
  requireMainThread();
  if (!currentDisk_ || !currentFingerprint_ || !currentMediaIdentity_) return ScanCheckpointOnQuit::savesNothing;
  if (sessionReplacementBarrier_ && sessionReplacementBarrier_->generation == currentGeneration_ &&
      sessionReplacementBarrier_->identity == currentDisk_->sessionIdentity()) {
    return ScanCheckpointOnQuit::keepsPreviousScan;
  }
  return ScanCheckpointOnQuit::savesCheckpoint;
}

}  // namespace kestrune
