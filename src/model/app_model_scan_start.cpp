// Starting a scan: the gates, a new media generation, the reset of the results state, the
// exclusive lease and opening the source, up to the moment the scan worker takes over. Every
// way into a scan that cannot set its source up ends through reportMediaSetupFailure.

#include <variant>

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"
#include "model/kestrune_defaults.hpp"

namespace kestrune {

// Runs only on the main thread. It does nothing when media work is blocked, when storage
// maintenance, copying or image export is running, or when no disk is selected. Past those gates
// it opens a new media generation, resets the screen and then asks for the exclusive scan lease.
// Every later step carries that generation and stops once it is no longer current.
void AppModel::startScan() {
  requireMainThread();
  if (!canStartMediaWork()) return;
  if (isStorageMaintenanceActive_ || isCopying_ || isExportingImage_) return;
  const auto selected = selectedDisk();
  if (!selected) return;
  const RemovableDisk disk = *selected;

  // The preview publication token is read under previewLock_ before the new generation begins. It
  // then travels through the lease callback and runCarve to publishScanEnd.
  std::shared_ptr<const PreviewPublicationToken> previewPublication;
  {
    std::lock_guard lock(previewLock_);
    previewPublication = activePreviewPublication_;
  }
  const auto generation = beginMediaGeneration();
  // When no generation is granted, the function returns before any results state is reset.
  if (!generation) return;
  activeScanAttemptGeneration_ = *generation;
  // beginScanUI clears the previous results and sets the scanning stage before the lease is
  // requested, so the screen changes even while the grant is pending.
  beginScanUI(disk);
  environment_.diagnostics->record({DiagnosticEvent::newScanRequested, std::nullopt, std::nullopt});

  // Checked again because beginScanUI and the diagnostic record ran in between. If the generation
  // or the active attempt has moved on, no lease is requested at all.
  if (!isCurrentOnMain(*generation) || activeScanAttemptGeneration_ != *generation) return;
  // The grant may come on whichever thread released the medium last; the worker is queued from
  // the main thread, where the model's lifetime is decided. A lease nobody takes goes back as
  // its last holder is dropped.
  mediaIO_->requestExclusive(
      MediaIOCoordinator::ExclusiveUse::scan, *generation,
      [weak = weak_from_this(), main = bridge_->main(), disk, generation = *generation,
       previewPublication](std::shared_ptr<MediaIOCoordinator::Lease> lease) {
        if (!lease) return;  // a newer media session owns the state
        // Moved, never copied, down to the worker: its release before the end is published must
        // really give the medium back.
        main->post([weak, disk, generation, previewPublication, lease]() mutable {
          // When the model is gone, the closure returns and drops its copy of the lease without
          // queueing a worker.
          const auto self = weak.lock();
          if (!self) return;
          // The worker keeps only a raw pointer, with no strong reference. runCarve's first
          // currency check is what stops the work of a model that is being destroyed.
          AppModel* model = self.get();
          // The lease is moved into the worker closure, so this posted closure keeps no copy of it
          // once the worker is queued.
          model->queues_->scan.async([model, disk, generation, previewPublication, lease = std::move(lease)]() mutable {
            model->openAndScan(disk, generation, std::move(lease), previewPublication);
          });
        });
      });
}

// Runs on the scan queue. makeReader gives one of three results: an error, which is reported as an
// initial-scan failure; an empty result, meaning the session ended and nothing is reported; or
// opened media, which goes on to runCarve.
void AppModel::openAndScan(const RemovableDisk& disk, MediaGeneration generation,
                           std::shared_ptr<MediaIOCoordinator::Lease> lease,
                           std::shared_ptr<const PreviewPublicationToken> previewPublication) {
  if (!mediaIO_->isCurrent(generation)) return;
  auto opened = makeReader(disk, generation);
  if (!opened) {
    // The lease is released before the failure is posted, so the medium is given back before the
    // main thread shows the error.
    lease.reset();
    reportMediaSetupFailure(MediaSetupError(std::move(opened.error())), MediaSetupFailureContext::initialScan,
                            generation);
    return;
  }
  // Nothing opened: the session ended while the source was being opened.
  if (!*opened) return;
  // Opening can take a long time, for example while waiting for permission to read the card, so
  // currency is checked again before any carving.
  if (!mediaIO_->isCurrent(generation)) return;
  OpenedMedia media = std::move(**opened);
  // A new scan passes no verified fingerprint, so runCarve computes one from the reader before it
  // scans from offset 0.
  runCarve(disk, std::move(media.reader), std::move(media.identity), generation, std::move(lease),
           std::move(previewPublication), std::nullopt, 0, 1, CarveEntry::newScan());
}

void AppModel::beginScanUI(const RemovableDisk& disk) {
  requireMainThread();
  // Preferences are read again for every scan, so a setting changed since the last scan applies to
  // this one.
  const KestruneDefaults preferences = KestruneDefaults::resolve(*environment_.userDefaults);
  setSortOrder(kestrune::sortOrder(preferences.resultsSort));
  setShowOnlyIntact(preferences.showOnlyIntact);
  setOrganizeMode(kestrune::organizeMode(preferences.recoveryOrganization));
  revealDestinationAfterRecovery_ = preferences.revealDestinationAfterRecovery;
  skipExactDuplicates_ = preferences.skipExactDuplicates;
  useOriginalNames_ = preferences.useOriginalNames;

  // Everything derived from the previous card or scan is cleared here, so nothing from it shows
  // while the new source is being opened.
  setListing(std::nullopt);
  setListingUnavailable(false);
  setCameraFilter({});
  setSearchText("");
  setTypeFilter({});
  setFocusedResultID(std::nullopt);
  setChosenRecoveryFolder(std::nullopt);
  setSavedScan(std::nullopt);
  setLastRecoveryOutcome(std::nullopt);
  setResultsToast(std::nullopt);
  setErrorMessage(std::nullopt);
  setPickerNotice(std::nullopt);
  setProtectiveCopySuggestion(false);
  setReportExportMessage(std::nullopt);
  setReportExportIsError(false);
  setImageExportMessage(std::nullopt);
  setImageExportIsError(false);
  setCurrentSourceMap(std::nullopt);
  tearingDown_ = false;
  // isScanning stays false until beginScanPublication accepts the worker. Until then, the
  // directory status post and the listing status restore in the worker both leave the status
  // alone.
  setIsScanning(false);
  setFiles(FileList());
  setSelection({});
  // The previous card's camera metadata goes with its catalog: ids that no file of this scan
  // carries would make every save of it invalid.
  setMeta(emptyMetaMap());
  setBytesScanned(0);
  lastScannedOffset_ = 0;
  sessionReplacementBarrier_.reset();
  // A new token object is made, distinct from any token captured before this scan.
  activeSessionStatusPublication_ = std::make_shared<const SessionStatusPublicationToken>();
  scanCheckpointFloor_.reset();
  // Starts as the disk's size; the first progress report replaces it with the runner's total.
  setTotalBytes(disk.sizeBytes);

  // A card waits for read permission. A protective copy and any other file source, a disk image,
  // get their own opening text.
  std::string_view waiting = "Waiting for permission to read the card…";
  if (disk.fileSource) {
    waiting = std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(disk.fileSource->kind)
                  ? "Opening the protective copy…"
                  : "Opening the disk image…";
  }
  setStatusMessage(model_text::text(waiting));
  setStage(Stage::scanning);
}

void AppModel::reportMediaSetupFailure(const MediaSetupError& error, MediaSetupFailureContext context,
                                       MediaGeneration generation) {
  // The message and the diagnostic kind are worked out on the calling thread. Only the state
  // changes are posted to the main thread.
  std::string text = mediaSetupFailureMessage(error, context);
  const bool fingerprintFailure = error.isFingerprintFailure();
  const DiagnosticFailureKind failure = diagnosticFailure(error);
  postToMain([text = std::move(text), fingerprintFailure, failure, context, generation](AppModel& model) mutable {
    // A failure from a generation that is no longer current is dropped, so it cannot tear down a
    // newer session.
    if (!model.isCurrentOnMain(generation)) return;
    if (fingerprintFailure) {
      const auto disk = model.currentDisk_ ? model.currentDisk_ : model.selectedDisk();
      // The protective-copy suggestion is offered only for physical media. A file-backed source
      // such as an image or a copy never gets it.
      if (disk && !disk->isFileBacked()) model.setProtectiveCopySuggestion(true);
    }
    model.setCurrentSourceMap(std::nullopt);
    // Cleared only while it still names this attempt.
    if (model.activeScanAttemptGeneration_ == generation) model.activeScanAttemptGeneration_.reset();
    // Invalidating the generation makes every worker-side isCurrent check for it fail from now on.
    model.mediaIO_->invalidate(generation);
    model.filterPublicationGeneration_.reset();
    model.setIsScanning(false);
    // Keyed by the generation's raw value, the same key that prepareDecode passes when it prepares
    // the decoder.
    model.environment_.decode.reset(generation.rawValue);
    model.scanRunner_.reset();
    model.reader_.reset();
    model.currentDisk_.reset();
    model.currentFingerprint_.reset();
    model.currentMediaIdentity_.reset();
    model.setErrorMessage(std::move(text));
    model.setStage(Stage::picker);
    // The event defaults to an initial-scan failure. Saved-session and resumed-scan contexts each
    // replace it with their own event.
    DiagnosticEvent event = DiagnosticEvent::scanFailedInitial;
    if (context == MediaSetupFailureContext::savedSession) event = DiagnosticEvent::sessionResumeFailed;
    if (context == MediaSetupFailureContext::resumedScan) event = DiagnosticEvent::scanFailedResume;
    model.environment_.diagnostics->record({event, failure, std::nullopt});
  });
}

// Chooses the user-facing text by context. In an initial scan, only cancelled administrator
// authorization gets its own sentence. A saved session has dedicated texts for fingerprint
// failures, an unavailable decoder and an invalid catalog. A resumed scan gives any scan-safety
// error a generic reconnect text. For example, resuming with incompleteFingerprint yields "The
// scan could not resume safely. Reconnect the same card and try again."
std::string AppModel::mediaSetupFailureMessage(const MediaSetupError& error, MediaSetupFailureContext context) {
  const std::string base = error.description();
  const auto* safety = error.getIf<ScanSafetyError>();
  switch (context) {
    case MediaSetupFailureContext::initialScan: {
      const auto* opening = error.getIf<SourceOpenError>();
      const auto* reading = opening != nullptr ? opening->getIf<BlockReaderError>() : nullptr;
      if (reading != nullptr && reading->is<BlockReaderError::AuthorizationCancelled>()) {
        return model_text::text("Administrator permission was not granted.");
      }
      return base;
    }
    case MediaSetupFailureContext::savedSession:
      if (safety != nullptr && isFingerprintFailure(*safety)) {
        return model_text::text(
            "The saved scan could not be opened because the card could not be identified safely. The saved scan "
            "was kept. Check the connection, reconnect the card, and try again.");
      }
      if (safety != nullptr && *safety == ScanSafetyError::decoderUnavailable) {
        return model_text::text(
            "The saved scan could not be opened because the photo decoding service is unavailable. The saved scan "
            "was kept. Quit and reopen The Kestrune, then try again.");
      }
      if (safety != nullptr && *safety == ScanSafetyError::invalidSessionCatalog) {
        return model_text::text(
            "The saved scan catalog is invalid and cannot be opened safely. It was kept unchanged. Start a fresh "
            "scan, or retry after restoring a valid session.");
      }
      return model_text::formatted("The saved scan could not be opened safely. %@", {base});
    case MediaSetupFailureContext::resumedScan:
      if (safety != nullptr && *safety == ScanSafetyError::decoderUnavailable) {
        return model_text::text(
            "The scan could not resume because the photo decoding service is unavailable. Quit and reopen The "
            "Kestrune, then continue the scan.");
      }
      if (safety != nullptr) {
        return model_text::text("The scan could not resume safely. Reconnect the same card and try again.");
      }
      return model_text::formatted("The scan could not resume safely. %@", {base});
  }
  // Reached only for a context value outside the listed enumerators.
  return base;
}

DiagnosticFailureKind AppModel::diagnosticFailure(const MediaSetupError& error) {
  // Source-opening errors use their own mapping. Any other error is read as a ScanSafetyError.
  if (const auto* opening = error.getIf<SourceOpenError>()) return diagnosticFailure(*opening);
  switch (std::get<ScanSafetyError>(error.value())) {
    // Both incomplete-fingerprint cases share one diagnostic kind. A failed fingerprint counts as
    // a source read failure.
    case ScanSafetyError::incompleteFingerprint:
    case ScanSafetyError::unreliableFingerprintRegion:
      return DiagnosticFailureKind::incompleteFingerprint;
    case ScanSafetyError::fingerprintFailed:
      return DiagnosticFailureKind::sourceRead;
    case ScanSafetyError::decoderUnavailable:
      return DiagnosticFailureKind::unavailable;
    case ScanSafetyError::invalidSessionCatalog:
      return DiagnosticFailureKind::persistence;
  }
  return DiagnosticFailureKind::unknown;
}

}  // namespace kestrune
