/*
 * Saves a session by writing its payload under a fresh staging name, checking it, and then
 * exchanging or renaming it into the final name, after which excess sessions are moved aside so
 * the folder stays within kSessionCap. save drives the order: encode, open or create the
 * directory, clear staging residues, publish, stage retention, validate, flush, and only then
 * unlink the displaced old file and the victims. Entries are matched by device and inode before
 * each step. After publication, a failure restores the victims and withdraws the new file, and
 * reports savedWithWarning if the new file may still be visible.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "catalog/session_store_internal.hpp"
#include "platform/posix.hpp"

namespace kestrune::SessionStore {

namespace {

bool defaultSynchronize(int fd, const Operations& operations) {
  return posix::retryEINTR([&] { return operations.fsync(fd); }) == 0;
}

// The returned lambda holds operations by reference, so it is used only while that table is alive,
// within the same call.
DirectorySynchronizer synchronizerOrDefault(const DirectorySynchronizer& given, const Operations& operations) {
  if (given) return given;
  return [&operations](int fd) { return defaultSynchronize(fd, operations); };
}

// Whether the entry of `name` is the file of `record`, whatever its link count or owner: the
// question asked after a failure is where the new bytes ended up, not whether they may be
// removed.
bool holds(int directoryFD, const std::string& name, const OwnedSessionFile& record, const Operations& operations) {
  struct stat status {};
  // Only device and inode are compared, and a failed stat, a missing entry included, counts as not
  // holding.
  if (operations.fstatat(directoryFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == record.device &&
         static_cast<std::uint64_t>(status.st_ino) == record.inode;
}

// RENAME_NOREPLACE fails with EEXIST instead of overwriting, and callers use that errno to retry
// with another name.
bool renameExclusive(int directoryFD, const std::string& from, const std::string& to, const Operations& operations) {
  return operations.renameat2(directoryFD, from.c_str(), directoryFD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Result of publish: the publication on success, and on failure whether the new file ended up
// under the final name.
struct PublishAttempt {
  std::optional<SessionPublication> publication;
  // Set on failure when the final name was taken by the new file and could not be given back:
  // the save must not then claim that nothing changed.
  bool finalHoldsNewFile = false;
};

PublishAttempt publish(ByteView payload, const std::string& finalName, int folder, const DirectorySynchronizer& sync,
                       const Operations& operations) {
  // Foreign names and payloads over kMaximumPayloadBytes are rejected before anything is created.
  if (!isOwnedSessionFileName(finalName) || payload.size() > static_cast<std::uint64_t>(kMaximumPayloadBytes)) {
    return {};
  }

  std::string staging;
  UniqueFd fd;
  // Up to kStagingNameAttempts fresh names are tried; only EEXIST moves on to the next name, and
  // any other open error ends the save. O_EXCL and O_NOFOLLOW refuse an existing file or a
  // symlink.
  for (int attempt = 0; attempt < kStagingNameAttempts && !fd; ++attempt) {
    staging = freshStagingName();
    fd.reset(operations.openat(folder, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return {};
  }
  if (!fd) return {};

  // A failure from here to the check of the staged file leaves it as a residue for the next
  // sweep: it is not yet known to be exactly ours.
  if (!configurePrivatePermissions(fd.get(), 0600, operations) || !writeExactly(payload, fd.get(), operations) ||
      posix::retryEINTR([&] { return operations.fsync(fd.get()); }) != 0) {
    return {};
  }
  struct stat status {};
  // A regular file owned by the effective user with exactly one link: no other name shares this
  // inode.
  if (operations.fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != operations.geteuid() ||
      status.st_nlink != 1) {
    return {};
  }
  OwnedSessionFile staged;
  staged.name = staging;
  // Fractional seconds, e.g. tv_sec 10 and tv_nsec 500000000 give 10.5; retention orders sessions
  // by this value.
  staged.modifiedAt = static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
  staged.size = status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  staged.device = static_cast<std::uint64_t>(status.st_dev);
  staged.inode = static_cast<std::uint64_t>(status.st_ino);
  // close can report a deferred write error, so a failed close abandons the staged file.
  if (operations.close(fd.release()) != 0) {
    unlinkExactRegularFile(staged, folder, operations);
    return {};
  }
  // Rechecks by name that the staging entry is still this inode before any rename uses it.
  if (!exactRegularFile(staged, staging, folder, operations)) {
    unlinkExactRegularFile(staged, folder, operations);
    return {};
  }

  std::optional<OwnedSessionFile> old;
  struct stat finalStatus {};
  // An existing final name is swapped, a missing one (ENOENT) gets an exclusive rename, and any
  // other stat error abandons the save.
  if (operations.fstatat(folder, finalName.c_str(), &finalStatus, AT_SYMLINK_NOFOLLOW) == 0) {
    // If regularFile does not accept the existing entry, the save is abandoned rather than
    // displacing it.
    old = regularFile(finalName, folder, operations);
    if (!old) {
      unlinkExactRegularFile(staged, folder, operations);
      return {};
    }
    // A filesystem without exchange (EINVAL) fails the save: a plain rename would leave a
    // moment in which the old session is gone and the new one not yet verified.
    if (!exchangeEntries(staging, finalName, folder, operations)) {
      unlinkExactRegularFile(staged, folder, operations);
      return {};
    }
  } else if (errno == ENOENT) {
    // If another process created the final name after the stat, NOREPLACE fails rather than
    // overwrite it.
    if (!renameExclusive(folder, staging, finalName, operations)) {
      unlinkExactRegularFile(staged, folder, operations);
      return {};
    }
  } else {
    unlinkExactRegularFile(staged, folder, operations);
    return {};
  }

  // The staged record is spent: nothing is removed under the staging name on failure now.
  const auto failedAfterRename = [&]() -> PublishAttempt {
    // The holds result is what turns this failure into savedWithWarning in save.
    return {std::nullopt, holds(folder, finalName, staged, operations)};
  };
  const auto published = regularFile(finalName, folder, operations);
  if (!published || !published->sameFile(staged)) return failedAfterRename();
  SessionPublication publication{*published, std::nullopt};
  if (old) {
    // After an exchange the old file sits under the staging name and must be the file seen before
    // the swap.
    const auto displaced = regularFile(staging, folder, operations);
    if (!displaced || !displaced->sameFile(*old)) return failedAfterRename();
    publication.displaced = *displaced;
  }
  // The directory flush makes the publication durable; if it fails, the publication is rolled back
  // and the result still says whether the new file holds the final name.
  if (sync(folder)) return {publication, false};
  rollBackPublication(publication, folder, sync, operations);
  return failedAfterRename();
}

}  // namespace

// Loops over partial writes and retries interrupted ones; a zero or negative count fails. A
// 10-byte payload written as 4 and then 6 bytes succeeds.
bool writeExactly(ByteView bytes, int fd, const Operations& operations) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count =
        posix::retryEINTR([&] { return operations.write(fd, bytes.data() + written, bytes.size() - written); });
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

bool exchangeEntries(const std::string& first, const std::string& second, int directoryFD,
                     const Operations& operations) {
  // RENAME_EXCHANGE swaps both names in one step and needs both entries to exist.
  return operations.renameat2(directoryFD, first.c_str(), directoryFD, second.c_str(), RENAME_EXCHANGE) == 0;
}

std::optional<SessionPublication> writePayloadAtomically(ByteView payload, const std::string& finalName,
                                                         int directoryFD, const DirectorySynchronizer& synchronize,
                                                         const Operations& operations) {
  // Only the publication is passed on; the flag for a new file left under the final name is
  // dropped here.
  return publish(payload, finalName, directoryFD, synchronizerOrDefault(synchronize, operations), operations)
      .publication;
}

bool rollBackPublication(const SessionPublication& publication, int directoryFD,
                         const DirectorySynchronizer& synchronize, const Operations& operations) {
  const auto sync = synchronizerOrDefault(synchronize, operations);
  const OwnedSessionFile& published = publication.published;
  // With no displaced file the new file was created fresh, so withdrawing it means unlinking it;
  // the flush runs only after a successful unlink.
  if (!publication.displaced) {
    if (exactRegularFile(published, published.name, directoryFD, operations) &&
        unlinkExactRegularFile(published, directoryFD, operations)) {
      sync(directoryFD);
    }
  } else {
    const OwnedSessionFile& displaced = *publication.displaced;
    // Both files are checked before the names are swapped back and after, and the new file, now
    // under the staging name, is unlinked only once the old file is back under the final name.
    if (exactRegularFile(published, published.name, directoryFD, operations) &&
        exactRegularFile(displaced, displaced.name, directoryFD, operations) &&
        exchangeEntries(displaced.name, published.name, directoryFD, operations) &&
        exactRegularFile(displaced, published.name, directoryFD, operations) &&
        exactRegularFile(published, displaced.name, directoryFD, operations)) {
      // moved names the new file at its new place, so the unlink matches both its name and its
      // inode.
      OwnedSessionFile moved = published;
      moved.name = displaced.name;
      if (unlinkExactRegularFile(moved, directoryFD, operations)) sync(directoryFD);
    }
  }
  // Success means only that the final name no longer holds the new file; a failed unlink after a
  // successful swap back still counts.
  return !holds(directoryFD, published.name, published, operations);
}

RetentionPreparationOutcome stageRetention(int directoryFD, std::int64_t maximumDirectoryEntries,
                                           const OwnedSessionFile& protecting, const RetentionCheckpoint& checkpoint,
                                           const Operations& operations) {
  // Only the just-published file, matched by both name and inode, is protected.
  const auto isProtected = [&](const OwnedSessionFile& file) {
    return file.name == protecting.name && file.sameFile(protecting);
  };
  const auto listed = ownedSessionFiles(directoryFD, maximumDirectoryEntries, operations);
  // If the published file is missing from the listing, retention is not prepared and save goes on
  // to restore and roll back.
  if (!listed || std::ranges::none_of(*listed, isProtected)) return {false, {}};
  if (static_cast<std::int64_t>(listed->size()) <= kSessionCap) return {true, {}};

  // If the cap were 50, a listing of 52 files would make 2 victims.
  const auto excess = static_cast<std::size_t>(static_cast<std::int64_t>(listed->size()) - kSessionCap);
  std::vector<OwnedSessionFile> candidates;
  candidates.reserve(listed->size());
  for (const OwnedSessionFile& file : *listed) {
    if (!isProtected(file)) candidates.push_back(file);
  }
  // Oldest modification time first; on a tie the greater name comes first.
  std::ranges::stable_sort(candidates, [](const OwnedSessionFile& a, const OwnedSessionFile& b) {
    if (a.modifiedAt != b.modifiedAt) return a.modifiedAt < b.modifiedAt;
    return a.name > b.name;
  });
  if (candidates.size() < excess) return {false, {}};

  RetentionTransaction transaction;
  // Victims are renamed aside to fresh staging names rather than deleted, so restore can put them
  // back until save commits.
  for (std::size_t i = 0; i < excess; ++i) {
    const OwnedSessionFile& victim = candidates[i];
    if (!exactRegularFile(victim, victim.name, directoryFD, operations)) return {false, transaction};
    std::optional<std::string> staging;
    for (int attempt = 0; attempt < kStagingNameAttempts && !staging; ++attempt) {
      std::string name = freshStagingName();
      if (renameExclusive(directoryFD, victim.name, name, operations)) {
        staging = std::move(name);
      } else if (errno != EEXIST) {
        return {false, transaction};
      }
    }
    if (!staging) return {false, transaction};
    OwnedSessionFile staged = victim;
    staged.name = *staging;
    // The victim is recorded before the check after its rename, so any failure from here on still
    // lets restore move it back.
    transaction.victims.push_back({victim, staged});
    if (!exactRegularFile(victim, *staging, directoryFD, operations)) return {false, transaction};
    // The checkpoint gets the number of victims staged so far; false stops here, and the partial
    // transaction is returned.
    if (checkpoint && !checkpoint(static_cast<std::int64_t>(transaction.victims.size()))) {
      return {false, transaction};
    }
  }

  // The new listing must be non-empty, within the cap, and still contain the published file.
  const auto again = ownedSessionFiles(directoryFD, maximumDirectoryEntries, operations);
  if (!again || again->empty() || static_cast<std::int64_t>(again->size()) > kSessionCap ||
      std::ranges::none_of(*again, isProtected)) {
    return {false, transaction};
  }
  return {true, transaction};
}

bool validate(const SessionPublication& publication, const RetentionTransaction& retention, int directoryFD,
              const Operations& operations) {
  // The last check before commit: the new file and any displaced file are in place, and each
  // victim sits under its staging name while its original name is gone.
  if (!exactRegularFile(publication.published, publication.published.name, directoryFD, operations)) return false;
  if (publication.displaced &&
      !exactRegularFile(*publication.displaced, publication.displaced->name, directoryFD, operations)) {
    return false;
  }
  for (const RetentionVictim& victim : retention.victims) {
    if (!exactRegularFile(victim.staged, victim.staged.name, directoryFD, operations)) return false;
    struct stat status {};
    // Only ENOENT proves the original name is gone; any other stat error counts as invalid.
    if (operations.fstatat(directoryFD, victim.original.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT) {
      return false;
    }
  }
  return true;
}

bool restore(const RetentionTransaction& retention, int directoryFD, const Operations& operations) {
  bool all = true;
  // Victims go back in reverse order of staging, and the loop continues after a failure; NOREPLACE
  // will not overwrite whatever took an original name in the meantime.
  for (auto victim = retention.victims.rbegin(); victim != retention.victims.rend(); ++victim) {
    if (!exactRegularFile(victim->staged, victim->staged.name, directoryFD, operations) ||
        !renameExclusive(directoryFD, victim->staged.name, victim->original.name, operations) ||
        !exactRegularFile(victim->original, victim->original.name, directoryFD, operations)) {
      all = false;
    }
  }
  return all;
}

SessionSaveOutcome save(const Session& session, const std::optional<std::filesystem::path>& dataDirectory,
                        std::int64_t maximumDirectoryEntries, const DirectorySynchronizer& directorySynchronizer,
                        const DirectorySynchronizer& hierarchySynchronizer,
                        const RetentionCheckpoint& retentionCheckpoint, const Operations& operations) {
  if (validationFailure(session, session.identity, std::nullopt)) return SessionSaveOutcome::failed();
  const auto payload = encodedPayload(session);
  // The payload size is checked before the directory is opened, so an oversized payload creates
  // nothing.
  if (!payload || payload->size() > static_cast<std::uint64_t>(kMaximumPayloadBytes)) {
    return SessionSaveOutcome::failed();
  }

  // true allows the directory to be created, and the hierarchy synchronizer flushes what is
  // created.
  const auto opened = openSessionsDirectory(dataDirectory, true, hierarchySynchronizer, operations);
  if (opened.kind != SessionsDirectoryOutcome::Case::opened) return SessionSaveOutcome::failed();
  const int folder = opened.directory->fd();
  const auto sync = synchronizerOrDefault(directorySynchronizer, operations);

  const auto residues = stagingResidues(folder, maximumDirectoryEntries, operations);
  if (!residues) return SessionSaveOutcome::failed();
  // Leftover staging files from earlier runs are removed first, and any one that cannot be removed
  // stops the save.
  for (const OwnedSessionFile& residue : *residues) {
    if (!exactRegularFile(residue, residue.name, folder, operations) ||
        !unlinkEntry(residue.name, folder, operations)) {
      return SessionSaveOutcome::failed();
    }
  }
  if (!residues->empty() && !sync(folder)) return SessionSaveOutcome::failed();

  // A folder holding more entries than the limit is never written to.
  if (!ownedSessionFiles(folder, maximumDirectoryEntries, operations)) return SessionSaveOutcome::failed();

  const std::string finalName = fileName(session.identity);
  const PublishAttempt attempt = publish(*payload, finalName, folder, sync, operations);
  if (!attempt.publication) {
    // If the final name may hold the new file, the outcome cannot be a plain failure.
    return attempt.finalHoldsNewFile ? SessionSaveOutcome::savedWithWarning() : SessionSaveOutcome::failed();
  }
  const SessionPublication& publication = *attempt.publication;

  const auto retention =
      stageRetention(folder, maximumDirectoryEntries, publication.published, retentionCheckpoint, operations);
  // Nothing is deleted until retention is prepared, the whole state is validated and the directory
  // is flushed; after that, failed unlinks leave only staging residues, and the save still counts
  // as done.
  if (retention.prepared && validate(publication, retention.transaction, folder, operations) && sync(folder)) {
    bool removed = false;
    for (const RetentionVictim& victim : retention.transaction.victims) {
      if (exactRegularFile(victim.staged, victim.staged.name, folder, operations) &&
          unlinkEntry(victim.staged.name, folder, operations)) {
        removed = true;
      }
    }
    if (publication.displaced && unlinkExactRegularFile(*publication.displaced, folder, operations)) removed = true;
    if (removed) sync(folder);
    // The count is the number of victims staged, not the number whose unlink succeeded.
    return SessionSaveOutcome::saved(static_cast<std::int64_t>(retention.transaction.victims.size()));
  }

  // Failed only if every victim went back and the new file was withdrawn; otherwise the new file
  // stays visible and the outcome is savedWithWarning.
  if (restore(retention.transaction, folder, operations)) {
    if (rollBackPublication(publication, folder, sync, operations)) return SessionSaveOutcome::failed();
    return SessionSaveOutcome::savedWithWarning();
  }
  // A victim that could not go back keeps the new file published: withdrawing it too would
  // leave the folder with neither.
  sync(folder);
  return SessionSaveOutcome::savedWithWarning();
}

}  // namespace kestrune::SessionStore
