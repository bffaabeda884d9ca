#pragma once
// Finds the one FAT16, FAT32 or exFAT volume on a medium (at byte 0, in a GUID partition
// table, or in an MBR's primary partitions) and works out its geometry.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "filesystem/filesystem_catalog.hpp"
#include "platform/bytes.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

// Little-endian values at a byte index; 0 when the index is negative or the value would
// run past the end. Card bytes are parsed with these only, so no read can overrun.
std::uint16_t fsU16(ByteView bytes, std::int64_t index);
std::uint32_t fsU32(ByteView bytes, std::int64_t index);
std::uint64_t fsU64(ByteView bytes, std::int64_t index);

struct FilesystemMedia {
  std::shared_ptr<BlockReader> reader;
  std::uint64_t length = 0;

  // Up to `count` bytes at `at`, never past `length`; a short answer is not an error.
  BlockReadResult<Bytes> bytes(std::uint64_t at, std::int64_t count) const;
};

struct FilesystemVolume {
  FilesystemCatalog::Kind kind = FilesystemCatalog::Kind::fat32;
  std::uint64_t volumeOffset = 0;
  std::uint64_t volumeEnd = 0;
  std::uint64_t clusterSize = 0;
  std::uint64_t fatOffset = 0;
  std::uint64_t fatBytes = 0;
  std::uint64_t dataOffset = 0;  // where cluster 2 begins
  std::uint32_t clusterCount = 0;
  std::uint32_t rootCluster = 0;  // 0 on FAT16
  std::uint64_t fixedRootOffset = 0;
  std::uint64_t fixedRootBytes = 0;

  friend bool operator==(const FilesystemVolume&, const FilesystemVolume&) = default;
};

struct VolumeLocator {
  struct Probe {
    enum class Case {
      volume,
      unsupported,  // a filesystem this system refuses or cannot trust (FAT12, a bad exFAT sector)
      notFound,
    };
    Case which = Case::notFound;
    FilesystemVolume volume{};  // meaningful for Case::volume only

    static Probe found(const FilesystemVolume& v) { return Probe{Case::volume, v}; }
    static Probe unsupported() { return Probe{Case::unsupported, {}}; }
    static Probe notFound() { return Probe{Case::notFound, {}}; }

    friend bool operator==(const Probe&, const Probe&) = default;
  };

  static constexpr std::uint64_t kSectorBytes = 512;

  // Errors are the reader's only: every inconsistency on the medium means "no volume here".
  static BlockReadResult<std::optional<FilesystemVolume>> locate(const FilesystemMedia& media);
  static BlockReadResult<Probe> probe(const FilesystemMedia& media, std::uint64_t at);
  static Probe fat(ByteView sector, std::uint64_t at, std::uint64_t mediaLength);
  static Probe exFAT(ByteView sector, std::uint64_t at, std::uint64_t mediaLength);
  static BlockReadResult<std::vector<std::uint64_t>> gptPartitionStarts(const FilesystemMedia& media);
};

}  // namespace kestrune
