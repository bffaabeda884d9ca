/*
 * Builds the table of real system calls: each entry forwards its arguments unchanged to the POSIX
 * function of the same name and returns its result, leaving errno as that call set it.
 */
#include "recovery/protective_copy_operations.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kestrune {

ProtectiveCopyOperations ProtectiveCopyOperations::live() {
  ProtectiveCopyOperations operations;
  // The name goes over as a C string, resolved relative to dirfd as openat does.
  operations.openat = [](int dirfd, const std::string& name, int flags, mode_t mode) {
    return ::openat(dirfd, name.c_str(), flags, mode);
  };
  operations.mkdirat = [](int dirfd, const std::string& name, mode_t mode) {
    return ::mkdirat(dirfd, name.c_str(), mode);
  };
  operations.fstatat = [](int dirfd, const std::string& name, struct stat* status, int flags) {
    return ::fstatat(dirfd, name.c_str(), status, flags);
  };
  operations.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  operations.pread = [](int fd, void* buffer, std::size_t count, off_t offset) {
    return ::pread(fd, buffer, count, offset);
  };
  operations.pwrite = [](int fd, const void* buffer, std::size_t count, off_t offset) {
    return ::pwrite(fd, buffer, count, offset);
  };
  operations.syncFileRange = [](int fd, off_t offset, off_t count, unsigned int flags) {
    // Linux's sync_file_range, with the flags passed through unchanged.
    return ::sync_file_range(fd, offset, count, flags);
  };
  return operations;
}

}  // namespace kestrune
