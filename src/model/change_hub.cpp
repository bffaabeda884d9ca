#include "model/change_hub.hpp"

#include <algorithm>
#include <array>

namespace kestrune {

namespace {

constexpr std::array<std::string_view, kModelPropertyCount> kNames = {
    "isUpdateInstallationReserved",
    "stage",
    "disks",
    "selectedDiskID",
    "lastScanStarted",
    "resumableSummary",
    "files",
    "selection",
    "bytesScanned",
    "totalBytes",
    "statusMessage",
    "isScanning",
    "errorMessage",
    "isRecovering",
    "recoverDone",
    "recoverTotal",
    "recoverResult",
    "recoverResultIsError",
    "previewCacheRevision",
    "isRefreshingPreviews",
    "previewRefreshMessage",
    "thumbnailProgress",
    "sessionStorageSummary",
    "previewCacheStorageSummary",
    "hasStoredSessions",
    "isStorageMaintenanceActive",
    "storageMaintenanceMessage",
    "pickerNotice",
    "fileSources",
    "isCopying",
    "copyProgress",
    "copyStatusMessage",
    "copyEngineRunning",
    "copyPauseRequested",
    "protectiveCopySuggestion",
    "isExportingImage",
    "imageExportFraction",
    "imageExportMessage",
    "imageExportIsError",
    "currentSourceMap",
    "currentSourceConditionText",
    "reportExportMessage",
    "reportExportIsError",
    "isExportingReport",
    "meta",
    "sortOrder",
    "cameraFilter",
    "showOnlyIntact",
    "searchText",
    "typeFilter",
    "originFilter",
    "displayedFilesCache",
    "catalogSummary",
    "lastRecoveryFolder",
    "chosenRecoveryFolder",
    "focusedResultID",
    "savedScan",
    "listing",
    "listingUnavailable",
    "lastRecoveryOutcome",
    "resultsToast",
    "organizeMode",
};

static_assert(static_cast<std::size_t>(ModelProperty::organizeMode) + 1 == kModelPropertyCount,
              "one name per property");

}  // namespace

struct ChangeHub::Subscription::Entry {
  Observer observer;
  bool active = true;
};

std::string_view propertyName(ModelProperty property) noexcept { return kNames[static_cast<std::size_t>(property)]; }

std::shared_ptr<ChangeHub> ChangeHub::make() { return std::shared_ptr<ChangeHub>(new ChangeHub()); }

ChangeHub::Subscription::~Subscription() {
  if (auto hub = hub_.lock()) hub->unsubscribe(entry_);
}

std::unique_ptr<ChangeHub::Subscription> ChangeHub::subscribe(Observer observer) {
  auto entry = std::make_shared<Subscription::Entry>(Subscription::Entry{std::move(observer), true});
  entries_.push_back(entry);
  // Held weakly, so that a subscription may outlive the hub.
  return std::unique_ptr<Subscription>(new Subscription(weak_from_this(), std::move(entry)));
}

void ChangeHub::unsubscribe(const std::shared_ptr<Subscription::Entry>& entry) {
  entry->active = false;
  std::erase(entries_, entry);
}

void ChangeHub::notify(ModelProperty property) {
  revision_.fetch_add(1, std::memory_order_acq_rel);
  // A copy, so that observers may change the list while it is walked.
  const auto entries = entries_;
  for (const auto& entry : entries) {
    if (entry->active) entry->observer(property);
  }
}

}  // namespace kestrune
