/*
 * Small POSIX steps shared by the package, engine and export, each making its system calls through
 * the ProtectiveCopyOperations table. Failures come back as errno values, or EIO when errno is
 * zero. An entry a run creates is recorded by device and inode with entryOf, so removeIfCreated
 * can later delete only that same entry.
 */
#include "recovery/protective_copy_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/posix.hpp"

namespace kestrune::protective_copy_files {

CreatedEntry entryOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::expected<UniqueFd, int> openAt(const ProtectiveCopyOperations& operations, int dirfd, const std::string& name,
                                    int flags, mode_t mode) {
  int fd = -1;
  if ((flags & O_EXCL) != 0) {
    fd = operations.openat(dirfd, name, flags | O_CLOEXEC, mode);
  } else {
    fd = posix::retryEINTR([&] { return operations.openat(dirfd, name, flags | O_CLOEXEC, mode); });
  }
  // A failing openat that left errno at 0 still reports EIO, so an error value is never 0.
  if (fd < 0) return std::unexpected(errno != 0 ? errno : EIO);
  return UniqueFd(fd);
}

std::expected<posix::RegularFile, posix::RegularFileRefusal> openRegular(const ProtectiveCopyOperations& operations,
                                                                         int dirfd, const std::string& name,
                                                                         int flags) {
  // Both the open and the status call are handed over as functions, so each goes through the
  // table.
  return posix::openRegularFile(
      flags | O_NOFOLLOW, [&](int all) { return operations.openat(dirfd, name, all, 0); },
      [&](int fd, struct stat* result) { return operations.posix.directoryStatus(fd, result); });
}

std::expected<struct stat, int> status(const ProtectiveCopyOperations& operations, int fd) {
  struct stat result {};
  if (posix::retryEINTR([&] { return operations.posix.directoryStatus(fd, &result); }) != 0)
    return std::unexpected(errno != 0 ? errno : EIO);
  return result;
}

bool removeIfCreated(const ProtectiveCopyOperations& operations, int dirfd, const std::string& name,
                     const CreatedEntry& created, bool directory) {
  struct stat now {};
  if (posix::retryEINTR([&] { return operations.fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW); }) != 0) return false;
  const bool kindMatches = directory ? S_ISDIR(now.st_mode) : S_ISREG(now.st_mode);
  const auto entry = entryOf(now);
  // Kind, device and inode must all match: an entry created as inode 812 on device 3 that is now
  // inode 990 means the name was replaced, so it is left alone.
  if (!kindMatches || entry.device != created.device || entry.inode != created.inode) return false;
  // With AT_REMOVEDIR a folder that is not empty fails to unlink, and false is returned.
  return posix::retryEINTR([&] { return operations.posix.unlinkat(dirfd, name, directory ? AT_REMOVEDIR : 0); }) == 0;
}

std::expected<void, int> writeAll(const ProtectiveCopyOperations& operations, int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::int64_t written = posix::retryEINTR(
        [&] { return operations.posix.write(fd, data.data() + done, static_cast<std::int64_t>(data.size() - done)); });
    if (written < 0) return std::unexpected(errno != 0 ? errno : EIO);
    if (written == 0) return std::unexpected(EIO);
    // Partial writes advance through the data: 10 bytes written as 6 and then 4 finish after two
    // calls.
    done += static_cast<std::size_t>(written);
  }
  return {};
}

std::optional<Bytes> readSmallFile(const ProtectiveCopyOperations& operations, int dirfd, const std::string& name,
                                   std::uint64_t limit) {
  auto file = openRegular(operations, dirfd, name, O_RDONLY);
  if (!file) return std::nullopt;
  const struct stat& info = file->status;
  // The size is checked before allocating, so the limit bounds the buffer: with limit 4096 a
  // 5000-byte file returns nothing.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);
  const UniqueFd* fd = &file->fd;
  Bytes content(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = posix::retryEINTR(
        [&] { return operations.pread(fd->get(), content.data() + done, size - done, static_cast<off_t>(done)); });
    // 0 means the file ended before its stat size, and a negative value is a read error; either
    // stops the loop, and the size check returns nothing.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done != size) return std::nullopt;
  return content;
}

std::expected<void, int> flush(const ProtectiveCopyOperations& operations, int fd) {
  if (posix::retryEINTR([&] { return operations.posix.fsync(fd); }) != 0)
    return std::unexpected(errno != 0 ? errno : EIO);
  return {};
}

}  // namespace kestrune::protective_copy_files
