// Reopening a saved scan: the card is opened like a new scan, proven to be the saved session's
// card (session checks, media UUID, fingerprint), then either its catalog is installed or the
// scan worker carves on from the checkpoint. A card that demonstrably holds other data loses its
// saved session; every other doubt keeps it.

#include "catalog/model_text.hpp"
#include "catalog/session_store_internal.hpp"
#include "model/app_model.hpp"
#include "model/session_resume_disposition.hpp"

namespace kestrune {

namespace {

DiagnosticFailureKind kindOf(const SessionStore::FingerprintInterruption& interruption) {
  using Stop = SessionStore::FingerprintStopCases;
  if (interruption.is<Stop::ShortRead>() || interruption.is<Stop::EmptyRead>()) {
    return DiagnosticFailureKind::incompleteFingerprint;
  }
  if (interruption.is<Stop::OperationInvalidated>()) return DiagnosticFailureKind::invalidation;
  return DiagnosticFailureKind::sourceRead;
}

DiagnosticFailureKind kindOf(const SessionStore::FingerprintFailure& failure) {
  using Stop = SessionStore::FingerprintStopCases;
  if (failure.is<Stop::OperationInvalidated>()) return DiagnosticFailureKind::invalidation;
  if (failure.is<Stop::InvalidChunkSize>()) return DiagnosticFailureKind::unknown;
  return DiagnosticFailureKind::sourceRead;
}

// An empty text is no identity at all.
std::optional<std::string> presentUUID(const std::optional<std::string>& uuid) {
  if (!uuid || uuid->empty()) return std::nullopt;
  return uuid;
}

}  // namespace

std::string SessionResumeDisposition::preservedMessage() const {
  return std::visit(
      Overloaded{
          [](const MediaUUIDMismatch&) {
            return model_text::text(
                "This card does not match the saved scan. The saved scan was kept so you can reconnect the original "
                "card.");
          },
          [](const OneSidedMediaUUID&) {
            return model_text::text(
                "The card's stable identity is unavailable, so the saved scan cannot be opened safely. The saved "
                "scan was kept; reconnect the card and try again.");
          },
          [](const PartialFingerprint&) {
            return model_text::text(
                "The card's safety fingerprint was only partly readable. The saved scan was kept; reconnect the card "
                "and retry after checking the connection.");
          },
          [](const UnreadableFingerprint&) {
            return model_text::text(
                "The card's safety fingerprint could not be read. The saved scan was kept; check the connection, "
                "reconnect the card, and try again.");
          },
          [](const FingerprintMismatch&) {
            return model_text::text(
                "The saved scan could not be safely matched to this card. It was kept so you can reconnect the "
                "original card or retry after checking the connection.");
          },
      },
      reason);
}

DiagnosticFailureKind SessionResumeDisposition::failureKind() const {
  if (const auto* partial = std::get_if<PartialFingerprint>(&reason)) return kindOf(partial->interruption);
  if (const auto* unreadable = std::get_if<UnreadableFingerprint>(&reason)) return kindOf(unreadable->failure);
  return DiagnosticFailureKind::identity;
}

void AppModel::openSession(bool thenContinueScanning) {
  requireMainThread();
  if (!canStartMediaWork()) return;
  if (isStorageMaintenanceActive_ || isCopying_ || isExportingImage_) return;
  const auto selected = selectedDisk();
  if (!selected || !pendingResumeSession_) return;
  // The pending session was saved for another card. It is dropped along with its summary, and a
  // persistence failure is recorded, so a catalog from a different disk is never opened here.
  if (pendingResumeSession_->identity != selected->sessionIdentity()) {
    pendingResumeSession_.reset();
    setResumableSummary(std::nullopt);
    environment_.diagnostics->record(
        {DiagnosticEvent::sessionLoadFailed, DiagnosticFailureKind::persistence, std::nullopt});
    return;
  }
  // These are copies because the queued work below outlives this call, and the selection or the
  // pending session may change in the meantime.
  const RemovableDisk disk = *selected;
  const std::string identity = pendingResumeSession_->identity;

  std::shared_ptr<const PreviewPublicationToken> previewPublication;
  {
    // The active preview publication is captured under its lock. Later, prewarming restarts only
    // if no newer publication has replaced this one.
    std::lock_guard lock(previewLock_);
    previewPublication = activePreviewPublication_;
  }
  // Every later step checks this generation and stops quietly once it is no longer current, so a
  // newer open or a cancellation wins. If no generation can begin, nothing is shown.
  const auto generation = beginMediaGeneration();
  if (!generation) return;
  beginScanUI(disk);
  setStatusMessage(model_text::text("Checking the card matches your saved scan…"));

  // The catalog is read only now, on the meta queue like every save and deletion, so that the
  // picker never holds it. The queue's work holds the model plainly: the destructor joins it.
  queues_->meta.async(
      [this, identity, disk, thenContinueScanning, generation = *generation, previewPublication]() mutable {
        SessionLoadOutcome outcome = environment_.sessions->load(identity);
        const Session* loaded = outcome.loaded();
        // A missing catalog, or one stored under a different identity, fails the reopen as an
        // invalid catalog. The pending session is left in place.
        if (loaded == nullptr || loaded->identity != identity) {
          environment_.diagnostics->record(
              {DiagnosticEvent::sessionLoadFailed, DiagnosticFailureKind::persistence, std::nullopt});
          reportMediaSetupFailure(MediaSetupError(ScanSafetyError::invalidSessionCatalog),
                                  MediaSetupFailureContext::savedSession, generation);
          return;
        }
        Session session = std::move(std::get<SessionLoadOutcome::Loaded>(outcome.value).session);
        // The loaded session returns to the main thread. There the generation is checked again
        // before media access is requested.
        postToMain([disk = std::move(disk), session = std::move(session), thenContinueScanning, generation,
                    previewPublication = std::move(previewPublication)](AppModel& self) mutable {
          if (!self.isCurrentOnMain(generation)) return;
          self.checkSavedSessionWithLease(std::move(disk), std::move(session), thenContinueScanning, generation,
                                          std::move(previewPublication));
        });
      });
}

// Asks the I/O coordinator for exclusive scan use under this generation, and a null lease ends the
// attempt. A granted lease moves through the main thread, where the weak reference skips the work
// if the model is gone, and then onto the scan queue. It is carried along so the medium stays held
// until checkSavedSession releases it or hands it on.
void AppModel::checkSavedSessionWithLease(RemovableDisk disk, Session session, bool thenContinueScanning,
                                          MediaGeneration generation,
                                          std::shared_ptr<const PreviewPublicationToken> previewPublication) {
  mediaIO_->requestExclusive(
      MediaIOCoordinator::ExclusiveUse::scan, generation,
      [weak = weak_from_this(), main = bridge_->main(), disk, session = std::move(session), thenContinueScanning,
       generation, previewPublication](std::shared_ptr<MediaIOCoordinator::Lease> lease) mutable {
        if (!lease) return;
        main->post([weak, disk, session = std::move(session), thenContinueScanning, generation, previewPublication,
                    lease]() mutable {
          const auto self = weak.lock();
          if (!self) return;
          AppModel* model = self.get();
          model->queues_->scan.async([model, disk, session = std::move(session), thenContinueScanning, generation,
                                      previewPublication, lease]() mutable {
            model->checkSavedSession(std::move(disk), std::move(session), thenContinueScanning, generation,
                                     std::move(lease), std::move(previewPublication));
          });
        });
      });
}

// Runs on the scan queue while holding the exclusive lease. The reader is opened, the catalog is
// checked against the disk and its size, the fingerprint is read, and then UUIDs and fingerprint
// are compared. Only then does it carve on or install the catalog. Each exit either releases the
// lease before reporting, passes it to runCarve, or drops it when returning on a stale generation.
void AppModel::checkSavedSession(RemovableDisk disk, Session session, bool thenContinueScanning,
                                 MediaGeneration generation, std::shared_ptr<MediaIOCoordinator::Lease> lease,
                                 std::shared_ptr<const PreviewPublicationToken> previewPublication) {
  const auto current = [this, generation] { return mediaIO_->isCurrent(generation); };
  // The medium is released before the failure is reported.
  const auto setupFailure = [&](MediaSetupError error) {
    lease.reset();
    reportMediaSetupFailure(error, MediaSetupFailureContext::savedSession, generation);
  };
  if (!current()) return;

  auto opened = makeReader(disk, generation);
  if (!opened) return setupFailure(MediaSetupError(std::move(opened.error())));
  // An empty result with no error means no reader was opened. Like a stale generation, this ends
  // quietly without a report.
  if (!*opened || !current()) return;
  OpenedMedia media = std::move(**opened);

  // A catalog that fails against the disk's session identity or the opened size is unusable rather
  // than proof of another card. It is reported as a setup failure and is never refused or deleted.
  if (SessionStore::validationFailure(session, disk.sessionIdentity(), media.identity.sizeBytes)) {
    return setupFailure(MediaSetupError(ScanSafetyError::invalidSessionCatalog));
  }
  // The current check is passed into the read. The check right after it drops the result if the
  // generation went stale during a long read.
  const SessionStore::FingerprintResult fingerprint =
      SessionStore::fingerprintResult(*media.reader, SessionStore::kFingerprintChunk, current);
  if (!current()) return;

  const auto refuse = [&](SessionResumeDisposition disposition) {
    lease.reset();
    refuseResume(session, disposition, generation);
  };
  using Disposition = SessionResumeDisposition;
  // If only one side has a UUID, identity can be neither proven nor disproven. If both have UUIDs
  // that differ, the original card may still return. In both cases the session is kept.
  const auto savedUUID = presentUUID(session.mediaUUID);
  const auto openedUUID = presentUUID(media.identity.mediaUUID);
  if (savedUUID.has_value() != openedUUID.has_value())
    return refuse({Disposition::Action::keep, Disposition::OneSidedMediaUUID{}});
  if (savedUUID && *savedUUID != *openedUUID)
    return refuse({Disposition::Action::keep, Disposition::MediaUUIDMismatch{}});
  // Only a fingerprint mismatch on a card whose UUID matches the saved one shows that the same
  // card now holds other data, so only that case discards. For example, saved "A", opened "A",
  // different hash leads to discard. With no UUID on either side, a different hash leads to keep.
  const auto mismatchAction = savedUUID ? Disposition::Action::discard : Disposition::Action::keep;
  // A partial or unreadable fingerprint proves nothing about the card, so both cases keep the
  // session.
  if (const auto* partial = fingerprint.partial()) {
    return refuse({Disposition::Action::keep, Disposition::PartialFingerprint{partial->interruption}});
  }
  if (const auto* failure = fingerprint.error()) {
    return refuse({Disposition::Action::keep, Disposition::UnreadableFingerprint{*failure}});
  }
  const std::string hash = fingerprint.complete()->hash;
  if (hash != session.fingerprint) return refuse({mismatchAction, Disposition::FingerprintMismatch{}});

  const auto nextIndex = SessionStore::validatedNextFileIndex(session.files);
  // A file list without a valid next index makes the catalog unusable. It is reported as a setup
  // failure and the session is kept.
  if (!nextIndex) return setupFailure(MediaSetupError(ScanSafetyError::invalidSessionCatalog));
  if (!current()) return;

  // A session with no recorded offset counts as checkpoint 0. Carving goes on only when it was
  // asked for and bytes remain. For example, checkpoint 4096 on a 1,000,000-byte reader carves
  // from 4096. A checkpoint equal to the length falls through to install with the "already fully
  // scanned" status.
  const std::uint64_t checkpoint = session.lastScannedOffset.value_or(0);
  if (thenContinueScanning && checkpoint < media.reader->length()) {
    auto shared = std::make_shared<const Session>(std::move(session));
    // From offset 0 the carve starts over, numbering files from 1 and entering from the session
    // without its catalog. Otherwise it keeps the saved catalog and numbers on from the validated
    // next index.
    const bool fromStart = checkpoint == 0;
    runCarve(std::move(disk), std::move(media.reader), std::move(media.identity), generation, std::move(lease),
             std::move(previewPublication), hash, checkpoint, fromStart ? 1 : *nextIndex,
             fromStart ? CarveEntry::savedSessionFromStart(std::move(shared))
                       : CarveEntry::savedSessionWithCatalog(std::move(shared)));
    return;
  }

  // The decoder is prepared before any catalog is shown. On failure the lease goes first, and the
  // failure is reported only while the generation is still current.
  if (!prepareDecode(media.reader, generation)) {
    lease.reset();
    if (current())
      reportMediaSetupFailure(MediaSetupError(ScanSafetyError::decoderUnavailable),
                              MediaSetupFailureContext::savedSession, generation);
    return;
  }
  const std::string status =
      model_text::text(thenContinueScanning ? "This card is already fully scanned." : "Resumed previous scan.");
  const bool stillCurrent =
      installCatalogAndAccept(session, disk, media.reader, media.identity, hash, generation, status);
  // The lease is released whether or not the install took, and before any prewarming is queued.
  lease.reset();
  if (!stillCurrent) return;
  // Prewarming restarts only if the generation is still current on the main thread.
  // restartCatalogPrewarm also skips it if a newer preview publication exists.
  postToMain([generation, previewPublication](AppModel& model) {
    if (model.isCurrentOnMain(generation)) model.restartCatalogPrewarm(previewPublication);
  });
}

// Ends a refused reopen. A discard deletes synchronously on the meta queue, the same queue that
// loads the catalog, and only while the generation is current. An empty deletion means nothing was
// deleted, either because the session is kept or because the generation went stale.
void AppModel::refuseResume(const Session& session, const SessionResumeDisposition& disposition,
                            MediaGeneration generation) {
  std::optional<SessionDeleteOutcome> deletion;
  if (disposition.action == SessionResumeDisposition::Action::discard) {
    deletion = queues_->sync(queues_->meta, [&]() -> std::optional<SessionDeleteOutcome> {
      if (!mediaIO_->isCurrent(generation)) return std::nullopt;
      // The floor for this identity rises to at least this generation. The max keeps a higher
      // value that is already stored.
      auto& floor = sessionDeletionFloor_[session.identity];
      floor = std::max(floor, generation);
      return environment_.sessions->deleteSession(session.identity);
    });
  }

  std::string message;
  bool clearPending = false;
  std::optional<std::pair<DiagnosticEvent, std::optional<DiagnosticFailureKind>>> deletionEvent;
  DiagnosticEvent refusal = DiagnosticEvent::sessionResumeRefusedPreserved;
  DiagnosticFailureKind kind = disposition.failureKind();
  // There are four outcomes. With no deletion, the preserved message is used. Removed or already
  // missing clears the pending session and reports identity. Removed with uncertain durability
  // also clears it but reports persistence. A failed removal keeps the pending session and reports
  // persistence.
  if (!deletion) {
    message = disposition.preservedMessage();
  } else {
    switch (*deletion) {
      case SessionDeleteOutcome::removed:
      case SessionDeleteOutcome::alreadyMissing:
        message = model_text::text(
            "This card has changed since the saved scan, so the previous session was discarded. Scan again to see "
            "current results.");
        clearPending = true;
        deletionEvent = {DiagnosticEvent::sessionDeleteSucceeded, std::nullopt};
        refusal = DiagnosticEvent::sessionResumeRefusedDeleted;
        kind = DiagnosticFailureKind::identity;
        break;
      case SessionDeleteOutcome::removedDurabilityUncertain:
        message = model_text::text(
            "This card has changed, and the previous session is no longer available. Its removal could not be "
            "confirmed as durable, so restart before relying on it being gone. Scan again to see current results.");
        clearPending = true;
        deletionEvent = {DiagnosticEvent::sessionDeleteFailed, DiagnosticFailureKind::persistence};
        refusal = DiagnosticEvent::sessionResumeRefusedDeleteUncertain;
        kind = DiagnosticFailureKind::persistence;
        break;
      case SessionDeleteOutcome::failed:
        message = model_text::text(
            "This card has changed since the saved scan, but the previous session could not be removed and was "
            "kept. Scan again to see current results.");
        deletionEvent = {DiagnosticEvent::sessionDeleteFailed, DiagnosticFailureKind::persistence};
        kind = DiagnosticFailureKind::persistence;
        break;
    }
  }

  postToMain(
      [message = std::move(message), clearPending, deletionEvent, refusal, kind, generation](AppModel& model) mutable {
        // A stale generation drops everything, including the messages and both diagnostics.
        if (!model.isCurrentOnMain(generation)) return;
        model.setErrorMessage(std::move(message));
        if (clearPending) {
          model.pendingResumeSession_.reset();
          model.setResumableSummary(std::nullopt);
        }
        if (model.activeScanAttemptGeneration_ == generation) model.activeScanAttemptGeneration_.reset();
        // The generation is ended and its decoder state reset before returning to the picker.
        model.mediaIO_->invalidate(generation);
        model.filterPublicationGeneration_.reset();
        model.setIsScanning(false);
        model.environment_.decode.reset(generation.rawValue);
        model.setStage(Stage::picker);
        if (deletionEvent) {
          model.environment_.diagnostics->record({deletionEvent->first, deletionEvent->second, std::nullopt});
        }
        // The generation was ended just above; what counts now is that nothing newer took over.
        if (model.currentGeneration_ == generation && !model.tearingDown_) {
          model.environment_.diagnostics->record({refusal, kind, std::nullopt});
        }
      });
}

// Runs the install synchronously on the main thread from the scan queue. It returns whether the
// generation is still current afterwards. A stale generation before installing, or an empty result
// from the bridge, yields false with nothing applied.
bool AppModel::installCatalogAndAccept(const Session& session, const RemovableDisk& disk,
                                       std::shared_ptr<WatchdogReader> reader,
                                       const AuthorizedMediaIdentity& mediaIdentity, const std::string& fingerprint,
                                       MediaGeneration generation, const std::string& statusMessage) {
  // The metadata map is built on the calling thread before the hop, so the main thread only
  // applies it.
  SharedMetaMap restored = restoredMetadata(session);
  const auto install = [&]() -> bool {
    if (!isCurrentOnMain(generation)) return false;
    applyCatalogState(session, disk, std::move(reader), mediaIdentity, fingerprint, std::move(restored));
    setStatusMessage(statusMessage);
    scheduleFilter(true);
    setStage(Stage::results);
    environment_.diagnostics->record({DiagnosticEvent::sessionResumeAccepted, std::nullopt, std::nullopt});
    return isCurrentOnMain(generation);
  };
  return bridge_->sync(install).value_or(false);
}

}  // namespace kestrune
