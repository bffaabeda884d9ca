/*
 * Builds the fixtures the protective-copy tests share. destinationAt opens a folder as a directory
 * descriptor, takes its device and inode as the destination identity, and wraps both through the
 * test access path into a validated destination, with no physical stores and the root as its
 * volume. manifestFor fills a manifest with a fixed copy ID and a fixed creation time, so two
 * manifests made with the same sizes compare equal. makeCopyCard runs the card-making script from
 * the source tree, sends its output to a log in the output folder, and turns the shell's wait
 * status into an exit code.
 */
#pragma once
// Helpers shared by the protective-copy tests: a validated destination over a temporary
// folder, a manifest, and a fixture card made with mtools.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "disk/destination_records.hpp"
#include "recovery/protective_copy_manifest.hpp"
#include "support/validated_destination_access.hpp"

namespace kestrune::testing {

inline ValidatedRecoveryDestination destinationAt(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  // The device and inode are read from the same descriptor the destination keeps, so the identity
  // and the descriptor describe one folder.
  const DestinationDirectoryIdentity identity{static_cast<std::uint64_t>(info.st_dev),
                                              static_cast<std::uint64_t>(info.st_ino)};
  auto directory = std::make_shared<DestinationDirectoryFD>(fd, folder, identity);
  ResolvedRecoveryDestination resolved;
  resolved.identity.requestedURL = folder;
  resolved.identity.canonicalURL = folder;
  resolved.identity.volumeRootURL = "/";
  resolved.identity.backingPhysicalStores = {};
  resolved.identity.directoryIdentity = identity;
  resolved.directory = std::move(directory);
  return ValidatedRecoveryDestinationTestAccess::make(std::move(resolved));
}

inline ProtectiveCopyManifest manifestFor(std::uint64_t size, std::uint64_t chunk = 4096, std::uint64_t retry = 1024,
                                          std::uint64_t granularity = 1024) {
  ProtectiveCopyManifest manifest;
  manifest.copyID = Uuid::parse("12345678-1234-4234-8234-123456789ABC").value();
  // The time is fixed rather than taken from the clock, so manifests built in different tests, or
  // at different moments, do not differ.
  manifest.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  manifest.sourceMediaName = "Card";
  manifest.sourceSizeBytes = size;
  manifest.chunkBytes = chunk;
  manifest.retryBytes = retry;
  manifest.granularityBytes = granularity;
  return manifest;
}

// Runs copy_card.sh; 77 means mtools is missing.
inline int makeCopyCard(const std::filesystem::path& out, int sizeMiB) {
  std::filesystem::create_directories(out);
  const std::string command = "sh '" + std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/make/copy_card.sh' '" +
                              out.string() + "' " + std::to_string(sizeMiB) + " >'" + out.string() +
                              "/script.log' 2>&1";
  const int status = std::system(command.c_str());
  // A script ended by a signal gives -1, which no exit code from 0 to 255 can be, so it cannot be
  // confused with the 77 for missing mtools.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrune::testing
