#pragma once
// The kernel's mount table (/proc/self/mountinfo) and the questions the system asks of it:
// which mount holds an open descriptor, what it is mounted from, where, and which folder of
// its filesystem it shows (a bind mount shows a folder other than the filesystem's root).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_info.hpp"

namespace kestrune {

using MountTableEntry = MountInfoEntry;

namespace MountTable {

inline constexpr std::size_t maximumTableBytes = MountInfo::maximumTableBytes;
inline constexpr std::size_t maximumEntries = MountInfo::maximumEntries;

using MountInfo::find;
using MountInfo::parse;
using MountInfo::unescapeField;

// Splits on "/", dropping empty pieces, so paths compare piece by piece whatever their
// doubled or trailing slashes.
std::vector<std::string_view> pathPieces(std::string_view path);

// The path of `path` relative to its filesystem: the mount's root followed by what lies below
// the mount point. No value when `path` does not lie on or below the mount point.
std::optional<std::string> fileSystemRelativePath(const MountTableEntry& entry, std::string_view path);

}  // namespace MountTable

// The system calls behind the mount questions, replaceable in tests.
struct MountOperations {
  // statx(STATX_MNT_ID) of an open descriptor.
  std::function<std::optional<std::uint64_t>(int fd)> mountID;
  // The whole table as text, at most maximumTableBytes.
  std::function<std::optional<std::string>()> readTable;
  // The kernel name of the block device with this number (the name /sys/dev/block/M:m links to).
  std::function<std::optional<std::string>(std::uint32_t major, std::uint32_t minor)> blockDeviceName;
  // stat(2) of a path following links: st_rdev of a block device, none for anything else.
  std::function<std::optional<std::uint64_t>(const std::string& path)> blockDeviceNumber;

  static MountOperations live();
};

// Where an open file's filesystem comes from, as "/dev/NAME", or no value for network,
// memory and overlay filesystems and anything else not backed by one block device.
std::optional<std::string> mountSourceOfDescriptor(int fd, const MountOperations& operations);

// The mount entry of the mount that holds an open descriptor.
std::optional<MountTableEntry> mountEntryOfDescriptor(int fd, const MountOperations& operations);

}  // namespace kestrune
