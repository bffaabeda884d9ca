#pragma once
// The system calls of the protective copy, replaceable so tests can fail any of them on
// demand. The calls the recovery writer also makes (write, flush, close, remove, rename,
// descriptor status) come from the writer's own table; the rest are the copy's own.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/posix_operations.hpp"

namespace kestrune {

struct ProtectiveCopyOperations {
  POSIXOperations posix = POSIXOperations::live();
  std::function<int(int dirfd, const std::string& name, int flags, mode_t mode)> openat;
  std::function<int(int dirfd, const std::string& name, mode_t mode)> mkdirat;
  // fstatat with the given flags (AT_SYMLINK_NOFOLLOW where an entry must not be followed).
  std::function<int(int dirfd, const std::string& name, struct stat* status, int flags)> fstatat;
  std::function<int(int fd, off_t length)> ftruncate;
  std::function<ssize_t(int fd, void* buffer, std::size_t count, off_t offset)> pread;
  std::function<ssize_t(int fd, const void* buffer, std::size_t count, off_t offset)> pwrite;
  // sync_file_range: starts writing a range out early; the copy treats it as a hint.
  std::function<int(int fd, off_t offset, off_t count, unsigned int flags)> syncFileRange;

  static ProtectiveCopyOperations live();
};

}  // namespace kestrune
