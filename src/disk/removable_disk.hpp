#pragma once
// One source offered in the picker: a card in a reader, a disk image or a protective copy.
// It names no physical store; that is resolved separately when it matters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/file_source_descriptor.hpp"

namespace kestrune {

struct RemovableDisk {
  // A card's whole-disk name (sdb, mmcblk0); "file:" and the file source's key otherwise.
  std::string id;
  // "/dev/" and the name for a card; the file's own path for a file source.
  std::string devicePath;
  std::string mediaName;
  std::uint64_t sizeBytes = 0;
  bool isRemovable = false;
  bool isInternal = false;
  // Partitions first, then container volumes, in listing order.
  std::vector<std::string> volumeNames;
  // Canonical upper-case form; a protective copy's copy identifier.
  std::optional<std::string> mediaUUID;
  std::optional<FileSourceDescriptor> fileSource;
  // The kernel's sequence number of the disk object when the card was listed. The kernel
  // reuses names (sdb) for the next card in the same reader; the sequence it never reuses.
  std::optional<std::uint64_t> diskSequence;

  RemovableDisk() = default;
  explicit RemovableDisk(const FileSourceDescriptor& fileSource);

  bool isFileBacked() const { return fileSource.has_value(); }
  // The volume names joined with ", ", else the media name, else the id.
  std::string displayName() const;
  // The key the saved scan of this source is filed under.
  std::string sessionIdentity() const;

  friend bool operator==(const RemovableDisk&, const RemovableDisk&) = default;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::RemovableDisk> {
  std::size_t operator()(const kestrune::RemovableDisk& disk) const noexcept;
};
