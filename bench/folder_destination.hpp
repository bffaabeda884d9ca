#pragma once
// Not a test: a validated destination made directly from a folder, as it is. A benchmark has no
// card whose disk the destination must avoid, and no disk utility to ask.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "disk/destination_records.hpp"
#include "support/validated_destination_access.hpp"

namespace kestrune::bench {

inline ValidatedRecoveryDestination folderDestination(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  const DestinationDirectoryIdentity identity{static_cast<std::uint64_t>(info.st_dev),
                                              static_cast<std::uint64_t>(info.st_ino)};
  ResolvedRecoveryDestination resolved;
  resolved.identity.canonicalURL = folder;
  resolved.identity.directoryIdentity = identity;
  resolved.directory = std::make_shared<DestinationDirectoryFD>(fd, folder, identity);
  return ValidatedRecoveryDestinationTestAccess::make(std::move(resolved));
}

}  // namespace kestrune::bench
