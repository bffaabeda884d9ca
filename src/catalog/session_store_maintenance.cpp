/*
 * Deletes one session file, reports how many session files exist and their total size, and clears
 * every listed session file, all through the injected Operations table. Each entry point opens the
 * sessions directory without creating it, and treats a missing directory as already empty rather
 * than as an error. Removals match the entry's device and inode against what was just observed
 * before unlinking. The directory is then flushed, and a failed flush turns a removal into a
 * durability-uncertain outcome rather than a failure.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "catalog/session_store_internal.hpp"
#include "platform/posix.hpp"

namespace kestrune::SessionStore {

namespace {

// Uses the caller's synchronizer when one is given; otherwise fsyncs the directory, repeating the
// call while it is interrupted, and succeeds only on a zero result.
bool synchronize(const DirectorySynchronizer& given, int fd, const Operations& operations) {
  if (given) return given(fd);
  return posix::retryEINTR([&] { return operations.fsync(fd); }) == 0;
}

// Returns nullopt instead of a wrapped total when the sum passes 2^64 - 1, for example with two
// files of 2^63 bytes each; callers treat that as unavailable or failed.
std::optional<std::uint64_t> totalSize(const std::vector<OwnedSessionFile>& files) {
  std::uint64_t total = 0;
  for (const OwnedSessionFile& file : files) {
    if (__builtin_add_overflow(total, file.size, &total)) return std::nullopt;
  }
  return total;
}

}  // namespace

SessionDeleteOutcome deleteSession(std::string_view identity, const std::optional<std::filesystem::path>& dataDirectory,
                                   const DirectorySynchronizer& directorySynchronizer, const Operations& operations) {
  // false asks for no creation, so a missing directory means the session is already gone.
  const auto opened = openSessionsDirectory(dataDirectory, false, {}, operations);
  if (opened.kind == SessionsDirectoryOutcome::Case::missing) return SessionDeleteOutcome::alreadyMissing;
  if (opened.kind != SessionsDirectoryOutcome::Case::opened) return SessionDeleteOutcome::failed;
  const int folder = opened.directory->fd();

  const std::string name = fileName(identity);
  // Only names that match the store's own naming can be deleted, so no other file in the folder is
  // reachable through an identity.
  if (!isOwnedSessionFileName(name)) return SessionDeleteOutcome::failed;
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW stats the entry itself, so a symlink under the session name is refused by
  // the S_ISREG check rather than followed.
  if (operations.fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? SessionDeleteOutcome::alreadyMissing : SessionDeleteOutcome::failed;
  }
  if (!S_ISREG(status.st_mode)) return SessionDeleteOutcome::failed;
  // The record carries the device and inode just observed, for unlinkExactRegularFile to match
  // against the entry it removes.
  OwnedSessionFile record;
  record.name = name;
  record.device = static_cast<std::uint64_t>(status.st_dev);
  record.inode = static_cast<std::uint64_t>(status.st_ino);
  // A negative st_size is clamped to 0 rather than converted to a huge unsigned size.
  record.size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  if (!unlinkExactRegularFile(record, folder, operations)) return SessionDeleteOutcome::failed;
  // The unlink has already happened, so a failed flush reports removal with uncertain durability,
  // never failure.
  return synchronize(directorySynchronizer, folder, operations) ? SessionDeleteOutcome::removed
                                                                : SessionDeleteOutcome::removedDurabilityUncertain;
}

SessionStorageStatus status(const std::optional<std::filesystem::path>& dataDirectory,
                            std::int64_t maximumDirectoryEntries, const Operations& operations) {
  const auto opened = openSessionsDirectory(dataDirectory, false, {}, operations);
  // A missing directory reports zero files and zero bytes against the cap.
  if (opened.kind == SessionsDirectoryOutcome::Case::missing) return SessionStorageStatus::available(0, 0, kSessionCap);
  if (opened.kind != SessionsDirectoryOutcome::Case::opened) return SessionStorageStatus::unavailable();
  // The entry limit bounds the listing, and a failed listing makes the status unavailable.
  const auto files = ownedSessionFiles(opened.directory->fd(), maximumDirectoryEntries, operations);
  if (!files) return SessionStorageStatus::unavailable();
  const auto bytes = totalSize(*files);
  if (!bytes) return SessionStorageStatus::unavailable();
  return SessionStorageStatus::available(static_cast<std::int64_t>(files->size()), *bytes, kSessionCap);
}

SessionClearAllOutcome clearAll(const std::optional<std::filesystem::path>& dataDirectory,
                                std::int64_t maximumDirectoryEntries,
                                const DirectorySynchronizer& directorySynchronizer, const Operations& operations) {
  const auto opened = openSessionsDirectory(dataDirectory, false, {}, operations);
  if (opened.kind == SessionsDirectoryOutcome::Case::missing) return SessionClearAllOutcome::alreadyEmpty();
  if (opened.kind != SessionsDirectoryOutcome::Case::opened) return SessionClearAllOutcome::failed();
  const int folder = opened.directory->fd();

  const auto files = ownedSessionFiles(folder, maximumDirectoryEntries, operations);
  if (!files) return SessionClearAllOutcome::failed();
  // Nothing was listed, so nothing is removed or flushed.
  if (files->empty()) return SessionClearAllOutcome::alreadyEmpty();
  const auto listedBytes = totalSize(*files);
  // Checking the total here keeps the running removedBytes sum in the loop below from overflowing.
  if (!listedBytes) return SessionClearAllOutcome::failed();

  std::int64_t removedCount = 0;
  std::uint64_t removedBytes = 0;
  bool incomplete = false;
  // Each file is re-read and compared with its listing before unlinking, so an entry replaced
  // since the listing stays in place and marks the clear incomplete; the loop goes on past
  // failures and removes what it can.
  for (const OwnedSessionFile& file : *files) {
    const auto current = regularFile(file.name, folder, operations);
    if (current && current->sameFile(file) && unlinkEntry(file.name, folder, operations)) {
      ++removedCount;
      removedBytes += file.size;  // bounded by the checked total
    } else {
      incomplete = true;
    }
  }
  // The flush runs before the completeness check and only when something was removed, so partial
  // removals are made durable even when the outcome is failure.
  const bool durable = removedCount == 0 || synchronize(directorySynchronizer, folder, operations);
  if (incomplete || removedCount != static_cast<std::int64_t>(files->size()) || removedBytes != *listedBytes) {
    return SessionClearAllOutcome::failed();
  }
  // A second listing must be empty, so files created during the clear make it fail even though
  // every listed file went.
  const auto again = ownedSessionFiles(folder, maximumDirectoryEntries, operations);
  if (!again || !again->empty()) return SessionClearAllOutcome::failed();
  return durable ? SessionClearAllOutcome::cleared(removedCount, removedBytes)
                 : SessionClearAllOutcome::clearedDurabilityUncertain(removedCount, removedBytes);
}

}  // namespace kestrune::SessionStore
