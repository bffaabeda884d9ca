#include "model/app_model.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "catalog/card_condition_text.hpp"
#include "catalog/model_text.hpp"
#include "catalog/unicode_text.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kLastScanStartedKey = "lastScanStarted";

}  // namespace

std::int64_t AppModel::metadataWorkerCount(std::optional<std::int64_t> limit, std::int64_t activeProcessors) {
  // Each worker holds a shared lease and one decode-service request at a time; more than four
  // only queue up behind the service's own limits and slow the thumbnails down.
  constexpr std::int64_t kMost = 4;
  if (limit) return std::clamp<std::int64_t>(*limit, 1, kMost);
  if (activeProcessors <= 5) return 2;
  return std::min(activeProcessors / 2, kMost);
}

std::shared_ptr<AppModel> AppModel::make(ModelEnvironment environment) {
  if (const auto missing = environment.missingPort()) {
    const std::string name(*missing);
    std::fprintf(stderr, "kestrune AppModel::make: the environment has no %s\n", name.c_str());
    std::abort();
  }
  return std::make_shared<AppModel>(ConstructionKey{}, std::move(environment));
}

AppModel::AppModel(ConstructionKey, ModelEnvironment environment)
    : environment_(std::move(environment)),
      bridge_(std::make_shared<MainBridge>(environment_.mainExecutor)),
      metadataWorkers_(metadataWorkerCount(environment_.metadataWorkerLimit, environment_.activeProcessorCount)),
      sessionStorageSummary_(model_text::text("Checking saved sessions…")),
      previewCacheStorageSummary_(model_text::text("Checking preview cache…")),
      lastFilterFire_(environment_.clock->now()),
      queues_(std::make_unique<ModelQueues>(environment_.mainExecutor)) {
  if (const auto date = environment_.userDefaults->date(kLastScanStartedKey)) {
    setLastScanStarted(Date(*date));
  } else {
    setLastScanStarted(std::nullopt);
  }
}

AppModel::~AppModel() {
  if (thumbnailProgressTimer_) thumbnailProgressTimer_->cancel();
  // Workers waiting for a main-thread answer get none and wind up; posted answers never run.
  bridge_->close();
  if (pendingFilter_) pendingFilter_->cancel();
  activeFilterPublication_->cancel();
  activeCatalogSummaryPublication_->cancel();
  cancelResultRuns();
  if (activeMetadataSweep_) activeMetadataSweep_->cancel();
  if (imageExportCancellation_) imageExportCancellation_->cancel();
  if (scanRunner_) scanRunner_->cancel();
  if (activeRecoveryOperation_) activeRecoveryOperation_->cancelForNavigation();
  // A copy stops at its next safe point with what it has; one asked to cancel stays cancelled.
  if (!copyControl_->stop()) copyControl_->setStop(CopyControl::StopKind::pause);
  mediaIO_->invalidate(currentGeneration_);
  environment_.thumbnailer->cancelAllPending();
  // Quitting: a worker still held in a card read or a consent exchange must not keep the
  // process alive after its window closed. The quit's drain waited for what it saved (and every
  // file is published by rename), so the process may end here without joining that worker.
  if (terminationPreparationStarted_ && environment_.leaveWithoutJoining && bridge_->onMainThread()) {
    if (terminationDrainTimedOut_ || !queues_->settleForExit(kExitSettleLimit)) environment_.leaveWithoutJoining();
  }
  queues_.reset();
}

void AppModel::requireMainThread() const {
  if (deadlock_rule::kChecked && !bridge_->onMainThread()) {
    std::fputs("kestrune AppModel: main-thread state touched off the main thread\n", stderr);
    std::abort();
  }
}

// ---- Observers ----

void AppModel::setSelectedDiskID(std::optional<std::string> value) {
  const bool changed = value != selectedDiskID_;
  assign(ModelProperty::selectedDiskID, selectedDiskID_, std::move(value));
  selectionChanged(changed);
}

void AppModel::selectionChanged(bool idChanged) {
  // A lookup still running for the previous selection is dropped when it arrives.
  activeSessionLookup_ = std::make_shared<const SessionLookupPublicationToken>();
  pendingResumeSession_.reset();
  setResumableSummary(std::nullopt);
  setPickerNotice(std::nullopt);
  if (idChanged) setProtectiveCopySuggestion(false);
  refreshResumable();
}

void AppModel::afterAssignment(ModelProperty property) {
  switch (property) {
    case ModelProperty::statusMessage:
      ++statusMessageRevision_;
      break;
    case ModelProperty::files:
    case ModelProperty::meta:
      scheduleFilter(false);
      scheduleCatalogSummary();
      break;
    case ModelProperty::cameraFilter:
    case ModelProperty::typeFilter:
    case ModelProperty::originFilter:
    case ModelProperty::showOnlyIntact:
    case ModelProperty::searchText:
    case ModelProperty::sortOrder:
      scheduleFilter(false);
      break;
    case ModelProperty::displayedFilesCache:
      // A non-empty list brings its ids along when the filter publishes it.
      if (displayedFilesCache_->empty()) displayedFileIDs_ = UuidSet();
      break;
    case ModelProperty::chosenRecoveryFolder:
      pinChosenRecoveryFolder();
      break;
    case ModelProperty::currentSourceMap:
      setCurrentSourceConditionText(
          currentSourceMap_ ? std::optional(CardConditionText::describe(currentSourceMap_->summary())) : std::nullopt);
      break;
    default:
      break;
  }
}

void AppModel::setDestinationPickerIsPresented(bool presented) {
  requireMainThread();
  destinationPickerIsPresented_ = presented;
}

// ---- Derived state ----

std::optional<RemovableDisk> AppModel::selectedDisk() const {
  if (!selectedDiskID_) return std::nullopt;
  const auto found = std::find_if(disks_.begin(), disks_.end(),
                                  [&](const RemovableDisk& disk) { return disk.id == *selectedDiskID_; });
  if (found == disks_.end()) return std::nullopt;
  return *found;
}

double AppModel::progressFraction() const {
  if (totalBytes_ == 0) return 0;
  return std::min(1.0, static_cast<double>(bytesScanned_) / static_cast<double>(totalBytes_));
}

SharedRecoveredFile AppModel::focusedResult() const {
  if (!focusedResultID_) return nullptr;
  if (filtersNarrowCatalog() && !displayedFileIDs_.contains(*focusedResultID_)) return nullptr;
  const auto found = std::find_if(files_.begin(), files_.end(),
                                  [&](const SharedRecoveredFile& file) { return file->id == *focusedResultID_; });
  return found == files_.end() ? nullptr : *found;
}

bool AppModel::filtersNarrowCatalog() const {
  return !cameraFilter_.empty() || (showOnlyIntact_ && !isScanning_) || !typeFilter_.empty() ||
         !originFilter_.empty() || !unicode::trimmed(searchText_).empty();
}

std::int64_t AppModel::recoveryTargetCount() const {
  if (!selection_.empty()) return visibleSelectionCount();
  return static_cast<std::int64_t>(filtersNarrowCatalog() ? displayedFilesCache_->size() : files_.size());
}

const std::string& AppModel::protectiveCopySuggestionText() {
  static const std::string text = model_text::text(
      "Part of this card isn't reading reliably. Make a protective copy first, free, then scan the copy.");
  return text;
}

// ---- The results view ----

bool AppModel::hasResultFilters() const {
  return !cameraFilter_.empty() || showOnlyIntact_ || !typeFilter_.empty() || !originFilter_.empty() ||
         !searchText_.empty();
}

void AppModel::clearResultFilters() {
  setSearchText("");
  setTypeFilter({});
  setCameraFilter({});
  setOriginFilter({});
  setShowOnlyIntact(false);
}

std::int64_t AppModel::visibleSelectionCount() const {
  if (selection_.empty()) return 0;
  if (!filtersNarrowCatalog()) return static_cast<std::int64_t>(selection_.size());
  std::int64_t count = 0;
  // Walk the smaller side, test membership in the larger.
  if (selection_.size() <= displayedFileIDs_.size()) {
    for (const Uuid& id : selection_) count += displayedFileIDs_.contains(id) ? 1 : 0;
  } else {
    for (const auto& file : *displayedFilesCache_) count += selection_.contains(file->id) ? 1 : 0;
  }
  return count;
}

bool AppModel::canExportReport() const {
  return stage_ == Stage::results && !files_.empty() && !isScanning_ && !isRecovering_ && !isRefreshingPreviews_ &&
         !isExportingReport_ && !isStorageMaintenanceActive_ && canStartMediaWork() && reader_ != nullptr &&
         mediaIO_->isCurrent(currentGeneration_);
}

}  // namespace kestrune
