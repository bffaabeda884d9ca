/*
 * Tries out a destination the way the writer's publication works. It checks that the pinned folder
 * is still the same one and creates a staged file, named in the form the sync-folder check picks.
 * It then writes and flushes one byte, closes the file, renames it exclusively to a second staging
 * name and removes it. removeAfter deletes the staged entry before anything is reported, and a
 * success ends with the folder's identity checked again.
 */
#include "recovery/destination_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix.hpp"
#include "recovery/output_directory.hpp"
#include "recovery/published_file.hpp"
#include "recovery/recovery_staging_name.hpp"
#include "recovery/staged_transaction.hpp"

namespace kestrune::RecoveryWriter {
namespace {

// Gives errno, or the fallback when errno is zero. errno is cleared before each call whose code is
// read this way, so a stale value is never reported, and a failure that leaves errno at zero still
// reports a nonzero code.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

std::expected<void, WriteError> probe(const ResolvedRecoveryDestination& destination, const POSIXOperations& operations,
                                      const SyncFolderProbe& syncFolderProbe) {
  if (!destination.directory) return std::unexpected(WriteError::DestinationIdentityChanged{});
  const DestinationDirectoryFD& pinned = *destination.directory;
  if (auto verified = verifyDestinationIdentity(pinned); !verified) return verified;
  const RecoveryStagingName form{SyncFolderDetection::isManaged(destination.identity.canonicalURL, syncFolderProbe)
                                     ? RecoveryStagingName::Form::visible
                                     : RecoveryStagingName::Form::hidden};
  const int folder = pinned.fd();
  auto created = createStagedFile(folder, form, std::nullopt, operations);
  if (!created) return std::unexpected(underlyingError(created.error()));
  StagedFile staged = *created;

  // Removal comes first, and its own failure outranks the error being reported. With no earlier
  // error, the folder's identity is verified again, so a success also means the folder was not
  // swapped during the probe.
  const auto removeAfter = [&](std::optional<WriteError> first) -> std::expected<void, WriteError> {
    bool exists = true;
    if (auto removed = removeStagedEntry(exists, staged, folder, operations); !removed) {
      return std::unexpected(underlyingError(removed.error()));
    }
    if (first) return std::unexpected(*first);
    return verifyDestinationIdentity(pinned);
  };

  // Write, flush, close; a failure closes the descriptor after proving it is still ours.
  std::optional<WriteError> failure;
  const std::uint8_t zero = 0;
  if (auto wrote = writeExactly(ByteView(&zero, 1), staged.fd, 0, operations); !wrote) {
    failure = underlyingError(wrote.error());
  } else if (errno = 0; posix::retryEINTR([&] { return operations.fsync(staged.fd); }) != 0) {
    failure = WriteError::SynchronizeFailed{errnoOr(EIO)};
  }
  if (failure) {
    // After a failed write or flush, the descriptor must still refer to the regular file that was
    // created, with the same device and inode. Otherwise nothing is removed and the probe fails
    // with ESTALE, so another file at that name is left alone.
    struct stat status {};
    if (::fstat(staged.fd, &status) != 0) {
      const int code = errnoOr(EIO);
      operations.close(staged.fd);
      return std::unexpected(WriteError::CleanupFailed{code});
    }
    const bool ours =
        S_ISREG(status.st_mode) && status.st_dev == staged.identity.device && status.st_ino == staged.identity.inode;
    operations.close(staged.fd);
    if (!ours) return std::unexpected(WriteError::CleanupFailed{ESTALE});
    return removeAfter(failure);
  }
  errno = 0;
  if (operations.close(staged.fd) != 0) return removeAfter(WriteError::CloseFailed{errnoOr(EIO)});

  // Publication's own path: the entry check, the exclusive rename (or its claim-based
  // fallback) to a second staging name, and the check again, so a folder where publication
  // cannot work is refused before any photo is copied.
  if (auto code = detail::checkEntry(folder, staged.name, staged.identity, 1)) {
    return std::unexpected(WriteError::ExclusiveClaimFailed{*code});
  }
  // A new random id makes the second name. exclusiveRename returns zero on success and an error
  // code otherwise.
  const std::string second = form.name(std::nullopt, Uuid::random());
  if (const int code = exclusiveRename(folder, staged.name, second, operations); code != 0) {
    return removeAfter(WriteError::ExclusiveClaimFailed{code});
  }
  // The entry now has the second name, so removeAfter must delete it under that name.
  staged.name = second;
  if (auto code = detail::checkEntry(folder, staged.name, staged.identity, 1)) {
    return std::unexpected(WriteError::ExclusiveClaimFailed{*code});
  }
  return removeAfter(std::nullopt);
}

bool isCloudSynced(const std::filesystem::path& folder) {
  // The mount check runs first, and the marker is looked for only when the mount check says no.
  if (SyncFolderDetection::isOnSyncClientMount(folder)) return true;
  return SyncFolderDetection::hasSyncFolderMarker(folder);
}

}  // namespace kestrune::RecoveryWriter
