#pragma once
// The system calls behind the session store, as a table that tests fill with substitutes that
// fail or are interrupted on demand. Each entry returns the call's own result and leaves errno
// as the call left it. The recovery table lacks the directory, lock and attribute calls the
// store needs, hence a table of its own.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace kestrune::SessionStore {

struct Operations {
  std::function<int(int dirfd, const char* name, int flags, mode_t mode)> openat;
  std::function<int(int dirfd, const char* name, mode_t mode)> mkdirat;
  std::function<int(int fd, struct stat* status)> fstat;
  std::function<int(int dirfd, const char* name, struct stat* status, int flags)> fstatat;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd, const char* attribute)> fremovexattr;
  std::function<ssize_t(int fd, const char* attribute, void* value, std::size_t size)> fgetxattr;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, int operation)> flock;
  // renameat2: RENAME_NOREPLACE or RENAME_EXCHANGE, nothing else.
  std::function<int(int fromDirfd, const char* from, int toDirfd, const char* to, unsigned int flags)> renameat2;
  std::function<int(int dirfd, const char* name, int flags)> unlinkat;
  std::function<ssize_t(int fd, const void* bytes, std::size_t count)> write;
  std::function<ssize_t(int fd, void* bytes, std::size_t count)> read;
  std::function<int(int fd)> close;
  std::function<uid_t()> geteuid;

  static const Operations& live();
};

}  // namespace kestrune::SessionStore
