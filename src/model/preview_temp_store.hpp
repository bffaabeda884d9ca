#pragma once
// The private folder of preview copies: read-only copies of found photos that the preview
// window and other applications open. It lives below a base folder the user owns (the
// application's cache folder), in a root folder of its own, locked against a second running
// copy of the application, with one fresh "active" folder per run. The previous run's active
// folder, and any folder set aside after a failed check, is retired at the next start-up and
// emptied there of the files this store makes, and of nothing else.
//
// Trust. Before every step the store proves that the folders and files it touches are still
// its own: device, inode, owner, permission bits, link count and the absence of an access list
// beyond the mode. A write proves the folders, the previews it evicts, the one it publishes and
// a fixed number of the others in turn, so that its work does not grow with the store and every
// recorded preview is proven again within a bounded number of writes; a clear proves them all,
// and a lookup the one it hands out. Every change of the folder tree goes through open folder
// descriptors and the names of single entries; a path is used only to open the base folder and
// to check that the path still names it. Links are never followed. A check that fails sets the
// active folder aside (quarantine) and leaves the store unavailable for the rest of the process.
//
// Bounds. At most `maxActiveEntries` previews and `maxActiveBytes` bytes, counting writes in
// flight; the oldest publications give way to a new one. Every listing has a bound before it
// is read.
//
// Threads. One lock guards everything; a copy's bytes are streamed without it, so lookups,
// discards and clears go on during a long copy. Safe to call from any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carving/recovered_file.hpp"
#include "platform/posix_operations.hpp"
#include "platform/private_metadata.hpp"
#include "platform/uuid.hpp"
#include "recovery/staged_preview.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

// The store's bounds; the application uses these values.
struct PreviewTempStoreLimits {
  std::int64_t maxRootEntries = 256;             // entries of the root folder listed at start-up
  std::int64_t maxRetiredEntries = 4096;         // entries inside retired and legacy folders, in all
  std::int64_t maxActiveEntries = 1024;          // published plus reserved previews
  std::uint64_t maxActiveBytes = 4'294'967'296;  // published plus reserved bytes
  friend bool operator==(const PreviewTempStoreLimits&, const PreviewTempStoreLimits&) = default;
};

class PreviewTempStore {
 public:
  using Limits = PreviewTempStoreLimits;

  struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    uid_t owner = 0;
    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
  };

  // A file the store believes it owns: a published preview, or an entry met during clean-up.
  struct OwnedFile {
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    friend bool operator==(const OwnedFile&, const OwnedFile&) = default;
  };

  // The claim a write holds while its bytes are copied.
  struct Reservation {
    int directoryFD = -1;
    std::filesystem::path displayDirectory;
    std::string requestedName;
    std::uint64_t size = 0;
    std::uint64_t clearEpoch = 0;
  };

  enum class StoreError { unavailable, quotaExceeded, writeFailed };

  // What the store keeps and what writes in flight have claimed.
  struct Accounting {
    std::int64_t published = 0;
    std::uint64_t publishedBytes = 0;
    std::int64_t reservedEntries = 0;
    std::uint64_t reservedBytes = 0;
    friend bool operator==(const Accounting&, const Accounting&) = default;
  };

  // The calls behind the store, each returning the call's own result and leaving errno as the
  // call left it, so that tests can make any of them fail.
  struct Operations {
    std::function<int(int dirfd, const char* name, int flags)> openat;
    std::function<int(int fd, struct stat* status)> fstat;
    std::function<int(int dirfd, const char* name, struct stat* status, int flags)> fstatat;
    std::function<int(const char* path, struct stat* status)> lstat;
    std::function<int(int dirfd, const char* name, mode_t mode)> mkdirat;
    // renameat2; the store passes RENAME_NOREPLACE only.
    std::function<int(int fromDirfd, const char* from, int toDirfd, const char* to, unsigned int flags)> renameat2;
    std::function<int(int dirfd, const char* name, int flags)> unlinkat;
    std::function<int(int fd)> fsync;
    std::function<int(int fd, int operation)> flock;
    std::function<uid_t()> geteuid;
    // 0 when the descriptor's filesystem keeps no POSIX modes (FAT, exFAT, NTFS), 1 when it
    // does, -1 when that cannot be told.
    std::function<std::int64_t(int fd)> posixModeSupport;
    PrivateMetadata::Operations privateMetadata;
    // What the recovery writer's staging and publication run on.
    POSIXOperations writer;

    static Operations live();
  };

  using UuidGenerator = std::function<Uuid()>;

  static constexpr std::string_view kRootFolderName = "com.ambervale.thekestrune.previews";
  static constexpr std::string_view kActiveFolderName = "active";
  static constexpr std::string_view kRetiredPrefix = "retired-";
  static constexpr std::string_view kLegacyPrefix = "TheKestrunePreview-";
  // The most entries any one listing reads (and the bound of the base folder's listing).
  static constexpr std::int64_t kMaximumListing = 16384;
  // Entries of the active folder looked through for leftover staging files at a clear.
  static constexpr std::int64_t kStagingSweepEntries = 4096;
  static constexpr int kRetiredNameAttempts = 16;
  // Recorded previews proven again by each step of a write (its reservation, its publication).
  static constexpr std::size_t kRecordsProvenPerStep = 16;

  // Starts the store at once: opens and locks the folders, retires what earlier runs left and
  // makes a fresh active folder. Never fails; a store whose start-up failed is unavailable and
  // refuses every request. An empty generator draws random identifiers.
  explicit PreviewTempStore(std::filesystem::path baseURL, Limits limits = {}, UuidGenerator uuidGenerator = nullptr,
                            RecoveryWriter::AfterPublication afterPublication = nullptr,
                            Operations operations = Operations::live());
  // Closes the folders and releases the lock; deletes nothing (the next start-up retires the
  // active folder).
  ~PreviewTempStore();
  PreviewTempStore(const PreviewTempStore&) = delete;
  PreviewTempStore& operator=(const PreviewTempStore&) = delete;

  // The application's store, below the application's cache folder (made when missing). A
  // store without a base is unavailable: previews are never kept in a shared temporary folder.
  static std::shared_ptr<PreviewTempStore> platformDefault();

  bool isAvailable() const;
  Accounting accounting() const;

  // Copies the photo's bytes from the reader into a new private preview and publishes it
  // under a fresh identifier name; the preview's location, or why there is none.
  // `isCancelled` is asked between pieces of the copy.
  std::expected<std::filesystem::path, StoreError> write(const RecoveredFile& file, BlockReader& reader,
                                                         const std::function<bool()>& isCancelled);
  // The location unchanged while it names a preview this store published and still holds
  // unaltered; nothing otherwise. A location the store never handed out gives nothing and
  // changes nothing; a recorded preview that was altered quarantines the store.
  std::optional<std::filesystem::path> validatedURL(const std::filesystem::path& url);
  // Removes one preview; false only when it was one of the store's and its removal failed.
  bool discard(const std::filesystem::path& url);
  // Removes every preview (and, with no write in flight, every leftover staging file); true
  // when all went and the folders were unchanged. Writes still copying are never published.
  bool clearActive();
  // The longest leading part of the files that an empty store could take.
  std::vector<SharedRecoveredFile> leadingBatchThatFits(std::span<const SharedRecoveredFile> files) const;

  // The 16 photo extensions a preview may carry, lower case.
  static bool isAllowedExtension(std::string_view ext);
  // A staging name of the recovery writer, or an identifier name with an allowed extension.
  static bool isOwnedFileName(std::string_view name);
  // A staging name, or "IMG_", 5 to 20 ASCII digits, and an allowed extension.
  static bool isLegacyOwnedFileName(std::string_view name);
  // The names in a folder (not "." or ".."), in directory order; nothing when there are more
  // than `maximumEntries` (itself at most kMaximumListing) or the folder cannot be read.
  static std::optional<std::vector<std::string>> boundedNames(int directoryFD, std::int64_t maximumEntries,
                                                              const Operations& operations);

 private:
  // ---- Descriptor helpers (no state) ----
  std::optional<struct stat> status(const std::string& name, int directoryFD) const;
  std::optional<DirectoryIdentity> directoryIdentity(const std::filesystem::path& path) const;
  bool hasNoExtendedACL(int fd) const;
  bool applyPrivateMetadata(int fd, mode_t mode) const;
  bool entryIsAbsent(const std::string& name, int directoryFD) const;
  bool isPlainFileOfUser(const struct stat& status) const;
  bool exactRegularFile(const OwnedFile& record, int directoryFD) const;
  bool exactPrivateRegularFile(const OwnedFile& record, int directoryFD) const;
  bool unlinkExact(const OwnedFile& record, int directoryFD) const;
  bool synchronize(int fd) const;
  bool removeOwnedFiles(int directoryFD, std::int64_t maximumEntries) const;
  bool isUserDirectory(const struct stat& status) const;
  DirectoryIdentity identityOf(const struct stat& status) const;
  // Empties and removes the folders named `prefix` + identifier in the parent; shared by the
  // retired and the legacy clean-up.
  bool cleanupOwnedDirectories(int parentFD, std::string_view prefix, std::uint64_t device, std::int64_t listingLimit,
                               bool (*owned)(std::string_view), std::int64_t& remainingEntries) const;
  // Renames a folder of the root to a new retired name; true when the new name then shows
  // the same folder.
  bool retireEntry(const std::string& name, const DirectoryIdentity& identity);

  // ---- Start-up, checks, quarantine (lock held, or during construction) ----
  bool prepareFreshGeneration();
  bool retireExistingActiveDirectory();
  bool cleanupRetiredDirectories(std::int64_t& remainingEntries);
  bool publicBasePathUnchanged() const;
  bool publicRootIdentityUnchanged() const;
  bool publicCapabilitiesUnchanged() const;
  bool quarantineActiveGeneration();
  void quarantine();
  void closeCapabilities();

  // ---- Writing and removal (lock held unless named otherwise) ----
  std::expected<Reservation, StoreError> reserve(const RecoveredFile& file);  // takes the lock
  void releaseReservation(const Reservation& reservation);
  std::expected<std::filesystem::path, StoreError> publishLocked(const RecoveryWriter::StagedPreview& staged,
                                                                 const RecoveredFile& file,
                                                                 const Reservation& reservation,
                                                                 const std::function<bool()>& isCancelled);
  // Discards a staged copy whose publication will not happen; false when that failed (the
  // store is then quarantined).
  bool discardStaged(const RecoveryWriter::StagedPreview& staged);
  // Every record, and their sizes against `activeBytes_`: what a clear relies on.
  bool reconcileOwnedFiles() const;
  // The next `kRecordsProvenPerStep` records in turn by name, from where the last step ended,
  // wrapping round; a store of no more records than that is reconciled whole. A write takes two
  // steps, so its work does not grow with the store, and a record present for the whole time is
  // proven again within the next ceil(records / (2 × kRecordsProvenPerStep − 1)) writes.
  bool reconcileNextOwnedFiles();
  // One record of reconcileOwnedFiles(): its entry is the recorded plain file of the user, and
  // private (mode 0600, no access list), proven again only when its change time moved.
  bool recordStillExact(const OwnedFile& record, uid_t user) const;
  bool fits(std::uint64_t size) const;
  bool evictOldestPublications(std::uint64_t size);
  bool removeLocked(const std::filesystem::path& url);
  void forget(const std::string& name);

  mutable std::mutex lock_;
  const std::filesystem::path baseURL_;
  const Limits limits_;
  const UuidGenerator uuidGenerator_;
  const RecoveryWriter::AfterPublication afterPublication_;
  const Operations operations_;
  int baseFD_ = -1;
  int rootFD_ = -1;
  bool holdsRootLock_ = false;
  std::uint64_t rootDevice_ = 0;
  int activeFD_ = -1;
  std::optional<std::filesystem::path> activeURL_;
  std::optional<DirectoryIdentity> baseIdentity_;
  std::optional<DirectoryIdentity> rootIdentity_;
  std::optional<DirectoryIdentity> activeIdentity_;
  std::map<std::string, OwnedFile> ownedFiles_;
  // The change time (seconds, nanoseconds) of each recorded preview when it was last proven
  // private; a cache of reconcileOwnedFiles(), kept beside the records and forgotten with them.
  using ChangeTime = std::pair<std::int64_t, std::int64_t>;
  mutable std::map<std::string, ChangeTime> provenChangeTimes_;
  // Where the next step of reconcileNextOwnedFiles() starts: the first record not below it.
  std::string nextRecordToProve_;
  std::deque<std::string> publicationOrder_;
  std::uint64_t activeBytes_ = 0;
  std::uint64_t reservedBytes_ = 0;
  std::int64_t reservedEntries_ = 0;
  std::uint64_t clearEpoch_ = 0;
  bool isAvailable_ = false;
};

std::string description(PreviewTempStore::StoreError error);

}  // namespace kestrune
