#pragma once
// Rendered thumbnails kept on disk for one launch, one private file per photo identifier, in a
// private folder of the user's caches folder that every launch starts empty. Everything on disk
// goes through directory descriptors opened once; a file is read, replaced or deleted only after
// it proves to be one the cache itself would have made. Failures give negative answers and are
// never logged.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/dispatch.hpp"
#include "platform/posix.hpp"
#include "platform/posix_operations.hpp"
#include "platform/unique_fd.hpp"
#include "platform/uuid.hpp"
#include "platform/xdg_dirs.hpp"

namespace kestrune {

// What the application model shows of the disk cache.
struct ThumbnailCacheStorageStatus {
  struct Available {
    std::int64_t thumbnailCount = 0;
    std::uint64_t byteCount = 0;
    std::uint64_t byteCap = 0;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  std::variant<Unavailable, Available> value;

  static ThumbnailCacheStorageStatus available(std::int64_t thumbnailCount, std::uint64_t byteCount,
                                               std::uint64_t byteCap) {
    return {Available{thumbnailCount, byteCount, byteCap}};
  }
  static ThumbnailCacheStorageStatus unavailable() { return {Unavailable{}}; }
  // Nothing when unavailable.
  const Available* availableValue() const { return std::get_if<Available>(&value); }

  friend bool operator==(const ThumbnailCacheStorageStatus&, const ThumbnailCacheStorageStatus&) = default;
};

class ThumbnailDiskCache {
 public:
  // Writing, syncing, closing, unlinking and renaming: the platform's table, which the
  // recovery writer uses too.
  using POSIXOperations = ::kestrune::POSIXOperations;

  // The status, ownership and access-list calls the shared table does not carry. Ownership and
  // device checks read through them, so tests can present files of another user or device
  // without chown.
  struct InspectionOperations {
    using StatusAt =
        std::function<std::int32_t(int dirfd, const std::string& name, struct stat* status, std::int32_t flags)>;
    using Status = std::function<std::int32_t(int fd, struct stat* status)>;
    using EffectiveUser = std::function<uid_t()>;
    // fgetxattr: the attribute's size (and bytes, when given room), or -1 with errno.
    using Attribute = std::function<ssize_t(int fd, const char* attribute, void* value, std::size_t size)>;

    StatusAt statusAt;  // fstatat
    Status status;      // fstat
    EffectiveUser effectiveUser;
    Attribute attribute;

    static InspectionOperations live();
  };

  enum class EntryKind { payload, legacyPayload, staging, unrelated };

  // Linux device numbers are 64 bits wide.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
  };

  // The no-follow status of a name that is a regular file of the effective user.
  struct RegularEntry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t linkCount = 0;
    mode_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    FileIdentity identity() const { return {device, inode}; }
  };

  struct CacheEntry {
    std::string name;
    EntryKind kind = EntryKind::unrelated;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    FileIdentity identity() const { return {device, inode}; }
  };

  struct DirectorySnapshot {
    std::vector<CacheEntry> entries;  // in directory order
    std::int64_t nameCount = 0;       // every name but "." and "..", whatever its kind
  };

  enum class StoreResult { stored, capacityReached, failed };
  enum class StorePreparation { ready, capacityReached, failed };

  // The identity is present only with `stored` and names the file that was published.
  struct StoreOutcome {
    StoreResult result = StoreResult::failed;
    std::optional<FileIdentity> identity;
  };

  struct KnownTotals {
    std::uint64_t bytes = 0;
    std::int64_t entries = 0;
  };

  struct StagedEntry {
    std::string name;
    FileIdentity identity;
  };

  class RetiredDirectoryCleaner;

  static constexpr std::uint64_t kDefaultDiskCapBytes = 2'147'483'648ULL;
  static constexpr std::int64_t kDefaultMaximumPayloadBytes = 67'108'960;
  static constexpr std::int64_t kDefaultMaximumEntries = 32'768;
  static constexpr std::uint64_t kLargestDiskCapBytes = 8'589'934'592ULL;
  static constexpr std::int64_t kLargestMaximumEntries = 100'000;
  static constexpr std::int64_t kStoresBetweenListings = 256;
  static constexpr std::string_view kApplicationDirectoryName = XdgDirs::applicationFolderName;
  static constexpr std::string_view kCacheDirectoryName = "thumbnails";
  static constexpr std::string_view kRetiredPrefix = ".thumbnails-retired-";
  static constexpr std::string_view kCleanupQueueLabel = "com.ambervale.thekestrune.thumbnail-retired-cleanup";

  // Opens "thekestrune" below the caches folder (created when missing), takes an exclusive lock
  // on it for the cache's life, swaps a fresh empty "thumbnails" in and hands the previous one to
  // the background cleaner on `cleanupQueue`. Nothing when the folders cannot be set up as
  // private folders of the effective user, or when another cache (another running instance)
  // holds the lock: that instance's live folder is then left alone.
  static std::shared_ptr<ThumbnailDiskCache> create(const std::filesystem::path& baseDirectory,
                                                    std::uint64_t diskCapBytes, std::int64_t maximumPayloadBytes,
                                                    std::int64_t maximumEntries, POSIXOperations operations,
                                                    InspectionOperations inspection = InspectionOperations::live(),
                                                    std::shared_ptr<DispatchQueue> cleanupQueue = nullptr);
  // The production cache below $XDG_CACHE_HOME, or nothing.
  static std::shared_ptr<ThumbnailDiskCache> platformDefault();
  // The process-wide serial queue of the retired-folder cleaner.
  static std::shared_ptr<DispatchQueue> retiredCleanupQueue();

  ~ThumbnailDiskCache();
  ThumbnailDiskCache(const ThumbnailDiskCache&) = delete;
  ThumbnailDiskCache& operator=(const ThumbnailDiskCache&) = delete;

  // True when a readable payload entry exists for the identifier.
  bool contains(const Uuid& id);
  // The entry's bytes, unexamined; nothing when the entry is missing or fails a check.
  std::optional<Bytes> load(const Uuid& id);
  ThumbnailCacheStorageStatus status();

  StoreOutcome storeReturningIdentity(ByteView payload, const Uuid& id, bool evictingOlderEntries);
  // True when the file of that identity is no longer under the identifier's name.
  bool remove(const Uuid& id, const FileIdentity& identity);
  // True when every listed cache entry was removed.
  bool clear();

  // The prune job: take the lock, forget the totals, prune, release.
  std::unique_lock<std::mutex> acquireLock();
  void forgetKnownTotals(const std::unique_lock<std::mutex>& held);
  bool pruneLocked(const std::unique_lock<std::mutex>& held);

  const std::filesystem::path& cacheDirectoryURL() const { return cacheDirectoryURL_; }
  std::uint64_t diskCapBytes() const { return diskCapBytes_; }
  std::int64_t maximumPayloadBytes() const { return maximumPayloadBytes_; }
  std::int64_t maximumEntries() const { return maximumEntries_; }

  static EntryKind entryKind(std::string_view name);
  // Canonical identifier text + ".ksthumb".
  static std::string entryName(const Uuid& id);

  // True when the descriptor's file carries no access-list entries beyond its mode.
  static bool hasNoExtendedACL(int fd, const InspectionOperations& inspection);
  // Gives the descriptor exactly these permission bits and no extended access list; true when
  // the file then shows them, the effective user as owner and no extended list.
  static bool applyPrivateMetadata(int fd, mode_t mode, const POSIXOperations& operations,
                                   const InspectionOperations& inspection);

 private:
  struct Passkey {};

 public:
  ThumbnailDiskCache(Passkey, std::uint64_t diskCapBytes, std::int64_t maximumPayloadBytes, std::int64_t maximumEntries,
                     POSIXOperations operations, InspectionOperations inspection);

 private:
  // Directory set-up and rotation.
  static std::optional<UniqueFd> openManagedDirectory(const std::string& name, int parentFD,
                                                      const POSIXOperations& operations,
                                                      const InspectionOperations& inspection);
  static std::optional<DirectoryIdentity> directoryIdentity(int fd, const InspectionOperations& inspection);
  static bool nameMatchesDirectory(const std::string& name, const DirectoryIdentity& identity, int parentFD,
                                   const InspectionOperations& inspection);
  static void removeEmptyDirectoryIfMatching(const std::string& name, const DirectoryIdentity& identity, int parentFD,
                                             const POSIXOperations& operations, const InspectionOperations& inspection);
  static std::optional<UniqueFd> rotateFreshCacheDirectory(int priorFD, int applicationFD,
                                                           const POSIXOperations& operations,
                                                           const InspectionOperations& inspection);
  static void scheduleRetiredCleanup(int applicationFD, const POSIXOperations& operations,
                                     const InspectionOperations& inspection,
                                     const std::shared_ptr<DispatchQueue>& queue);

  // Reading.
  std::optional<DirectorySnapshot> directoryEntries() const;
  std::optional<RegularEntry> regularEntry(const std::string& name) const;
  std::optional<RegularEntry> privateRegularEntry(const std::string& name) const;
  // An entry of the cache folder opened for reading, only when it is a regular file; never
  // waits on a FIFO put in its place.
  std::expected<posix::RegularFile, posix::RegularFileRefusal> openEntry(const std::string& name) const;
  bool isRegularFileOfUser(const struct stat& status) const;

  // Writing.
  StoreResult storeLocked(ByteView payload, const Uuid& id, bool evictingOlderEntries);
  StorePreparation prepareForStore(const std::string& targetName, std::uint64_t payloadSize, bool evictingOlderEntries);
  void recordPublication(std::uint64_t addedBytes, std::int64_t addedEntries, std::uint64_t removedBytes);
  bool rollbackNewPublication(const std::string& targetName, const StagedEntry& staged);
  bool rollbackReplacement(const std::string& targetName, const StagedEntry& staged,
                           const FileIdentity& originalIdentity);
  static bool writeExactly(ByteView bytes, int fd, const POSIXOperations& operations);
  bool descriptor(int fd, const FileIdentity& identity) const;
  // Unlinks the name only while it still shows a private regular file of one link with the
  // expected identity; true when it was unlinked.
  bool guardedRemoval(const std::string& name, const FileIdentity& identity);
  bool showsSingleLink(const std::string& name, const FileIdentity& identity) const;
  bool syncDirectory();
  bool pruneHeld();

  std::filesystem::path cacheDirectoryURL_;
  UniqueFd applicationDirectoryFD_;
  UniqueFd cacheDirectoryFD_;
  std::uint64_t diskCapBytes_;
  std::int64_t maximumPayloadBytes_;
  std::int64_t maximumEntries_;
  POSIXOperations operations_;
  InspectionOperations inspection_;

  std::mutex lock_;
  std::optional<KnownTotals> knownTotals_;
  std::optional<FileIdentity> lastStoredIdentity_;
  std::int64_t storesSinceEnumeration_ = 0;
};

}  // namespace kestrune
