#pragma once
// File steps shared by the package, the engine and the export.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"
#include "recovery/protective_copy_operations.hpp"

namespace kestrune::protective_copy_files {

// What an entry was when this run created it: removal later proves it is still that entry.
struct CreatedEntry {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

CreatedEntry entryOf(const struct stat& status);

// openat with EINTR retried, unless `exclusive` (an interrupted exclusive create is a failure:
// retrying could claim an entry someone else made in between). Returns the descriptor or errno.
std::expected<UniqueFd, int> openAt(const ProtectiveCopyOperations& operations, int dirfd, const std::string& name,
                                    int flags, mode_t mode = 0);

// A file of the package that must be a regular file (never a link), opened through the table
// without waiting, as posix::openRegularFile does; `flags` gives the access mode.
std::expected<posix::RegularFile, posix::RegularFileRefusal> openRegular(const ProtectiveCopyOperations& operations,
                                                                         int dirfd, const std::string& name, int flags);

// fstat through the table; errno on failure.
std::expected<struct stat, int> status(const ProtectiveCopyOperations& operations, int fd);

// Unlinks `name` only when, looked at without following a link, it is still the regular file
// (or, with `directory`, the folder) this run created. Returns whether it was removed.
bool removeIfCreated(const ProtectiveCopyOperations& operations, int dirfd, const std::string& name,
                     const CreatedEntry& created, bool directory = false);

// Writes every byte from the descriptor's position, repeating partial and interrupted writes;
// errno on failure (EIO for a write that makes no progress).
std::expected<void, int> writeAll(const ProtectiveCopyOperations& operations, int fd, ByteView data);

// The whole of a small regular file, or nothing: not a regular file, a link, larger than the
// limit, unreadable, or not exactly its stat size long.
std::optional<Bytes> readSmallFile(const ProtectiveCopyOperations& operations, int dirfd, const std::string& name,
                                   std::uint64_t limit);

// fsync through the table, EINTR retried; errno on failure.
std::expected<void, int> flush(const ProtectiveCopyOperations& operations, int fd);

}  // namespace kestrune::protective_copy_files
