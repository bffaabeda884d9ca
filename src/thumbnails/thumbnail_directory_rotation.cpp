// Setting the cache up at launch: the application folder is locked for the cache's life, a
// fresh empty folder is swapped in under "thumbnails" by one atomic rename, and the previous
// one is handed to the background cleaner. Start-up itself deletes nothing.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/posix.hpp"
#include "platform/xdg_dirs.hpp"
#include "thumbnails/retired_directory_cleaner.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace kestrune {
namespace {

// Opening refuses a link or a non-directory.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// Random names are tried up to 16 times; only a name clash (EEXIST) moves on to the next try.
constexpr int kFreshNameAttempts = 16;

UniqueFd openDirectoryAt(int parentFD, const std::string& name) {
  return UniqueFd(posix::retryEINTR([&] { return ::openat(parentFD, name.c_str(), kDirectoryOpenFlags); }));
}

}  // namespace

// Every call returns the same queue, made on first use.
std::shared_ptr<DispatchQueue> ThumbnailDiskCache::retiredCleanupQueue() {
  // Deliberately never destroyed: a queue torn down at exit would make the process wait for a
  // large retired folder to be emptied.
  static const auto* queue = new std::shared_ptr<DispatchQueue>(
      std::make_shared<SerialQueue>(std::string(kCleanupQueueLabel), QualityOfService::utility));
  return *queue;
}

std::shared_ptr<ThumbnailDiskCache> ThumbnailDiskCache::platformDefault() {
  const std::filesystem::path base = XdgDirs::makeFolder(XdgDirs::cacheHome());
  // An empty path from makeFolder means there is no usable base folder, so no cache is made.
  if (base.empty()) return nullptr;
  return create(base, kDefaultDiskCapBytes, kDefaultMaximumPayloadBytes, kDefaultMaximumEntries,
                POSIXOperations::live());
}

std::shared_ptr<ThumbnailDiskCache> ThumbnailDiskCache::create(const std::filesystem::path& baseDirectory,
                                                               std::uint64_t diskCapBytes,
                                                               std::int64_t maximumPayloadBytes,
                                                               std::int64_t maximumEntries, POSIXOperations operations,
                                                               InspectionOperations inspection,
                                                               std::shared_ptr<DispatchQueue> cleanupQueue) {
  // Limits are clamped, not rejected: a disk cap above kLargestDiskCapBytes is cut down to it, and
  // maximumEntries of 0 becomes 1.
  auto cache = std::make_shared<ThumbnailDiskCache>(
      Passkey{}, std::min(diskCapBytes, kLargestDiskCapBytes),
      std::clamp<std::int64_t>(maximumPayloadBytes, 1, kDefaultMaximumPayloadBytes),
      std::clamp<std::int64_t>(maximumEntries, 1, kLargestMaximumEntries), std::move(operations),
      std::move(inspection));
  // The empty last component gives the path a trailing separator.
  cache->cacheDirectoryURL_ =
      baseDirectory / std::string(kApplicationDirectoryName) / std::string(kCacheDirectoryName) / "";
  const auto& ops = cache->operations_;
  const auto& inspect = cache->inspection_;

  // The base is a resolved path; O_NOFOLLOW refuses it when it has become a link since.
  UniqueFd base(posix::retryEINTR([&] { return ::open(baseDirectory.c_str(), kDirectoryOpenFlags); }));
  if (!base) return nullptr;
  // The application folder is created if missing, then must be a directory of this user and is
  // made private.
  auto application = openManagedDirectory(std::string(kApplicationDirectoryName), base.get(), ops, inspect);
  if (!application) return nullptr;
  // Another running instance owns "thumbnails" while it holds this lock; retiring that folder
  // would empty its live cache underneath it, so this instance goes without a disk cache.
  if (posix::retryEINTR([&] { return ::flock(application->get(), LOCK_EX | LOCK_NB); }) != 0) return nullptr;
  // The current "thumbnails" folder is created empty on a first launch, so the swap below always
  // has two folders.
  auto prior = openManagedDirectory(std::string(kCacheDirectoryName), application->get(), ops, inspect);
  if (!prior) return nullptr;
  auto fresh = rotateFreshCacheDirectory(prior->get(), application->get(), ops, inspect);
  if (!fresh) return nullptr;
  // After the swap, the prior folder carries the retired name; its descriptor is no longer needed,
  // since the cleaner finds the folder by listing.
  prior.reset();
  cache->applicationDirectoryFD_ = std::move(*application);
  cache->cacheDirectoryFD_ = std::move(*fresh);
  // Scheduling returns nothing. If it fails, the cache is still returned and the retired folders
  // wait for a later launch.
  scheduleRetiredCleanup(cache->applicationDirectoryFD_.get(), ops, inspect,
                         cleanupQueue ? cleanupQueue : retiredCleanupQueue());
  return cache;
}

std::optional<UniqueFd> ThumbnailDiskCache::openManagedDirectory(const std::string& name, int parentFD,
                                                                 const POSIXOperations& operations,
                                                                 const InspectionOperations& inspection) {
  // An existing entry is accepted here and judged by what it opens as, not by the mkdir result.
  if (::mkdirat(parentFD, name.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  UniqueFd fd = openDirectoryAt(parentFD, name);
  if (!fd) return std::nullopt;
  struct stat status {};
  // fstat on the opened descriptor checks what was actually opened, not whatever the name points
  // at now.
  if (inspection.status(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != inspection.effectiveUser()) {
    return std::nullopt;
  }
  if (!applyPrivateMetadata(fd.get(), 0700, operations, inspection)) return std::nullopt;
  return fd;
}

std::optional<ThumbnailDiskCache::DirectoryIdentity> ThumbnailDiskCache::directoryIdentity(
    int fd, const InspectionOperations& inspection) {
  struct stat status {};
  if (inspection.status(fd, &status) != 0) return std::nullopt;
  // The 07777 mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700:
  // both 0755 and 01700 are refused.
  if (!S_ISDIR(status.st_mode) || status.st_uid != inspection.effectiveUser() || (status.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return DirectoryIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// True only if the name, read without following a link, now names this exact device and inode as a
// 0700 directory of this user; any stat failure gives false.
bool ThumbnailDiskCache::nameMatchesDirectory(const std::string& name, const DirectoryIdentity& identity, int parentFD,
                                              const InspectionOperations& inspection) {
  struct stat status {};
  if (posix::retryEINTR([&] { return inspection.statusAt(parentFD, name, &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return false;
  }
  return S_ISDIR(status.st_mode) && status.st_uid == inspection.effectiveUser() && (status.st_mode & 07777) == 0700 &&
         static_cast<std::uint64_t>(status.st_dev) == identity.device &&
         static_cast<std::uint64_t>(status.st_ino) == identity.inode;
}

// Removes the folder only while its name still leads to the expected inode; AT_REMOVEDIR fails on
// a non-empty folder. Only EINTR is retried, each time after a fresh check, and the parent folder
// is synced after a removal.
void ThumbnailDiskCache::removeEmptyDirectoryIfMatching(const std::string& name, const DirectoryIdentity& identity,
                                                        int parentFD, const POSIXOperations& operations,
                                                        const InspectionOperations& inspection) {
  for (;;) {
    if (!nameMatchesDirectory(name, identity, parentFD, inspection)) return;
    errno = 0;
    if (operations.unlinkat(parentFD, name, AT_REMOVEDIR) == 0) break;
    if (errno != EINTR) return;
  }
  posix::retryEINTR([&] { return operations.fsync(parentFD); });
}

std::optional<UniqueFd> ThumbnailDiskCache::rotateFreshCacheDirectory(int priorFD, int applicationFD,
                                                                      const POSIXOperations& operations,
                                                                      const InspectionOperations& inspection) {
  // The prior folder must already be a private 0700 folder of this user, or no rotation happens.
  const auto priorIdentity = directoryIdentity(priorFD, inspection);
  if (!priorIdentity) return std::nullopt;

  std::string freshName;
  bool made = false;
  for (int attempt = 0; attempt < kFreshNameAttempts && !made; ++attempt) {
    // The fresh folder gets a retired name from the start, so a folder left over when setup fails
    // before the swap is one the background cleaner will take.
    freshName = std::string(kRetiredPrefix) + Uuid::random().text();
    if (::mkdirat(applicationFD, freshName.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  if (!made) return std::nullopt;

  UniqueFd fresh = openDirectoryAt(applicationFD, freshName);
  if (!fresh) return std::nullopt;
  if (!applyPrivateMetadata(fresh.get(), 0700, operations, inspection)) return std::nullopt;
  const auto freshIdentity = directoryIdentity(fresh.get(), inspection);
  if (!freshIdentity) return std::nullopt;

  const std::string cacheName(kCacheDirectoryName);
  // Both names are checked right before the swap, and both folders must be on one device. After
  // the swap, "thumbnails" names the fresh folder and the retired name names the old one.
  if (freshIdentity->device != priorIdentity->device ||
      !nameMatchesDirectory(freshName, *freshIdentity, applicationFD, inspection) ||
      !nameMatchesDirectory(cacheName, *priorIdentity, applicationFD, inspection) ||
      operations.renameat2(applicationFD, cacheName, applicationFD, freshName, kRenameSwap) != 0) {
    // The descriptor is closed first; the still-empty fresh folder is then removed only if its
    // name still matches.
    fresh.reset();
    removeEmptyDirectoryIfMatching(freshName, *freshIdentity, applicationFD, operations, inspection);
    return std::nullopt;
  }
  // Past the swap nothing is undone: the previous folder now carries a retired name.
  if (!nameMatchesDirectory(cacheName, *freshIdentity, applicationFD, inspection) ||
      !nameMatchesDirectory(freshName, *priorIdentity, applicationFD, inspection)) {
    return std::nullopt;
  }
  // The swap is synced to disk before the new folder is used; a failed sync means no cache.
  if (posix::retryEINTR([&] { return operations.fsync(applicationFD); }) != 0) return std::nullopt;
  return fresh;
}

void ThumbnailDiskCache::scheduleRetiredCleanup(int applicationFD, const POSIXOperations& operations,
                                                const InspectionOperations& inspection,
                                                const std::shared_ptr<DispatchQueue>& queue) {
  // A descriptor of its own, so the scan has its own read position.
  UniqueFd fd = openDirectoryAt(applicationFD, ".");
  if (!fd) return;
  struct stat status {};
  // Checked on the new descriptor. st_dev is kept so the cleaner can refuse retired folders on
  // another device.
  if (inspection.status(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != inspection.effectiveUser()) {
    return;
  }
  // The duplicate shares the open file, and so the flock, of the application folder; the cleaner
  // holds it until it finishes.
  UniqueFd lockHolder(::fcntl(applicationFD, F_DUPFD_CLOEXEC, 0));
  if (!lockHolder) return;
  RetiredDirectoryCleaner::Stream stream(::fdopendir(fd.get()));
  if (!stream) return;
  // From here fdopendir's stream owns the descriptor.
  fd.release();
  auto cleaner = std::make_shared<RetiredDirectoryCleaner>(std::move(stream), static_cast<std::uint64_t>(status.st_dev),
                                                           std::move(lockHolder), operations, inspection, queue);
  // The captured shared_ptr keeps the cleaner alive until its first batch runs; later batches
  // capture shared_from_this the same way.
  queue->async([cleaner] { cleaner->runBatch(); });
}

}  // namespace kestrune
