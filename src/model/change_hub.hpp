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

// A hub over one set of published properties: the model's, or another published object's.
template <class Property>
class BasicChangeHub : public std::enable_shared_from_this<BasicChangeHub<Property>> {
 public:
  using Observer = std::function<void(Property)>;

  // Keeps its observer subscribed while it lives. Destroy it on the main thread.
  class Subscription {
   public:
    ~Subscription() {
      if (auto hub = hub_.lock()) hub->unsubscribe(entry_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class BasicChangeHub;
    struct Entry {
      Observer observer;
      bool active = true;
    };
    Subscription(std::weak_ptr<BasicChangeHub> hub, std::shared_ptr<Entry> entry)
        : hub_(std::move(hub)), entry_(std::move(entry)) {}
    std::weak_ptr<BasicChangeHub> hub_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<BasicChangeHub> make() { return std::shared_ptr<BasicChangeHub>(new BasicChangeHub()); }

  // Main thread. An observer may subscribe or unsubscribe others, and itself, while it runs;
  // one that was unsubscribed is not called again, one subscribed meanwhile waits for the next
  // change.
  [[nodiscard]] std::unique_ptr<Subscription> subscribe(Observer observer) {
    auto entry =
        std::make_shared<typename Subscription::Entry>(typename Subscription::Entry{std::move(observer), true});
    entries_.push_back(entry);
    // Held weakly, so that a subscription may outlive the hub.
    return std::unique_ptr<Subscription>(new Subscription(this->weak_from_this(), std::move(entry)));
  }

  // Main thread: raises the revision, then tells every observer.
  void notify(Property property) {
    revision_.fetch_add(1, std::memory_order_acq_rel);
    // A copy, so that observers may change the list while it is walked.
    const auto entries = entries_;
    for (const auto& entry : entries) {
      if (entry->active) entry->observer(property);
    }
  }

  // Any thread.
  std::uint64_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }

 private:
  BasicChangeHub() = default;
  void unsubscribe(const std::shared_ptr<typename Subscription::Entry>& entry) {
    entry->active = false;
    std::erase(entries_, entry);
  }

  std::vector<std::shared_ptr<typename Subscription::Entry>> entries_;
  std::atomic<std::uint64_t> revision_{0};
};

using ChangeHub = BasicChangeHub<ModelProperty>;

}  // namespace kestrune
