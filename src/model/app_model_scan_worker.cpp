// The scan worker: the one place where a source is scanned, for a new scan, a saved scan
// reopened from its start or continued from its checkpoint, and a paused scan continued. It
// runs on the scan queue holding the exclusive lease, asks the main thread only through the
// bridge, and publishes by posting; whatever arrives for a generation no longer current is
// dropped on arrival.

#include <algorithm>
#include <chrono>
#include <variant>

#include "catalog/card_fingerprint.hpp"
#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

namespace {

// Key under which the start time of the latest scan is stored in user defaults, written on the
// meta queue.
constexpr std::string_view kLastScanStartedKey = "lastScanStarted";

// A file source whose kind is ProtectiveCopy. Any other file source is treated as a disk image.
bool isProtectiveCopy(const RemovableDisk& disk) {
  return disk.fileSource && std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(disk.fileSource->kind);
}

// Built once. publishListing compares the status message against this text to tell whether the
// directory-reading status is still showing.
const std::string& readingDirectoryText() {
  static const std::string text = model_text::text("Reading the card's directory…");
  return text;
}

// Invalidation and an invalid chunk size get their own kinds. Every other fingerprint stop counts
// as a source read failure.
DiagnosticFailureKind fingerprintFailureKind(const SessionStore::FingerprintFailure& failure) {
  using Stop = SessionStore::FingerprintStopCases;
  if (failure.is<Stop::OperationInvalidated>()) return DiagnosticFailureKind::invalidation;
  if (failure.is<Stop::InvalidChunkSize>()) return DiagnosticFailureKind::unknown;
  return DiagnosticFailureKind::sourceRead;
}

}  // namespace

// An injected runner factory wins when it returns a runner. When it is absent or returns null, a
// LiveScanRunner is built from the environment's carver options, filesystem lister and clock.
std::shared_ptr<ScanRunner> AppModel::makeScanRunner(std::shared_ptr<BlockReader> reader,
                                                     std::function<bool()> isOperationValid) const {
  if (environment_.makeScanRunner) {
    if (auto runner = environment_.makeScanRunner(reader, isOperationValid)) return runner;
  }
  LiveScanRunner::Parts parts;
  parts.carverOptions = environment_.carverOptions;
  parts.listFilesystem = environment_.scanFilesystem;
  parts.clock = environment_.clock;
  return LiveScanRunner::make(std::move(reader), std::move(isOperationValid), std::move(parts));
}

// The steps run in a fixed order: fingerprint (unless verified), decoder preparation, runner
// creation, synchronous acceptance on the main thread, then the carve itself. Each setup failure
// releases the lease before anything is reported.
void AppModel::runCarve(RemovableDisk disk, std::shared_ptr<WatchdogReader> reader,
                        AuthorizedMediaIdentity mediaIdentity, MediaGeneration generation,
                        std::shared_ptr<MediaIOCoordinator::Lease> scanLease,
                        std::shared_ptr<const PreviewPublicationToken> previewPublication,
                        std::optional<std::string> verifiedFingerprint, std::uint64_t startOffset,
                        std::int64_t startIndex, CarveEntry entry) {
  // The destructor invalidates the generation before it joins this queue, so this check also
  // ends the work of a model that is going away.
  const auto mediaIO = mediaIO_;
  // Holds its own reference to the coordinator, so the check never touches the model.
  const std::function<bool()> isCurrent = [mediaIO, generation] { return mediaIO->isCurrent(generation); };
  if (!isCurrent()) return;

  std::string fingerprint;
  if (verifiedFingerprint) {
    fingerprint = std::move(*verifiedFingerprint);
  } else {
    // The fingerprint ends complete, partial or failed. A partial result interrupted by a read
    // error becomes unreliableFingerprintRegion; any other interruption becomes
    // incompleteFingerprint.
    const auto result = SessionStore::fingerprintResult(*reader, SessionStore::kFingerprintChunk, isCurrent);
    if (const auto* complete = result.complete()) {
      if (!isCurrent()) return;
      // When recording the event returns false, the worker stops without reporting anything.
      if (!recordMediaEvent(DiagnosticEvent::fingerprintCompleted, std::nullopt, std::nullopt, generation)) return;
      fingerprint = complete->hash;
    } else if (const auto* partial = result.partial()) {
      scanLease.reset();
      const ScanSafetyError error = partial->interruption.is<SessionStore::FingerprintStopCases::ReadError>()
                                        ? ScanSafetyError::unreliableFingerprintRegion
                                        : ScanSafetyError::incompleteFingerprint;
      if (!recordMediaEvent(DiagnosticEvent::fingerprintIncomplete, DiagnosticFailureKind::incompleteFingerprint,
                            std::nullopt, generation)) {
        return;
      }
      // Fingerprint failures here are always reported in the initial-scan context.
      reportMediaSetupFailure(MediaSetupError(error), MediaSetupFailureContext::initialScan, generation);
      return;
    } else {
      scanLease.reset();
      if (!recordMediaEvent(DiagnosticEvent::fingerprintFailed, fingerprintFailureKind(*result.error()), std::nullopt,
                            generation)) {
        return;
      }
      reportMediaSetupFailure(MediaSetupError(ScanSafetyError::fingerprintFailed),
                              MediaSetupFailureContext::initialScan, generation);
      return;
    }
  }

  // Thumbnails and metadata are decoded by the service from the same source; without it the
  // results could show nothing, so no scan starts.
  if (!isCurrent() || !prepareDecode(reader, generation)) {
    scanLease.reset();
    // Reported only while still current. It uses the entry's own context, so a saved session or a
    // resume gets its matching text.
    if (isCurrent()) {
      reportMediaSetupFailure(MediaSetupError(ScanSafetyError::decoderUnavailable), entry.setupFailureContext(),
                              generation);
    }
    return;
  }

  const std::shared_ptr<ScanRunner> runner = makeScanRunner(reader, isCurrent);
  // Restored metadata exists only for a saved session with a catalog. Otherwise it stays null, and
  // beginScanPublication substitutes the empty map.
  SharedMetaMap restoredMeta;
  if (entry.kind == CarveEntry::Kind::savedSessionWithCatalog && entry.session) {
    restoredMeta = restoredMetadata(*entry.session);
  }

  // Runs on the main thread and blocks the worker until it returns. With no result, or one not
  // accepted, the scan ends here.
  const auto begun = bridge_->sync([&] {
    return beginScanPublication(disk, reader, mediaIdentity, generation, runner, fingerprint, startOffset, entry,
                                restoredMeta);
  });
  if (!begun || !begun->accepted) return;
  // Kept so that publishListing can restore this status once the directory has been read.
  const std::string beginStatus = begun->status;

  postToMain([generation](AppModel& model) {
    // Posted only while the scan is still running for this generation.
    if (!model.isCurrentOnMain(generation) || !model.isScanning_) return;
    model.setStatusMessage(readingDirectoryText());
  });

  ScanRunner::Callbacks callbacks;
  callbacks.listed = [this, generation, beginStatus](const ScanListing& listing) {
    postToMain([listing, beginStatus, generation](AppModel& model) {
      model.publishListing(listing, beginStatus, generation);
    });
  };
  // Each batch is applied in one append, on the main thread, in posting order.
  callbacks.found = [this, generation](std::vector<SharedRecoveredFile> batch) {
    postToMain([batch = std::move(batch), generation](AppModel& model) {
      if (!model.isCurrentOnMain(generation)) return;
      // The append notifies, and schedules the filter and the summary, once per batch.
      model.setFiles(model.files_.appending(batch));
    });
  };
  // Captures runner and isCurrent by reference. Both are locals that live until run returns. When
  // the generation is gone, it cancels the runner instead of posting.
  callbacks.progress = [this, generation, &runner, &isCurrent](const ScanProgress& progress) {
    if (!isCurrent()) {
      runner->cancel();
      return;
    }
    // The offset only moves forward and never passes the total. With an offset of 4096, a
    // checkpoint of 2048 leaves it at 4096. A checkpoint of 9000 with a total of 8000 gives 8000.
    postToMain([progress, generation](AppModel& model) {
      if (!model.isCurrentOnMain(generation)) return;
      model.setBytesScanned(progress.scanned);
      model.setTotalBytes(progress.total);
      // The runner's checkpoint never passes a photo it has not handed on, and every batch it
      // handed on was posted before this.
      model.lastScannedOffset_ = std::min(std::max(progress.checkpoint, model.lastScannedOffset_), progress.total);
    });
  };

  // Blocks until the carve ends. The lease is released straight after, before the end or the
  // interruption is published, so the medium is free by then.
  auto outcome = runner->run(ScanRunner::Start{startOffset, startIndex}, callbacks);
  scanLease.reset();
  if (!outcome) {
    finishInterruptedScan(outcome.error(), generation);
    return;
  }
  postToMain([generation, stopOffset = *outcome, runner, previewPublication](AppModel& model) {
    model.publishScanEnd(generation, stopOffset, runner, previewPublication);
  });
}

// Runs on the main thread through the bridge. A saved catalog is applied and shown first. The
// function then installs the reader and runner, records the source identity, seeds progress and
// the checkpoint floor, sets the barrier by entry kind and records the start. It reports the scan
// as accepted only if the generation is still current at the end.
AppModel::ScanBegin AppModel::beginScanPublication(const RemovableDisk& disk,
                                                   const std::shared_ptr<WatchdogReader>& reader,
                                                   const AuthorizedMediaIdentity& mediaIdentity,
                                                   MediaGeneration generation,
                                                   const std::shared_ptr<ScanRunner>& runner,
                                                   const std::string& fingerprint, std::uint64_t startOffset,
                                                   const CarveEntry& entry, const SharedMetaMap& restoredMeta) {
  requireMainThread();
  if (!isCurrentOnMain(generation)) return {};
  if (entry.kind == CarveEntry::Kind::savedSessionWithCatalog && entry.session) {
    applyCatalogState(*entry.session, disk, reader, mediaIdentity, fingerprint,
                      restoredMeta ? restoredMeta : emptyMetaMap());
    setStage(Stage::results);
  }
  reader_ = reader;
  scanRunner_ = runner;
  // A pause asked for before this worker had a carve to stop.
  if (pendingPauseGeneration_ == generation) runner->cancel();
  pendingPauseGeneration_.reset();
  currentDisk_ = disk;
  currentFingerprint_ = fingerprint;
  currentMediaIdentity_ = mediaIdentity;
  lastScannedOffset_ = startOffset;
  // The start is clamped to the disk size. A 10 GB offset on an 8 GB disk gives 8 GB scanned and a
  // floor of 8 GB.
  const std::uint64_t begin = std::min(disk.sizeBytes, startOffset);
  setBytesScanned(begin);
  scanCheckpointFloor_ = ScanCheckpointFloor{generation, begin};
  // A saved session scanned from its start sets a barrier carrying its identity. A catalog restore
  // or a new scan clears the barrier. A live continuation leaves it as it was.
  switch (entry.kind) {
    case CarveEntry::Kind::savedSessionFromStart:
      if (entry.session) sessionReplacementBarrier_ = SessionReplacementBarrier{generation, entry.session->identity};
      break;
    case CarveEntry::Kind::savedSessionWithCatalog:
    case CarveEntry::Kind::newScan:
      sessionReplacementBarrier_.reset();
      break;
    case CarveEntry::Kind::liveContinuation:
      break;
  }
  setIsScanning(true);
  setCurrentSourceMap(copyMap(*reader));

  std::string_view status = "Scanning the card for photos…";
  // Any nonzero start offset reads as continuing, whatever the source. From offset 0 the text
  // depends on card, copy or image.
  if (startOffset != 0) {
    status = "Continuing the scan…";
  } else if (disk.fileSource) {
    status = isProtectiveCopy(disk) ? "Scanning the copy for photos…" : "Scanning the image for photos…";
  }
  ScanBegin begun{false, model_text::text(status)};
  setStatusMessage(begun.status);
  scheduleFilter(true);

  if (entry.fromSavedSession()) {
    environment_.diagnostics->record({DiagnosticEvent::sessionResumeAccepted, std::nullopt, std::nullopt});
    // Checked again after recording; the returned status stays unaccepted if the session ended.
    if (!isCurrentOnMain(generation)) return begun;
  }
  const auto now = std::chrono::system_clock::now();
  // The date is set in the model at once. Only its persistence waits on the meta queue.
  setLastScanStarted(Date(now));
  // The settings file is replaced and flushed to disk on the meta queue: the worker waits for
  // this step before it reads the card, and nothing needs the date on disk before the scan.
  queues_->meta.async([defaults = environment_.userDefaults, now] { defaults->setDate(kLastScanStartedKey, now); });
  environment_.diagnostics->record({DiagnosticEvent::scanStarted, std::nullopt, std::nullopt});
  begun.accepted = isCurrentOnMain(generation);
  return begun;
}

void AppModel::publishListing(const ScanListing& listing, const std::string& beginStatus, MediaGeneration generation) {
  if (!isCurrentOnMain(generation)) return;
  // An unsupported filesystem clears the listing and marks it unavailable. A cancelled listing
  // leaves everything unchanged. A catalog stores its summary.
  switch (listing.outcome) {
    case FilesystemScanner::Outcome::Case::unsupported:
      setListing(std::nullopt);
      setListingUnavailable(true);
      break;
    case FilesystemScanner::Outcome::Case::cancelled:
      break;
    case FilesystemScanner::Outcome::Case::catalog:
      setListing(listing.summary);
      setListingUnavailable(false);
      break;
  }
  // The begin status is restored only while the directory-reading text is still showing, so a
  // later status is never overwritten.
  if (isScanning_ && statusMessage_ == readingDirectoryText()) setStatusMessage(beginStatus);
}

bool AppModel::prepareDecode(const std::shared_ptr<BlockReader>& reader, MediaGeneration generation) {
  return bridge_
      ->sync([&]() -> bool {
        // Fails when the generation is stale, there is no reader or the reader has no file
        // descriptor. Currency is checked again after getting the descriptor.
        if (!isCurrentOnMain(generation) || !reader) return false;
        const auto fd = reader->fileDescriptor();
        if (!fd) return false;
        if (!isCurrentOnMain(generation)) return false;
        // If the bridge returns no result, the decoder counts as unavailable.
        return environment_.decode.prepare(*fd, reader->readAlignment(), reader->length(), generation.rawValue);
      })
      .value_or(false);
}

// Rebuilds the results screen from a saved session. The runner is cleared here, and
// beginScanPublication installs the new one afterwards.
void AppModel::applyCatalogState(const Session& session, const RemovableDisk& disk,
                                 std::shared_ptr<WatchdogReader> reader, const AuthorizedMediaIdentity& mediaIdentity,
                                 const std::string& fingerprint, SharedMetaMap restoredMeta) {
  requireMainThread();
  const std::uint64_t checkpoint = session.lastScannedOffset.value_or(0);
  reader_ = std::move(reader);
  setCurrentSourceMap(copyMap(*reader_));
  currentDisk_ = disk;
  currentFingerprint_ = fingerprint;
  currentMediaIdentity_ = mediaIdentity;
  lastScannedOffset_ = checkpoint;
  scanRunner_.reset();

  std::vector<SharedRecoveredFile> files;
  files.reserve(session.files.size());
  // Each saved file is wrapped in its own shared, immutable pointer.
  for (const RecoveredFile& file : session.files) files.push_back(std::make_shared<const RecoveredFile>(file));
  setFiles(FileList::of(files));
  setMeta(std::move(restoredMeta));
  setSelection({});
  setBytesScanned(std::min(disk.sizeBytes, checkpoint));
  setTotalBytes(disk.sizeBytes);
  // The saved scan counts as complete only when a checkpoint exists, the disk size is nonzero and
  // the checkpoint reaches the size. An 8 GB disk with an 8 GB checkpoint is complete; a session
  // with no checkpoint is not.
  setSavedScan(SavedScanStatus{
      session.savedAt, session.lastScannedOffset.has_value() && disk.sizeBytes > 0 && checkpoint >= disk.sizeBytes});
}

SharedMetaMap AppModel::restoredMetadata(const Session& session) {
  // Only metadata whose key matches a file of the session is kept. Entries for any other id are
  // dropped.
  auto restored = std::make_shared<MetaMap>();
  for (const RecoveredFile& file : session.files) {
    if (const auto found = session.meta.find(file.id.text()); found != session.meta.end()) {
      restored->insert_or_assign(file.id, found->second);
    }
  }
  return restored;
}

}  // namespace kestrune
