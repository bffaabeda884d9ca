#pragma once
// Small helpers around system calls that the whole system shares.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <string>
#include <type_traits>

#include "platform/unique_fd.hpp"

namespace kestrune::posix {

// Repeats a system call while it fails with EINTR; returns its last result, errno intact.
template <class F>
auto retryEINTR(F&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result == static_cast<decltype(result)>(-1) && errno == EINTR) continue;
    return result;
  }
}

// The system's text for an errno value (thread-safe strerror).
std::string errorText(int code);

// A file that was a regular file when it was opened, with its status then.
struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

// Why a file that must be a regular file was not opened.
struct RegularFileRefusal {
  enum class Stage {
    open,    // the open failed
    status,  // reading the open file's status failed
    type,    // it is a folder, a FIFO, a socket or a device
  };
  Stage stage = Stage::open;
  int code = 0;  // errno of the failed call; 0 for Stage::type
};

// Opens a file that must be a regular file (an image, a manifest, a saved document) without
// ever waiting: with O_NONBLOCK a FIFO put in the file's place opens at once instead of
// hanging the caller until a writer comes, and the type is checked on the descriptor before
// anything is read from it. O_NONBLOCK stays set; it changes nothing for a regular file.
// `open(flags)` and `status(fd, struct stat*)` are the caller's own calls (on a path, in a
// folder, or through an injected table of operations); O_CLOEXEC, O_NOCTTY and O_NONBLOCK are
// added to `flags`.
template <class Open, class Status>
std::expected<RegularFile, RegularFileRefusal> openRegularFile(int flags, Open&& open, Status&& status) {
  using Stage = RegularFileRefusal::Stage;
  const auto failed = [](Stage stage) { return std::unexpected(RegularFileRefusal{stage, errno != 0 ? errno : EIO}); };
  errno = 0;
  UniqueFd fd(retryEINTR([&] { return open(flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd) return failed(Stage::open);
  RegularFile file;
  errno = 0;
  if (retryEINTR([&] { return status(fd.get(), &file.status); }) != 0) return failed(Stage::status);
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(RegularFileRefusal{Stage::type, 0});
  file.fd = std::move(fd);
  return file;
}

// The same with the system's own openat and fstat; `directoryFD` may be AT_FDCWD.
std::expected<RegularFile, RegularFileRefusal> openRegularFile(int directoryFD, const char* path, int flags);

}  // namespace kestrune::posix
