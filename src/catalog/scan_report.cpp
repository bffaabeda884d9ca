#include "catalog/scan_report.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "catalog/model_text.hpp"
#include "platform/blocking_rule.hpp"
#include "platform/posix.hpp"

namespace kestrune {

namespace {

// Path-extension rules: the extension follows the last dot of the name, unless that dot
// starts the name (a hidden file has no extension).
std::string numberedName(std::string_view name, int number) {
  const std::size_t slash = name.rfind('/');
  const std::size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= componentStart || dot + 1 == name.size()) {
    return fmt::format("{}-{}", name, number);
  }
  return fmt::format("{}-{}.{}", name.substr(0, dot), number, name.substr(dot + 1));
}

}  // namespace

std::string ScanReportWriteError::description() const {
  if (const auto* posix = getIf<Posix>()) return posix::errorText(posix->code);
  return model_text::text("Too many reports with this name are already in that folder.");
}

ScanReportFileOperations ScanReportFileOperations::live() {
  ScanReportFileOperations operations;
  operations.openat = [](int dirfd, const std::string& name, int flags, mode_t mode) {
    return ::openat(dirfd, name.c_str(), flags, mode);
  };
  operations.write = [](int fd, const void* bytes, std::size_t count) { return ::write(fd, bytes, count); };
  operations.fsync = [](int fd) {
    blocking_rule::requireOffMain("fsync");
    return ::fsync(fd);
  };
  operations.close = [](int fd) { return ::close(fd); };
  operations.fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); };
  operations.fstatat = [](int dirfd, const std::string& name, struct stat* status, int flags) {
    return ::fstatat(dirfd, name.c_str(), status, flags);
  };
  operations.unlinkat = [](int dirfd, const std::string& name, int flags) {
    return ::unlinkat(dirfd, name.c_str(), flags);
  };
  return operations;
}

std::string ScanReport::suggestedFileName(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  char stamp[64] = {};
  // Digits only: strftime's numeric fields are the same in every locale.
  if (::localtime_r(&seconds, &local) == nullptr || ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local) == 0) {
    return "Kestrune Scan Report.csv";
  }
  return fmt::format("Kestrune Scan Report {}.csv", stamp);
}

std::expected<std::string, ScanReportWriteError> ScanReport::write(ByteView bytes, std::string_view name,
                                                                   int directoryFd,
                                                                   const ScanReportFileOperations& operations) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  std::string used(name);
  int fd = -1;
  for (int attempt = 1; attempt <= 9; ++attempt) {
    used = attempt == 1 ? std::string(name) : numberedName(name, attempt);
    fd = posix::retryEINTR([&] { return operations.openat(directoryFd, used, kFlags, 0644); });
    if (fd >= 0) break;
    const int error = errno;
    if (error != EEXIST) return std::unexpected(ScanReportWriteError::Posix{error});
  }
  if (fd < 0) return std::unexpected(ScanReportWriteError::NameTaken{});

  // What the file is, taken while the descriptor surely names it: a name can be swapped by
  // anyone who can write to the folder, and only the file made here may be removed.
  struct stat created {};
  const bool identityKnown = operations.fstat(fd, &created) == 0;

  int firstError = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = operations.write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      firstError = errno;
      break;
    }
    // A write that makes no progress would spin for ever.
    if (wrote == 0 || static_cast<std::size_t>(wrote) > bytes.size() - done) {
      firstError = EIO;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (firstError == 0 && posix::retryEINTR([&] { return operations.fsync(fd); }) != 0) firstError = errno;
  // close is never repeated: on Linux the descriptor is gone even when it reports an error.
  if (operations.close(fd) != 0 && firstError == 0) firstError = errno;
  if (firstError == 0) return used;

  struct stat current {};
  if (identityKnown && operations.fstatat(directoryFd, used, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
      current.st_dev == created.st_dev && current.st_ino == created.st_ino) {
    operations.unlinkat(directoryFd, used, 0);
  }
  return std::unexpected(ScanReportWriteError::Posix{firstError});
}

}  // namespace kestrune
