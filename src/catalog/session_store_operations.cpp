/*
 * Builds the production Operations table once, as a function-local static. Each entry forwards
 * straight to the matching POSIX or Linux call, so its return value and errno are the call's own.
 * Callers that inject no test table use live(), and the returned reference stays valid for the
 * rest of the program.
 */
#include "catalog/session_store_operations.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/blocking_rule.hpp"

namespace kestrune::SessionStore {

const Operations& Operations::live() {
  static const Operations operations{
      .openat = [](int dirfd, const char* name, int flags, mode_t mode) { return ::openat(dirfd, name, flags, mode); },
      .mkdirat = [](int dirfd, const char* name, mode_t mode) { return ::mkdirat(dirfd, name, mode); },
      .fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); },
      .fstatat = [](int dirfd, const char* name, struct stat* status,
                    int flags) { return ::fstatat(dirfd, name, status, flags); },
      .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      .fremovexattr = [](int fd, const char* attribute) { return ::fremovexattr(fd, attribute); },
      .fgetxattr = [](int fd, const char* attribute, void* value,
                      std::size_t size) { return ::fgetxattr(fd, attribute, value, size); },
      .fsync =
          [](int fd) {
            // fsync can block on disk I/O, so the live table asserts through blocking_rule that it
            // is not running on the main thread.
            blocking_rule::requireOffMain("fsync");
            return ::fsync(fd);
          },
      .flock = [](int fd, int operation) { return ::flock(fd, operation); },
      .renameat2 = [](int fromDirfd, const char* from, int toDirfd, const char* to,
                      unsigned int flags) { return ::renameat2(fromDirfd, from, toDirfd, to, flags); },
      .unlinkat = [](int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); },
      .write = [](int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); },
      .read = [](int fd, void* bytes, std::size_t count) { return ::read(fd, bytes, count); },
      .close = [](int fd) { return ::close(fd); },
      .geteuid = [] { return ::geteuid(); },
  };
  // C++ initializes a function-local static once even under concurrent first calls, so every
  // caller shares one table.
  return operations;
}

}  // namespace kestrune::SessionStore
