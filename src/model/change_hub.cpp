/*
 * Gives each ModelProperty its spelled name for the toolkit bridge. The lookup indexes a fixed
 * table by the enumerator's underlying value, so entry i must name the i-th enumerator. Adding a
 * property means adding its name at the same position and raising kModelPropertyCount.
 */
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

// This catches an enumerator added after organizeMode without raising the count. The array's
// declared size rejects a table longer than the count, but nothing here checks that the names are
// in enum order.
static_assert(static_cast<std::size_t>(ModelProperty::organizeMode) + 1 == kModelPropertyCount,
              "one name per property");

}  // namespace

// The lookup costs only one array index; no search or string building.
std::string_view propertyName(ModelProperty property) noexcept { return kNames[static_cast<std::size_t>(property)]; }

}  // namespace kestrune
