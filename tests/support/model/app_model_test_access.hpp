/*
 * Every member is static and takes the model as its first argument, so a test calls
 * AppModelTestAccess::name(model, ...) without an instance. The setters go through the model's
 * setX methods. The field accessors return either references, through which a test writes state
 * with no setter or observer running, or copies taken at the call. The preview reads copy under
 * previewLock_, and the other reads take no lock. runCarve rebuilds the path a scan takes: first a
 * lease, then the scan queue, then the model's carve worker.
 */
#pragma once
// Reaches the model's private state and operations for tests: the published state that only
// the model's own workflows write, the unpublished fields the gates read, and the internal
// operations the workflows are built from.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "model/app_model.hpp"
#include "model/app_model_result_runs.hpp"

namespace kestrune {

// It names only private members of AppModel, so the model must grant this struct access. Renaming
// a member there breaks the matching forwarder here at compile time.
struct AppModelTestAccess {
  // ---- Published state, through the model's own setters (so observers and the hub run) ----
  static void setStage(AppModel& m, AppModel::Stage v) { m.setStage(v); }
  static void setFiles(AppModel& m, FileList v) { m.setFiles(std::move(v)); }
  static void setMeta(AppModel& m, SharedMetaMap v) { m.setMeta(std::move(v)); }
  // The merge a sweep's batch or a recovery's readings go through.
  static void mergeReadings(AppModel& m, const std::unordered_map<Uuid, FileMeta>& readings) {
    m.mergeReadings(readings);
  }
  static void setBytesScanned(AppModel& m, std::uint64_t v) { m.setBytesScanned(v); }
  static void setTotalBytes(AppModel& m, std::uint64_t v) { m.setTotalBytes(v); }
  static void setStatusMessage(AppModel& m, std::string v) { m.setStatusMessage(std::move(v)); }
  static void setIsScanning(AppModel& m, bool v) { m.setIsScanning(v); }
  static void setIsRecovering(AppModel& m, bool v) { m.setIsRecovering(v); }
  static void setRecoverDone(AppModel& m, std::int64_t v) { m.setRecoverDone(v); }
  static void setRecoverTotal(AppModel& m, std::int64_t v) { m.setRecoverTotal(v); }
  static void setIsRefreshingPreviews(AppModel& m, bool v) { m.setIsRefreshingPreviews(v); }
  static void setIsExportingReport(AppModel& m, bool v) { m.setIsExportingReport(v); }
  static void setIsCopying(AppModel& m, bool v) { m.setIsCopying(v); }
  static void setCopyProgress(AppModel& m, std::optional<ProtectiveCopyEngine::Progress> v) { m.setCopyProgress(v); }
  static void setCopyStatusMessage(AppModel& m, std::string v) { m.setCopyStatusMessage(std::move(v)); }
  static void setCopyEngineRunning(AppModel& m, bool v) { m.setCopyEngineRunning(v); }
  static void setCopyPauseRequested(AppModel& m, bool v) { m.setCopyPauseRequested(v); }
  static void setIsExportingImage(AppModel& m, bool v) { m.setIsExportingImage(v); }
  static void setImageExportFraction(AppModel& m, double v) { m.setImageExportFraction(v); }
  static void setIsStorageMaintenanceActive(AppModel& m, bool v) { m.setIsStorageMaintenanceActive(v); }
  static void setHasStoredSessions(AppModel& m, bool v) { m.setHasStoredSessions(v); }
  static void setSessionStorageSummary(AppModel& m, std::string v) { m.setSessionStorageSummary(std::move(v)); }
  static void setPreviewCacheStorageSummary(AppModel& m, std::string v) {
    m.setPreviewCacheStorageSummary(std::move(v));
  }
  static void setStorageMaintenanceMessage(AppModel& m, std::optional<std::string> v) {
    m.setStorageMaintenanceMessage(std::move(v));
  }
  static void setPickerNotice(AppModel& m, std::optional<std::string> v) { m.setPickerNotice(std::move(v)); }
  static void setProtectiveCopySuggestion(AppModel& m, bool v) { m.setProtectiveCopySuggestion(v); }
  static void setResumableSummary(AppModel& m, std::optional<AppModel::ResumableSummary> v) {
    m.setResumableSummary(std::move(v));
  }
  static void setDisks(AppModel& m, std::vector<RemovableDisk> v) { m.setDisks(std::move(v)); }
  static void setFileSources(AppModel& m, std::vector<RemovableDisk> v) { m.setFileSources(std::move(v)); }
  // The ids are stored before the setter runs, so whatever the setter notifies already sees ids
  // for the new list. They are taken as given and are not checked against the files in v.
  static void setDisplayedFilesCache(AppModel& m, std::vector<SharedRecoveredFile> v, UuidSet ids) {
    m.displayedFileIDs_ = std::move(ids);
    m.setDisplayedFilesCache(std::move(v));
  }
  static void setCurrentSourceMap(AppModel& m, std::optional<ProtectiveCopyMap> v) {
    m.setCurrentSourceMap(std::move(v));
  }
  static void setErrorMessage(AppModel& m, std::optional<std::string> v) { m.setErrorMessage(std::move(v)); }
  static void setReportExportMessage(AppModel& m, std::optional<std::string> v, bool isError) {
    // The error flag is set before the message, so anything reacting to the message reads the flag
    // that belongs to it.
    m.setReportExportIsError(isError);
    m.setReportExportMessage(std::move(v));
  }
  static void setCatalogSummary(AppModel& m, CatalogSummary v) { m.setCatalogSummary(std::move(v)); }
  static void setSavedScan(AppModel& m, std::optional<AppModel::SavedScanStatus> v) { m.setSavedScan(std::move(v)); }

  // ---- Unpublished fields ----
  static bool& terminationPreparationStarted(AppModel& m) { return m.terminationPreparationStarted_; }
  static std::optional<MediaGeneration>& activeScanAttemptGeneration(AppModel& m) {
    return m.activeScanAttemptGeneration_;
  }
  static std::shared_ptr<AppModel::CancellationToken>& activeMetadataSweep(AppModel& m) {
    return m.activeMetadataSweep_;
  }
  static std::unordered_set<Uuid>& previewRequestsInFlight(AppModel& m) { return m.previewRequestsInFlight_; }
  static std::int64_t& batchOpenInFlight(AppModel& m) { return m.batchOpenInFlight_; }
  static std::shared_ptr<WatchdogReader>& reader(AppModel& m) { return m.reader_; }
  static std::optional<RemovableDisk>& currentDisk(AppModel& m) { return m.currentDisk_; }
  static std::optional<std::string>& currentFingerprint(AppModel& m) { return m.currentFingerprint_; }
  static std::optional<AuthorizedMediaIdentity>& currentMediaIdentity(AppModel& m) { return m.currentMediaIdentity_; }
  static std::optional<AppModel::SessionReplacementBarrier>& sessionReplacementBarrier(AppModel& m) {
    return m.sessionReplacementBarrier_;
  }
  static std::shared_ptr<RecoveryOperationGate>& activeRecoveryOperation(AppModel& m) {
    return m.activeRecoveryOperation_;
  }
  static std::optional<SessionSummary>& pendingResumeSession(AppModel& m) { return m.pendingResumeSession_; }
  // Held, so that a replaced token's address cannot be taken again by its successor.
  static std::shared_ptr<const void> activeSessionLookup(const AppModel& m) { return m.activeSessionLookup_; }
  // The same holding rule as activeSessionLookup applies here. Comparing two results tells whether
  // a new summary publication has replaced the old one.
  static std::shared_ptr<const void> activeCatalogSummaryPublication(const AppModel& m) {
    return m.activeCatalogSummaryPublication_;
  }
  // This reads through the current publication token without a null check, so a test calls it only
  // while a summary publication exists.
  static bool catalogSummaryCancelled(const AppModel& m) { return m.activeCatalogSummaryPublication_->isCancelled(); }
  // This returns a copy. filterPublicationGenerationField below hands out the same field by
  // reference, for writing.
  static std::optional<MediaGeneration> filterPublicationGeneration(const AppModel& m) {
    return m.filterPublicationGeneration_;
  }
  static std::uint64_t statusMessageRevision(const AppModel& m) { return m.statusMessageRevision_; }
  static const UuidSet& displayedFileIDs(const AppModel& m) { return m.displayedFileIDs_; }
  static bool skipExactDuplicates(const AppModel& m) { return m.skipExactDuplicates_; }
  static bool useOriginalNames(const AppModel& m) { return m.useOriginalNames_; }
  static bool revealDestinationAfterRecovery(const AppModel& m) { return m.revealDestinationAfterRecovery_; }
  // This hands out the model's own preview lock, the one that previewURLs and the other preview
  // reads below take, so a test can hold it across several steps.
  static ModelMutex& previewLock(const AppModel& m) { return m.previewLock_; }
  // This dereferences queues_, so the model must have its queues in place. The returned reference
  // lets a test reach each queue, for example queues(m).scan.
  static ModelQueues& queues(const AppModel& m) { return *m.queues_; }
  static const ModelEnvironment& environment(const AppModel& m) { return m.environment_; }
  static const std::shared_ptr<AppModel::CopyControl>& copyControl(const AppModel& m) { return m.copyControl_; }

  // ---- Result filtering and summary ----
  static void scheduleFilter(AppModel& m, bool immediate) { m.scheduleFilter(immediate); }
  static void scheduleCatalogSummary(AppModel& m) { m.scheduleCatalogSummary(); }
  static std::optional<MediaGeneration>& filterPublicationGenerationField(AppModel& m) {
    return m.filterPublicationGeneration_;
  }
  static std::chrono::steady_clock::time_point lastFilterFire(const AppModel& m) { return m.lastFilterFire_; }
  // Filter runs asked for and neither cancelled nor published yet, and of those the ones the
  // filter queue has begun.
  static std::size_t filterRunsInFlight(const AppModel& m) { return m.filterRunsInFlight_.size(); }
  // Counts the in-flight runs whose start has begun. With three runs in flight, two of which the
  // queue has started, filterRunsInFlight gives 3 and this gives 2.
  static std::size_t filterRunsBegun(const AppModel& m) {
    std::size_t begun = 0;
    for (const auto& run : m.filterRunsInFlight_) begun += run->start.begun() ? 1 : 0;
    return begun;
  }
  static bool newestFilterRunBegun(const AppModel& m) {
    // False when there is no newest run at all, and also when one exists but has not begun.
    return m.newestFilterRun_ && m.newestFilterRun_->start.begun();
  }
  static std::size_t summaryRunsInFlight(const AppModel& m) { return m.summaryRunsInFlight_.size(); }

  // ---- Preview materialisation ----
  static std::unordered_map<Uuid, std::filesystem::path> previewURLs(const AppModel& m) {
    // Each of the three preview reads copies under previewLock_, so the test gets a snapshot it
    // can examine after the lock is released, while preview work goes on.
    std::lock_guard guard(m.previewLock_);
    return m.previewURLs_;
  }
  static std::unordered_set<Uuid> previewFailures(const AppModel& m) {
    std::lock_guard guard(m.previewLock_);
    return m.previewFailures_;
  }
  static std::optional<MediaGeneration> previewFailureGeneration(const AppModel& m) {
    std::lock_guard guard(m.previewLock_);
    return m.previewFailureGeneration_;
  }
  static std::shared_ptr<const void> activePreviewPublication(const AppModel& m) {
    // This goes through currentPreviewPublication instead of reading activePreviewPublication_
    // directly. runCarve below, by contrast, takes the field under previewLock_.
    return m.currentPreviewPublication();
  }
  static AppModel::PreviewFailureNoticeOwnership previewFailureNotice(const AppModel& m) {
    // This is a copy of the ownership record, so later changes in the model do not show in it.
    return m.previewFailureNotice_;
  }
  static bool tearDownPreviews(AppModel& m) { return m.tearDownPreviews(); }

  // ---- Preview caches, storage, quit ----
  static void setThumbnailProgress(AppModel& m, ThumbnailSweepProgress v) { m.setThumbnailProgress(v); }
  // True while a timer object is held, whether or not it has fired yet.
  static bool thumbnailProgressTimerRunning(const AppModel& m) { return m.thumbnailProgressTimer_ != nullptr; }
  static void observeThumbnailProgress(AppModel& m) { m.observeThumbnailProgress(); }
  static void setLastRecoveryOutcome(AppModel& m, std::optional<RecoveryOutcomeSummary> v) {
    m.setLastRecoveryOutcome(std::move(v));
  }
  static void setRecoverResult(AppModel& m, std::optional<std::string> v, bool isError) {
    // Same order as setReportExportMessage: the flag is set before the message.
    m.setRecoverResultIsError(isError);
    m.setRecoverResult(std::move(v));
  }
  static void setLastRecoveryFolder(AppModel& m, std::optional<std::filesystem::path> v) {
    m.setLastRecoveryFolder(std::move(v));
  }
  // A reference for writing. lastScannedOffset further down returns the same field as a copy.
  static std::uint64_t& lastScannedOffsetField(AppModel& m) { return m.lastScannedOffset_; }
  static std::shared_ptr<CancellationToken>& imageExportCancellation(AppModel& m) { return m.imageExportCancellation_; }
  static const std::shared_ptr<DispatchGroup>& copyDrain(const AppModel& m) { return m.copyDrain_; }
  // A reference to the current generation, so a test can put the model on another generation
  // without calling beginMediaGeneration.
  static MediaGeneration& currentGenerationField(AppModel& m) { return m.currentGeneration_; }

  // ---- Camera metadata sweep ----
  using MetadataSweepBatch = AppModel::MetadataSweepBatch;
  static void startCameraSweep(AppModel& m) { m.startCameraSweep(); }
  static void cancelSweep(AppModel& m) { m.cancelSweep(); }

  // ---- Recovery ----
  static bool& skipExactDuplicatesField(AppModel& m) { return m.skipExactDuplicates_; }
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> chosenRecoveryFolderIdentity(const AppModel& m) {
    return m.chosenRecoveryFolderIdentity_;
  }

  // ---- Operations ----
  static std::optional<MediaGeneration> beginMediaGeneration(AppModel& m) { return m.beginMediaGeneration(); }
  static auto makeReader(const AppModel& m, const RemovableDisk& disk, MediaGeneration generation) {
    return m.makeReader(disk, generation);
  }
  static bool recordAuthorization(const AppModel& m, DiagnosticEvent event,
                                  std::optional<DiagnosticFailureKind> failure, MediaGeneration generation) {
    return m.recordAuthorization(event, failure, generation);
  }
  static bool recordMediaEvent(const AppModel& m, DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure,
                               std::optional<std::int64_t> count, MediaGeneration generation) {
    return m.recordMediaEvent(event, failure, count, generation);
  }
  // There are two overloads. This one maps a source-open error, and the one further down maps a
  // media-setup error; both use the model's static functions.
  static DiagnosticFailureKind diagnosticFailure(const SourceOpenError& error) {
    return AppModel::diagnosticFailure(error);
  }

  // ---- The scan road ----
  using CarveEntry = AppModel::CarveEntry;
  static std::uint64_t lastScannedOffset(const AppModel& m) { return m.lastScannedOffset_; }
  static std::optional<AppModel::ScanCheckpointFloor>& scanCheckpointFloor(AppModel& m) {
    return m.scanCheckpointFloor_;
  }
  static std::optional<MediaGeneration>& pendingPauseGeneration(AppModel& m) { return m.pendingPauseGeneration_; }
  static std::map<std::string, MediaGeneration>& sessionDeletionFloor(AppModel& m) { return m.sessionDeletionFloor_; }
  static std::shared_ptr<ScanRunner>& scanRunner(AppModel& m) { return m.scanRunner_; }
  static std::shared_ptr<const void> activeSessionStatusPublication(const AppModel& m) {
    return m.activeSessionStatusPublication_;
  }
  static void beginScanUI(AppModel& m, const RemovableDisk& disk) { m.beginScanUI(disk); }
  static void reportMediaSetupFailure(AppModel& m, const MediaSetupError& error, MediaSetupFailureContext context,
                                      MediaGeneration generation) {
    m.reportMediaSetupFailure(error, context, generation);
  }
  static std::string mediaSetupFailureMessage(const MediaSetupError& error, MediaSetupFailureContext context) {
    return AppModel::mediaSetupFailureMessage(error, context);
  }
  static DiagnosticFailureKind diagnosticFailure(const MediaSetupError& error) {
    return AppModel::diagnosticFailure(error);
  }
  static std::string catalogLimitMessage(std::int64_t limit) { return AppModel::catalogLimitMessage(limit); }
  // Wraps the test's one-argument completion in the model's form, which also receives the model,
  // and drops that model argument. With no completion given, the wrapper still exists and does
  // nothing when called. The returned bool is the model's answer, unchanged.
  static bool saveSession(AppModel& m, bool duringTermination,
                          std::function<void(SessionSaveOutcome)> completion = nullptr) {
    return m.saveSession(duringTermination,
                         [completion = std::move(completion)](AppModel&, SessionSaveOutcome outcome) {
                           if (completion) completion(outcome);
                         });
  }
  static SharedMetaMap restoredMetadata(const Session& session) { return AppModel::restoredMetadata(session); }
  // Runs the scan worker on the scan queue as a saved scan or a paused scan enters it, with a
  // lease asked for here; the test pumps the main thread meanwhile.
  static void runCarve(AppModel& m, RemovableDisk disk, std::shared_ptr<WatchdogReader> reader,
                       AuthorizedMediaIdentity identity, MediaGeneration generation,
                       std::optional<std::string> verifiedFingerprint, std::uint64_t startOffset,
                       std::int64_t startIndex, CarveEntry entry) {
    // The preview publication token is read once, now, under previewLock_. The carve therefore
    // runs with the token that was current at this call, even if it changes before the lease is
    // granted.
    std::shared_ptr<const AppModel::PreviewPublicationToken> preview;
    {
      std::lock_guard lock(m.previewLock_);
      preview = m.activePreviewPublication_;
    }
    // A raw pointer is captured, so the model must outlive both the lease callback and the queued
    // task; nothing here keeps it alive.
    AppModel* model = &m;
    // Asks for exclusive scan use for this generation. The carve is queued only when the
    // coordinator calls back with a lease.
    m.mediaIO_->requestExclusive(MediaIOCoordinator::ExclusiveUse::scan, generation,
                                 [model, disk, reader, identity, generation, verifiedFingerprint, startOffset,
                                  startIndex, entry, preview](std::shared_ptr<MediaIOCoordinator::Lease> lease) {
                                   // The lease is moved into the queued task and then into
                                   // runCarve, so the carve owns it from then on. The task is
                                   // mutable so that it can move the lease out.
                                   model->queues_->scan.async([=, lease = std::move(lease)]() mutable {
                                     model->runCarve(disk, reader, identity, generation, std::move(lease), preview,
                                                     verifiedFingerprint, startOffset, startIndex, entry);
                                   });
                                 });
  }

  // ---- Protective copy and raw image export ----
  static std::shared_ptr<const AppModel::CopyOperationToken>& activeCopyOperation(AppModel& m) {
    return m.activeCopyOperation_;
  }
  // True once every copy run has left the drain group (waits at most the given time).
  static bool copyDrained(AppModel& m, std::chrono::milliseconds within) { return m.copyDrain_->wait(within); }
  // Passes the terminal, the generation and the operation token straight to the model, so a test
  // can apply a copy's ending as though the copy run had reached it.
  static void applyCopyTerminal(AppModel& m, const AppModel::CopyTerminal& terminal, MediaGeneration generation,
                                const std::shared_ptr<const AppModel::CopyOperationToken>& operation) {
    m.applyCopyTerminal(terminal, generation, operation);
  }
  static void pauseProtectiveCopyForTermination(AppModel& m) { m.pauseProtectiveCopyForTermination(); }
};

}  // namespace kestrune
