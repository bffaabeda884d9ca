#pragma once
// How the model tells the screens that its published state changed. Every assignment of a
// published property notifies, equal values included (assigning the same selection again starts
// a new saved-scan lookup, and a screen may want to know). Subscribers run on the main thread,
// right after the new value is stored, so they read it through the model's getters; the bridge
// to the window toolkit re-emits them as its own change signals. The revision lets a poller ask
// whether anything changed since it last looked.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kestrune {

// The model's published properties, in the order they are declared.
enum class ModelProperty : std::uint8_t {
  isUpdateInstallationReserved,
  stage,
  disks,
  selectedDiskID,
  lastScanStarted,
  resumableSummary,
  files,
  selection,
  bytesScanned,
  totalBytes,
  statusMessage,
  isScanning,
  errorMessage,
  isRecovering,
  recoverDone,
  recoverTotal,
  recoverResult,
  recoverResultIsError,
  previewCacheRevision,
  isRefreshingPreviews,
  previewRefreshMessage,
  thumbnailProgress,
  sessionStorageSummary,
  previewCacheStorageSummary,
  hasStoredSessions,
  isStorageMaintenanceActive,
  storageMaintenanceMessage,
  pickerNotice,
  fileSources,
  isCopying,
  copyProgress,
  copyStatusMessage,
  copyEngineRunning,
  copyPauseRequested,
  protectiveCopySuggestion,
  isExportingImage,
  imageExportFraction,
  imageExportMessage,
  imageExportIsError,
  currentSourceMap,
  currentSourceConditionText,
  reportExportMessage,
  reportExportIsError,
  isExportingReport,
  meta,
  sortOrder,
  cameraFilter,
  showOnlyIntact,
  searchText,
  typeFilter,
  originFilter,
  displayedFilesCache,
  catalogSummary,
  lastRecoveryFolder,
  chosenRecoveryFolder,
  focusedResultID,
  savedScan,
  listing,
  listingUnavailable,
  lastRecoveryOutcome,
  resultsToast,
  organizeMode,
};

inline constexpr std::size_t kModelPropertyCount = 62;

// The property's name as the model spells it ("selectedDiskID"), for the toolkit bridge.
std::string_view propertyName(ModelProperty property) noexcept;

class ChangeHub : public std::enable_shared_from_this<ChangeHub> {
 public:
  using Observer = std::function<void(ModelProperty)>;

  // Keeps its observer subscribed while it lives. Destroy it on the main thread.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class ChangeHub;
    struct Entry;
    Subscription(std::weak_ptr<ChangeHub> hub, std::shared_ptr<Entry> entry)
        : hub_(std::move(hub)), entry_(std::move(entry)) {}
    std::weak_ptr<ChangeHub> hub_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<ChangeHub> make();

  // Main thread. An observer may subscribe or unsubscribe others, and itself, while it runs;
  // one that was unsubscribed is not called again, one subscribed meanwhile waits for the next
  // change.
  [[nodiscard]] std::unique_ptr<Subscription> subscribe(Observer observer);

  // Main thread: raises the revision, then tells every observer.
  void notify(ModelProperty property);

  // Any thread.
  std::uint64_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }

 private:
  ChangeHub() = default;
  void unsubscribe(const std::shared_ptr<Subscription::Entry>& entry);

  std::vector<std::shared_ptr<Subscription::Entry>> entries_;
  std::atomic<std::uint64_t> revision_{0};
};

}  // namespace kestrune
