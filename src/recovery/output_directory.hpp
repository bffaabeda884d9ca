#pragma once
// Organised sub-folders below a pinned destination, reached or created without leaving the
// destination, following a link or crossing onto another disk.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disk/destination_records.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/staged_transaction.hpp"
#include "recovery/write_error.hpp"

namespace kestrune::RecoveryWriter {

// Releasing the object does not close fd: its user closes it when ownsDescriptor is true
// (the destination's pinned descriptor is never closed here).
class OutputDirectory {
 public:
  OutputDirectory(int fd, std::filesystem::path displayURL, bool ownsDescriptor)
      : fd_(fd), displayURL_(std::move(displayURL)), ownsDescriptor_(ownsDescriptor) {}

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& displayURL() const noexcept { return displayURL_; }
  bool ownsDescriptor() const noexcept { return ownsDescriptor_; }

 private:
  int fd_;
  std::filesystem::path displayURL_;
  bool ownsDescriptor_;
};

inline constexpr std::size_t kMaximumComponentBytes = 255;

WriteResult<std::shared_ptr<OutputDirectory>> openOutputDirectory(std::string_view relativeSubpath,
                                                                  const ValidatedRecoveryDestination& destination,
                                                                  const IsCancelled& isCancelled,
                                                                  const POSIXOperations& operations);

std::expected<std::vector<std::string>, WriteError> validatedSubpathComponents(std::string_view subpath);

bool exactDirectoryEntry(const std::string& name, const struct stat& status, int parentFD);

// Re-reads the pinned folder's identity; destinationIdentityChanged when it fails or differs.
std::expected<void, WriteError> verifyDestinationIdentity(const DestinationDirectoryFD& directory);

}  // namespace kestrune::RecoveryWriter
