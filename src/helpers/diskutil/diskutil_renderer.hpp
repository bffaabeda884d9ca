#pragma once
// Describes the system's disks as property lists, in answer to "list -plist", "info -plist
// TARGET" and "apfs list -plist", from sysfs, the udev database and the mount table alone. It
// never opens or probes a block device: a dying card must not be able to hang it.
//
// Device-mapper, LVM and md devices stand where containers would: each virtual whole disk with
// entries under slaves/ is a container whose physical stores are those entries.
//
// Keys keep the disk utility's own vocabulary (DeviceIdentifier for the kernel name, MediaName
// for the model, Containers and PhysicalStores for the devices above), the one format the disk
// layer reads.
//
// Every root it reads is given, so the same code runs on the real system and on fixture trees.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/block_device_tables.hpp"
#include "platform/property_list.hpp"

namespace kestrune {

using DiskutilRoots = BlockDeviceRoots;

struct DiskutilOperations {
  using FileStatus = BlockDeviceStatus;
  // stat(2), following links; no value when it fails.
  std::function<std::optional<FileStatus>(const std::string& path)> status;
  // The mount id statx(2) reports for the path; no value when it fails.
  std::function<std::optional<std::uint64_t>(const std::string& path)> mountID;

  static DiskutilOperations live();
};

struct DiskutilResult {
  int exitStatus = 0;
  std::string output;  // standard output
};

class DiskutilRenderer {
 public:
  DiskutilRenderer(DiskutilRoots roots, DiskutilOperations operations);

  // Whole disks with media that are not virtual, each with its partitions.
  PropertyList list() const;
  // No value when the target names no block device this system can describe.
  std::optional<PropertyList> info(std::string_view target) const;
  PropertyList containers() const;

  // The whole program: 0 with a property list, 1 when the target is unknown, 2 on bad usage.
  DiskutilResult run(const std::vector<std::string>& arguments) const;

 private:
  DiskutilRoots roots_;
  DiskutilOperations operations_;
};

}  // namespace kestrune
