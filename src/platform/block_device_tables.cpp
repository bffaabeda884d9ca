/*
 * Uses stat(2), following links, to report whether a path is a block device, and splits both the
 * device it names (st_rdev) and the file system holding it (st_dev) into major and minor numbers.
 */
#include "platform/block_device_tables.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kestrune {

std::optional<BlockDeviceStatus> blockDeviceStatus(const std::string& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return BlockDeviceStatus{.isBlockDevice = S_ISBLK(info.st_mode),
                           .deviceMajor = ::major(info.st_rdev),
                           .deviceMinor = ::minor(info.st_rdev),
                           .fileSystemMajor = ::major(info.st_dev),
                           .fileSystemMinor = ::minor(info.st_dev)};
}

}  // namespace kestrune
