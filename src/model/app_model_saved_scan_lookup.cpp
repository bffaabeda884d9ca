// The picker's view of the selected source's saved scan: the session's summary is read on the
// meta queue (after every save and deletion queued before it), never its catalog, and published
// on the main thread only while the lookup is still the newest and the selection unchanged.

#include "model/app_model.hpp"

namespace kestrune {

void AppModel::refreshResumable() {
  requireMainThread();
  if (terminationPreparationStarted_ || isUpdateInstallationReserved_ || isStorageMaintenanceActive_) return;
  std::optional<std::string> key;
  if (const auto disk = selectedDisk()) key = disk->sessionIdentity();
  auto token = std::make_shared<const SessionLookupPublicationToken>();
  activeSessionLookup_ = token;

  // The queue's work holds the model plainly, as the destructor joins the queue: a strong
  // reference taken here could make this thread the model's last owner, and a queue cannot join
  // itself.
  queues_->meta.async([this, key, token] {
    // No selection means no lookup at all, which is not the same as a missing session.
    std::optional<SessionSummaryOutcome> outcome;
    if (key) outcome = environment_.sessions->loadSummary(*key);
    postToMain([key, token, outcome = std::move(outcome)](AppModel& self) mutable {
      self.publishSessionLookup(key, token, std::move(outcome));
    });
  });
}

void AppModel::publishSessionLookup(const std::optional<std::string>& key,
                                    const std::shared_ptr<const SessionLookupPublicationToken>& token,
                                    std::optional<SessionSummaryOutcome> outcome) {
  requireMainThread();
  if (token != activeSessionLookup_ || isStorageMaintenanceActive_) return;
  std::optional<std::string> currentKey;
  if (const auto disk = selectedDisk()) currentKey = disk->sessionIdentity();
  if (currentKey != key) return;

  const auto record = [this](DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure,
                             std::optional<std::int64_t> count) {
    environment_.diagnostics->record({event, failure, count});
  };
  std::optional<SessionSummary> pending;
  if (outcome) {
    if (const SessionSummary* loaded = outcome->loaded()) {
      if (key && loaded->identity == *key) {
        record(DiagnosticEvent::sessionLoadSucceeded, std::nullopt, loaded->fileCount);
        pending = std::move(std::get<SessionSummaryOutcome::Loaded>(outcome->value).summary);
      } else {
        record(DiagnosticEvent::sessionLoadFailed, DiagnosticFailureKind::persistence, std::nullopt);
      }
    } else if (outcome->missing()) {
      record(DiagnosticEvent::sessionLoadMissing, std::nullopt, std::nullopt);
    } else {
      record(DiagnosticEvent::sessionLoadFailed, DiagnosticFailureKind::persistence, std::nullopt);
    }
  }
  record(DiagnosticEvent::sessionLookupCompleted, std::nullopt, pending ? 1 : 0);

  std::optional<ResumableSummary> summary;
  if (pending) summary = resumableSummary(*pending);
  pendingResumeSession_ = std::move(pending);
  setResumableSummary(std::move(summary));
}

AppModel::ResumableSummary AppModel::resumableSummary(const SessionSummary& session) {
  return ResumableSummary{
      session.savedAt, session.fileCount,
      session.sizeBytes > 0 && session.lastScannedOffset && *session.lastScannedOffset >= session.sizeBytes};
}

}  // namespace kestrune
