// Saving the open media session's catalog as the source's saved session: a finished scan, a
// paused one, the retry checkpoint of a card that was lost, the end of a media session and the
// quit all save through here. The write runs on the meta queue, after every save, lookup and
// deletion queued before it.

#include <algorithm>
#include <chrono>

#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

bool AppModel::saveSession(bool duringTermination, SessionSaveCompletion completion) {
  requireMainThread();
  if (!duringTermination && terminationPreparationStarted_) return false;
  if (!currentDisk_ || !currentFingerprint_ || !currentMediaIdentity_) return false;
  std::string identity = currentDisk_->sessionIdentity();
  if (sessionReplacementBarrier_ && sessionReplacementBarrier_->generation == currentGeneration_ &&
      sessionReplacementBarrier_->identity == identity) {
    return false;
  }

  auto record = std::make_shared<Session>();
  record->identity = std::move(identity);
  record->mediaUUID = currentMediaIdentity_->mediaUUID;
  record->mediaName = currentDisk_->mediaName;
  record->sizeBytes = currentDisk_->sizeBytes;
  record->fingerprint = *currentFingerprint_;
  // Whole seconds: the stored form has no fractions, and the status must match what reloads.
  record->savedAt = Date(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  record->lastScannedOffset = lastScannedOffset_;
  // The catalog and its metadata are immutable snapshots: the records are copied into the
  // session on the meta queue, and nothing published later reaches this write.
  const FileList files = files_;
  const SharedMetaMap meta = meta_;
  const MediaGeneration generation = currentGeneration_;

  queues_->meta.async([this, record, files, meta, generation, completion = std::move(completion)] {
    record->files.reserve(files.size());
    for (const SharedRecoveredFile& file : files) {
      record->files.push_back(*file);
      // Only the metadata of the files saved: an entry of any other id makes the session invalid.
      if (const auto found = meta->find(file->id); found != meta->end()) {
        record->meta.insert_or_assign(file->id.text(), found->second);
      }
    }

    SessionSaveOutcome outcome = SessionSaveOutcome::failed();
    const auto floor = sessionDeletionFloor_.find(record->identity);
    if (floor == sessionDeletionFloor_.end() || floor->second < generation) {
      outcome = environment_.sessions->save(*record);
    }
    const auto count = static_cast<std::int64_t>(record->files.size());
    switch (outcome.kind) {
      case SessionSaveOutcome::Case::saved:
      case SessionSaveOutcome::Case::savedWithWarning:
        environment_.diagnostics->record({DiagnosticEvent::sessionSaveSucceeded, std::nullopt, count});
        if (outcome.prunedCount >= 1) {
          environment_.diagnostics->record({DiagnosticEvent::sessionPruned, std::nullopt, outcome.prunedCount});
        }
        break;
      case SessionSaveOutcome::Case::failed:
        environment_.diagnostics->record(
            {DiagnosticEvent::sessionSaveFailed, DiagnosticFailureKind::persistence, std::nullopt});
        break;
    }

    const bool complete =
        record->sizeBytes > 0 && record->lastScannedOffset && *record->lastScannedOffset >= record->sizeBytes;
    postToMain([outcome, generation, identity = record->identity, savedAt = record->savedAt, complete,
                completion](AppModel& model) {
      // The file holds the new catalog also when the store could not finish tidying up.
      const bool saved = outcome.kind != SessionSaveOutcome::Case::failed;
      if (saved && generation == model.currentGeneration_ && model.currentDisk_ &&
          model.currentDisk_->sessionIdentity() == identity) {
        model.setSavedScan(SavedScanStatus{savedAt, complete});
      }
      if (completion) completion(model, outcome);
    });
  });
  return true;
}

std::string AppModel::sessionSaveWarning(const SessionSaveOutcome& outcome) {
  // The file holds the new catalog, but its folder may not be flushed yet: a power loss soon
  // after could bring back the one before.
  if (outcome.kind != SessionSaveOutcome::Case::savedWithWarning) return {};
  return model_text::text(
      " The save could not be confirmed on the disk, so it may be lost if the computer loses power soon.");
}

std::uint64_t AppModel::checkpointWithFloor(std::uint64_t candidate, MediaGeneration generation,
                                            std::uint64_t mediaLength) const {
  const std::uint64_t floor =
      scanCheckpointFloor_ && scanCheckpointFloor_->generation == generation ? scanCheckpointFloor_->offset : 0;
  return std::min(std::max(candidate, floor), mediaLength);
}

}  // namespace kestrune
