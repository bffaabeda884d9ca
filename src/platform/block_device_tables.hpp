#pragma once
// What the disk helpers read to place a path or a device number among the system's block
// devices: the sysfs tree, the udev database and the mount table, each at a given root so the
// same code runs on the real system and on fixture trees, and what stat(2) says of a path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune {

struct BlockDeviceRoots {
  std::filesystem::path sysfs{"/sys"};
  std::filesystem::path udevData{"/run/udev/data"};
  std::filesystem::path mountinfo{"/proc/self/mountinfo"};
};

struct BlockDeviceStatus {
  bool isBlockDevice = false;
  std::uint32_t deviceMajor = 0;  // st_rdev
  std::uint32_t deviceMinor = 0;
  std::uint32_t fileSystemMajor = 0;  // st_dev
  std::uint32_t fileSystemMinor = 0;
};

// stat(2), following links; no value when it fails.
std::optional<BlockDeviceStatus> blockDeviceStatus(const std::string& path);

}  // namespace kestrune
