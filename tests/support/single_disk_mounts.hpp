#pragma once
// Mount operations under which every folder lies on `<disk>1`, the first partition of `disk`
// (device 8:1), whatever the machine's own disks are. Header-only so benchmarks can use it too.

#include <cstdint>
#include <optional>
#include <string>

#include "disk/mount_table.hpp"

namespace kestrune::testing {

inline MountOperations everyFolderOnDisk(const std::string& disk) {
  const std::string partition = disk + "1";
  MountOperations operations;
  operations.mountID = [](int) { return std::optional<std::uint64_t>(7); };
  operations.readTable = [partition] {
    return std::optional<std::string>("7 1 8:1 / / rw - ext4 /dev/" + partition + " rw\n");
  };
  operations.blockDeviceName = [partition](std::uint32_t, std::uint32_t) {
    return std::optional<std::string>(partition);
  };
  operations.blockDeviceNumber = [](const std::string&) { return std::optional<std::uint64_t>(0x0801); };
  return operations;
}

}  // namespace kestrune::testing
