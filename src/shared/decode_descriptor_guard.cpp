/*
 * Produces the descriptor that the decode service receives. It first checks that the source is a
 * read-only data descriptor, then duplicates it with close-on-exec, then re-reads the duplicate's
 * status flags and descriptor flags. Each step is a separate fcntl call through Operations, so a
 * test can make any single step fail.
 */
#include "shared/decode_descriptor_guard.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/posix.hpp"

namespace kestrune {

namespace {

// O_PATH is tested first because its access-mode bits read as O_RDONLY; O_RDWR and O_WRONLY fail
// the second test.
bool isReadOnlyData(int statusFlags) { return (statusFlags & O_PATH) == 0 && (statusFlags & O_ACCMODE) == O_RDONLY; }

}  // namespace

DecodeDescriptorGuard::Operations DecodeDescriptorGuard::Operations::live() {
  return Operations{[](int fd, int command, int argument) {
    // Restarts fcntl when a signal interrupts it, so EINTR never reaches the caller as a failure.
    return posix::retryEINTR([&] { return ::fcntl(fd, command, argument); });
  }};
}

std::expected<UniqueFd, DecodeDescriptorError> DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(int fd) {
  // Built on first use and shared by every later call.
  static const Operations live = Operations::live();
  return duplicateReadOnlyCloseOnExec(fd, live);
}

std::expected<UniqueFd, DecodeDescriptorError> DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(
    int fd, const Operations& operations) {
  const int flags = operations.fcntl(fd, F_GETFL, 0);
  if (flags < 0) return std::unexpected(DecodeDescriptorError::InspectionFailed{errno});
  if (!isReadOnlyData(flags)) return std::unexpected(DecodeDescriptorError::NotReadOnly{});

  const int duplicateFd = operations.fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicateFd < 0) return std::unexpected(DecodeDescriptorError::DuplicationFailed{errno});
  // Owned from here on, so any failure below closes the duplicate on return.
  UniqueFd duplicate(duplicateFd);

  // Prove on the duplicate itself what the service relies on; the flag is set even though
  // F_DUPFD_CLOEXEC should already have set it, and then read back.
  const int duplicateFlags = operations.fcntl(duplicate.get(), F_GETFL, 0);
  if (duplicateFlags < 0 || !isReadOnlyData(duplicateFlags)) {
    return std::unexpected(DecodeDescriptorError::CloseOnExecUnavailable{});
  }
  if (operations.fcntl(duplicate.get(), F_SETFD, FD_CLOEXEC) < 0) {
    return std::unexpected(DecodeDescriptorError::CloseOnExecUnavailable{});
  }
  const int descriptorFlags = operations.fcntl(duplicate.get(), F_GETFD, 0);
  if (descriptorFlags < 0 || (descriptorFlags & FD_CLOEXEC) == 0) {
    return std::unexpected(DecodeDescriptorError::CloseOnExecUnavailable{});
  }
  return duplicate;
}

}  // namespace kestrune
