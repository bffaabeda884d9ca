/*
 * Provides the building blocks the recovery writer tests share. validatedDestination opens a
 * temporary folder, reads its identity, and wraps the descriptor and identity, with one physical
 * store, into a validated destination; a caller's identity reader changes only what later checks
 * see. PhotoImage lays patterned photos end to end in one byte buffer and records each photo's
 * offset and size as a RecoveredFile, so bytesOf and a memory reader over the same buffer agree on
 * every photo. stagingLeftovers and namesIn inspect the folder afterwards, and isDirectoryFd lets
 * injected system calls tell folder descriptors from file descriptors.
 */
#pragma once
// Shared pieces of the recovery writer tests: a validated destination on a temporary folder,
// a source image of patterned photos, and helpers to inspect what the writer left behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "disk/destination_records.hpp"
#include "recovery/recovery_staging_name.hpp"
#include "support/memory_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/validated_destination_access.hpp"

namespace kestrune::testing {

inline ValidatedRecoveryDestination validatedDestination(
    const std::filesystem::path& folder,
    DestinationDirectoryFD::IdentityReader reader = DestinationDirectoryFD::readIdentity) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The first identity is read with the real reader, not the one passed in, so a test's reader
  // only affects identity checks made after the destination exists.
  const auto identity = DestinationDirectoryFD::readIdentity(fd).value();
  auto directory = std::make_shared<DestinationDirectoryFD>(fd, folder, identity, true, std::move(reader));
  DestinationIdentity destination;
  destination.requestedURL = folder;
  destination.canonicalURL = folder;
  destination.volumeRootURL = "/";
  destination.backingPhysicalStores.insert(PhysicalStoreID::make("sdz").value());
  destination.directoryIdentity = identity;
  return ValidatedRecoveryDestinationTestAccess::make(ResolvedRecoveryDestination{destination, directory});
}

// A source image holding `count` photos of distinct patterned bytes, one after another.
struct PhotoImage {
  Bytes image;
  std::vector<RecoveredFile> files;

  explicit PhotoImage(std::size_t count, std::size_t size = 3000) {
    // Each photo is 7 bytes longer than the one before it and is seeded with its own number, so
    // every photo differs in size and content: with the default 3000, photo 1 has 3000 bytes and
    // photo 3 has 3014. Tests rely on these distinct sizes to pick out one photo's staging file.
    for (std::size_t i = 0; i < count; ++i) add(patternedBytes(size + i * 7, static_cast<std::uint32_t>(i + 1)));
  }
  RecoveredFile& add(const Bytes& bytes) {
    RecoveredFile file;
    file.id = Uuid::random();
    // Indexes start at 1 and follow the order of adding; the offset is the buffer's size before
    // appending, so the photos never overlap.
    file.index = static_cast<std::int64_t>(files.size() + 1);
    file.ext = "jpg";
    file.label = "JPEG";
    file.deviceOffset = image.size();
    file.size = bytes.size();
    image.insert(image.end(), bytes.begin(), bytes.end());
    files.push_back(file);
    return files.back();
  }
  Bytes bytesOf(const RecoveredFile& file) const {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(file.deviceOffset),
                 image.begin() + static_cast<std::ptrdiff_t>(file.deviceOffset + file.size));
  }
  std::shared_ptr<MemoryReader> reader() const { return MemoryReader::make(image); }
};

// Every staging file anywhere below the folder.
inline std::vector<std::string> stagingLeftovers(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Only the suffix is matched, so any .partial file counts, including one the writer did not
    // make.
    if (name.ends_with(".partial")) found.push_back(name);
  }
  return found;
}

inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Sorted, so that tests can compare the result with a fixed list whatever order the directory
  // yields.
  std::sort(names.begin(), names.end());
  return names;
}

inline bool isDirectoryFd(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace kestrune::testing
