// The writing half of the disk cache: stores published by rename, eviction, removal, clearing
// and pruning. Before and after every step the names involved must still denote what the store
// made or found, so a name swapped underneath by another process is never published,
// overwritten or deleted.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <limits>
#include <tuple>

#include "platform/posix.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace kestrune {
namespace {

constexpr int kStagingCreateAttempts = 16;

// Each attempt draws a fresh random identifier, so an EEXIST collision in the loop below is
// retried under a new name rather than the same one.
std::string stagingName() { return ".thumbnail-" + Uuid::random().text() + ".partial"; }

// Oldest first; equal times fall back to the name so the order never depends on the listing.
std::vector<ThumbnailDiskCache::CacheEntry> evictionOrder(const std::vector<ThumbnailDiskCache::CacheEntry>& entries,
                                                          const std::string& excludedName) {
  // Only `payload` entries can be evicted; leftovers are handled separately, and the excluded name
  // keeps a replacement from evicting the entry it is about to replace.
  std::vector<ThumbnailDiskCache::CacheEntry> candidates;
  for (const auto& entry : entries) {
    if (entry.kind == ThumbnailDiskCache::EntryKind::payload && entry.name != excludedName) {
      candidates.push_back(entry);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.modifiedSeconds, a.modifiedNanoseconds, a.name) <
           std::tie(b.modifiedSeconds, b.modifiedNanoseconds, b.name);
  });
  return candidates;
}

bool isLeftover(ThumbnailDiskCache::EntryKind kind) {
  return kind == ThumbnailDiskCache::EntryKind::legacyPayload || kind == ThumbnailDiskCache::EntryKind::staging;
}

}  // namespace

// fsync on the directory descriptor makes the renames and unlinks done through it durable. The
// boolean result is what decides whether a publication stands or is rolled back.
bool ThumbnailDiskCache::syncDirectory() {
  return posix::retryEINTR([&] { return operations_.fsync(cacheDirectoryFD_.get()); }) == 0;
}

// regularEntry yields nothing for anything but a regular file of the effective user, so this is
// false for symlinks, directories, foreign files, a missing name, or a file that also has another
// hard link.
bool ThumbnailDiskCache::showsSingleLink(const std::string& name, const FileIdentity& identity) const {
  const auto entry = regularEntry(name);
  return entry && entry->linkCount == 1 && entry->identity() == identity;
}

bool ThumbnailDiskCache::guardedRemoval(const std::string& name, const FileIdentity& identity) {
  for (;;) {
    // The name is re-inspected on every pass, including after an EINTR, because another process
    // may have swapped it in the meantime.
    if (!showsSingleLink(name, identity)) return false;
    errno = 0;
    if (operations_.unlinkat(cacheDirectoryFD_.get(), name, 0) == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

// Same test as showsSingleLink, but made on the open descriptor with fstat, so it catches a hard
// link added while the staging file was being written.
bool ThumbnailDiskCache::descriptor(int fd, const FileIdentity& identity) const {
  struct stat status {};
  if (inspection_.status(fd, &status) != 0) return false;
  return isRegularFileOfUser(status) && status.st_nlink == 1 &&
         static_cast<std::uint64_t>(status.st_dev) == identity.device &&
         static_cast<std::uint64_t>(status.st_ino) == identity.inode;
}

// A zero return counts as no progress and fails, as does any error other than EINTR. Example: for
// 10 bytes, writes reporting 4 and then 6 end with done == 10 and true.
bool ThumbnailDiskCache::writeExactly(ByteView bytes, int fd, const POSIXOperations& operations) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    errno = 0;
    const std::int64_t written =
        operations.write(fd, bytes.data() + done, static_cast<std::int64_t>(bytes.size() - done));
    if (written > 0) {
      // A table that claims more than it was given must not push the cursor past the end.
      done += static_cast<std::size_t>(std::min<std::int64_t>(written, static_cast<std::int64_t>(bytes.size() - done)));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

ThumbnailDiskCache::StoreOutcome ThumbnailDiskCache::storeReturningIdentity(ByteView payload, const Uuid& id,
                                                                            bool evictingOlderEntries) {
  // Empty payloads and payloads larger than either limit are refused before the lock is taken, so
  // they never touch the disk or the totals.
  if (payload.empty() || payload.size() > static_cast<std::uint64_t>(maximumPayloadBytes_) ||
      payload.size() > diskCapBytes_) {
    return {StoreResult::failed, std::nullopt};
  }
  std::lock_guard guard(lock_);
  // The identity is cleared before and after, so the returned identity can only come from this
  // call's own publication.
  lastStoredIdentity_.reset();
  const StoreResult result = storeLocked(payload, id, evictingOlderEntries);
  StoreOutcome outcome{result, std::nullopt};
  if (result == StoreResult::stored) {
    outcome.identity = lastStoredIdentity_;
  } else {
    // Any non-stored outcome may have left removals or half-done steps on disk, so the running
    // totals are dropped and the next store lists the folder again.
    knownTotals_.reset();
  }
  lastStoredIdentity_.reset();
  return outcome;
}

ThumbnailDiskCache::StoreResult ThumbnailDiskCache::storeLocked(ByteView payload, const Uuid& id,
                                                                bool evictingOlderEntries) {
  const int directory = cacheDirectoryFD_.get();
  const std::string targetName = entryName(id);
  const auto payloadSize = static_cast<std::uint64_t>(payload.size());

  // An old entry that is not exactly what the cache makes is left alone, and so is the store.
  struct stat target {};
  errno = 0;
  // ENOENT means a new entry. Any other status failure fails the store before anything is created.
  if (posix::retryEINTR([&] { return inspection_.statusAt(directory, targetName, &target, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    if (errno != ENOENT) return StoreResult::failed;
  } else {
    // An existing entry must be a regular file of the user with mode exactly 0600.
    if (!isRegularFileOfUser(target) || (target.st_mode & 0777) != 0600) return StoreResult::failed;
    // It must also agree on device and inode with privateRegularEntry's view, or the store gives
    // up.
    const auto existing = privateRegularEntry(targetName);
    if (!existing || existing->device != static_cast<std::uint64_t>(target.st_dev) ||
        existing->inode != static_cast<std::uint64_t>(target.st_ino)) {
      return StoreResult::failed;
    }
  }

  switch (prepareForStore(targetName, payloadSize, evictingOlderEntries)) {
    case StorePreparation::ready:
      break;
    case StorePreparation::capacityReached:
      return StoreResult::capacityReached;
    case StorePreparation::failed:
      return StoreResult::failed;
  }

  StagedEntry staged;
  int fd = -1;
  // At most kStagingCreateAttempts names are tried. Only EEXIST leads to another attempt; any
  // other open error fails at once.
  for (int attempt = 0; attempt < kStagingCreateAttempts && fd < 0; ++attempt) {
    staged.name = stagingName();
    // Not repeated on EINTR: an interrupted exclusive create may have made the entry already.
    fd = ::openat(directory, staged.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return StoreResult::failed;
  }
  if (fd < 0) return StoreResult::failed;

  struct stat created {};
  // The identity recorded here is what every later guardedRemoval and showsSingleLink check
  // compares against.
  if (inspection_.status(fd, &created) != 0 || !isRegularFileOfUser(created) || created.st_nlink != 1) {
    // Without a proven identity the staging file cannot be removed safely; a later listing will.
    operations_.close(fd);
    return StoreResult::failed;
  }
  staged.identity = {static_cast<std::uint64_t>(created.st_dev), static_cast<std::uint64_t>(created.st_ino)};

  // Private metadata, the full payload and an fsync of the file all come before any rename, so the
  // name published later refers to synced bytes.
  if (!applyPrivateMetadata(fd, 0600, operations_, inspection_) || !writeExactly(payload, fd, operations_) ||
      posix::retryEINTR([&] { return operations_.fsync(fd); }) != 0) {
    operations_.close(fd);
    guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }
  if (!descriptor(fd, staged.identity)) {
    operations_.close(fd);
    guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }
  // close is not repeated: on Linux the descriptor is gone whatever it reports.
  if (operations_.close(fd) != 0 || !showsSingleLink(staged.name, staged.identity)) {
    guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }

  errno = 0;
  // The target is inspected a second time because it may have appeared, vanished or changed while
  // the payload was written.
  if (posix::retryEINTR([&] { return inspection_.statusAt(directory, targetName, &target, AT_SYMLINK_NOFOLLOW); }) !=
      0) {
    if (errno != ENOENT) {
      guardedRemoval(staged.name, staged.identity);
      return StoreResult::failed;
    }
    // A new entry: an exclusive rename never replaces what may have appeared meanwhile.
    if (!showsSingleLink(staged.name, staged.identity)) {
      guardedRemoval(staged.name, staged.identity);
      return StoreResult::failed;
    }
    if (operations_.renameat2(directory, staged.name, directory, targetName, kRenameExclusive) != 0) {
      guardedRemoval(staged.name, staged.identity);
      return StoreResult::failed;
    }
    if (!showsSingleLink(targetName, staged.identity)) return StoreResult::failed;
    // If the directory sync fails, the file is moved back to its staging name. Only when that
    // rollback succeeds is it deleted there; otherwise the published name is left untouched.
    if (!syncDirectory()) {
      if (rollbackNewPublication(targetName, staged)) guardedRemoval(staged.name, staged.identity);
      return StoreResult::failed;
    }
    recordPublication(payloadSize, 1, 0);
    lastStoredIdentity_ = staged.identity;
    return StoreResult::stored;
  }

  // A replacement, by swapping the two names; a filesystem that cannot swap fails the store
  // rather than have the old entry overwritten by a plain rename.
  if (!isRegularFileOfUser(target) || target.st_nlink != 1) {
    guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }
  const FileIdentity oldIdentity{static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino)};
  // A negative size is counted as zero, so the later subtraction in recordPublication cannot be
  // driven by it.
  const std::uint64_t oldSize = target.st_size > 0 ? static_cast<std::uint64_t>(target.st_size) : 0;
  // Both names are rechecked just before the swap, so only the exact pair inspected above is
  // exchanged.
  if (!showsSingleLink(targetName, oldIdentity) || !showsSingleLink(staged.name, staged.identity)) {
    guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }
  if (operations_.renameat2(directory, staged.name, directory, targetName, kRenameSwap) != 0) {
    guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }
  // After the swap, each name must show the other's file: the target holds the staged identity and
  // the staging name holds the old one.
  if (!showsSingleLink(targetName, staged.identity) || !showsSingleLink(staged.name, oldIdentity)) {
    return StoreResult::failed;
  }
  if (!syncDirectory()) {
    // The rollback swaps the names back; the new file, now under the staging name again, is
    // deleted only if the swap back succeeded.
    if (rollbackReplacement(targetName, staged, oldIdentity)) guardedRemoval(staged.name, staged.identity);
    return StoreResult::failed;
  }
  // The old entry now lives under the staging name; a later listing removes it if this fails.
  if (!guardedRemoval(staged.name, oldIdentity)) return StoreResult::failed;
  if (!syncDirectory()) return StoreResult::failed;
  // A replacement adds no entry. It adds the new size and subtracts the old one; with known bytes
  // 30, new 25 and old 20, the total becomes 35.
  recordPublication(payloadSize, 0, oldSize);
  lastStoredIdentity_ = staged.identity;
  return StoreResult::stored;
}

bool ThumbnailDiskCache::rollbackNewPublication(const std::string& targetName, const StagedEntry& staged) {
  const int directory = cacheDirectoryFD_.get();
  // Undoing a new publication requires the target to still hold the staged file and the staging
  // name to be free (ENOENT). The exclusive rename then never overwrites anything.
  if (!showsSingleLink(targetName, staged.identity)) return false;
  struct stat status {};
  errno = 0;
  if (posix::retryEINTR([&] { return inspection_.statusAt(directory, staged.name, &status, AT_SYMLINK_NOFOLLOW); }) ==
          0 ||
      errno != ENOENT) {
    return false;
  }
  if (operations_.renameat2(directory, targetName, directory, staged.name, kRenameExclusive) != 0) {
    return false;
  }
  if (!showsSingleLink(staged.name, staged.identity)) return false;
  return syncDirectory();
}

bool ThumbnailDiskCache::rollbackReplacement(const std::string& targetName, const StagedEntry& staged,
                                             const FileIdentity& originalIdentity) {
  const int directory = cacheDirectoryFD_.get();
  // Both names must still show the swapped pair before they are swapped back, and the reverse pair
  // afterwards. True is returned only once the directory has synced.
  if (!showsSingleLink(targetName, staged.identity) || !showsSingleLink(staged.name, originalIdentity)) return false;
  if (operations_.renameat2(directory, staged.name, directory, targetName, kRenameSwap) != 0) {
    return false;
  }
  if (!showsSingleLink(targetName, originalIdentity) || !showsSingleLink(staged.name, staged.identity)) return false;
  return syncDirectory();
}

ThumbnailDiskCache::StorePreparation ThumbnailDiskCache::prepareForStore(const std::string& targetName,
                                                                         std::uint64_t payloadSize,
                                                                         bool evictingOlderEntries) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Fast path: there are totals from a recent listing, fewer than kStoresBetweenListings stores
  // have been made since, the byte sum cannot overflow, the cap holds, and one more entry stays
  // below the maximum.
  if (knownTotals_ && storesSinceEnumeration_ < kStoresBetweenListings && knownTotals_->bytes <= kMax - payloadSize &&
      knownTotals_->bytes + payloadSize <= diskCapBytes_ && knownTotals_->entries + 1 < maximumEntries_) {
    return StorePreparation::ready;
  }
  knownTotals_.reset();
  // Slow path: the folder is listed again, and the totals are rebuilt from what the listing shows.
  const auto snapshot = directoryEntries();
  if (!snapshot) return StorePreparation::failed;

  std::uint64_t used = 0;
  for (const auto& entry : snapshot->entries) {
    if (entry.kind != EntryKind::payload) continue;
    // A sum that would overflow fails the preparation instead of wrapping.
    if (entry.size > kMax - used) return StorePreparation::failed;
    used += entry.size;
  }
  if (payloadSize > kMax - used) return StorePreparation::failed;
  std::uint64_t projected = used + payloadSize;
  // names starts from every name in the folder, not only payloads, so unrelated and leftover names
  // also count against maximumEntries_.
  std::int64_t names = snapshot->nameCount;

  bool removed = false;
  // Once something has been removed, the directory is synced before failing, but the result stays
  // `failed` whatever the sync returns.
  const auto failAfterSync = [&] {
    if (removed) syncDirectory();
    return StorePreparation::failed;
  };
  // Leftover staging and legacy files are always removed on this path, before any capacity
  // decision is made.
  for (const auto& entry : snapshot->entries) {
    if (!isLeftover(entry.kind)) continue;
    if (!guardedRemoval(entry.name, entry.identity())) return failAfterSync();
    --names;
    removed = true;
  }

  if (projected > diskCapBytes_) {
    if (!evictingOlderEntries) {
      if (removed && !syncDirectory()) return StorePreparation::failed;
      return StorePreparation::capacityReached;
    }
    // Example: with cap 100, payloads of 40 (oldest) and 30, and a new payload of 50, projected is
    // 120. Evicting the 40 brings it to 80, and the loop stops.
    for (const auto& candidate : evictionOrder(snapshot->entries, targetName)) {
      if (projected <= diskCapBytes_) break;
      if (!guardedRemoval(candidate.name, candidate.identity())) return failAfterSync();
      projected -= candidate.size;
      --names;
      removed = true;
    }
  }
  // Eviction only runs for bytes, so an entry count at or over the maximum fails here even after
  // evicting.
  if (projected > diskCapBytes_ || names >= maximumEntries_) return failAfterSync();
  if (removed && !syncDirectory()) return StorePreparation::failed;

  // The stored bytes leave out the new payload; recordPublication adds it only once the file is
  // actually published.
  knownTotals_ = KnownTotals{projected - payloadSize, names};
  storesSinceEnumeration_ = 0;
  return StorePreparation::ready;
}

void ThumbnailDiskCache::recordPublication(std::uint64_t addedBytes, std::int64_t addedEntries,
                                           std::uint64_t removedBytes) {
  // Without totals nothing is counted, and storesSinceEnumeration_ is not advanced either.
  if (!knownTotals_) return;
  // Overflow on addition, or subtracting more than is known, discards the totals instead of
  // storing a wrong figure.
  if (knownTotals_->bytes > std::numeric_limits<std::uint64_t>::max() - addedBytes ||
      knownTotals_->bytes + addedBytes < removedBytes) {
    knownTotals_.reset();
    return;
  }
  knownTotals_->bytes = knownTotals_->bytes + addedBytes - removedBytes;
  knownTotals_->entries += addedEntries;
  ++storesSinceEnumeration_;
}

bool ThumbnailDiskCache::remove(const Uuid& id, const FileIdentity& identity) {
  std::lock_guard guard(lock_);
  knownTotals_.reset();
  const std::string name = entryName(id);
  // A missing name, or one that is not a regular file of the user, falls through to the status
  // check below.
  if (const auto entry = regularEntry(name)) {
    // Another file under the name is not the one asked about; it stays.
    if (entry->identity() != identity) return true;
    // A file with extra hard links is not unlinked, and the call reports false.
    if (entry->linkCount > 1) return false;
    if (!guardedRemoval(name, identity)) return false;
    return syncDirectory();
  }
  struct stat status {};
  errno = 0;
  const int result = posix::retryEINTR(
      [&] { return inspection_.statusAt(cacheDirectoryFD_.get(), name, &status, AT_SYMLINK_NOFOLLOW); });
  // Success needs the name to be truly absent. A directory or a foreign file under the name gives
  // false.
  return result != 0 && errno == ENOENT;
}

bool ThumbnailDiskCache::clear() {
  std::lock_guard guard(lock_);
  knownTotals_.reset();
  const auto snapshot = directoryEntries();
  if (!snapshot) return false;
  bool succeeded = true;
  bool removed = false;
  // Every listed entry is tried, whatever its kind. guardedRemoval still spares anything that is
  // not a private single-link regular file.
  for (const auto& entry : snapshot->entries) {
    if (guardedRemoval(entry.name, entry.identity())) {
      removed = true;
    } else {
      succeeded = false;
    }
  }
  if (removed && !syncDirectory()) return false;
  return succeeded;
}

std::unique_lock<std::mutex> ThumbnailDiskCache::acquireLock() { return std::unique_lock(lock_); }

// The parameter only proves, in debug builds, that the caller holds this cache's mutex.
void ThumbnailDiskCache::forgetKnownTotals(const std::unique_lock<std::mutex>& held) {
  assert(held.owns_lock() && held.mutex() == &lock_);
  (void)held;
  knownTotals_.reset();
}

bool ThumbnailDiskCache::pruneLocked(const std::unique_lock<std::mutex>& held) {
  assert(held.owns_lock() && held.mutex() == &lock_);
  (void)held;
  return pruneHeld();
}

// Unlike prepareForStore, pruning keeps going after a failed removal and reports false at the end.
bool ThumbnailDiskCache::pruneHeld() {
  const auto snapshot = directoryEntries();
  if (!snapshot) return false;
  std::uint64_t used = 0;
  for (const auto& entry : snapshot->entries) {
    if (entry.kind != EntryKind::payload) continue;
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - used) return false;
    used += entry.size;
  }
  bool succeeded = true;
  bool removed = false;
  for (const auto& entry : snapshot->entries) {
    if (!isLeftover(entry.kind)) continue;
    if (guardedRemoval(entry.name, entry.identity())) {
      removed = true;
    } else {
      succeeded = false;
    }
  }
  if (used > diskCapBytes_) {
    // An empty excluded name makes every payload a candidate for eviction.
    for (const auto& candidate : evictionOrder(snapshot->entries, std::string())) {
      if (used <= diskCapBytes_) break;
      if (guardedRemoval(candidate.name, candidate.identity())) {
        // used falls only for removals that succeeded, so the result stays false while the folder
        // remains over the cap.
        used -= candidate.size;
        removed = true;
      } else {
        succeeded = false;
      }
    }
  }
  if (removed && !syncDirectory()) return false;
  return succeeded && used <= diskCapBytes_;
}

}  // namespace kestrune
