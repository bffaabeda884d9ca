#pragma once
// The one object every screen reads and drives. It holds the workflow stage and all published
// state, decides through its work gates what may start now, gives every piece of work on a
// source a media generation, runs the work on its own queues and publishes results back on the
// main thread only while they are still current.
//
// Threads. Published state and nearly every field live on the main thread (the environment's
// main executor) and are read and written only there. Work on the model's queues captures plain
// values (the generation, token objects, copies of what it needs) and comes back by posting to
// the main thread. The few answers a worker needs from main-thread state are asked through the
// main bridge, which makes the worker wait; hence the deadlock rule of main_bridge.hpp.
//
// Stale results. Work captures the current generation and the token of its kind. Its result is
// published only if the generation is still the model's current one, where the medium is
// involved the media coordinator still reports it current, and the token is still the very
// object held in the model (publication tokens) or still not cancelled (cancellation tokens).
// Otherwise it is dropped without a word.
//
// Lifetime. The model is shared-owned and made once. Callbacks posted to the main thread hold it
// weakly; work running on the model's own queues may use it, because the destructor first tells
// every waiting worker that the model is going away, cancels what it can, and then waits for
// its queues to finish.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/catalog_filter.hpp"
#include "catalog/catalog_key_cache.hpp"
#include "catalog/catalog_summary.hpp"
#include "catalog/recovery_outcome_summary.hpp"
#include "catalog/results_model_view.hpp"
#include "catalog/session.hpp"
#include "catalog/sort_order.hpp"
#include "disk/authorized_device.hpp"
#include "disk/authorized_media_identity.hpp"
#include "disk/destination_safety.hpp"
#include "disk/media_generation.hpp"
#include "disk/media_io_coordinator.hpp"
#include "disk/recovery_operation_gate.hpp"
#include "disk/removable_disk.hpp"
#include "disk/source_open_error.hpp"
#include "model/change_hub.hpp"
#include "model/file_list.hpp"
#include "model/main_bridge.hpp"
#include "model/media_setup_error.hpp"
#include "model/model_environment.hpp"
#include "model/model_queues.hpp"
#include "model/scan_checkpoint_on_quit.hpp"
#include "model/session_resume_disposition.hpp"
#include "platform/uuid.hpp"
#include "platform/uuid_set.hpp"
#include "platform/variant_error.hpp"
#include "recovery/protective_copy_engine.hpp"
#include "recovery/protective_copy_map.hpp"
#include "recovery/protective_copy_package.hpp"
#include "recovery/recovery_writer.hpp"
#include "scan/scan_runner.hpp"
#include "shared/diagnostics.hpp"
#include "shared/watchdog_reader.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune {

class AppModel final : public ResultsModelView, public std::enable_shared_from_this<AppModel> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  using Date = RecoveredFile::Date;
  using Selection = std::unordered_set<Uuid>;
  using ListingSummary = kestrune::ListingSummary;
  using ProtectiveCopyTuning = kestrune::ProtectiveCopyTuning;

  // ---- Nested value types ----

  // A transient message over the results. Every toast has a new id, so the same text shown
  // twice is two toasts.
  struct ResultsToast {
    Uuid id;
    std::string text;
    bool isError = false;
    static ResultsToast make(std::string text, bool isError) { return {Uuid::random(), std::move(text), isError}; }
    friend bool operator==(const ResultsToast&, const ResultsToast&) = default;
  };

  // Set after a successful save, or when a saved catalog is installed.
  struct SavedScanStatus {
    Date savedAt{};
    bool isComplete = false;
    friend bool operator==(const SavedScanStatus&, const SavedScanStatus&) = default;
  };

  // The selected card's saved scan, as the picker shows it.
  struct ResumableSummary {
    Date savedAt{};
    std::int64_t fileCount = 0;
    bool isComplete = false;
    friend bool operator==(const ResumableSummary&, const ResumableSummary&) = default;
  };

  // The card session identity whose saved session scans of that generation must not replace.
  struct SessionReplacementBarrier {
    MediaGeneration generation;
    std::string identity;
    friend bool operator==(const SessionReplacementBarrier&, const SessionReplacementBarrier&) = default;
  };

  // The lowest offset a checkpoint saved for that generation may record.
  struct ScanCheckpointFloor {
    MediaGeneration generation;
    std::uint64_t offset = 0;
    friend bool operator==(const ScanCheckpointFloor&, const ScanCheckpointFloor&) = default;
  };

  // Which preview request wrote the status line, and at which status revision.
  struct PreviewFailureNoticeOwnership {
    std::optional<std::uint64_t> request;
    std::uint64_t statusRevision = 0;
    friend bool operator==(const PreviewFailureNoticeOwnership&, const PreviewFailureNoticeOwnership&) = default;
  };

  // An opened source: the watchdog that bounds every read, and what was proven about it.
  struct OpenedMedia {
    std::shared_ptr<WatchdogReader> reader;
    AuthorizedMediaIdentity identity;
  };

  // ---- Tokens ----
  // Publication tokens carry nothing: work publishes only while the model still holds the very
  // object it captured. Cancellation tokens carry a flag that only ever goes from false to true.

  struct SessionLookupPublicationToken {};
  struct SessionStatusPublicationToken {};
  struct StorageStatusPublicationToken {};
  struct PreviewPublicationToken {};
  struct ImageExportPublicationToken {};
  struct FileSourcePublicationToken {};
  struct CopyOperationToken {};

  using CancellationToken = kestrune::CancellationToken;
  // The catalog summary run's token; cancelled and replaced at every new media generation.
  class CatalogSummaryPublicationToken : public CancellationToken {};

  // How the running protective copy is asked to stop; made once, nothing asked at first.
  class CopyControl {
   public:
    enum class StopKind { pause, cancel };
    std::optional<StopKind> stop() const {
      std::lock_guard lock(lock_);
      return stop_;
    }
    void setStop(std::optional<StopKind> stop) {
      std::lock_guard lock(lock_);
      stop_ = stop;
    }

   private:
    mutable ModelMutex lock_;
    std::optional<StopKind> stop_;
  };

  // ---- Construction ----

  // The environment must be complete (ModelEnvironment::missingPort); a missing port is a
  // programming error and stops the process. Main thread. Starts no work and touches no card.
  static std::shared_ptr<AppModel> make(ModelEnvironment environment);
  AppModel(ConstructionKey, ModelEnvironment environment);
  ~AppModel() override;
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Parallel metadata reads: the limit clamped to 1…4, or without one 2 on five or fewer
  // processors and otherwise half of them, at most 4.
  static std::int64_t metadataWorkerCount(std::optional<std::int64_t> limit, std::int64_t activeProcessors);

  // ---- Change notification ----

  ChangeHub& changes() { return *changes_; }
  std::uint64_t revision() const { return changes_->revision(); }

  // ---- Published state (main thread) ----

  bool isUpdateInstallationReserved() const { return isUpdateInstallationReserved_; }
  Stage stage() const override { return stage_; }
  const std::vector<RemovableDisk>& disks() const { return disks_; }
  const std::optional<std::string>& selectedDiskID() const { return selectedDiskID_; }
  const std::optional<Date>& lastScanStarted() const { return lastScanStarted_; }
  const std::optional<ResumableSummary>& resumableSummary() const { return resumableSummary_; }
  const FileList& files() const { return files_; }
  const Selection& selection() const { return selection_; }
  std::uint64_t bytesScanned() const { return bytesScanned_; }
  std::uint64_t totalBytes() const { return totalBytes_; }
  const std::string& statusMessage() const { return statusMessage_; }
  bool isScanning() const { return isScanning_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool isRecovering() const { return isRecovering_; }
  std::int64_t recoverDone() const { return recoverDone_; }
  std::int64_t recoverTotal() const { return recoverTotal_; }
  const std::optional<std::string>& recoverResult() const { return recoverResult_; }
  bool recoverResultIsError() const { return recoverResultIsError_; }
  std::uint64_t previewCacheRevision() const { return previewCacheRevision_; }
  bool isRefreshingPreviews() const { return isRefreshingPreviews_; }
  const std::optional<std::string>& previewRefreshMessage() const { return previewRefreshMessage_; }
  const ThumbnailSweepProgress& thumbnailProgress() const { return thumbnailProgress_; }
  const std::string& sessionStorageSummary() const { return sessionStorageSummary_; }
  const std::string& previewCacheStorageSummary() const { return previewCacheStorageSummary_; }
  bool hasStoredSessions() const { return hasStoredSessions_; }
  bool isStorageMaintenanceActive() const { return isStorageMaintenanceActive_; }
  const std::optional<std::string>& storageMaintenanceMessage() const { return storageMaintenanceMessage_; }
  const std::optional<std::string>& pickerNotice() const { return pickerNotice_; }
  const std::vector<RemovableDisk>& fileSources() const { return fileSources_; }
  bool isCopying() const { return isCopying_; }
  const std::optional<ProtectiveCopyEngine::Progress>& copyProgress() const { return copyProgress_; }
  const std::string& copyStatusMessage() const { return copyStatusMessage_; }
  bool copyEngineRunning() const { return copyEngineRunning_; }
  bool copyPauseRequested() const { return copyPauseRequested_; }
  bool protectiveCopySuggestion() const { return protectiveCopySuggestion_; }
  bool isExportingImage() const { return isExportingImage_; }
  double imageExportFraction() const { return imageExportFraction_; }
  const std::optional<std::string>& imageExportMessage() const { return imageExportMessage_; }
  bool imageExportIsError() const { return imageExportIsError_; }
  const std::optional<ProtectiveCopyMap>& currentSourceMap() const { return currentSourceMap_; }
  const std::optional<std::string>& currentSourceConditionText() const { return currentSourceConditionText_; }
  const std::optional<std::string>& reportExportMessage() const { return reportExportMessage_; }
  bool reportExportIsError() const { return reportExportIsError_; }
  bool isExportingReport() const { return isExportingReport_; }
  const SharedMetaMap& meta() const { return meta_; }
  SortOrder sortOrder() const { return sortOrder_; }
  const std::set<std::string>& cameraFilter() const { return cameraFilter_; }
  bool showOnlyIntact() const { return showOnlyIntact_; }
  const std::string& searchText() const { return searchText_; }
  const std::set<std::string>& typeFilter() const { return typeFilter_; }
  const std::set<RecoveredFileOrigin>& originFilter() const { return originFilter_; }
  const std::vector<SharedRecoveredFile>& displayedFilesCache() const { return *displayedFilesCache_; }
  const CatalogSummary& catalogSummary() const { return catalogSummary_; }
  const std::optional<std::filesystem::path>& lastRecoveryFolder() const { return lastRecoveryFolder_; }
  const std::optional<std::filesystem::path>& chosenRecoveryFolder() const { return chosenRecoveryFolder_; }
  const std::optional<Uuid>& focusedResultID() const { return focusedResultID_; }
  const std::optional<SavedScanStatus>& savedScan() const { return savedScan_; }
  std::optional<ListingSummary> listing() const override { return listing_; }
  bool listingUnavailable() const override { return listingUnavailable_; }
  const std::optional<RecoveryOutcomeSummary>& lastRecoveryOutcome() const { return lastRecoveryOutcome_; }
  const std::optional<ResultsToast>& resultsToast() const { return resultsToast_; }
  OrganizeMode organizeMode() const { return organizeMode_; }
  // The source of the open media session, if any.
  const std::optional<RemovableDisk>& currentDisk() const { return currentDisk_; }

  // What the screens assign through their bindings. Every assignment notifies and runs the
  // property's observer, also when the value is unchanged.
  void setSelectedDiskID(std::optional<std::string> value);
  void setSelection(Selection value) { assign(ModelProperty::selection, selection_, std::move(value)); }
  void setSortOrder(SortOrder value) { assign(ModelProperty::sortOrder, sortOrder_, value); }
  void setCameraFilter(std::set<std::string> value) {
    assign(ModelProperty::cameraFilter, cameraFilter_, std::move(value));
  }
  void setShowOnlyIntact(bool value) { assign(ModelProperty::showOnlyIntact, showOnlyIntact_, value); }
  void setSearchText(std::string value) { assign(ModelProperty::searchText, searchText_, std::move(value)); }
  void setTypeFilter(std::set<std::string> value) { assign(ModelProperty::typeFilter, typeFilter_, std::move(value)); }
  void setOriginFilter(std::set<RecoveredFileOrigin> value) {
    assign(ModelProperty::originFilter, originFilter_, std::move(value));
  }
  void setChosenRecoveryFolder(std::optional<std::filesystem::path> value) {
    assign(ModelProperty::chosenRecoveryFolder, chosenRecoveryFolder_, std::move(value));
  }
  void setFocusedResultID(std::optional<Uuid> value) {
    assign(ModelProperty::focusedResultID, focusedResultID_, std::move(value));
  }
  void setResultsToast(std::optional<ResultsToast> value) {
    assign(ModelProperty::resultsToast, resultsToast_, std::move(value));
  }
  void setOrganizeMode(OrganizeMode value) { assign(ModelProperty::organizeMode, organizeMode_, value); }

  // Set by the screens while a folder or open panel is up; keeps updates from installing.
  void setDestinationPickerIsPresented(bool presented);
  bool destinationPickerIsPresented() const { return destinationPickerIsPresented_; }

  // ---- Derived state (main thread) ----

  // The entry of `disks` whose id is selectedDiskID.
  std::optional<RemovableDisk> selectedDisk() const;
  // bytesScanned / totalBytes, 0 without a total, never above 1.
  double progressFraction() const;
  // The focused file, unless the filters hide it.
  SharedRecoveredFile focusedResult() const;
  // Some filter or a search narrows what is shown. Intact-only does not while a scan runs:
  // unchecked files are not hidden then.
  bool filtersNarrowCatalog() const;
  // Files a recovery would write: the visible ones, or the visible selected ones.
  std::int64_t recoveryTargetCount() const;
  static const std::string& protectiveCopySuggestionText();

  // ---- The results view ----

  std::int64_t catalogFileCount() const override { return static_cast<std::int64_t>(files_.size()); }
  // The search or some filter differs from its default (the search as typed).
  bool hasResultFilters() const override;
  void clearResultFilters() override;
  std::int64_t visibleSelectionCount() const override;
  bool canExportReport() const override;

  // ---- Work gates ----

  // False once quitting has started or while reserved for an update. Any thread: off the main
  // thread the caller waits for the main thread's answer (false when the model is going away).
  bool canStartMediaWork() const override;
  bool canContinueResultFileAction() const override;
  // Anything running, queued, leased or on screen that an update installation must not cut off.
  bool isBusyForUpdateInstallation() const;
  // True when the idle medium is now reserved for installing an update: no media work starts
  // until the reservation is released.
  bool reserveForUpdateInstallation();
  // The update control's release: the medium and the model are free again.
  void releaseUpdateInstallationReservation();
  bool isStorageMaintenanceAvailable() const;
  bool canResumeScan() const;
  ScanCheckpointOnQuit scanCheckpointOnQuit() const;

  // ---- Collaborators the screens reach through the model ----

  const std::shared_ptr<MediaIOCoordinator>& mediaIO() const { return mediaIO_; }
  const std::shared_ptr<Thumbnailer>& thumbnailer() const { return environment_.thumbnailer; }
  const std::shared_ptr<DiagnosticRecording>& diagnostics() const { return environment_.diagnostics; }
  std::int64_t metadataWorkers() const { return metadataWorkers_; }
  MediaGeneration currentGeneration() const { return currentGeneration_; }

  // ---- Card list and selection ----

  // Main thread. Lists the connected cards again on the device-refresh queue; the list is merged
  // with the opened file sources on the main thread and the selection repaired. Nothing while
  // quitting or reserved for an update, and a list that arrives then is dropped. Refreshes are
  // not coalesced: each one lists once, and lists are applied in the order they arrive.
  void refreshDisks();

  // ---- File sources ----

  // The entries of `disks` that are cards, in their order.
  std::vector<RemovableDisk> realCards() const;
  // Media work may start, the picker shows, and no copy, storage maintenance or image export
  // is under way.
  bool canOpenImageOrCopy() const;
  // Main thread. Inspects the picked disk image or protective-copy package (its real path) on
  // the file-source queue, then adds and selects it, or shows at the picker why it could not
  // be opened. A newer request makes the outcome of an older one stale.
  void openImageOrCopy(const std::filesystem::path& url);
  // Main thread. Removes an opened file source while the picker shows and no copy or image
  // export is under way; a selection on it moves to the first remaining entry.
  void removeFileSource(const std::string& id);

  // ---- Copy map queries ----
  // Both pure and callable from any thread.

  // The region map behind an opened source: a protective copy's reader holds one, a watchdog
  // answers for the reader it wraps (at any depth), anything else has none.
  static std::optional<ProtectiveCopyMap> copyMap(const BlockReader& of);
  // True when some byte of the file inside the copy lies on a region not read cleanly
  // (untried or unreadable). The file's extents when it has any, else its offset and size;
  // bytes at or past the copy's end are not judged. Allocates nothing for a file with extents.
  static bool copyMap(const ProtectiveCopyMap& map, const RecoveredFile& isMissingBytesFor);

  // ---- Result filtering and summary ----

  // Raised whenever a published filter result changes which file is shown at which position;
  // the grid takes it together with the displayed files.
  std::uint64_t displayedFilesRevision() const { return displayedFilesRevision_; }
  // How the displayed list continues the one published before it, so that a screen that saw
  // that one can take a scan's append without comparing every file again.
  struct DisplayedFilesLineage {
    std::uint64_t publication = 0;  // raised at every publication of the displayed files
    // Leading positions that hold the very records the previous publication held there.
    std::size_t keptRecords = 0;
    friend bool operator==(const DisplayedFilesLineage&, const DisplayedFilesLineage&) = default;
  };
  const DisplayedFilesLineage& displayedFilesLineage() const { return displayedFilesLineage_; }
  // What the user can see: the displayed files while some filter or search narrows the
  // catalog, else the catalog itself in discovery order, whatever the sort order.
  std::vector<SharedRecoveredFile> visibleFiles() const;
  struct IntegritySummary {
    std::int64_t intact = 0;
    std::int64_t checked = 0;
    std::int64_t total = 0;
    friend bool operator==(const IntegritySummary&, const IntegritySummary&) = default;
  };
  IntegritySummary integritySummary() const;
  // The summary's display name of a camera key, or the key itself when it has none.
  std::string cameraDisplayName(const std::string& key) const;

  // ---- Saved scans: lookup, reopening, ending a media session ----

  // Main thread. Opens the selected card like a new scan, proves it is the card of the pending
  // saved session, then shows the saved catalog (false) or carves on from its checkpoint (true).
  void openSession(bool thenContinueScanning);
  // Main thread. Ends the open media session (saving a running scan's place) and returns to the
  // picker; during a protective copy it only asks the copy to stop.
  void backToPicker();

  // ---- Starting, pausing and continuing a scan ----

  using ScanSafetyError = kestrune::ScanSafetyError;
  using MediaSetupFailureContext = kestrune::MediaSetupFailureContext;

  // "Scan for Photos" on the selected source. Does nothing at all when a gate is closed.
  void startScan();
  // "Pause & Show Results": the running scan stops at its next safe point, keeping what it found.
  void stopScan();
  // Continues the paused scan of the open media session from its checkpoint, on the same reader.
  void resumeScan();
  // Any thread. Where carving can restart after a file: the end of its first piece rounded up to
  // a sector of 512 bytes, never past the medium. Everything after that piece is scanned again,
  // so a photo that followed it in an area that failed is not lost.
  static std::uint64_t resumeCheckpoint(const RecoveredFile& after, std::uint64_t mediaLength);

 private:
  friend struct AppModelTestAccess;

  // ---- Saved scans: lookup, reopening, ending a media session ----

  // Main thread: the result of a lookup, dropped when stale.
  void publishSessionLookup(const std::optional<std::string>& key,
                            const std::shared_ptr<const SessionLookupPublicationToken>& token,
                            std::optional<SessionSummaryOutcome> outcome);
  static ResumableSummary resumableSummary(const SessionSummary& session);
  // Main thread, once the saved catalog is read: takes the exclusive lease for the check below.
  void checkSavedSessionWithLease(RemovableDisk disk, Session session, bool thenContinueScanning,
                                  MediaGeneration generation,
                                  std::shared_ptr<const PreviewPublicationToken> previewPublication);
  // Scan queue, holding the lease: the proof that the opened card is the saved session's.
  void checkSavedSession(RemovableDisk disk, Session session, bool thenContinueScanning, MediaGeneration generation,
                         std::shared_ptr<MediaIOCoordinator::Lease> lease,
                         std::shared_ptr<const PreviewPublicationToken> previewPublication);
  // Scan queue: deletes the session when the disposition says so, then publishes the refusal.
  void refuseResume(const Session& session, const SessionResumeDisposition& disposition, MediaGeneration generation);
  // Any thread; the work runs on the main thread. True when the generation is still current.
  bool installCatalogAndAccept(const Session& session, const RemovableDisk& disk,
                               std::shared_ptr<WatchdogReader> reader, const AuthorizedMediaIdentity& mediaIdentity,
                               const std::string& fingerprint, MediaGeneration generation,
                               const std::string& statusMessage);
  // Ending a media session: the steps owned by the protective copy (instead of ending, while a
  // copy runs) and by recovery (the gate's cancellation, then the record of its end).
  void tearDownProtectiveCopy();
  void tearDownRecoveryGate();
  void recordRecoveryGateEnd();

  // ---- Card list and selection ----

  // Main thread: merges a card list into `disks` and repairs the selection.
  void applyDiskRefresh(std::vector<RemovableDisk> listed);

  // ---- File sources ----

  // Main thread: publishes an inspection unless a newer request or quitting overtook it.
  void finishFileSourceOpen(const std::shared_ptr<const FileSourcePublicationToken>& token,
                            std::expected<FileSourceDescriptor, SourceOpenError> outcome);
  // Main thread. Adds the source after the cards, or replaces the entry with its id in place;
  // selects it when asked (which looks up its saved scan).
  void addFileSource(const FileSourceDescriptor& descriptor, bool select);

  // ---- Result filtering and summary ----
  // Filter and summary runs go to their serial queues; one that has not begun can be withdrawn,
  // one that has can only be cancelled through its token. A request that differs from the one
  // before it only in a catalog that grew at its end, or in metadata filled in (files streaming
  // in during a scan, the metadata sweep), withdraws the waiting run but lets the running one
  // finish and publish: cancelling it at every batch would keep the results from ever updating
  // while files arrive. Any other change cancels both. A result is published only while it is
  // newer than the one shown and its media session is current.

  struct FilterRun;
  struct SummaryRun;

  // Filter queue.
  void runFilter(const std::shared_ptr<FilterRun>& run);
  // Main thread.
  void publishFilter(const std::shared_ptr<FilterRun>& run, std::optional<CatalogFilter::Snapshot> snapshot);
  // Catalog-summary queue.
  void runSummary(const std::shared_ptr<SummaryRun>& run);
  // Main thread.
  void publishSummary(const std::shared_ptr<SummaryRun>& run, CatalogSummary summary);
  // Main thread, as the model goes away: every run stops at its next test.
  void cancelResultRuns();

  // Main thread. Runs neither cancelled nor published nor dropped yet: at most one running
  // and one waiting of each kind, plus results on their way to the main thread.
  std::vector<std::shared_ptr<FilterRun>> filterRunsInFlight_;
  std::shared_ptr<FilterRun> newestFilterRun_;
  // Filter queue only. The catalog's sort and search keys, kept between runs so that a request
  // keys only what was appended or changed, and the metadata map they were last told about.
  CatalogKeyCache filterKeys_;
  SharedMetaMap filterKeysMeta_;
  std::uint64_t filterRunSequence_ = 0;
  std::uint64_t publishedFilterRun_ = 0;
  std::vector<std::shared_ptr<SummaryRun>> summaryRunsInFlight_;
  std::shared_ptr<SummaryRun> newestSummaryRun_;
  std::uint64_t summaryRunSequence_ = 0;
  std::uint64_t publishedSummaryRun_ = 0;

  // ---- Media generations and opening a source ----

  // Main thread. A new media session: the coordinator, the decode service and the thumbnailer
  // all switch to it. Nothing when a gate is closed, a recovery is under way, the numbers are
  // spent or the coordinator refuses.
  std::optional<MediaGeneration> beginMediaGeneration();
  // Scan queue. Opens the source for a generation: nothing (and no descriptor left open) when
  // the generation ended before or during the opening; the opener's error unchanged on failure.
  std::expected<std::optional<OpenedMedia>, SourceOpenError> makeReader(const RemovableDisk& disk,
                                                                        MediaGeneration generation) const;
  // Any thread. Record an event of the media session only while its generation is current;
  // true when it still was after recording.
  bool recordAuthorization(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure,
                           MediaGeneration generation) const;
  bool recordMediaEvent(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure,
                        std::optional<std::int64_t> privateCount, MediaGeneration generation) const;
  // Main thread body of the two above.
  bool recordWhileCurrent(const DiagnosticRecord& record, MediaGeneration generation) const;
  // The failure kind logged for an error of opening a source.
  static DiagnosticFailureKind diagnosticFailure(const SourceOpenError& error);

  // ---- Starting a scan ----

  // Main thread. Resets the results state for a scan of the disk and enters the scanning stage.
  void beginScanUI(const RemovableDisk& disk);
  // Any thread. Publishes a failure to set the source up and ends the media session, unless a
  // newer session has taken over.
  void reportMediaSetupFailure(const MediaSetupError& error, MediaSetupFailureContext context,
                               MediaGeneration generation);
  static std::string mediaSetupFailureMessage(const MediaSetupError& error, MediaSetupFailureContext context);
  static DiagnosticFailureKind diagnosticFailure(const MediaSetupError& error);
  // Main thread: the generation is the model's and the coordinator still holds it valid.
  bool isCurrentOnMain(MediaGeneration generation) const {
    return generation == currentGeneration_ && mediaIO_->isCurrent(generation);
  }
  // Any thread. Runs the body on the main thread later, only while the model lives.
  template <class Body>
  void postToMain(Body&& body) {
    bridge_->main()->post([weak = weak_from_this(), body = std::forward<Body>(body)]() mutable {
      if (const auto self = weak.lock()) body(*self);
    });
  }
  // Scan queue: opens the source of a new scan and hands it to the worker.
  void openAndScan(const RemovableDisk& disk, MediaGeneration generation,
                   std::shared_ptr<MediaIOCoordinator::Lease> lease,
                   std::shared_ptr<const PreviewPublicationToken> previewPublication);

  // ---- Scan worker ----

  // How the worker was entered. The two saved-session kinds carry the session.
  struct CarveEntry {
    enum class Kind { savedSessionFromStart, savedSessionWithCatalog, newScan, liveContinuation };
    Kind kind = Kind::newScan;
    std::shared_ptr<const Session> session;

    static CarveEntry newScan() { return {Kind::newScan, nullptr}; }
    static CarveEntry liveContinuation() { return {Kind::liveContinuation, nullptr}; }
    static CarveEntry savedSessionFromStart(std::shared_ptr<const Session> s) {
      return {Kind::savedSessionFromStart, std::move(s)};
    }
    static CarveEntry savedSessionWithCatalog(std::shared_ptr<const Session> s) {
      return {Kind::savedSessionWithCatalog, std::move(s)};
    }
    bool fromSavedSession() const {
      return kind == Kind::savedSessionFromStart || kind == Kind::savedSessionWithCatalog;
    }
    // How a source the decode service refuses is reported.
    MediaSetupFailureContext setupFailureContext() const {
      if (fromSavedSession()) return MediaSetupFailureContext::savedSession;
      return kind == Kind::liveContinuation ? MediaSetupFailureContext::resumedScan
                                            : MediaSetupFailureContext::initialScan;
    }
  };
  // What the begin step decided, and the status text it set.
  struct ScanBegin {
    bool accepted = false;
    std::string status;
  };

  // Scan queue, holding the exclusive lease until the carve is over. Fingerprints a new scan,
  // hands the source to the decode service, walks the listing and carves, publishing found
  // photos in batches with progress, then the end or the interruption.
  void runCarve(RemovableDisk disk, std::shared_ptr<WatchdogReader> reader, AuthorizedMediaIdentity mediaIdentity,
                MediaGeneration generation, std::shared_ptr<MediaIOCoordinator::Lease> scanLease,
                std::shared_ptr<const PreviewPublicationToken> previewPublication,
                std::optional<std::string> verifiedFingerprint, std::uint64_t startOffset, std::int64_t startIndex,
                CarveEntry entry);
  // Any thread; the body runs on the main thread. True when the decode service took the source.
  bool prepareDecode(const std::shared_ptr<BlockReader>& reader, MediaGeneration generation);
  // Main thread. Installs a saved catalog as the open media session's.
  void applyCatalogState(const Session& session, const RemovableDisk& disk, std::shared_ptr<WatchdogReader> reader,
                         const AuthorizedMediaIdentity& mediaIdentity, const std::string& fingerprint,
                         SharedMetaMap restoredMeta);
  // The session's metadata of its own files, by file id.
  static SharedMetaMap restoredMetadata(const Session& session);
  // The scan of one run over the reader.
  std::shared_ptr<ScanRunner> makeScanRunner(std::shared_ptr<BlockReader> reader,
                                             std::function<bool()> isOperationValid) const;
  // Main thread, the worker waiting.
  ScanBegin beginScanPublication(const RemovableDisk& disk, const std::shared_ptr<WatchdogReader>& reader,
                                 const AuthorizedMediaIdentity& mediaIdentity, MediaGeneration generation,
                                 const std::shared_ptr<ScanRunner>& runner, const std::string& fingerprint,
                                 std::uint64_t startOffset, const CarveEntry& entry, const SharedMetaMap& restoredMeta);
  // Main thread.
  void publishListing(const ScanListing& listing, const std::string& beginStatus, MediaGeneration generation);

  // ---- Scan end and saved-catalog status ----

  // "The scan stopped after finding 100,000 photos, …"
  static std::string catalogLimitMessage(std::int64_t limit);
  // Main thread: the carve returned normally at the stop offset.
  void publishScanEnd(MediaGeneration generation, std::uint64_t stopOffset, const std::shared_ptr<ScanRunner>& runner,
                      const std::shared_ptr<const PreviewPublicationToken>& previewPublication);

  // ---- Saving sessions and checkpoints ----

  using SessionSaveCompletion = std::function<void(AppModel& model, SessionSaveOutcome outcome)>;
  // Main thread. Writes the open media session's catalog as its saved session on the meta
  // queue; the completion runs on the main thread afterwards. False, and no completion ever,
  // when nothing was queued: quitting has begun (unless this is the quit's own save), the media
  // session is incomplete, or the replacement barrier protects the card's previous session.
  bool saveSession(bool duringTermination, SessionSaveCompletion completion);
  // The sentence a saved announcement ends with when the save could not finish cleanly; empty
  // for a save that did.
  static std::string sessionSaveWarning(const SessionSaveOutcome& outcome);
  // Main thread. A checkpoint never below where the generation's carving began, nor past the
  // medium.
  std::uint64_t checkpointWithFloor(std::uint64_t candidate, MediaGeneration generation,
                                    std::uint64_t mediaLength) const;

  // ---- Card lost, pause and resume ----

  // Any thread (the scan worker). Publishes a scan that stopped on an error, keeping its photos
  // and a retry checkpoint just after the last one found.
  void finishInterruptedScan(const ScanRunError& error, MediaGeneration generation);
  void publishInterruption(const ScanRunError& error, MediaGeneration generation);
  // Main thread. The camera metadata sweep and the background thumbnails, when nothing holds
  // the medium and the token is still the active preview publication.
  void restartCatalogPrewarm(const std::shared_ptr<const PreviewPublicationToken>& ifCurrent);
  void cancelSweep();
  // Filled by the camera metadata sweep and the thumbnail progress polling.
  void startCameraSweep();
  void observeThumbnailProgress();

  // ---- Assignment and observers ----

  template <class T, class V>
  void assign(ModelProperty property, T& field, V&& value) {
    requireMainThread();
    field = std::forward<V>(value);
    changes_->notify(property);
    afterAssignment(property);
  }
  void afterAssignment(ModelProperty property);
  void selectionChanged(bool idChanged);
  // The saved-scan lookup of the selected source, the results filter and the catalog summary
  // are started by the parts of the model that own them.
  void refreshResumable();
  void scheduleFilter(bool immediate);
  void scheduleCatalogSummary();

  void setIsUpdateInstallationReserved(bool value) {
    assign(ModelProperty::isUpdateInstallationReserved, isUpdateInstallationReserved_, value);
  }
  void setStage(Stage value) { assign(ModelProperty::stage, stage_, value); }
  void setDisks(std::vector<RemovableDisk> value) { assign(ModelProperty::disks, disks_, std::move(value)); }
  void setLastScanStarted(std::optional<Date> value) {
    assign(ModelProperty::lastScanStarted, lastScanStarted_, std::move(value));
  }
  void setResumableSummary(std::optional<ResumableSummary> value) {
    assign(ModelProperty::resumableSummary, resumableSummary_, std::move(value));
  }
  void setFiles(FileList value) { assign(ModelProperty::files, files_, std::move(value)); }
  void setBytesScanned(std::uint64_t value) { assign(ModelProperty::bytesScanned, bytesScanned_, value); }
  void setTotalBytes(std::uint64_t value) { assign(ModelProperty::totalBytes, totalBytes_, value); }
  void setStatusMessage(std::string value) { assign(ModelProperty::statusMessage, statusMessage_, std::move(value)); }
  void setIsScanning(bool value) { assign(ModelProperty::isScanning, isScanning_, value); }
  void setErrorMessage(std::optional<std::string> value) {
    assign(ModelProperty::errorMessage, errorMessage_, std::move(value));
  }
  void setIsRecovering(bool value) { assign(ModelProperty::isRecovering, isRecovering_, value); }
  void setRecoverDone(std::int64_t value) { assign(ModelProperty::recoverDone, recoverDone_, value); }
  void setRecoverTotal(std::int64_t value) { assign(ModelProperty::recoverTotal, recoverTotal_, value); }
  void setRecoverResult(std::optional<std::string> value) {
    assign(ModelProperty::recoverResult, recoverResult_, std::move(value));
  }
  void setRecoverResultIsError(bool value) {
    assign(ModelProperty::recoverResultIsError, recoverResultIsError_, value);
  }
  void setPreviewCacheRevision(std::uint64_t value) {
    assign(ModelProperty::previewCacheRevision, previewCacheRevision_, value);
  }
  void setIsRefreshingPreviews(bool value) {
    assign(ModelProperty::isRefreshingPreviews, isRefreshingPreviews_, value);
  }
  void setPreviewRefreshMessage(std::optional<std::string> value) {
    assign(ModelProperty::previewRefreshMessage, previewRefreshMessage_, std::move(value));
  }
  void setThumbnailProgress(ThumbnailSweepProgress value) {
    assign(ModelProperty::thumbnailProgress, thumbnailProgress_, value);
  }
  void setSessionStorageSummary(std::string value) {
    assign(ModelProperty::sessionStorageSummary, sessionStorageSummary_, std::move(value));
  }
  void setPreviewCacheStorageSummary(std::string value) {
    assign(ModelProperty::previewCacheStorageSummary, previewCacheStorageSummary_, std::move(value));
  }
  void setHasStoredSessions(bool value) { assign(ModelProperty::hasStoredSessions, hasStoredSessions_, value); }
  void setIsStorageMaintenanceActive(bool value) {
    assign(ModelProperty::isStorageMaintenanceActive, isStorageMaintenanceActive_, value);
  }
  void setStorageMaintenanceMessage(std::optional<std::string> value) {
    assign(ModelProperty::storageMaintenanceMessage, storageMaintenanceMessage_, std::move(value));
  }
  void setPickerNotice(std::optional<std::string> value) {
    assign(ModelProperty::pickerNotice, pickerNotice_, std::move(value));
  }
  void setFileSources(std::vector<RemovableDisk> value) {
    assign(ModelProperty::fileSources, fileSources_, std::move(value));
  }
  void setIsCopying(bool value) { assign(ModelProperty::isCopying, isCopying_, value); }
  void setCopyProgress(std::optional<ProtectiveCopyEngine::Progress> value) {
    assign(ModelProperty::copyProgress, copyProgress_, value);
  }
  void setCopyStatusMessage(std::string value) {
    assign(ModelProperty::copyStatusMessage, copyStatusMessage_, std::move(value));
  }
  void setCopyEngineRunning(bool value) { assign(ModelProperty::copyEngineRunning, copyEngineRunning_, value); }
  void setCopyPauseRequested(bool value) { assign(ModelProperty::copyPauseRequested, copyPauseRequested_, value); }
  void setProtectiveCopySuggestion(bool value) {
    assign(ModelProperty::protectiveCopySuggestion, protectiveCopySuggestion_, value);
  }
  void setIsExportingImage(bool value) { assign(ModelProperty::isExportingImage, isExportingImage_, value); }
  void setImageExportFraction(double value) { assign(ModelProperty::imageExportFraction, imageExportFraction_, value); }
  void setImageExportMessage(std::optional<std::string> value) {
    assign(ModelProperty::imageExportMessage, imageExportMessage_, std::move(value));
  }
  void setImageExportIsError(bool value) { assign(ModelProperty::imageExportIsError, imageExportIsError_, value); }
  void setCurrentSourceMap(std::optional<ProtectiveCopyMap> value) {
    assign(ModelProperty::currentSourceMap, currentSourceMap_, std::move(value));
  }
  void setCurrentSourceConditionText(std::optional<std::string> value) {
    assign(ModelProperty::currentSourceConditionText, currentSourceConditionText_, std::move(value));
  }
  void setReportExportMessage(std::optional<std::string> value) {
    assign(ModelProperty::reportExportMessage, reportExportMessage_, std::move(value));
  }
  void setReportExportIsError(bool value) { assign(ModelProperty::reportExportIsError, reportExportIsError_, value); }
  void setIsExportingReport(bool value) { assign(ModelProperty::isExportingReport, isExportingReport_, value); }
  void setMeta(SharedMetaMap value) { assign(ModelProperty::meta, meta_, value ? std::move(value) : emptyMetaMap()); }
  void setDisplayedFilesCache(std::vector<SharedRecoveredFile> value) {
    publishDisplayedFiles(std::make_shared<const std::vector<SharedRecoveredFile>>(std::move(value)));
  }
  // `keptRecords`: leading positions of `value` that hold the very records shown there now.
  void publishDisplayedFiles(std::shared_ptr<const std::vector<SharedRecoveredFile>> value,
                             std::size_t keptRecords = 0) {
    if (value == displayedFilesCache_) keptRecords = value ? value->size() : 0;
    displayedFilesLineage_ = {displayedFilesLineage_.publication + 1, keptRecords};
    assign(ModelProperty::displayedFilesCache, displayedFilesCache_, std::move(value));
  }
  void setCatalogSummary(CatalogSummary value) {
    assign(ModelProperty::catalogSummary, catalogSummary_, std::move(value));
  }
  void setLastRecoveryFolder(std::optional<std::filesystem::path> value) {
    assign(ModelProperty::lastRecoveryFolder, lastRecoveryFolder_, std::move(value));
  }
  void setSavedScan(std::optional<SavedScanStatus> value) {
    assign(ModelProperty::savedScan, savedScan_, std::move(value));
  }
  void setListing(std::optional<ListingSummary> value) { assign(ModelProperty::listing, listing_, std::move(value)); }
  void setListingUnavailable(bool value) { assign(ModelProperty::listingUnavailable, listingUnavailable_, value); }
  void setLastRecoveryOutcome(std::optional<RecoveryOutcomeSummary> value) {
    assign(ModelProperty::lastRecoveryOutcome, lastRecoveryOutcome_, std::move(value));
  }

  // Where the main-thread rules are checked: stops the process when called off the main thread.
  void requireMainThread() const;

  // ---- Injected collaborators and owned objects ----

  const ModelEnvironment environment_;
  const std::shared_ptr<ChangeHub> changes_ = ChangeHub::make();
  const std::shared_ptr<MainBridge> bridge_;
  const std::int64_t metadataWorkers_;

  // ---- Published state, in declaration order ----

  bool isUpdateInstallationReserved_ = false;
  Stage stage_ = Stage::picker;
  std::vector<RemovableDisk> disks_;
  std::optional<std::string> selectedDiskID_;
  std::optional<Date> lastScanStarted_;
  std::optional<ResumableSummary> resumableSummary_;
  FileList files_;
  Selection selection_;
  std::uint64_t bytesScanned_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::string statusMessage_;
  bool isScanning_ = false;
  std::optional<std::string> errorMessage_;
  bool isRecovering_ = false;
  std::int64_t recoverDone_ = 0;
  std::int64_t recoverTotal_ = 0;
  std::optional<std::string> recoverResult_;
  bool recoverResultIsError_ = false;
  std::uint64_t previewCacheRevision_ = 0;
  bool isRefreshingPreviews_ = false;
  std::optional<std::string> previewRefreshMessage_;
  ThumbnailSweepProgress thumbnailProgress_;
  std::string sessionStorageSummary_;
  std::string previewCacheStorageSummary_;
  bool hasStoredSessions_ = false;
  bool isStorageMaintenanceActive_ = false;
  std::optional<std::string> storageMaintenanceMessage_;
  std::optional<std::string> pickerNotice_;
  std::vector<RemovableDisk> fileSources_;
  bool isCopying_ = false;
  std::optional<ProtectiveCopyEngine::Progress> copyProgress_;
  std::string copyStatusMessage_;
  bool copyEngineRunning_ = false;
  bool copyPauseRequested_ = false;
  bool protectiveCopySuggestion_ = false;
  bool isExportingImage_ = false;
  double imageExportFraction_ = 0;
  std::optional<std::string> imageExportMessage_;
  bool imageExportIsError_ = false;
  std::optional<ProtectiveCopyMap> currentSourceMap_;
  std::optional<std::string> currentSourceConditionText_;
  std::optional<std::string> reportExportMessage_;
  bool reportExportIsError_ = false;
  bool isExportingReport_ = false;
  SharedMetaMap meta_ = emptyMetaMap();
  SortOrder sortOrder_ = SortOrder::discovery;
  std::set<std::string> cameraFilter_;
  bool showOnlyIntact_ = false;
  std::string searchText_;
  std::set<std::string> typeFilter_;
  std::set<RecoveredFileOrigin> originFilter_;
  // Immutable once published, so that a filter run takes it as its previous list by pointer.
  std::shared_ptr<const std::vector<SharedRecoveredFile>> displayedFilesCache_ =
      std::make_shared<const std::vector<SharedRecoveredFile>>();
  CatalogSummary catalogSummary_;
  std::optional<std::filesystem::path> lastRecoveryFolder_;
  std::optional<std::filesystem::path> chosenRecoveryFolder_;
  std::optional<Uuid> focusedResultID_;
  std::optional<SavedScanStatus> savedScan_;
  std::optional<ListingSummary> listing_;
  bool listingUnavailable_ = false;
  std::optional<RecoveryOutcomeSummary> lastRecoveryOutcome_;
  std::optional<ResultsToast> resultsToast_;
  OrganizeMode organizeMode_ = OrganizeMode::oneFolder;

  // ---- Unpublished state, main thread unless a lock is named ----

  bool destinationPickerIsPresented_ = false;
  // The saved scan the picker offers; its catalog is read only when it is opened.
  std::optional<SessionSummary> pendingResumeSession_;
  std::shared_ptr<const SessionLookupPublicationToken> activeSessionLookup_ =
      std::make_shared<const SessionLookupPublicationToken>();
  std::uint64_t statusMessageRevision_ = 0;
  std::uint64_t previewNoticeRequest_ = 0;
  PreviewFailureNoticeOwnership previewFailureNotice_;
  std::shared_ptr<WorkItem> thumbnailProgressTimer_;
  // The results said once in this run that the photo decoder could not start.
  bool decoderUnavailableSaid_ = false;
  std::shared_ptr<const ImageExportPublicationToken> activeImageExport_;
  std::shared_ptr<CancellationToken> imageExportCancellation_;
  std::shared_ptr<const FileSourcePublicationToken> activeFileSourceOpen_;
  std::shared_ptr<const CopyOperationToken> activeCopyOperation_;
  std::uint64_t displayedFilesRevision_ = 0;
  DisplayedFilesLineage displayedFilesLineage_;
  UuidSet displayedFileIDs_;
  bool revealDestinationAfterRecovery_ = false;
  bool skipExactDuplicates_ = true;
  bool useOriginalNames_ = true;
  std::optional<RemovableDisk> currentDisk_;
  std::optional<std::string> currentFingerprint_;
  std::optional<AuthorizedMediaIdentity> currentMediaIdentity_;
  std::uint64_t lastScannedOffset_ = 0;
  std::optional<SessionReplacementBarrier> sessionReplacementBarrier_;
  std::shared_ptr<const SessionStatusPublicationToken> activeSessionStatusPublication_ =
      std::make_shared<const SessionStatusPublicationToken>();
  bool terminationPreparationStarted_ = false;
  std::optional<ScanCheckpointFloor> scanCheckpointFloor_;
  bool tearingDown_ = false;
  MediaGeneration currentGeneration_;
  std::optional<MediaGeneration> activeScanAttemptGeneration_;
  std::shared_ptr<WatchdogReader> reader_;
  // The running scan, kept so that it can be cancelled.
  std::shared_ptr<ScanRunner> scanRunner_;
  std::optional<MediaGeneration> pendingPauseGeneration_;
  std::map<std::string, MediaGeneration> sessionDeletionFloor_;
  std::shared_ptr<CancellationToken> activeMetadataSweep_;
  // What the running sweep has read and not yet merged; a recovery that takes the card over
  // from the sweep takes these with it.
  class SweepReadings;
  std::shared_ptr<SweepReadings> activeSweepReadings_;
  std::shared_ptr<const StorageStatusPublicationToken> activeStorageStatusPublication_ =
      std::make_shared<const StorageStatusPublicationToken>();
  std::shared_ptr<WorkItem> pendingFilter_;
  std::shared_ptr<FilterCancellation> activeFilterPublication_ = std::make_shared<FilterCancellation>();
  std::optional<MediaGeneration> filterPublicationGeneration_ = MediaGeneration{};
  std::shared_ptr<CatalogSummaryPublicationToken> activeCatalogSummaryPublication_ =
      std::make_shared<CatalogSummaryPublicationToken>();
  // Guards the preview publication and the preview failures; taken before the coordinator's
  // lock and the preview store's, never after them.
  mutable ModelMutex previewLock_;
  std::shared_ptr<const PreviewPublicationToken> activePreviewPublication_ =
      std::make_shared<const PreviewPublicationToken>();     // previewLock_
  std::optional<MediaGeneration> previewFailureGeneration_;  // previewLock_
  std::unordered_set<Uuid> previewFailures_;                 // previewLock_
  std::unordered_set<Uuid> previewRequestsInFlight_;
  std::int64_t batchOpenInFlight_ = 0;
  std::shared_ptr<RecoveryOperationGate> activeRecoveryOperation_;
  std::chrono::steady_clock::time_point lastFilterFire_;

  const std::shared_ptr<CopyControl> copyControl_ = std::make_shared<CopyControl>();
  const std::shared_ptr<DispatchGroup> copyDrain_ = std::make_shared<DispatchGroup>();
  const std::shared_ptr<MediaIOCoordinator> mediaIO_ = MediaIOCoordinator::make(MediaGeneration{});
  static constexpr double kFilterDebounceSeconds = 0.2;

  // ---- Selection and recovery targets ----
 public:
  // Main thread. Adds the id to the selection, or takes it out when it is there.
  void toggle(const Uuid& id);
  // Main thread. Selects exactly what the grid shows; selected files the filters hide are let go.
  void selectAll();
  // Main thread. What a recovery writes: every visible file when nothing is selected, else the
  // visible selected ones, in the order of visibleFiles(). Never everything when the selection
  // is all hidden.
  std::vector<SharedRecoveredFile> recoveryTargets() const;
  // Main thread. A source is open and current and no scan or recovery holds it.
  bool canVerify() const;
  // Main thread. What a folder panel needs to refuse a folder on the open source; nothing when
  // no source is open. Its two closures may be called from any thread and fail for good once
  // the media session it was made in has ended.
  std::optional<DestinationFolderSafety> makeDestinationFolderSafety() const;

 private:
  // Main thread: whether the open session's generation is still the coordinator's.
  bool mediaSessionIsCurrent() const { return mediaIO_->isCurrent(currentGeneration_); }
  // ---- End of selection and recovery targets ----

  // ---- Camera metadata sweep ----
 public:
  // How long a metadata read waits for the decode service to let go of its request before the
  // file is given up (left unknown) and the sweep goes on.
  static constexpr double kMetadataDrainLimitSeconds = 20.0;
  // Maps the decode service's integrity answer to the verdict kept for the file.
  static Integrity integrityVerdict(std::int8_t reading, bool structurallyClean, bool missingBytesInCopy);

 private:
  // Results on their way from the sweep's workers to the main thread: handed over once 32 are
  // waiting, or with the first result 0.2 s or more after the last hand-over. Any thread.
  class MetadataSweepBatch {
   public:
    using Results = std::unordered_map<Uuid, FileMeta>;
    static constexpr std::size_t kBatchSize = 32;
    static constexpr std::chrono::milliseconds kBatchInterval{200};

    explicit MetadataSweepBatch(std::shared_ptr<const Clock> clock);
    // A second result for the same file replaces the first.
    std::optional<Results> add(const Uuid& id, FileMeta meta);
    Results take();

   private:
    Results takeLocked();
    const std::shared_ptr<const Clock> clock_;
    std::mutex lock_;
    Results pending_;
    std::chrono::steady_clock::time_point lastFlush_;
  };
  // The sweep's readings from the moment each was read until its batch is merged: a recovery
  // that starts meanwhile uses them instead of reading those files again. Any thread.
  class SweepReadings {
   public:
    void add(const Uuid& id, const FileMeta& meta);
    void forget(const std::unordered_map<Uuid, FileMeta>& merged);
    std::optional<FileMeta> find(const Uuid& id) const;

   private:
    mutable std::mutex lock_;
    std::unordered_map<Uuid, FileMeta> readings_;
  };
  // What a metadata read needs, copied so that a read never holds the model.
  struct MetadataReadPort {
    std::function<CameraMetadataReading(const DecodeRange&, std::string_view, std::uint64_t)> read;
    std::shared_ptr<DiagnosticRecording> diagnostics;
    double drainLimitSeconds = kMetadataDrainLimitSeconds;
  };
  MetadataReadPort metadataReadPort() const;
  // Any thread. Reads one file's metadata and waits, within the drain limit, until the service
  // is done with the request; a request it does not let go of in time is recorded once and
  // the file counts as not read.
  static CameraMetadataReading readCameraMetadata(const MetadataReadPort& port, const RecoveredFile& file,
                                                  MediaGeneration generation);
  // Main thread: the merge of one batch and the end of a sweep, dropped when stale.
  void mergeSweepResults(const std::shared_ptr<CancellationToken>& token, MediaGeneration generation,
                         std::unordered_map<Uuid, FileMeta> results);
  // Main thread: readings merged into `meta`, at the cost of the readings rather than the map's
  // size; a reading without a verdict never replaces one with.
  void mergeReadings(const std::unordered_map<Uuid, FileMeta>& readings);
  void finishCameraSweep(const std::shared_ptr<CancellationToken>& token, MediaGeneration generation);
  bool sweepIsCurrent(const std::shared_ptr<CancellationToken>& token, MediaGeneration generation) const;
  // The sweep's own threads, so that a read stuck on the decode service never holds up the
  // meta queue's session saves and lookups.
  const std::shared_ptr<ConcurrentQueue> metadataSweepPool_ =
      std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.metadata-sweep", QualityOfService::utility, 8);
  // ---- End of camera metadata sweep ----

  // ---- Recovery folder organisation ----
 public:
  // The folder, relative to the chosen one ("" for the chosen folder itself), in which the file
  // is saved under the mode. Pure; any thread.
  static std::string organizedSubpath(OrganizeMode mode, const RecoveredFile& file, const FileMeta& meta);
  // The card's listed folder of the file made safe, or "Found_by_scan" for a carved file.
  static std::string originalFolderSubpath(const RecoveredFile& file);
  // "yyyy-MM-dd" in the current time zone; nothing for a date the calendar cannot place.
  static std::optional<std::string> dateFolderName(Date date);
  // ---- End of recovery folder organisation ----

  // ---- Recovery start, validation, writing and outcome ----
 public:
  // Main thread. Recovers recoveryTargets() into the folder (its resolved path): refuses with
  // a text while a scan runs or the source is gone, then validates the folder and the source
  // on the recover queue and writes.
  void recover(const std::filesystem::path& folder);
  // Main thread. Stops the running recovery: at once before validation begins, else at the
  // worker's next check.
  void cancelRecovery();
  // Whether the folder (and the photos in it) is shown after a recovery that wrote something.
  bool revealDestinationAfterRecovery() const { return revealDestinationAfterRecovery_; }
  void setRevealDestinationAfterRecovery(bool value) { revealDestinationAfterRecovery_ = value; }
  // Whether the last reveal worked; nothing before the first.
  std::optional<bool> lastRevealSucceeded() const { return lastRevealSucceeded_; }

  static const std::string& recoveryCardUnavailableText();
  static const std::string& recoveryPauseScanText();
  static const std::string& recoveryFolderChangedText();

 private:
  struct RecoveryJob;
  // Any thread; the body runs on the main thread.
  bool beginRecoveryValidation(const std::shared_ptr<RecoveryOperationGate>& gate, MediaGeneration generation);
  bool beginRecoveryWriting(const std::shared_ptr<RecoveryOperationGate>& gate, MediaGeneration generation);
  // Main thread: this gate is the active one and its generation is the open session's.
  bool recoveryIsCurrent(const std::shared_ptr<RecoveryOperationGate>& gate, MediaGeneration generation) const;
  // Recover queue. The validation and the write of one recovery, holding the exclusive lease.
  void runRecovery(const std::shared_ptr<RecoveryJob>& job, std::shared_ptr<MediaIOCoordinator::Lease> lease);
  // Recover queue: proves the opened source is still the medium the session was scanned from.
  std::expected<AuthorizedMediaIdentity, DestinationPreparationError> revalidateRecoverySource(
      const RecoveryJob& job) const;
  // Any thread; the publication runs on the main thread.
  void finishRecoveryCancelledBeforeWrite(const std::shared_ptr<RecoveryJob>& job);
  void finishRecoveryValidationFailure(const std::string& description, DiagnosticFailureKind failure,
                                       const std::shared_ptr<RecoveryJob>& job);
  // Main thread: the outcome of a batch the writer finished.
  void publishRecoveryOutcome(const std::shared_ptr<RecoveryJob>& job, RecoveryOperationGate::Terminal terminal,
                              const RecoveryWriter::BatchResult& result, const std::string& cloudNote);
  // Main thread: the active gate ended cancelled before any file was written.
  void publishRecoveryCancelledBeforeWrite(const std::shared_ptr<const PreviewPublicationToken>& restartIfCurrent);
  // Main thread: the chosen folder's device and inode, read when it is chosen.
  void pinChosenRecoveryFolder();

  std::optional<std::pair<std::uint64_t, std::uint64_t>> chosenRecoveryFolderIdentity_;
  std::optional<bool> lastRevealSucceeded_;
  // ---- End of recovery start, validation, writing and outcome ----
  // ---- Protective copy: control, worker and outcomes ----
 public:
  // What a copy run does: a new package inside the folder, or continuing the interrupted copy
  // listed as the file source `copy`.
  struct CopyPlan {
    struct Fresh {
      std::filesystem::path folder;
    };
    struct Resume {
      RemovableDisk copy;
    };
    std::variant<Fresh, Resume> value;
  };

  // The failures of a copy run of its own making (not the card's, the folder's or the package's).
  struct ProtectiveCopyFlowErrorCases {
    struct NotEnoughSpace {
      std::uint64_t needed = 0;
      friend bool operator==(const NotEnoughSpace&, const NotEnoughSpace&) = default;
    };
    using Base = VariantError<NotEnoughSpace>;
  };
  class ProtectiveCopyFlowError : public ProtectiveCopyFlowErrorCases, public ProtectiveCopyFlowErrorCases::Base {
   public:
    using Base::Base;
    std::string description() const;
  };

  // Anything that stops a copy run before its engine starts.
  class CopyRunError : public VariantError<SourceOpenError, DestinationPreparationError, ProtectiveCopyError,
                                           ProtectiveCopyFlowError> {
   public:
    using VariantError::VariantError;
    std::string description() const;
  };

  // How one copy run ended.
  struct CopyTerminal {
    struct FailedBeforeCopy {
      CopyRunError error;
    };
    struct ResumeRefused {
      ProtectiveCopyEngine::ResumeCheck check;
    };
    struct Finished {
      ProtectiveCopyEngine::Outcome outcome;
      std::shared_ptr<ProtectiveCopyPackage> package;
    };
    // The card stopped answering; what was copied is kept and the copy can be continued.
    struct StoppedKeepingPackage {
      ProtectiveCopyError error;
      std::shared_ptr<ProtectiveCopyPackage> package;
    };
    struct FailedWithPackage {
      ProtectiveCopyError error;
      std::shared_ptr<ProtectiveCopyPackage> package;
    };
    struct Abandoned {};
    std::variant<FailedBeforeCopy, ResumeRefused, Finished, StoppedKeepingPackage, FailedWithPackage, Abandoned> value;

    // The package the run leaves on disk and lists, if any.
    std::shared_ptr<ProtectiveCopyPackage> package() const;
  };

  // The selected card may be copied now.
  bool canMakeProtectiveCopy() const;
  // The folder rule for the panel that asks where to put a copy of the selected card; nothing
  // unless a media session of that card is open.
  std::optional<DestinationFolderSafety> protectiveCopyFolderSafety() const;
  // Main thread. Starts a fresh copy of the selected card into a new package inside the folder.
  void startProtectiveCopy(const std::filesystem::path& folder);
  // The cards offered to continue the selected unfinished copy: every connected card (whether
  // it is the copied one is proven by the run itself).
  std::vector<RemovableDisk> continueCopyCards() const;
  bool canContinueProtectiveCopy() const;
  // Main thread. Continues the selected unfinished copy from the connected card with that id.
  void continueProtectiveCopy(const std::string& cardID);
  // Main thread. The running engine stops at its next safe point and the copy can be continued.
  // Ignored before the engine runs and while a stop is already asked for.
  void pauseProtectiveCopy();
  // Main thread. Before the engine runs: back to the picker at once, the run's outcome dropped.
  // While it runs: it stops at its next safe point, keeping the package.
  void cancelProtectiveCopy();

 private:
  // Keeps the copy drain group entered for one run and leaves it exactly once, when finished
  // or else when dropped.
  class CopyDrainTicket {
   public:
    explicit CopyDrainTicket(std::shared_ptr<DispatchGroup> group);
    ~CopyDrainTicket();
    CopyDrainTicket(const CopyDrainTicket&) = delete;
    CopyDrainTicket& operator=(const CopyDrainTicket&) = delete;
    void finish();

   private:
    ModelMutex lock_;
    std::shared_ptr<DispatchGroup> group_;
  };

  // Main thread. The common start of both plans.
  void beginProtectiveCopy(const RemovableDisk& card, CopyPlan plan);
  // Scan queue, holding the exclusive lease. One copy run; never fails, every ending is a terminal.
  CopyTerminal performProtectiveCopy(const RemovableDisk& card, const CopyPlan& plan, MediaGeneration generation);
  // Scan queue. Opens the card without the read watchdog (the engine bounds its own reads);
  // nothing when the generation ended before or during the opening.
  std::expected<std::optional<AuthorizedDevice::OpenedDevice>, SourceOpenError> makeCopySourceReader(
      const RemovableDisk& card, MediaGeneration generation) const;
  // Any thread: false once a cancel was asked for or the generation ended. A pause keeps a run current.
  bool copyStillCurrent(MediaGeneration generation) const;
  // Any thread: the engine's pause test; any stop asked for, or the generation ended.
  bool copyShouldPause(MediaGeneration generation) const;
  // Any thread; the status line and the engine phase flag, applied on the main thread while the run is current.
  void publishCopyStatus(std::string text, MediaGeneration generation, bool engineRunning);
  void publishCopyProgress(const ProtectiveCopyEngine::Progress& progress, MediaGeneration generation);
  // Main thread: the run's status and progress may still be shown.
  bool copyPublicationIsCurrent(MediaGeneration generation) const;
  // Free space in the pinned folder, asked through its descriptor; no check when it cannot be told.
  std::expected<void, ProtectiveCopyFlowError> requireFreeSpace(const DestinationDirectoryFD& directory,
                                                                std::uint64_t bytes) const;
  // The new package in the validated folder, under the first free name.
  static std::expected<std::shared_ptr<ProtectiveCopyPackage>, CopyRunError> createCopyPackage(
      const ValidatedRecoveryDestination& destination, const RemovableDisk& card,
      const AuthorizedMediaIdentity& identity, std::chrono::system_clock::time_point now);
  // The package is still a plain child folder of the pinned directory (not replaced, not a link).
  static std::expected<void, CopyRunError> requirePackage(const ProtectiveCopyPackage& package,
                                                          const DestinationDirectoryFD& directory);
  // Any thread; hands the terminal to the main thread.
  void publishCopyTerminal(CopyTerminal terminal, MediaGeneration generation,
                           std::shared_ptr<const CopyOperationToken> operation);
  // Main thread.
  void applyCopyTerminal(const CopyTerminal& terminal, MediaGeneration generation,
                         const std::shared_ptr<const CopyOperationToken>& operation);
  // Main thread. Lists the package as a file source, selected or not.
  void listCopyPackage(const ProtectiveCopyPackage& package, bool select);
  static std::string resumeRefusalMessage(ProtectiveCopyEngine::ResumeCheck check);
  // Main thread; for quitting. A running copy stops at its next safe point as if paused,
  // keeping its package, unless a stop is already asked for; the caller then ends the media
  // generation and waits on copyDrain_. Changes no published state.
  void pauseProtectiveCopyForTermination();
  // ---- End of protective copy ----

  // ---- Raw image export ----
 public:
  // The protective copy an export would write out: the selected one at the picker, the open one
  // in results, none otherwise.
  std::optional<RemovableDisk> rawImageExportSource() const;
  // Nothing is running that an export must wait for.
  bool rawImageExportIsIdle() const;
  bool canExportRawImage() const;
  // The folder rule for the export's folder panel, at the picker as in results: a folder on the
  // source's disk or inside the copy is refused. Nothing when no export may start.
  std::optional<DestinationFolderSafety> rawImageExportFolderSafety() const;
  // Main thread. Writes the copy's card image as a ".img" file into the folder.
  void exportRawImage(const std::filesystem::path& destination);
  // The running export's cancellation (the cancel buttons set it), or nothing.
  const std::shared_ptr<CancellationToken>& imageExportCancellation() const { return imageExportCancellation_; }

 private:
  struct ImageExportRun;
  // What an export ended with: the written file's name, nothing when it was cancelled while
  // writing, or the error.
  using ImageExportOutcome = std::expected<std::optional<std::string>, std::string>;
  // Recover queue.
  ImageExportOutcome runImageExport(const ImageExportRun& run);
  // Main thread.
  void finishImageExport(const ImageExportOutcome& outcome,
                         const std::shared_ptr<const ImageExportPublicationToken>& publication, bool inResults,
                         MediaGeneration generation);
  // Main thread; for ending a session and quitting. The running export stops at its next test.
  void cancelImageExportRun();
  // ---- End of raw image export ----

  // ---- Preview materialisation: private copies of found photos for the preview window ----
 public:
  // What the grid's completion receives. ready carries the copy's location.
  struct PreviewMaterializationOutcome {
    enum class Kind {
      ready,        // the copy exists in the preview store's active folder
      deferred,     // no copy now, the file is not known to be bad: ask again later
      unavailable,  // the copy failed in this media generation; the status line says so
      superseded,   // the media session or the preview publication changed meanwhile
    };
    Kind kind = Kind::deferred;
    std::optional<std::filesystem::path> url;  // ready only

    static PreviewMaterializationOutcome ready(std::filesystem::path location) {
      return {Kind::ready, std::move(location)};
    }
    static PreviewMaterializationOutcome of(Kind kind) { return {kind, std::nullopt}; }
    friend bool operator==(const PreviewMaterializationOutcome&, const PreviewMaterializationOutcome&) = default;
  };

  // Main thread. The file's copy when one exists and the store still vouches for it; never
  // starts work or reads the card.
  std::optional<std::filesystem::path> materializedPreviewURL(const RecoveredFile& file);
  // Main thread. Queues a copy of the file: true when queued, and then the completion runs
  // once on the main thread (unless the model is gone by then); false when refused (gates
  // closed, no source open, a request for the file already outstanding, or the file known to
  // fail in this generation), and then the completion never runs.
  bool requestGridPreviewMaterialization(SharedRecoveredFile file,
                                         std::function<void(PreviewMaterializationOutcome)> completion);

  // The status sentence of a photo whose copy could not be made.
  static const std::string& previewUnavailableMessage();
  // The error sentence when the temporary previews could not be removed.
  static const std::string& previewCleanupFailureMessage();

 private:
  struct MediaSnapshot {
    std::shared_ptr<WatchdogReader> reader;
    MediaGeneration generation;
  };

  // Preview queue (or any thread but main). Makes or reuses the copy; nothing when none can
  // be handed out. Under a shared lease of the generation, and kept only while the publication
  // token is still the active one.
  std::optional<std::filesystem::path> materializePreview(
      const RecoveredFile& file, const std::shared_ptr<BlockReader>& reader, MediaGeneration generation,
      const std::shared_ptr<const PreviewPublicationToken>& publication);
  // The open reader and the current generation, while a source is open and current and no
  // quit has started. Off the main thread the caller waits for the main thread's answer.
  std::optional<MediaSnapshot> mediaSnapshot() const;
  // previewLock_ held. Failures are remembered for one generation only.
  void recordPreviewFailureLocked(const Uuid& id, MediaGeneration generation);
  // Main thread. Withdraws the unavailable sentence when it is still the last status text and
  // the success belongs to a request no older than the failing one.
  void clearPreviewFailureNotice(std::uint64_t successRequest);
  // Main thread: the completion step of a grid request.
  void finishGridPreview(const Uuid& id, MediaGeneration generation,
                         const std::shared_ptr<const PreviewPublicationToken>& publication, std::uint64_t request,
                         const std::optional<std::filesystem::path>& url,
                         const std::function<void(PreviewMaterializationOutcome)>& completion);
  // Any thread. The current preview publication, which work that must not outlive the
  // session's previews (a recovery among it) captures at its start.
  std::shared_ptr<const PreviewPublicationToken> currentPreviewPublication() const;
  // Main thread; the preview step of ending a media session: a new publication, no copies and
  // no failures remembered, the store's active folder emptied. False when the store could not
  // be cleared (recorded as a diagnostic); the caller then shows previewCleanupFailureMessage.
  bool tearDownPreviews();

  std::unordered_map<Uuid, std::filesystem::path> previewURLs_;  // previewLock_
                                                                 // ---- End of preview materialisation ----

  // ---- Opening files in other applications ----
 public:
  // Main thread. Hands private copies of the files (the preview store's, made or reused on the
  // preview queue) to the desktop's default applications, then reports the batch in the status
  // line and a toast. At most the leading files that fit the store's batch limits are opened.
  // Does nothing when a gate is closed, the list is empty or no source is open and current.
  void openFiles(std::vector<SharedRecoveredFile> files);
  // The sentence about files left out because the selection was too large.
  static std::string openBatchLimitMessage(std::int64_t notOpened);
  // The outcome sentence of a batch: files handed over, files whose copy could not be made,
  // files left out by the limits, and files whose copy was made but that no application of the
  // desktop took (the card is not to blame for those, so they get no hint about recovering).
  static std::string openBatchOutcomeMessage(std::int64_t accepted, std::int64_t failed, std::int64_t limited,
                                             std::int64_t refused = 0);

 private:
  // Main thread: hands the copies of a batch to the desktop while it is still current.
  void finishOpenBatch(MediaGeneration generation, const std::shared_ptr<const PreviewPublicationToken>& publication,
                       const std::vector<SharedRecoveredFile>& batch, const std::vector<std::filesystem::path>& urls,
                       std::int64_t limited);
  // A batch handed to the desktop, and its answers counted on the main thread.
  struct OpenBatchAnswers {
    MediaGeneration generation;
    std::shared_ptr<const PreviewPublicationToken> publication;
    std::vector<SharedRecoveredFile> batch;
    std::int64_t limited = 0;
    std::size_t handedOver = 0;
    std::size_t pending = 0;
    std::int64_t accepted = 0;
  };
  // Main thread, once every copy handed over has its answer: reports the batch while it is still
  // current.
  void publishOpenBatch(const OpenBatchAnswers& answers);
  // ---- End of opening files in other applications ----

  // ---- Preview caches and thumbnail progress ----
 public:
  // Main thread. The background sweep's progress as one sentence for the results screen.
  std::string thumbnailProgressMessage() const;
  // Main thread. Refresh Previews may start: results shown, a current source open, no media
  // work, result-file action or storage maintenance under way.
  bool canRefreshPreviews() const;
  // Main thread. Empties the preview copies and the thumbnail disk cache, then renders again.
  void refreshPreviewsFromResults();
  // Main thread. The Settings button: empties the preview caches from the picker and publishes
  // the storage figures afterwards.
  void clearPreviewCachesFromSettings();
  // Main thread. Asks the file manager to show the last recovery's folder. `answered` runs on the
  // main thread: at once with false when there was no recovery to show, else once the desktop
  // answered or gave up, with whether it showed it.
  void revealLastRecovery(std::function<void(bool shown)> answered);

 private:
  // Main thread, each 500 ms while results are shown.
  void sampleThumbnailProgress();
  // Says on the results, once per run, that previews and camera details are unavailable,
  // when the decode service has been given up.
  void sayDecoderUnavailableOnce();
  // Whether the decode service has been given up.
  bool decoderUnavailable() const;
  // Main thread: what every clear publishes.
  void publishPreviewCacheClear(bool succeeded);
  // Meta queue. Both caches are always attempted; true only when both were emptied.
  bool clearPreviewCacheBytes();
  // ---- End of preview caches and thumbnail progress ----

  // ---- Scan report export ----
 public:
  // Main thread. Writes the CSV report of the catalog as it is now into the folder (checked as
  // a recovery destination off the card) on the recover queue, never replacing a file, and
  // publishes one outcome sentence.
  void exportScanReport(const std::filesystem::path& folder);

 private:
  struct ReportExportOutcome {
    bool saved = false;
    std::string text;  // the final file name when saved, else the reason
  };
  // Recover queue.
  ReportExportOutcome writeScanReport(const std::filesystem::path& folder, const DestinationFolderSafety& safety,
                                      const FileList& files, const SharedMetaMap& meta, const std::string& name) const;
  // Main thread.
  void finishScanReportExport(MediaGeneration generation, const ReportExportOutcome& outcome);
  // ---- End of scan report export ----

  // ---- Storage maintenance ----
 public:
  // Main thread. Reads the saved-session and thumbnail-cache usage again for Settings.
  void refreshStorageStatus();
  // Main thread. Deletes every saved session (from the picker, with no media work running).
  void clearPreviousSessions();
  // Main thread. Deletes the selected card's saved scan, shown in the picker.
  void forgetSavedScan();

 private:
  struct StorageStatus {
    SessionStorageStatus sessions;
    ThumbnailCacheStorageStatus previews;
  };
  // Meta queue.
  StorageStatus readStorageStatus() const;
  // Main thread: the two summary lines of Settings.
  void applyStorageStatus(const SessionStorageStatus& sessions, const ThumbnailCacheStorageStatus& previews);
  // ---- End of storage maintenance ----

  // ---- Quit preparation ----
 public:
  // How long the quit waits for saved sessions, recovery, exports and the protective copy to
  // put their work down before it lets the application end regardless. Session files and
  // recovered files are published by rename, so work cut off at the deadline leaves the
  // previous file whole.
  static constexpr Duration kTerminationDrainDeadline = std::chrono::seconds(30);
  // How long the model's destruction during exit waits for its queues once the drain is over:
  // cancelled work reaches its next check well within it.
  static constexpr Duration kExitSettleLimit = std::chrono::seconds(3);
  // Main thread, once per quit. Stops all media work so that it stays resumable, saves the
  // scan's checkpoint and calls the completion on the main thread, exactly once, when the
  // queues that write files have drained or the deadline has passed.
  void prepareForTermination(std::function<void()> completion);

 private:
  // The drain ended at its deadline, with work still outstanding.
  bool terminationDrainTimedOut_ = false;

  // ---- End of quit preparation ----

 private:
  // Last, so that they are destroyed (and joined) first, while everything their work may still
  // touch is alive.
  std::unique_ptr<ModelQueues> queues_;
};

}  // namespace kestrune
