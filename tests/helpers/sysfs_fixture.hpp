/*
 * Builds, in a temporary folder, a sys/ tree whose block, class/block and dev/block symlinks point
 * into devices/ paths, plus a udev database with files named b<major>:<minor> and the mountinfo
 * and swaps files. add writes a whole disk and then its partitions beneath it; addStandardMachine
 * fills the fixture with the shared machine and its mount table. roots() hands the sysfs, udev and
 * mountinfo paths to DiskutilRenderer. Links are made with create_symlink, which throws if the
 * path already exists, so each name and major:minor can be added only once.
 */
#pragma once
// A small sysfs tree, udev database and mount table laid out as the kernel and udev lay them
// out, for running the disk utility stand-in on machines it has never seen.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "helpers/diskutil/diskutil_renderer.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

class SysfsFixture {
 public:
  struct Disk {
    std::string name;
    // The path is relative to sys().
    std::string path;  // below sys/, ending in block/<name>
    unsigned major = 8;
    unsigned minor = 0;
    unsigned long long sectors = 0;
    // A key may hold slashes, as in loop/backing_file, because write creates the parent folders.
    std::map<std::string, std::string> attributes = {};        // below the disk's folder
    // These are written through a "device" link to "../..", the folder two levels above the
    // disk's, e.g. .../6:0:0:0 for .../6:0:0:0/block/sdb.
    std::map<std::string, std::string> deviceAttributes = {};  // of the device behind it (device/)
    std::vector<std::string> udev = {};                        // "KEY=VALUE"
    // Each link under slaves/ is named after the slave and points at a sibling folder of that
    // name.
    std::vector<std::string> slaves = {};
  };
  struct Partition {
    std::string name;
    unsigned major = 8;
    unsigned minor = 1;
    // The index is written to the partition's "partition" file.
    unsigned index = 1;
    unsigned long long sectors = 0;
    std::vector<std::string> udev = {};
  };

  // Creates sys/block at once, so an empty fixture still has that folder.
  SysfsFixture() { std::filesystem::create_directories(sys() / "block"); }

  std::filesystem::path sys() const { return dir_.path() / "sys"; }

  // The swaps path is not part of DiskutilRoots; card policy tests pass root() / "swaps"
  // themselves.
  DiskutilRoots roots() const { return {sys(), dir_.path() / "udev", dir_.path() / "mountinfo"}; }

  void add(const Disk& disk, const std::vector<Partition>& partitions = {}) {
    namespace fs = std::filesystem;
    const fs::path folder = sys() / disk.path;
    fs::create_directories(folder);
    write(folder / "size", std::to_string(disk.sectors) + "\n");
    // removable is written as 0 before the attributes, so an attribute such as sdb's "1"
    // overwrites it.
    write(folder / "removable", "0\n");
    for (const auto& [name, value] : disk.attributes) write(folder / name, value + "\n");
    if (!disk.deviceAttributes.empty()) {
      fs::create_symlink("../..", folder / "device");
      for (const auto& [name, value] : disk.deviceAttributes) write(folder / "device" / name, value + "\n");
    }
    if (!disk.slaves.empty()) {
      fs::create_directories(folder / "slaves");
      for (const auto& slave : disk.slaves) fs::create_symlink("../../" + slave, folder / "slaves" / slave);
    }
    // whole is true here so the disk also appears under sys/block; partitions do not.
    link(disk.name, disk.path, disk.major, disk.minor, true);
    udev(disk.major, disk.minor, disk.udev);
    for (const auto& partition : partitions) {
      const std::string path = disk.path + "/" + partition.name;
      // Each partition's folder sits inside its disk's folder, as sysfs lays it out.
      fs::create_directories(sys() / path);
      write(sys() / path / "partition", std::to_string(partition.index) + "\n");
      write(sys() / path / "size", std::to_string(partition.sectors) + "\n");
      link(partition.name, path, partition.major, partition.minor, false);
      udev(partition.major, partition.minor, partition.udev);
    }
  }

  // Both methods replace the whole file.
  void mountinfo(const std::string& text) const { write(dir_.path() / "mountinfo", text); }
  void swaps(const std::string& text) const { write(dir_.path() / "swaps", text); }
  // The folder that holds the tree and the tables.
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  static std::string up(const std::string& relative) {
    std::string result;
    for (char c : relative) {
      if (c == '/') result += "../";
    }
    return result + "../";
  }

  // Links in sys/block are one level down and need "../"; links in class/block and dev/block are
  // two levels down and need "../../". The dev file holds "major:minor", e.g. "8:16" for sdb.
  void link(const std::string& name, const std::string& path, unsigned major, unsigned minor, bool whole) const {
    namespace fs = std::filesystem;
    fs::create_directories(sys() / "class" / "block");
    fs::create_directories(sys() / "dev" / "block");
    if (whole) fs::create_symlink("../" + path, sys() / "block" / name);
    fs::create_symlink("../../" + path, sys() / "class" / "block" / name);
    fs::create_symlink("../../" + path,
                       sys() / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)));
    write(sys() / path / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
  }

  // A record has an I: line, one E: line per KEY=VALUE and a G: line, and is stored as b8:16 for
  // sdb.
  void udev(unsigned major, unsigned minor, const std::vector<std::string>& lines) const {
    std::string text = "I:123456\n";
    for (const auto& line : lines) text += "E:" + line + "\n";
    text += "G:systemd\n";
    write(dir_.path() / "udev" / ("b" + std::to_string(major) + ":" + std::to_string(minor)), text);
  }

  TempDir dir_;
};

// One machine with every kind of disk the stand-in tells apart:
//   sdb       USB card reader with a card (partition sdb1 "EOS DIGITAL")
//   sdc       the reader's second, empty slot
//   mmcblk0   internal SD slot with a card (mmcblk0p1)
//   mmcblk1   eMMC
//   nvme0n1   NVMe with nvme0n1p1 and nvme0n1p2 (root file system)
//   sda, sdd  SATA disks whose partitions sda1 and sdd1 make md0; LVM dm-0 on md0; LUKS dm-1
//             on dm-0, mounted at /home
//   loop0     a disk image; loop1 a detached loop device
inline void addStandardMachine(SysfsFixture& f) {
  // sdb has 62333952 sectors and one vfat partition. sdc's 0 sectors make it the empty slot, and
  // the two share the same USB target path.
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/";
  f.add({.name = "sdb",
         .path = usb + "6:0:0:0/block/sdb",
         .major = 8,
         .minor = 16,
         .sectors = 62333952,
         .attributes = {{"removable", "1"}},
         .deviceAttributes = {{"model", "SD/MMC Reader   "}},
         .udev = {"ID_BUS=usb", "ID_MODEL=Card_Reader", "ID_PART_TABLE_TYPE=dos", "ID_PART_TABLE_UUID=5e1b2c3d"}},
        {{.name = "sdb1",
          .major = 8,
          .minor = 17,
          .index = 1,
          .sectors = 62325760,
          .udev = {"ID_FS_TYPE=vfat", "ID_FS_UUID=ABCD-1234", "ID_FS_LABEL=EOS_DIGITAL",
                   "ID_FS_LABEL_ENC=EOS\\x20DIGITAL", "ID_PART_ENTRY_TYPE=0xc", "ID_PART_ENTRY_UUID=5e1b2c3d-01"}}});
  f.add({.name = "sdc",
         .path = usb + "6:0:0:1/block/sdc",
         .major = 8,
         .minor = 32,
         .sectors = 0,
         .attributes = {{"removable", "1"}},
         .udev = {"ID_BUS=usb", "ID_MODEL=Card_Reader"}});
  f.add({.name = "mmcblk0",
         .path = "devices/pci0000:00/0000:00:1c.0/0000:02:00.0/rtsx_pci_sdmmc.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0",
         .major = 179,
         .minor = 0,
         .sectors = 124735488,
         .deviceAttributes = {{"type", "SD"}, {"name", "SN64G"}},
         .udev = {"ID_PART_TABLE_TYPE=gpt", "ID_PART_TABLE_UUID=0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f2a"}},
        {{.name = "mmcblk0p1",
          .major = 179,
          .minor = 1,
          .index = 1,
          .sectors = 124733440,
          .udev = {"ID_FS_TYPE=exfat", "ID_FS_LABEL_ENC=Untitled", "ID_PART_ENTRY_NAME=Photos\\x20card",
                   "ID_PART_ENTRY_UUID=11111111-2222-3333-4444-555555555555"}}});
  f.add({.name = "mmcblk1",
         .path = "devices/platform/fe320000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1",
         .major = 179,
         .minor = 8,
         .sectors = 61071360,
         .deviceAttributes = {{"type", "MMC"}, {"name", "DG4032"}}});
  f.add({.name = "nvme0n1",
         .path = "devices/pci0000:00/0000:00:06.0/0000:01:00.0/nvme/nvme0/nvme0n1",
         .major = 259,
         .minor = 0,
         .sectors = 1000215216,
         .udev = {"ID_MODEL=Fast SSD 1TB", "ID_PART_TABLE_TYPE=gpt"}},
        {{.name = "nvme0n1p1", .major = 259, .minor = 1, .index = 1, .sectors = 1048576, .udev = {"ID_FS_TYPE=vfat"}},
         {.name = "nvme0n1p2",
          .major = 259,
          .minor = 2,
          .index = 2,
          .sectors = 999164592,
          .udev = {"ID_FS_TYPE=ext4", "ID_FS_UUID=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}}});
  // The ata folder number is minor + 1, so sda uses ata1 and sdd uses ata49; their partitions take
  // minors 1 and 49.
  for (auto [name, minor] : {std::pair{"sda", 0u}, std::pair{"sdd", 48u}}) {
    const std::string disk = name;
    f.add({.name = disk,
           .path = "devices/pci0000:00/0000:00:17.0/ata" + std::to_string(minor + 1) +
                   "/host0/target0:0:0/0:0:0:0/block/" + disk,
           .major = 8,
           .minor = minor,
           .sectors = 3907029168,
           .deviceAttributes = {{"model", "Big Disk"}},
           .udev = {"ID_BUS=ata", "ID_MODEL=Big_Disk"}},
          {{.name = disk + "1",
            .major = 8,
            .minor = minor + 1,
            .index = 1,
            .sectors = 3907027120,
            .udev = {"ID_FS_TYPE=linux_raid_member"}}});
  }
  // The slaves are listed out of name order on purpose, so that sorted output can be checked.
  f.add({.name = "md0",
         .path = "devices/virtual/block/md0",
         .major = 9,
         .minor = 0,
         .sectors = 3906762752,
         .slaves = {"sdd1", "sda1"}});
  f.add({.name = "dm-0",
         .path = "devices/virtual/block/dm-0",
         .major = 253,
         .minor = 0,
         .sectors = 3906760704,
         .udev = {"DM_UUID=LVM-abcdef", "ID_FS_TYPE=crypto_LUKS", "ID_FS_UUID=12345678-1234-1234-1234-123456789abc"},
         .slaves = {"md0"}});
  f.add({.name = "dm-1",
         .path = "devices/virtual/block/dm-1",
         .major = 253,
         .minor = 1,
         .sectors = 3906727936,
         .udev = {"ID_FS_TYPE=ext4", "ID_FS_LABEL_ENC=home"},
         .slaves = {"dm-0"}});
  // The backing_file attribute is what marks loop0 as a disk image; its partition uses major 259.
  f.add({.name = "loop0",
         .path = "devices/virtual/block/loop0",
         .major = 7,
         .minor = 0,
         .sectors = 2048,
         .attributes = {{"loop/backing_file", "/home/u/card.img"}}},
        {{.name = "loop0p1", .major = 259, .minor = 9, .index = 1, .sectors = 2000}});
  f.add({.name = "loop1", .path = "devices/virtual/block/loop1", .major = 7, .minor = 1, .sectors = 0});
  // The root is 259:2, nvme0n1p2. /home sits on anonymous 0:40 with its source's space written as
  // \040. tmpfs and nfs have no block device as source.
  f.mountinfo(
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "30 22 0:40 / /home rw,relatime shared:5 - btrfs /dev/mapper/home\\040vol rw\n"
      "31 22 0:41 / /tmp rw - tmpfs tmpfs rw\n"
      "32 22 0:42 / /mnt/nas rw - nfs4 nas:/photos rw\n");
}

}  // namespace kestrune::testing
