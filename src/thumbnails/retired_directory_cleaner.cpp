/*
 * Walks the application folder one entry at a time and empties each retired cache folder it finds,
 * then removes that folder. A retired folder is one whose name is the retired prefix plus a
 * canonical UUID, and which opens as a 0700 folder of this user on the application's device.
 * runBatch does up to kStepsPerBatch steps under lock_, and then queues itself again until
 * finish() runs. Each step either reads the next application entry or the next entry of current_,
 * which holds the one retired folder being emptied; finishCurrent then hands control back to the
 * application listing. Before every deletion the names are checked again against the device and
 * inode recorded when they were opened.
 */
#include "thumbnails/retired_directory_cleaner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix.hpp"

namespace kestrune {

namespace {
// Opening fails on a link or a non-directory, so such an entry is skipped rather than followed.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr std::size_t kLongestName = 255;
}  // namespace

ThumbnailDiskCache::RetiredDirectoryCleaner::RetiredDirectoryCleaner(Stream applicationStream,
                                                                     std::uint64_t applicationDevice,
                                                                     UniqueFd lockHolder, POSIXOperations operations,
                                                                     InspectionOperations inspection,
                                                                     std::weak_ptr<DispatchQueue> queue)
    : applicationStream_(std::move(applicationStream)),
      applicationDevice_(applicationDevice),
      lockHolder_(std::move(lockHolder)),
      operations_(std::move(operations)),
      inspection_(std::move(inspection)),
      queue_(std::move(queue)) {}

// Destruction closes every stream and the lock holder, even when the walk has not reached its end.
ThumbnailDiskCache::RetiredDirectoryCleaner::~RetiredDirectoryCleaner() { finish(); }

bool ThumbnailDiskCache::RetiredDirectoryCleaner::isFinished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

std::optional<std::string> ThumbnailDiskCache::RetiredDirectoryCleaner::name(const struct dirent& entry) {
  // strnlen is bounded by the size of the d_name array, so a name with no terminator stops at the
  // array's end.
  const std::size_t length = ::strnlen(entry.d_name, sizeof(entry.d_name));
  if (length == 0 || length > kLongestName) return std::nullopt;
  // The raw bytes stay the name; only canonical ASCII names are ever acted on.
  return std::string(entry.d_name, length);
}

// Only the prefix followed by text that parses as a UUID and renders back to the very same text
// counts; a spelling that parses but renders differently is refused.
bool ThumbnailDiskCache::RetiredDirectoryCleaner::isRetiredName(std::string_view text) {
  if (!text.starts_with(kRetiredPrefix)) return false;
  const auto rest = text.substr(kRetiredPrefix.size());
  const auto parsed = Uuid::parse(rest);
  return parsed && parsed->text() == rest;
}

int ThumbnailDiskCache::RetiredDirectoryCleaner::applicationFD() const {
  // Gives -1 once finish() has closed the application stream.
  return applicationStream_ ? ::dirfd(applicationStream_.get()) : -1;
}

void ThumbnailDiskCache::RetiredDirectoryCleaner::runBatch() {
  {
    std::lock_guard guard(lock_);
    // Each step handles exactly one directory entry: from current_ when a retired folder is open,
    // otherwise from the application listing. A step may set finished_, which ends the batch
    // early.
    for (int step = 0; step < kStepsPerBatch && !finished_; ++step) {
      if (current_) {
        processRetiredEntry(*current_);
      } else {
        processApplicationEntry();
      }
    }
    // Once finished, nothing is queued again, so no further work item holds this cleaner.
    if (finished_) return;
  }
  // The queue is held only weakly; if it is gone, no batch is queued and the walk stops where it
  // is.
  if (auto queue = queue_.lock()) {
    queue->async([self = shared_from_this()] { self->runBatch(); });
  }
}

void ThumbnailDiskCache::RetiredDirectoryCleaner::processApplicationEntry() {
  if (!applicationStream_) {
    finish();
    return;
  }
  // The end of the listing and a read error both end the cleaner here; errno is not examined
  // afterwards.
  errno = 0;
  const struct dirent* entry = ::readdir(applicationStream_.get());
  if (entry == nullptr) {
    finish();
    return;
  }
  const auto entryName = name(*entry);
  // Every other name, including "thumbnails" and payload or staging names, is passed over without
  // being opened.
  if (!entryName || *entryName == "." || *entryName == ".." || !isRetiredName(*entryName)) return;

  UniqueFd fd(posix::retryEINTR([&] { return ::openat(applicationFD(), entryName->c_str(), kDirectoryOpenFlags); }));
  if (!fd) return;
  // The folder must be a directory of this user with mode exactly 0700, on the application
  // folder's device, and its name must still lead to the inode just opened. Otherwise it is
  // skipped and the descriptor closes.
  const auto identity = directoryIdentity(fd.get(), inspection_);
  if (!identity || identity->device != applicationDevice_ ||
      !nameMatchesDirectory(*entryName, *identity, applicationFD(), inspection_)) {
    return;
  }
  // fdopendir takes the descriptor over only on success, so fd is released only after the check;
  // on failure UniqueFd still closes it.
  Stream stream(::fdopendir(fd.get()));
  if (!stream) return;
  fd.release();
  // changed turns true only after a file inside has been unlinked, and that is what later makes
  // finishCurrent sync this folder.
  current_ = CurrentDirectory{*entryName, *identity, std::move(stream), false};
}

// Reads the entry by name again without following links, and confirms it is still the same
// single-link regular file of this user that was examined before, so the unlink cannot hit a file
// swapped in since.
bool ThumbnailDiskCache::RetiredDirectoryCleaner::regularEntry(const std::string& entryName,
                                                               const FileIdentity& identity, int directoryFD) const {
  struct stat status {};
  if (posix::retryEINTR([&] { return inspection_.statusAt(directoryFD, entryName, &status, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    return false;
  }
  return S_ISREG(status.st_mode) && status.st_uid == inspection_.effectiveUser() && status.st_nlink == 1 &&
         static_cast<std::uint64_t>(status.st_dev) == identity.device &&
         static_cast<std::uint64_t>(status.st_ino) == identity.inode;
}

void ThumbnailDiskCache::RetiredDirectoryCleaner::processRetiredEntry(CurrentDirectory& directory) {
  // A retired folder that was renamed, replaced or re-permissioned since it was opened is
  // abandoned without being removed.
  if (!nameMatchesDirectory(directory.name, directory.identity, applicationFD(), inspection_)) {
    finishCurrent(false);
    return;
  }
  errno = 0;
  const struct dirent* entry = ::readdir(directory.stream.get());
  if (entry == nullptr) {
    // readdir returns null both at the end and on error; only an errno still at 0 means the
    // listing was complete and the folder may be removed.
    finishCurrent(errno == 0);
    return;
  }
  const auto entryName = name(*entry);
  // Only payload, legacy payload and staging names are deleted. An unrelated name stays, so the
  // folder stays non-empty and its later removal fails.
  if (!entryName || *entryName == "." || *entryName == ".." || entryKind(*entryName) == EntryKind::unrelated) {
    return;
  }
  const int directoryFD = ::dirfd(directory.stream.get());
  struct stat status {};
  if (posix::retryEINTR([&] { return inspection_.statusAt(directoryFD, *entryName, &status, AT_SYMLINK_NOFOLLOW); }) !=
          0 ||
      !S_ISREG(status.st_mode) || status.st_uid != inspection_.effectiveUser() || status.st_nlink != 1) {
    return;
  }
  // This identity, taken at the first look, is what every retry below must find under the name
  // again.
  const FileIdentity identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  // Each pass checks the folder and the file again before unlinking, so a retry after EINTR never
  // acts on a stale check; any other failure leaves the file in place.
  for (;;) {
    if (!nameMatchesDirectory(directory.name, directory.identity, applicationFD(), inspection_) ||
        !regularEntry(*entryName, identity, directoryFD)) {
      return;
    }
    errno = 0;
    if (operations_.unlinkat(directoryFD, *entryName, 0) == 0) {
      directory.changed = true;
      return;
    }
    if (errno != EINTR) return;
  }
}

void ThumbnailDiskCache::RetiredDirectoryCleaner::finishCurrent(bool completedEnumeration) {
  if (!current_) return;
  bool synced = true;
  // Deletions are synced to disk before the folder itself is removed; a folder from which nothing
  // was deleted needs no sync.
  if (current_->changed) {
    const int directoryFD = ::dirfd(current_->stream.get());
    synced = posix::retryEINTR([&] { return operations_.fsync(directoryFD); }) == 0;
  }
  // Name and identity are copied out first, because reset() closes the stream the folder was read
  // through.
  const std::string directoryName = std::move(current_->name);
  const DirectoryIdentity identity = current_->identity;
  current_.reset();
  // A folder left behind is tried again by a later launch.
  if (!completedEnumeration || !synced) return;
  // AT_REMOVEDIR fails on a folder that still holds anything, which ends the loop and leaves the
  // folder in place.
  for (;;) {
    if (!nameMatchesDirectory(directoryName, identity, applicationFD(), inspection_)) return;
    errno = 0;
    if (operations_.unlinkat(applicationFD(), directoryName, AT_REMOVEDIR) == 0) break;
    if (errno != EINTR) return;
  }
  // Syncs the application folder so the removal lasts; the result is ignored.
  posix::retryEINTR([&] { return operations_.fsync(applicationFD()); });
}

// A second call does nothing.
void ThumbnailDiskCache::RetiredDirectoryCleaner::finish() {
  if (finished_) return;
  finished_ = true;
  current_.reset();
  applicationStream_.reset();
  // Closing lockHolder_ drops this cleaner's descriptor on the locked application folder.
  lockHolder_.reset();
}

}  // namespace kestrune
