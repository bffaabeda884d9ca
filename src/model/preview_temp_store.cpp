// The preview store's folders: the descriptor-level checks, start-up with the clean-up of
// what earlier runs left, the identity checks every operation repeats, quarantine and closing.

#include "model/preview_temp_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ascii_case.hpp"
#include "platform/path_component.hpp"
#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "platform/xdg_dirs.hpp"
#include "recovery/recovery_staging_name.hpp"

namespace kestrune {
namespace {

// Folders are opened read-only and only as directories. A symbolic link as the last component
// makes the open fail instead of being followed, and the descriptor is closed across exec.
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// Used to inspect a file through a descriptor of its own. O_NOFOLLOW makes a link under the
// recorded name fail the open rather than lead elsewhere.
constexpr int kFileCheckFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
// Initial capacity of a listing. It is capped by the caller's bound, so a listing bounded at 10
// reserves 10, not 64.
constexpr std::size_t kListingReserve = 64;
// Longest entry name a listing accepts. Empty or longer names are skipped rather than failing the
// whole listing.
constexpr std::size_t kLongestName = 255;

// Deleter for the listing stream. closedir also closes the descriptor that fdopendir took over.
struct DirectoryStreamCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

// Either staging form of the recovery writer counts. Such leftovers are removable in every folder
// the store cleans.
bool isStagingName(std::string_view name) {
  return RecoveryStagingName::isHiddenStagingName(name) || RecoveryStagingName::isVisibleStagingName(name);
}

// The name without its extension parses as an identifier, and the extension is a photo's.
bool isIdentifierPhotoName(std::string_view name) {
  const std::string_view ext = pathExtension(name);
  if (ext.empty() || !PreviewTempStore::isAllowedExtension(ext)) return false;
  // The stem must parse whole as an identifier: "<identifier>.JPG" passes, "photo.jpg" does not.
  return Uuid::parse(deletingPathExtension(name)).has_value();
}

// Only the text after the prefix is parsed. "retired-" alone, or "retired-" followed by a
// non-identifier, is not a retired folder.
bool isPrefixedIdentifier(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && Uuid::parse(name.substr(prefix.size())).has_value();
}

}  // namespace

// ---- Construction ----

PreviewTempStore::Operations PreviewTempStore::Operations::live() {
  // Each member calls the system function directly and returns its result. Retrying on EINTR and
  // reading errno stay with the callers.
  return Operations{
      .openat = [](int dirfd, const char* name, int flags) { return ::openat(dirfd, name, flags); },
      .fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); },
      .fstatat = [](int dirfd, const char* name, struct stat* status,
                    int flags) { return ::fstatat(dirfd, name, status, flags); },
      .lstat = [](const char* path, struct stat* status) { return ::lstat(path, status); },
      .mkdirat = [](int dirfd, const char* name, mode_t mode) { return ::mkdirat(dirfd, name, mode); },
      .renameat2 = [](int fromDirfd, const char* from, int toDirfd, const char* to,
                      unsigned int flags) { return ::renameat2(fromDirfd, from, toDirfd, to, flags); },
      .unlinkat = [](int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); },
      .fsync = [](int fd) { return ::fsync(fd); },
      .flock = [](int fd, int operation) { return ::flock(fd, operation); },
      .geteuid = [] { return ::geteuid(); },
      .posixModeSupport = [](int fd) { return POSIXOperations::livePosixModeSupport(fd); },
      .privateMetadata = PrivateMetadata::Operations::live(),
      .writer = POSIXOperations::live(),
  };
}

// The lock is held around start-up, as the helpers expect. A failed start-up closes every
// descriptor and the root lock it had taken, so an unavailable store holds nothing open.
PreviewTempStore::PreviewTempStore(std::filesystem::path baseURL, Limits limits, UuidGenerator uuidGenerator,
                                   RecoveryWriter::AfterPublication afterPublication, Operations operations)
    : baseURL_(std::move(baseURL)),
      limits_(limits),
      uuidGenerator_(uuidGenerator ? std::move(uuidGenerator) : UuidGenerator([] { return Uuid::random(); })),
      afterPublication_(std::move(afterPublication)),
      operations_(std::move(operations)) {
  std::lock_guard guard(lock_);
  isAvailable_ = prepareFreshGeneration();
  if (!isAvailable_) closeCapabilities();
}

PreviewTempStore::~PreviewTempStore() {
  std::lock_guard guard(lock_);
  closeCapabilities();
}

std::shared_ptr<PreviewTempStore> PreviewTempStore::platformDefault() {
  // The cache home has its links resolved; the application's folder below it is opened
  // without following a link, so a planted link there leaves the store unavailable.
  std::filesystem::path base;
  // When the cache home is empty, or cannot be resolved, `base` stays empty. The constructor's
  // start-up then refuses it at its first check.
  const std::filesystem::path cacheHome = XdgDirs::cacheHome();
  if (!cacheHome.empty()) {
    ::mkdir(cacheHome.c_str(), 0700);
    // mkdir results are not checked: an existing folder is accepted, and one that could not be
    // made shows up as a failed open during start-up.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(cacheHome, error);
    if (!error) {
      base = resolved / std::string(XdgDirs::applicationFolderName);
      ::mkdir(base.c_str(), 0700);
    }
  }
  return std::make_shared<PreviewTempStore>(std::move(base));
}

bool PreviewTempStore::isAvailable() const {
  std::lock_guard guard(lock_);
  return isAvailable_;
}

PreviewTempStore::Accounting PreviewTempStore::accounting() const {
  std::lock_guard guard(lock_);
  // The published count is the number of records, not a listing of the active folder.
  return Accounting{static_cast<std::int64_t>(ownedFiles_.size()), activeBytes_, reservedEntries_, reservedBytes_};
}

// ---- Names ----

bool PreviewTempStore::isAllowedExtension(std::string_view ext) {
  // Lookup is by lowercased value, so "JPG" and "Heic" pass; "jpeg" is not in the table and fails.
  static constexpr std::string_view kAllowed[] = {"jpg", "png", "cr2", "cr3", "raf", "orf", "heic", "tiff",
                                                  "dng", "nef", "arw", "pef", "rw2", "srw", "dcr",  "erf"};
  // Every listed extension has at most four characters, so longer ones are refused before a
  // lowercase copy is made.
  if (ext.size() > 4) return false;
  const std::string lower = asciiLowercased(ext);
  return std::find(std::begin(kAllowed), std::end(kAllowed), lower) != std::end(kAllowed);
}

bool PreviewTempStore::isOwnedFileName(std::string_view name) {
  return isStagingName(name) || isIdentifierPhotoName(name);
}

bool PreviewTempStore::isLegacyOwnedFileName(std::string_view name) {
  if (isStagingName(name)) return true;
  const std::string_view ext = pathExtension(name);
  if (ext.empty() || !isAllowedExtension(ext)) return false;
  const std::string_view stem = deletingPathExtension(name);
  constexpr std::string_view kPrefix = "IMG_";
  if (!stem.starts_with(kPrefix)) return false;
  const std::string_view digits = stem.substr(kPrefix.size());
  // "IMG_12345.nef" gives digits "12345", five characters, and passes. "IMG_1234.nef" has only
  // four and fails, as does any stem with a non-digit after the prefix.
  return digits.size() >= 5 && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::vector<std::string>> PreviewTempStore::boundedNames(int directoryFD, std::int64_t maximumEntries,
                                                                       const Operations& operations) {
  // The bound is checked before anything is opened. A negative bound or one above kMaximumListing
  // gives nothing rather than a clipped listing.
  if (maximumEntries < 0 || maximumEntries > kMaximumListing) return std::nullopt;
  // A descriptor of its own, so that the stream's position is not the caller's.
  const int listingFD = posix::retryEINTR([&] { return operations.openat(directoryFD, ".", kFolderFlags); });
  // The directory is reopened through ".", so the stream's position belongs to this descriptor and
  // not to the caller's.
  if (listingFD < 0) return std::nullopt;
  std::unique_ptr<DIR, DirectoryStreamCloser> stream(::fdopendir(listingFD));
  // fdopendir owns the descriptor only when it succeeds; on failure it must be closed here.
  if (!stream) {
    ::close(listingFD);
    return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(std::min<std::size_t>(kListingReserve, static_cast<std::size_t>(maximumEntries)));
  for (;;) {
    // readdir returns null both at the end and on an error. Clearing errno before each call lets
    // the check after the loop tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::size_t length = ::strnlen(entry->d_name, sizeof(entry->d_name));
    if (length == 0 || length > kLongestName) continue;
    // The name is kept in repaired UTF-8 form; "." and ".." are excluded after repair.
    std::string name = repairedUTF8(std::string_view(entry->d_name, length));
    if (name == "." || name == "..") continue;
    // Going over the bound fails the whole listing instead of truncating it. With a bound of 2, a
    // folder holding "a", "b" and "c" gives nothing, never the first two.
    if (static_cast<std::int64_t>(names.size()) >= maximumEntries) return std::nullopt;
    names.push_back(std::move(name));
  }
  if (errno != 0) return std::nullopt;
  return names;
}

// ---- Descriptor helpers ----

std::optional<struct stat> PreviewTempStore::status(const std::string& name, int directoryFD) const {
  struct stat result {};
  // AT_SYMLINK_NOFOLLOW reports a link itself rather than its target. errno is left as fstatat set
  // it, which entryIsAbsent relies on.
  if (posix::retryEINTR([&] { return operations_.fstatat(directoryFD, name.c_str(), &result, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return std::nullopt;
  }
  return result;
}

std::optional<PreviewTempStore::DirectoryIdentity> PreviewTempStore::directoryIdentity(
    const std::filesystem::path& path) const {
  struct stat result {};
  // lstat does not follow a link at the end of the path, so a link planted there fails the
  // directory test.
  if (posix::retryEINTR([&] { return operations_.lstat(path.c_str(), &result); }) != 0) return std::nullopt;
  if (!isUserDirectory(result)) return std::nullopt;
  return identityOf(result);
}

bool PreviewTempStore::hasNoExtendedACL(int fd) const {
  return PrivateMetadata::hasNoExtendedACL(fd, operations_.privateMetadata);
}

bool PreviewTempStore::applyPrivateMetadata(int fd, mode_t mode) const {
  return PrivateMetadata::applyPrivateMetadata(fd, mode, operations_.privateMetadata);
}

bool PreviewTempStore::entryIsAbsent(const std::string& name, int directoryFD) const {
  // A name counts as absent only on ENOENT. Any other failure, such as EACCES, counts as present,
  // so an unreadable entry is never taken for a free name.
  errno = 0;
  if (status(name, directoryFD)) return false;
  return errno == ENOENT;
}

bool PreviewTempStore::isUserDirectory(const struct stat& status) const {
  // The owner is compared with the effective user ID on every call, through the operations.
  return S_ISDIR(status.st_mode) && status.st_uid == operations_.geteuid();
}

bool PreviewTempStore::isPlainFileOfUser(const struct stat& status) const {
  // A link count above one means the same file is reachable under another name, so it is not
  // treated as one of the store's plain files.
  return S_ISREG(status.st_mode) && status.st_uid == operations_.geteuid() && status.st_nlink == 1 &&
         status.st_size >= 0;
}

PreviewTempStore::DirectoryIdentity PreviewTempStore::identityOf(const struct stat& status) const {
  return DirectoryIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                           status.st_uid};
}

namespace {

bool matchesRecord(const struct stat& status, const PreviewTempStore::OwnedFile& record) {
  // The name is not compared: the caller already looked the entry up under record.name, so device,
  // inode and size are what must match.
  return static_cast<std::uint64_t>(status.st_dev) == record.device &&
         static_cast<std::uint64_t>(status.st_ino) == record.inode &&
         static_cast<std::uint64_t>(status.st_size) == record.size;
}

}  // namespace

bool PreviewTempStore::exactRegularFile(const OwnedFile& record, int directoryFD) const {
  const auto found = status(record.name, directoryFD);
  return found && isPlainFileOfUser(*found) && matchesRecord(*found, record);
}

bool PreviewTempStore::exactPrivateRegularFile(const OwnedFile& record, int directoryFD) const {
  // O_NONBLOCK: a FIFO put under the name must not hang the check.
  const UniqueFd fd(
      posix::retryEINTR([&] { return operations_.openat(directoryFD, record.name.c_str(), kFileCheckFlags); }));
  if (!fd) return false;
  struct stat opened {};
  if (operations_.fstat(fd.get(), &opened) != 0) return false;
  // The permission bits must equal 0600 exactly, including the set-ID and sticky bits. 0644 and
  // 04600 both fail.
  if (!isPlainFileOfUser(opened) || !matchesRecord(opened, record) || (opened.st_mode & 07777) != 0600) return false;
  if (!hasNoExtendedACL(fd.get())) return false;
  // After the descriptor checks, the name is checked again, so the name and the opened file are
  // shown to be the same recorded file.
  return exactRegularFile(record, directoryFD);
}

bool PreviewTempStore::unlinkExact(const OwnedFile& record, int directoryFD) const {
  for (;;) {
    // The record is proven again before every attempt, so a retry after EINTR cannot remove an
    // entry that replaced the file meanwhile.
    if (!exactRegularFile(record, directoryFD)) return false;
    errno = 0;
    if (operations_.unlinkat(directoryFD, record.name.c_str(), 0) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool PreviewTempStore::synchronize(int fd) const {
  return posix::retryEINTR([&] { return operations_.fsync(fd); }) == 0;
}

bool PreviewTempStore::removeOwnedFiles(int directoryFD, std::int64_t maximumEntries) const {
  const auto names = boundedNames(directoryFD, maximumEntries, operations_);
  if (!names) return false;
  bool removed = false;
  for (const std::string& name : *names) {
    // Only staging leftovers are touched here. Identifier-named previews and foreign entries are
    // left in place.
    if (!isStagingName(name)) continue;
    const auto found = status(name, directoryFD);
    if (!found || !isPlainFileOfUser(*found)) continue;
    const OwnedFile record{name, static_cast<std::uint64_t>(found->st_dev), static_cast<std::uint64_t>(found->st_ino),
                           static_cast<std::uint64_t>(found->st_size)};
    if (!unlinkExact(record, directoryFD)) {
      // On failure after earlier removals, the folder is still synced so that those removals are
      // durable, but false is returned.
      if (removed) synchronize(directoryFD);
      return false;
    }
    removed = true;
  }
  // The folder is synced once at the end, and only when something was removed.
  return removed ? synchronize(directoryFD) : true;
}

bool PreviewTempStore::cleanupOwnedDirectories(int parentFD, std::string_view prefix, std::uint64_t device,
                                               std::int64_t listingLimit, bool (*owned)(std::string_view),
                                               std::int64_t& remainingEntries) const {
  const auto names = boundedNames(parentFD, listingLimit, operations_);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!isPrefixedIdentifier(name, prefix)) continue;
    UniqueFd folder(posix::retryEINTR([&] { return operations_.openat(parentFD, name.c_str(), kFolderFlags); }));
    // One unopenable matching folder fails the whole clean-up; later folders are not attempted.
    if (!folder) return false;

    std::optional<DirectoryIdentity> pathIdentity;
    // The name's entry and the opened descriptor must show the same user folder on the expected
    // device. Otherwise the name was swapped between the open and the check, and nothing is
    // touched.
    if (const auto named = status(name, parentFD); named && isUserDirectory(*named)) pathIdentity = identityOf(*named);
    struct stat opened {};
    if (operations_.fstat(folder.get(), &opened) != 0 || !isUserDirectory(opened) ||
        static_cast<std::uint64_t>(opened.st_dev) != device || !pathIdentity || identityOf(opened) != *pathIdentity) {
      return false;
    }
    // The folder is made private (0700) and synced before its contents are listed.
    if (!applyPrivateMetadata(folder.get(), 0700) || !synchronize(folder.get())) return false;

    const auto inside = boundedNames(folder.get(), remainingEntries, operations_);
    if (!inside) return false;
    // The entry budget is shared across folders and across the retired and legacy passes. From
    // 4096, a folder of 10 entries leaves 4086 for the next. A folder larger than what remains
    // makes its listing fail, and so the clean-up fails.
    remainingEntries -= static_cast<std::int64_t>(inside->size());

    bool removed = false;
    for (const std::string& entry : *inside) {
      if (!owned(entry)) continue;
      const auto found = status(entry, folder.get());
      // A link, a folder, another user's file or one with a second link stays.
      if (!found || !isPlainFileOfUser(*found)) continue;
      const OwnedFile record{entry, static_cast<std::uint64_t>(found->st_dev),
                             static_cast<std::uint64_t>(found->st_ino), static_cast<std::uint64_t>(found->st_size)};
      // Each file is proven again by unlinkExact, so a file swapped since the status call stays
      // where it is.
      if (!unlinkExact(record, folder.get())) {
        if (removed) synchronize(folder.get());
        return false;
      }
      removed = true;
    }
    if (removed && !synchronize(folder.get())) return false;
    // The folder's descriptor is closed before the folder itself is removed through its parent.
    folder.reset();

    const auto again = status(name, parentFD);
    // Before rmdir, the name must still show the folder that was emptied.
    if (!again || !isUserDirectory(*again) || identityOf(*again) != *pathIdentity) return false;
    errno = 0;
    if (operations_.unlinkat(parentFD, name.c_str(), AT_REMOVEDIR) == 0) {
      if (!synchronize(parentFD)) return false;
    } else if (errno != ENOTEMPTY && errno != EEXIST) {
      return false;
    }
    // A folder that still holds entries that are not the store's stays where it is.
  }
  return true;
}

// ---- Start-up ----

bool PreviewTempStore::prepareFreshGeneration() {
  // An empty base comes from platformDefault when no cache folder could be resolved.
  if (baseURL_.empty()) return false;
  baseFD_ = posix::retryEINTR([&] { return operations_.openat(AT_FDCWD, baseURL_.c_str(), kFolderFlags); });
  if (baseFD_ < 0) return false;
  struct stat base {};
  if (operations_.fstat(baseFD_, &base) != 0 || !isUserDirectory(base)) return false;
  // Without POSIX modes nothing here could be made private; better no previews than
  // previews anyone may read.
  if (operations_.posixModeSupport(baseFD_) == 0) return false;
  baseIdentity_ = identityOf(base);
  // Ties the path to the opened descriptor before anything is created below it.
  if (!publicBasePathUnchanged()) return false;

  const std::string rootName(kRootFolderName);
  bool createdRoot = false;
  errno = 0;
  // EEXIST is accepted. The open and the checks that follow decide whether the existing entry is
  // usable.
  if (operations_.mkdirat(baseFD_, rootName.c_str(), 0700) == 0) {
    createdRoot = true;
  } else if (errno != EEXIST) {
    return false;
  }
  rootFD_ = posix::retryEINTR([&] { return operations_.openat(baseFD_, rootName.c_str(), kFolderFlags); });
  if (rootFD_ < 0) return false;
  struct stat root {};
  // The root must be a user folder on the same device as the base.
  if (operations_.fstat(rootFD_, &root) != 0 || !isUserDirectory(root) || root.st_dev != base.st_dev) return false;
  rootIdentity_ = identityOf(root);
  if (!publicRootIdentityUnchanged()) return false;

  // One running copy of the application per folder tree; this lock is the store's own, not
  // the cache folder's, which the thumbnail cache holds.
  if (posix::retryEINTR([&] { return operations_.flock(rootFD_, LOCK_EX | LOCK_NB); }) != 0) return false;
  // This flag makes closeCapabilities release only a lock that was actually taken.
  holdsRootLock_ = true;

  if (!applyPrivateMetadata(rootFD_, 0700) || !synchronize(rootFD_)) return false;
  // The base is synced only when the root was created, so the new entry is durable.
  if (createdRoot && !synchronize(baseFD_)) return false;
  rootDevice_ = static_cast<std::uint64_t>(root.st_dev);

  // The previous active folder is retired first, so the same start-up empties it with the other
  // retired folders and the "active" name is free for the new folder.
  if (!retireExistingActiveDirectory()) return false;
  std::int64_t remainingEntries = limits_.maxRetiredEntries;
  if (!cleanupRetiredDirectories(remainingEntries)) return false;
  // Legacy folders sit in the base folder beside unrelated entries. Its listing is bounded by
  // kMaximumListing rather than the root limit, and it draws on the remaining entry budget.
  if (!cleanupOwnedDirectories(baseFD_, kLegacyPrefix, static_cast<std::uint64_t>(base.st_dev), kMaximumListing,
                               &PreviewTempStore::isLegacyOwnedFileName, remainingEntries)) {
    return false;
  }

  const std::string activeName(kActiveFolderName);
  // EEXIST is not tolerated here: an "active" entry that appeared after retirement fails start-up.
  if (operations_.mkdirat(rootFD_, activeName.c_str(), 0700) != 0) return false;
  activeFD_ = posix::retryEINTR([&] { return operations_.openat(rootFD_, activeName.c_str(), kFolderFlags); });
  if (activeFD_ < 0) return false;
  struct stat active {};
  if (operations_.fstat(activeFD_, &active) != 0 || !isUserDirectory(active) ||
      static_cast<std::uint64_t>(active.st_dev) != rootDevice_) {
    return false;
  }
  if (!applyPrivateMetadata(activeFD_, 0700) || !synchronize(activeFD_) || !synchronize(rootFD_)) return false;
  activeIdentity_ = identityOf(active);
  activeURL_ = baseURL_ / rootName / activeName;
  // The final check covers every layer at once: the base path, the root's name, and the active
  // folder's name and access lists.
  return publicCapabilitiesUnchanged();
}

bool PreviewTempStore::retireExistingActiveDirectory() {
  const std::string activeName(kActiveFolderName);
  struct stat active {};
  errno = 0;
  // A missing "active" entry, as on a first run, is success. Any other failed status makes
  // start-up fail.
  if (operations_.fstatat(rootFD_, activeName.c_str(), &active, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // A foreign "active" entry is never moved or removed.
  if (!isUserDirectory(active) || static_cast<std::uint64_t>(active.st_dev) != rootDevice_) return false;
  return retireEntry(activeName, identityOf(active));
}

bool PreviewTempStore::retireEntry(const std::string& name, const DirectoryIdentity& identity) {
  std::string retiredName;
  bool renamed = false;
  // A name collision (EEXIST) draws a fresh identifier, for at most kRetiredNameAttempts tries in
  // all. Any other error stops at once.
  for (int attempt = 0; attempt < kRetiredNameAttempts && !renamed; ++attempt) {
    retiredName = std::string(kRetiredPrefix) + uuidGenerator_().text();
    errno = 0;
    // RENAME_NOREPLACE means an existing retired folder is never replaced.
    if (operations_.renameat2(rootFD_, name.c_str(), rootFD_, retiredName.c_str(), RENAME_NOREPLACE) == 0) {
      renamed = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (!renamed) return false;
  // Once the active folder is renamed, its path no longer names it. activeURL_ is cleared even if
  // the checks below then fail.
  if (name == kActiveFolderName) activeURL_.reset();
  const auto moved = status(retiredName, rootFD_);
  // The new name must show the folder that was recorded before the rename.
  if (!moved || !isUserDirectory(*moved) || identityOf(*moved) != identity) return false;
  return synchronize(rootFD_);
}

bool PreviewTempStore::cleanupRetiredDirectories(std::int64_t& remainingEntries) {
  // The root's listing is bounded by maxRootEntries (256 by default). Only names the store makes
  // are removed from the retired folders.
  return cleanupOwnedDirectories(rootFD_, kRetiredPrefix, rootDevice_, limits_.maxRootEntries,
                                 &PreviewTempStore::isOwnedFileName, remainingEntries);
}

// ---- Identity checks, outermost first ----

bool PreviewTempStore::publicBasePathUnchanged() const {
  if (baseFD_ < 0 || !baseIdentity_) return false;
  struct stat base {};
  // The descriptor is checked first, and then the path is compared with it.
  if (operations_.fstat(baseFD_, &base) != 0 || !S_ISDIR(base.st_mode) || identityOf(base) != *baseIdentity_) {
    return false;
  }
  // The path still names the folder that was opened.
  return directoryIdentity(baseURL_) == baseIdentity_;
}

bool PreviewTempStore::publicRootIdentityUnchanged() const {
  // Each check includes the outer one, so the active check proves the root and the base too.
  if (rootFD_ < 0 || !rootIdentity_ || !publicBasePathUnchanged()) return false;
  struct stat root {};
  if (operations_.fstat(rootFD_, &root) != 0 || !S_ISDIR(root.st_mode) || identityOf(root) != *rootIdentity_) {
    return false;
  }
  const auto named = status(std::string(kRootFolderName), baseFD_);
  return named && isUserDirectory(*named) && identityOf(*named) == *rootIdentity_;
}

bool PreviewTempStore::publicCapabilitiesUnchanged() const {
  if (activeFD_ < 0 || !activeIdentity_ || !publicRootIdentityUnchanged()) return false;
  // Access lists are checked on the root and the active folder, not on the base.
  if (!hasNoExtendedACL(rootFD_)) return false;
  struct stat active {};
  if (operations_.fstat(activeFD_, &active) != 0 || !S_ISDIR(active.st_mode) ||
      identityOf(active) != *activeIdentity_) {
    return false;
  }
  if (!hasNoExtendedACL(activeFD_)) return false;
  // The name "active" must still lead to the folder held open, not just one like it.
  const auto named = status(std::string(kActiveFolderName), rootFD_);
  return named && isUserDirectory(*named) && identityOf(*named) == *activeIdentity_;
}

// ---- Quarantine and closing ----

bool PreviewTempStore::quarantineActiveGeneration() {
  // The active folder is retired only after the root and base checks pass and its name still shows
  // the recorded folder.
  if (activeFD_ < 0 || !activeIdentity_ || !publicRootIdentityUnchanged()) return false;
  const std::string activeName(kActiveFolderName);
  const auto named = status(activeName, rootFD_);
  if (!named || !isUserDirectory(*named) || identityOf(*named) != *activeIdentity_) return false;
  // The folder keeps its descriptor and records; the next start-up empties and removes it.
  return retireEntry(activeName, *activeIdentity_);
}

void PreviewTempStore::quarantine() {
  // The store is left unavailable whether or not the active folder could be retired.
  quarantineActiveGeneration();
  isAvailable_ = false;
}

// Each descriptor is reset to -1 after closing, so calling this again, as the destructor does
// after a failed start-up, closes nothing twice. The lock is released before the root is closed.
void PreviewTempStore::closeCapabilities() {
  if (activeFD_ >= 0) {
    ::close(activeFD_);
    activeFD_ = -1;
  }
  if (rootFD_ >= 0) {
    if (holdsRootLock_) {
      operations_.flock(rootFD_, LOCK_UN);
      holdsRootLock_ = false;
    }
    ::close(rootFD_);
    rootFD_ = -1;
  }
  if (baseFD_ >= 0) {
    ::close(baseFD_);
    baseFD_ = -1;
  }
}

std::string description(PreviewTempStore::StoreError error) {
  switch (error) {
    case PreviewTempStore::StoreError::unavailable:
      return "The preview folder is unavailable.";
    case PreviewTempStore::StoreError::quotaExceeded:
      return "The preview folder has no room for this photo.";
    case PreviewTempStore::StoreError::writeFailed:
      return "The preview could not be written.";
  }
  // Reached only for a value outside the enumerators; it falls back to the write-failure text.
  return "The preview could not be written.";
}

}  // namespace kestrune
