/*
 * Moves a staged file to its final name in the output folder without ever replacing an existing
 * entry, trying numbered variants on collision, and checks at every step that the name still holds
 * the same device, inode and size. claimFinalName makes the exclusive move, confirmClaimedName
 * clears the hidden flag and checks again, and auditPublishedVisibility makes sure the file does
 * not stay hidden. publishStagedTransaction flushes the folder between claim and confirmation and
 * takes the name back if that flush fails. publishUnflushed leaves the flush to its caller, the
 * publication pipeline, and reports a failed audit beside the placed file. The `exists`
 * out-parameter tells callers whether the staged name may still hold the file, so a later discard
 * knows whether to remove it.
 */
#include "recovery/published_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/path_component.hpp"
#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"
#include "recovery/recovered_file_visibility.hpp"
#include "recovery/recovery_staging_name.hpp"

namespace kestrune::RecoveryWriter {
namespace {

// errno is cleared before each call this reads, so a call that fails without setting it still
// yields a nonzero code.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Only a zero-length, singly linked regular file owned by this process's effective user, at the
// device and inode recorded when it was created, counts as the placeholder made by
// exclusiveRename.
bool isOwnEmptyClaim(const struct stat& status, const struct stat& created) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 && status.st_size == 0 &&
         status.st_dev == created.st_dev && status.st_ino == created.st_ino;
}

}  // namespace

// Rejects anything that could leave the folder or name more than one entry: empty, ".", "..", a
// slash or an embedded NUL.
std::expected<std::string, WriteError> validatedOutputComponent(std::string_view name) {
  const bool valid = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                     name.find('\0') == std::string_view::npos;
  if (!valid) return std::unexpected(WriteError::InvalidRequest{"output name must be one path component"});
  return std::string(name);
}

// Numbers 1 and below keep the name as it is. Higher numbers go before the extension: with stem
// IMG and extension jpg, number 3 gives "IMG (3).jpg"; without an extension it gives "IMG (3)".
std::string collisionName(std::string_view name, std::int64_t number) {
  if (number <= 1) return std::string(name);
  const std::string_view extension = pathExtension(name);
  if (extension.empty()) return fmt::format("{} ({})", name, number);
  return fmt::format("{} ({}).{}", deletingPathExtension(name), number, extension);
}

// Returns 0 or an errno value; EEXIST means the name is taken and the caller may try the next
// variant.
int exclusiveRename(int directoryFD, const std::string& from, const std::string& to,
                    const POSIXOperations& operations) {
  errno = 0;
  if (operations.renameat2(directoryFD, from, directoryFD, to, kRenameExclusive) == 0) return 0;
  const int code = errnoOr(EIO);
  // Only a filesystem or kernel that cannot rename exclusively falls through to the
  // claim-then-rename fallback; every other error, including EEXIST, goes back to the caller.
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return code;

  // Not repeated on EINTR: an interrupted exclusive create may have made the entry.
  UniqueFd claim(::openat(directoryFD, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // O_EXCL reserves the name, so a name already taken fails here with EEXIST.
  if (!claim) return errnoOr(EIO);
  struct stat created {};
  if (::fstat(claim.get(), &created) != 0) return errnoOr(EIO);  // the claim stays: it cannot be vouched for
  // The placeholder is closed before the rename replaces it.
  claim.reset();
  const auto claimIsOurs = [&] {
    struct stat status {};
    return posix::retryEINTR([&] { return ::fstatat(directoryFD, to.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) == 0 &&
           isOwnEmptyClaim(status, created);
  };
  // Someone replaced or changed the placeholder between its creation and now; it is left alone and
  // ESTALE is returned.
  if (!claimIsOurs()) return ESTALE;
  errno = 0;
  if (operations.renameat2(directoryFD, from, directoryFD, to, 0) == 0) return 0;
  const int renameCode = errnoOr(EIO);
  // The placeholder is removed only if it is still ours, so a foreign entry that took its place is
  // never unlinked.
  if (claimIsOurs()) (void)posix::retryEINTR([&] { return operations.unlinkat(directoryFD, to, 0); });
  return renameCode;
}

namespace detail {

// Returns nullopt when the name holds exactly the staged file at the expected size, else an errno
// value, ESTALE when no specific code is known.
std::optional<int> checkEntry(int directoryFD, const std::string& name, const StagedFileIdentity& identity,
                              std::uint64_t size, struct stat* status) {
  const EntryStatus entry = exactRegularEntryStatus(name, identity, directoryFD);
  if (!entry.status) return entry.code.value_or(ESTALE);
  // A negative or different size means the content is not what was written.
  if (entry.status->st_size < 0 || static_cast<std::uint64_t>(entry.status->st_size) != size) return ESTALE;
  if (status != nullptr) *status = *entry.status;
  return std::nullopt;
}

// On a failed folder flush the name is taken back; a failure to undo wins over the flush error,
// because the file may then still be visible.
WriteResult<void> flushOrUndo(int directoryFD, const std::string& name, const StagedFileIdentity& identity,
                              const POSIXOperations& operations) {
  errno = 0;
  if (posix::retryEINTR([&] { return operations.fsync(directoryFD); }) == 0) return {};
  const int flushCode = errnoOr(EIO);
  if (auto undone = undoPublication(directoryFD, name, identity, operations); !undone) return undone;
  return std::unexpected(WriteError::SynchronizeFailed{flushCode});
}

// Best effort with no result: any mismatch or error leaves the flags as they are.
void clearHiddenFlag(int directoryFD, const std::string& name, const StagedFileIdentity& identity, std::uint64_t size,
                     const POSIXOperations& operations) {
  struct stat status {};
  if (posix::retryEINTR([&] { return ::fstatat(directoryFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return;
  }
  if (!S_ISREG(status.st_mode) || status.st_dev != identity.device || status.st_ino != identity.inode ||
      status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) != size) {
    return;
  }
  // Opened without following links, then checked again through the descriptor, so the flags
  // changed belong to the file that was checked by name.
  UniqueFd fd(posix::retryEINTR(
      [&] { return ::openat(directoryFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return;
  if (::fstat(fd.get(), &status) != 0) return;
  const std::int64_t flags = operations.fileFlags(fd.get());
  // Skips dataless files and files that are not hidden, and gives up when the flags cannot be
  // read.
  if (!S_ISREG(status.st_mode) || status.st_dev != identity.device || status.st_ino != identity.inode ||
      status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) != size || flags < 0 ||
      (static_cast<std::uint64_t>(flags) & kDatalessFlag) != 0 ||
      (static_cast<std::uint64_t>(flags) & kHiddenFlag) == 0) {
    return;
  }
  (void)RecoveredFileVisibility::clearHidden(fd.get(), operations.setFileFlags, operations.fileFlags);
}

}  // namespace detail

// Removes the name only while it still names the staged file; a name that now points elsewhere is
// reported as uncertain instead.
WriteResult<void> undoPublication(int directoryFD, const std::string& name, const StagedFileIdentity& identity,
                                  const POSIXOperations& operations) {
  for (;;) {
    const EntryStatus entry = exactRegularEntryStatus(name, identity, directoryFD);
    if (!entry.status)
      return std::unexpected(classified(WriteError::PublicationUncertain{entry.code.value_or(ESTALE)}));
    errno = 0;
    if (operations.unlinkat(directoryFD, name, 0) == 0) break;
    // The identity is checked again on each retry before unlinking.
    if (errno == EINTR) continue;
    return std::unexpected(classified(WriteError::PublicationUncertain{errnoOr(EIO)}));
  }
  errno = 0;
  // The removal is flushed, so the name stays taken back after a crash.
  if (posix::retryEINTR([&] { return operations.fsync(directoryFD); }) != 0) {
    return std::unexpected(classified(WriteError::PublicationUncertain{errnoOr(EIO)}));
  }
  return {};
}

namespace {

// The exclusive move to the final name or its first free numbered variant, checked afterwards.
WriteResult<std::string> claimFinalName(const StagedTransaction& transaction, const std::string& finalName,
                                        const OutputDirectory& output, const IsCancelled& isCancelled,
                                        const POSIXOperations& operations, bool& exists,
                                        std::int64_t firstNumber = 1, std::int64_t* taken = nullptr) {
  const int folder = output.fd();
  // The staged file can only be renamed within its own folder, because both sides of the rename
  // use one descriptor.
  if (transaction.directoryFD != folder) {
    return std::unexpected(WriteError::InvalidRequest{"stage belongs to another directory"});
  }
  const StagedFileIdentity& identity = transaction.staged.identity;
  const std::uint64_t size = transaction.bytesWritten;
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{size});

  std::string candidate;
  bool claimed = false;
  // Starts at the caller's first free number, never below 1; a start above
  // kMaximumCollisionAttempts tries nothing and fails with EEXIST.
  const std::int64_t first = std::max<std::int64_t>(firstNumber, 1);
  for (std::int64_t number = first; number <= kMaximumCollisionAttempts; ++number) {
    if (number > first && isCancelled()) return std::unexpected(WriteError::Cancelled{size});
    candidate = collisionName(finalName, number);
    // If the staged entry is gone or changed, the caller is told not to expect it under the staged
    // name.
    if (auto code = detail::checkEntry(folder, transaction.staged.name, identity, size)) {
      exists = false;
      return std::unexpected(classified(WriteError::ExclusiveClaimFailed{*code}));
    }
    const int code = exclusiveRename(folder, transaction.staged.name, candidate, operations);
    if (code == 0) {
      claimed = true;
      if (taken != nullptr) *taken = number;
      break;
    }
    // Any error but a taken name stops the search at once.
    if (code != EEXIST) return std::unexpected(WriteError::ExclusiveClaimFailed{code});
  }
  if (!claimed) return std::unexpected(WriteError::ExclusiveClaimFailed{EEXIST});

  // After the rename the staged name no longer exists, whatever the check below finds.
  exists = false;
  if (auto code = detail::checkEntry(folder, candidate, identity, size)) {
    return std::unexpected(classified(WriteError::ExclusiveClaimFailed{*code}));
  }
  return candidate;
}

// The steps after the name is in place: the hidden flag cleared, the entry checked again, and
// the audit.
WriteResult<PublishedFile> confirmClaimedName(const StagedTransaction& transaction, const std::string& candidate,
                                              const OutputDirectory& output, const POSIXOperations& operations) {
  const int folder = output.fd();
  const StagedFileIdentity& identity = transaction.staged.identity;
  const std::uint64_t size = transaction.bytesWritten;
  detail::clearHiddenFlag(folder, candidate, identity, size, operations);
  const std::filesystem::path url = output.displayURL() / candidate;
  struct stat status {};
  if (auto code = detail::checkEntry(folder, candidate, identity, size, &status)) {
    return std::unexpected(classified(WriteError::ExclusiveClaimFailed{*code}));
  }
  // The identity comes from the entry as just checked.
  return PublishedFile{
      url, candidate, {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}, size};
}

}  // namespace

WriteResult<UnflushedPublication> publishUnflushed(const StagedTransaction& transaction, const std::string& finalName,
                                                   const OutputDirectory& output, const POSIXOperations& operations,
                                                   bool& exists, std::int64_t firstNumber) {
  const auto neverCancelled = [] { return false; };
  std::int64_t number = 1;
  // The pipeline has already decided to publish this file, so cancellation is not checked here;
  // `number` reports which variant was taken, so the caller can resume after it.
  auto candidate =
      claimFinalName(transaction, finalName, output, neverCancelled, operations, exists, firstNumber, &number);
  if (!candidate) return std::unexpected(candidate.error());
  auto published = confirmClaimedName(transaction, *candidate, output, operations);
  if (!published) return std::unexpected(published.error());
  UnflushedPublication unflushed{*published, std::nullopt, number};
  // A file still hidden or changed stays in place; the failure is reported beside it, not instead
  // of it.
  if (auto audited = auditPublishedVisibility(*published, output, operations); !audited) {
    unflushed.failure = audited.error();
  }
  return unflushed;
}

WriteResult<PublishedFile> publishStagedTransaction(const StagedTransaction& transaction, const std::string& finalName,
                                                    const OutputDirectory& output, const IsCancelled& isCancelled,
                                                    const POSIXOperations& operations, bool& exists) {
  auto candidate = claimFinalName(transaction, finalName, output, isCancelled, operations, exists);
  if (!candidate) return std::unexpected(candidate.error());
  const int folder = output.fd();
  // The folder is flushed before the final checks, so a name reported as published has been made
  // durable.
  if (auto flushed = detail::flushOrUndo(folder, *candidate, transaction.staged.identity, operations); !flushed) {
    return std::unexpected(flushed.error());
  }
  auto published = confirmClaimedName(transaction, *candidate, output, operations);
  if (!published) return std::unexpected(published.error());
  // Unlike the unflushed path, an audit failure here is returned alone, though the name is not
  // taken back.
  if (auto audited = auditPublishedVisibility(*published, output, operations); !audited) {
    return std::unexpected(audited.error());
  }
  return *published;
}

WriteResult<void> auditPublishedVisibility(const PublishedFile& file, const OutputDirectory& output,
                                           const POSIXOperations& operations) {
  const int folder = output.fd();
  const auto confirmedFlags = [&]() -> std::expected<std::int64_t, WriteFailure> {
    if (auto code = detail::checkEntry(folder, file.name, file.identity, file.size)) {
      return std::unexpected(classified(WriteError::PublicationUncertain{*code}));
    }
    UniqueFd fd(posix::retryEINTR(
        [&] { return ::openat(folder, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    // If the file cannot be opened its flags are treated as clear, and it is not reported hidden.
    if (!fd) return std::int64_t{0};  // flags unreadable: nothing shows it hidden
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_ino != file.identity.inode ||
        status.st_dev != file.identity.device) {
      return std::unexpected(classified(WriteError::PublicationUncertain{ESTALE}));
    }
    // An unreadable flag word, a negative value, counts as no flags.
    return std::max<std::int64_t>(operations.fileFlags(fd.get()), 0);
  };
  auto flags = confirmedFlags();
  if (!flags) return std::unexpected(flags.error());
  if ((static_cast<std::uint64_t>(*flags) & kHiddenFlag) == 0) return {};
  detail::clearHiddenFlag(folder, file.name, file.identity, file.size, operations);
  flags = confirmedFlags();
  if (!flags) return std::unexpected(flags.error());
  // Hidden after one attempt to clear the flag: something outside this code keeps it hidden.
  if ((static_cast<std::uint64_t>(*flags) & kHiddenFlag) != 0) return std::unexpected(WriteError::HiddenBySystem{});
  return {};
}

}  // namespace kestrune::RecoveryWriter
