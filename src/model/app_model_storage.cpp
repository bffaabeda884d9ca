// What the application keeps on disk, as Settings shows it: the saved scan sessions and the
// thumbnail disk cache, with clearing all saved sessions (Settings) and forgetting the selected
// card's saved scan (the picker). Every session-store call runs on the meta queue, after any
// save or lookup queued before it; each result is published only while its status token is
// still the newest, and neither operation touches a card or a recovered photo.

#include <algorithm>
#include <limits>

#include "catalog/byte_count_text.hpp"
#include "catalog/model_text.hpp"
#include "model/app_model.hpp"

namespace kestrune {

namespace {

// Clamps the count to the largest signed 64-bit value before formatting, so a larger count is
// shown as that maximum; amounts at or below it pass through unchanged.
std::string byteAmount(std::uint64_t bytes) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return ByteCountText::file(std::min(bytes, kLargest));
}

}  // namespace

// Called inside the meta-queue tasks below, so the session-store status is read after any store
// work queued before it. The previews start as unavailable and are replaced only when the
// thumbnailer reports a disk-cache status.
AppModel::StorageStatus AppModel::readStorageStatus() const {
  StorageStatus status{environment_.sessions->status(), ThumbnailCacheStorageStatus::unavailable()};
  if (auto previews = environment_.thumbnailer->diskCacheStatus()) status.previews = std::move(*previews);
  return status;
}

// Main thread only. An unavailable session store and an empty one both clear hasStoredSessions;
// they differ only in the summary. For example, 3 sessions of a cap of 20 reads "3 of 20 saved · "
// followed by their byte size.
void AppModel::applyStorageStatus(const SessionStorageStatus& sessions, const ThumbnailCacheStorageStatus& previews) {
  requireMainThread();
  if (sessions.kind == SessionStorageStatus::Case::unavailable) {
    setHasStoredSessions(false);
    setSessionStorageSummary(model_text::text("Saved-session status is unavailable"));
  } else {
    setHasStoredSessions(sessions.sessionCount > 0);
    if (sessions.sessionCount == 0) {
      setSessionStorageSummary(
          model_text::formatted("No saved scan catalogs · up to %ld retained", {sessions.sessionCap}));
    } else {
      setSessionStorageSummary(model_text::formatted(
          "%ld of %ld saved · %@", {sessions.sessionCount, sessions.sessionCap, byteAmount(sessions.byteCount)}));
    }
  }

  // A preview status that is not available leaves only the fallback text. Otherwise the thumbnail
  // count chooses the singular or plural wording and also fills the first %ld.
  if (const auto* available = previews.availableValue()) {
    setPreviewCacheStorageSummary(model_text::counted(
        "%ld thumbnail · %@ of %@", "%ld thumbnails · %@ of %@", available->thumbnailCount,
        {available->thumbnailCount, byteAmount(available->byteCount), byteAmount(available->byteCap)}));
  } else {
    setPreviewCacheStorageSummary(model_text::text("Preview-cache status is unavailable"));
  }
}

// Skipped while quitting, while an update installation is reserved, or while a clear or forget is
// running; that operation publishes its own status when it ends.
void AppModel::refreshStorageStatus() {
  requireMainThread();
  if (terminationPreparationStarted_ || isUpdateInstallationReserved_ || isStorageMaintenanceActive_) return;
  // A new token replaces the active one, so a result from any earlier refresh, clear or forget
  // that arrives later is dropped at the check below.
  auto token = std::make_shared<const StorageStatusPublicationToken>();
  activeStorageStatusPublication_ = token;
  // Held plainly, as every task of the model's queues is: the destructor joins them, and a strong
  // reference taken here could make this thread the model's last owner.
  queues_->meta.async([this, token] {
    const StorageStatus status = readStorageStatus();
    postToMain([token, status](AppModel& self) {
      // Tokens are compared by pointer identity; only the most recently issued one passes.
      if (self.activeStorageStatusPublication_ != token) return;
      self.applyStorageStatus(status.sessions, status.previews);
    });
  });
}

// The replaced lookup token and the reset resume state run before the clear is queued. A
// saved-scan lookup still in flight then cannot publish, and the picker stops offering a session
// that is being deleted.
void AppModel::clearPreviousSessions() {
  requireMainThread();
  if (terminationPreparationStarted_) return;
  if (!isStorageMaintenanceAvailable()) {
    setStorageMaintenanceMessage(
        model_text::text("Return to the card picker and finish active media work before clearing saved sessions."));
    return;
  }
  // While this flag is set, refreshStorageStatus and forgetSavedScan return early. It is lowered
  // only when this task's own result is published.
  setIsStorageMaintenanceActive(true);
  setStorageMaintenanceMessage(std::nullopt);
  activeSessionLookup_ = std::make_shared<const SessionLookupPublicationToken>();
  pendingResumeSession_.reset();
  setResumableSummary(std::nullopt);
  auto token = std::make_shared<const StorageStatusPublicationToken>();
  activeStorageStatusPublication_ = token;

  queues_->meta.async([this, token] {
    const SessionClearAllOutcome outcome = environment_.sessions->clearAll();
    // The status is read in the same task, right after clearAll, so the summary reflects what the
    // clear left.
    const StorageStatus status = readStorageStatus();
    postToMain([token, outcome, status](AppModel& self) {
      if (self.activeStorageStatusPublication_ != token) return;
      self.applyStorageStatus(status.sessions, status.previews);
      self.setIsStorageMaintenanceActive(false);
      using Case = SessionClearAllOutcome::Case;
      // The removed count both picks the singular or plural message and fills its %ld.
      const std::int64_t count = outcome.removedCount;
      switch (outcome.kind) {
        case Case::cleared:
          self.setStorageMaintenanceMessage(
              model_text::counted("Cleared %ld saved session (%@). Cards and recovered photos were not changed.",
                                  "Cleared %ld saved sessions (%@). Cards and recovered photos were not changed.",
                                  count, {count, byteAmount(outcome.removedBytes)}));
          break;
        case Case::clearedDurabilityUncertain:
          self.setStorageMaintenanceMessage(model_text::counted(
              "Removed %ld saved session, but durable cleanup could not be confirmed. Restart before relying on it "
              "being gone.",
              "Removed %ld saved sessions, but durable cleanup could not be confirmed. Restart before relying on them "
              "being gone.",
              count, {count}));
          break;
        case Case::alreadyEmpty:
          self.setStorageMaintenanceMessage(
              model_text::text("No saved sessions needed clearing. Cards and recovered photos were not changed."));
          break;
        case Case::failed:
          self.setStorageMaintenanceMessage(model_text::text(
              "Previous sessions could not be fully cleared and may still be available. No card or recovered photo "
              "was changed."));
          // The resumable summary was cleared before the attempt, and the sessions may still
          // exist, so the lookup is run again to offer them.
          self.refreshResumable();
          break;
      }
    });
  });
}

// Acts only on the picker, while a resumable summary is shown and media work could start.
void AppModel::forgetSavedScan() {
  requireMainThread();
  if (terminationPreparationStarted_ || isStorageMaintenanceActive_ || !canStartMediaWork() ||
      stage_ != Stage::picker || !resumableSummary_) {
    return;
  }
  const auto disk = selectedDisk();
  if (!disk) return;
  // The identity is taken on the main thread before queuing, so a selection change made meanwhile
  // does not change which session is deleted.
  const std::string identity = disk->sessionIdentity();

  setIsStorageMaintenanceActive(true);
  setPickerNotice(std::nullopt);
  activeSessionLookup_ = std::make_shared<const SessionLookupPublicationToken>();
  pendingResumeSession_.reset();
  setResumableSummary(std::nullopt);
  auto token = std::make_shared<const StorageStatusPublicationToken>();
  activeStorageStatusPublication_ = token;

  queues_->meta.async([this, token, identity] {
    // The status read that follows runs in the same queued task, so it reflects the deletion.
    const SessionDeleteOutcome outcome = environment_.sessions->deleteSession(identity);
    const StorageStatus status = readStorageStatus();
    postToMain([token, outcome, status](AppModel& self) {
      if (self.activeStorageStatusPublication_ != token) return;
      self.applyStorageStatus(status.sessions, status.previews);
      self.setIsStorageMaintenanceActive(false);
      switch (outcome) {
        case SessionDeleteOutcome::removed:
          self.setPickerNotice(model_text::text(
              "This card's saved scan was forgotten. The card and recovered photos were not changed."));
          break;
        case SessionDeleteOutcome::removedDurabilityUncertain:
          self.setPickerNotice(model_text::text(
              "This card's saved scan was removed, but durable cleanup could not be confirmed. Restart before relying "
              "on it being gone."));
          break;
        case SessionDeleteOutcome::alreadyMissing:
          self.setPickerNotice(model_text::text("There was no saved scan for this card."));
          break;
        case SessionDeleteOutcome::failed:
          self.setPickerNotice(model_text::text(
              "This card's saved scan could not be removed. It is still available. The card and recovered photos "
              "were not changed."));
          // The saved scan is reported as still available, so the lookup is redone to bring back
          // the summary cleared before the attempt.
          self.refreshResumable();
          break;
      }
    });
  });
}

}  // namespace kestrune
