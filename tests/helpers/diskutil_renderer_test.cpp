/*
 * Tests DiskutilRenderer, which reads the fixture's sysfs tree, udev records and mountinfo and
 * answers list, info, containers and run with property lists. machineOperations answers stat and
 * mount-id lookups from fixed tables, so paths resolve without touching the real filesystem.
 * Machine adds the standard machine before the renderer is built. The helpers texts, textOf and
 * boolOf turn absent or wrongly typed entries into markers, so a missing key fails one expectation
 * instead of dereferencing null.
 */
#include "helpers/diskutil/diskutil_renderer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sysfs_fixture.hpp"

namespace kestrune {
namespace {

using testing::SysfsFixture;
using Status = DiskutilOperations::FileStatus;

// stat and statx answered from tables, as they would be on the fixture machine.
DiskutilOperations machineOperations() {
  // /dev/null has device numbers but is not a block device, so info on it fails. The other paths
  // give the filesystem they sit on; the 0:4x numbers are anonymous and can only be resolved
  // through mountID.
  static const std::map<std::string, Status> statuses{
      {"/dev/sdb", {.isBlockDevice = true, .deviceMajor = 8, .deviceMinor = 16}},
      {"/dev/mapper/home vol", {.isBlockDevice = true, .deviceMajor = 253, .deviceMinor = 1}},
      {"/dev/disk/by-label/EOS", {.isBlockDevice = true, .deviceMajor = 8, .deviceMinor = 17}},
      {"/dev/null", {.isBlockDevice = false, .deviceMajor = 1, .deviceMinor = 3}},
      {"/", {.fileSystemMajor = 259, .fileSystemMinor = 2}},
      {"/media/u/EOS DIGITAL/DCIM", {.fileSystemMajor = 8, .fileSystemMinor = 17}},
      {"/home/u/Photos", {.fileSystemMajor = 0, .fileSystemMinor = 40}},
      {"/tmp/x", {.fileSystemMajor = 0, .fileSystemMinor = 41}},
      {"/mnt/nas/2024", {.fileSystemMajor = 0, .fileSystemMinor = 42}},
  };
  // These ids match the first field of the fixture's mountinfo lines. Only 30, /home on
  // "/dev/mapper/home vol", leads to a block device; 31 is tmpfs and 32 is nfs, so those paths do
  // not resolve.
  static const std::map<std::string, std::uint64_t> mounts{
      {"/home/u/Photos", 30}, {"/tmp/x", 31}, {"/mnt/nas/2024", 32}};
  DiskutilOperations operations;
  operations.status = [](const std::string& path) -> std::optional<Status> {
    auto found = statuses.find(path);
    if (found == statuses.end()) return std::nullopt;
    return found->second;
  };
  operations.mountID = [](const std::string& path) -> std::optional<std::uint64_t> {
    auto found = mounts.find(path);
    if (found == mounts.end()) return std::nullopt;
    return found->second;
  };
  return operations;
}

struct Machine {
  SysfsFixture fixture;
  // The comma expression fills the fixture before roots() is read and the renderer is built. This
  // relies on fixture being declared before renderer.
  DiskutilRenderer renderer{(testing::addStandardMachine(fixture), fixture.roots()), machineOperations()};

  // A missing or non-dictionary answer records a failure and returns an empty dictionary, so later
  // lookups report "<absent>".
  PropertyList::Dictionary info(const std::string& target) const {
    auto described = renderer.info(target);
    EXPECT_TRUE(described) << target;
    if (!described || !described->asDictionary()) return {};
    return *described->asDictionary();
  }
};

// A null or non-array list gives an empty vector, and items that are not text become "?".
std::vector<std::string> texts(const PropertyList* list) {
  std::vector<std::string> result;
  if (list == nullptr || list->asArray() == nullptr) return result;
  for (const auto& item : *list->asArray()) result.push_back(item.asText() ? *item.asText() : "?");
  return result;
}

std::string textOf(const PropertyList::Dictionary& info, const std::string& key) {
  auto found = info.find(key);
  if (found == info.end()) return "<absent>";
  return found->second.asText() ? *found->second.asText() : "<not text>";
}

// Only a boolean entry counts, so a text "false" gives nullopt.
std::optional<bool> boolOf(const PropertyList::Dictionary& info, const std::string& key) {
  auto found = info.find(key);
  if (found == info.end() || found->second.kind() != PropertyList::Kind::boolean) return std::nullopt;
  return found->second.asBool();
}

// WholeDisks leaves out the 0-sector sdc, the loop devices, md0 and dm-*, and sorts the rest by
// name. Each partition becomes a (VolumeName, Name) pair with "-" where the key is missing. sdb1's
// label is decoded from ID_FS_LABEL_ENC, and mmcblk0p1's Name comes from ID_PART_ENTRY_NAME.
TEST(DiskutilRenderer, ListsPhysicalWholeDisksWithMediaAndTheirVolumeNames) {
  Machine m;
  const PropertyList list = m.renderer.list();
  // No virtual disks, no empty reader slot, in name order.
  EXPECT_EQ(texts(list.find("WholeDisks")),
            (std::vector<std::string>{"mmcblk0", "mmcblk1", "nvme0n1", "sda", "sdb", "sdd"}));
  const auto* entries = list.find("AllDisksAndPartitions")->asArray();
  // There is one entry per listed whole disk.
  ASSERT_EQ(entries->size(), 6u);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> partitions;
  for (const auto& entry : *entries) {
    auto& names = partitions[*entry.find("DeviceIdentifier")->asText()];
    for (const auto& partition : *entry.find("Partitions")->asArray()) {
      const auto* volume = partition.find("VolumeName");
      const auto* name = partition.find("Name");
      names.emplace_back(volume ? *volume->asText() : "-", name ? *name->asText() : "-");
    }
  }
  EXPECT_EQ(partitions["sdb"], (std::vector<std::pair<std::string, std::string>>{{"EOS DIGITAL", "-"}}));
  EXPECT_EQ(partitions["mmcblk0"], (std::vector<std::pair<std::string, std::string>>{{"Untitled", "Photos card"}}));
  EXPECT_EQ(partitions["nvme0n1"], (std::vector<std::pair<std::string, std::string>>{{"-", "-"}, {"-", "-"}}));
  EXPECT_TRUE(partitions["mmcblk1"].empty());
}

TEST(DiskutilRenderer, DescribesEachKindOfDisk) {
  Machine m;
  struct Expected {
    const char* target;
    bool internal, removable, ejectable;
    const char* protocol;
    const char* mediaName;
  };
  // Only sdb sits below a USB host, which is why it is the only disk that is not Internal.
  // MediaName comes from ID_MODEL for sdb, nvme0n1 and sda, and from the device's name attribute
  // for the MMC disks.
  const Expected cases[] = {
      {"sdb", false, true, true, "USB", "Card_Reader"}, {"mmcblk0", true, true, true, "SD", "SN64G"},
      {"mmcblk1", true, false, false, "SD", "DG4032"},  {"nvme0n1", true, false, false, "NVMe", "Fast SSD 1TB"},
      {"sda", true, false, false, "SATA", "Big_Disk"},
  };
  for (const auto& c : cases) {
    auto info = m.info(c.target);
    EXPECT_EQ(textOf(info, "DeviceIdentifier"), c.target);
    EXPECT_EQ(boolOf(info, "WholeDisk"), true) << c.target;
    EXPECT_EQ(textOf(info, "VirtualOrPhysical"), "Physical") << c.target;
    EXPECT_EQ(boolOf(info, "Internal"), c.internal) << c.target;
    EXPECT_EQ(boolOf(info, "RemovableMedia"), c.removable) << c.target;
    EXPECT_EQ(boolOf(info, "Ejectable"), c.ejectable) << c.target;
    EXPECT_EQ(textOf(info, "Protocol"), c.protocol) << c.target;
    EXPECT_EQ(textOf(info, "MediaName"), c.mediaName) << c.target;
    EXPECT_EQ(boolOf(info, "DiskImage"), false) << c.target;
  }

  auto card = m.info("sdb");
  // 62333952 sectors × 512 bytes each.
  EXPECT_EQ(card.at("Size").asInteger(), 62333952LL * 512);
  EXPECT_EQ(card.at("TotalSize").asInteger(), 62333952LL * 512);
  EXPECT_EQ(card.count("DiskUUID"), 0u);  // an MBR id is no UUID

  auto partition = m.info("sdb1");
  EXPECT_EQ(boolOf(partition, "WholeDisk"), false);
  EXPECT_EQ(textOf(partition, "ParentWholeDisk"), "sdb");
  EXPECT_EQ(textOf(partition, "FilesystemType"), "vfat");
  EXPECT_EQ(textOf(partition, "Content"), "0xc");
  EXPECT_EQ(partition.count("VolumeUUID"), 0u);  // a FAT serial is no UUID
  EXPECT_EQ(partition.count("DiskUUID"), 0u);
  EXPECT_EQ(partition.count("MediaName"), 0u);
  EXPECT_EQ(boolOf(partition, "Internal"), false);  // placement is the whole disk's

  // The whole disk's DiskUUID comes from ID_PART_TABLE_UUID on its GPT table, and the partition's
  // from ID_PART_ENTRY_UUID.
  EXPECT_EQ(textOf(m.info("mmcblk0"), "DiskUUID"), "0e8f3c7a-2b1d-4c5e-9f6a-7b8c9d0e1f2a");
  EXPECT_EQ(textOf(m.info("mmcblk0p1"), "DiskUUID"), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(textOf(m.info("nvme0n1p2"), "VolumeUUID"), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(textOf(m.info("nvme0n1p2"), "ParentWholeDisk"), "nvme0n1");

  // loop0 has loop/backing_file, so it and its partition loop0p1 are disk images; loop1 has none.
  auto image = m.info("loop0");
  EXPECT_EQ(textOf(image, "VirtualOrPhysical"), "Virtual");
  EXPECT_EQ(boolOf(image, "DiskImage"), true);
  EXPECT_EQ(boolOf(m.info("loop0p1"), "DiskImage"), true);
  EXPECT_EQ(boolOf(m.info("loop1"), "DiskImage"), false);

  // dm-1 has slaves, so it names itself as ContainerReference, whereas loop1, with no slaves, gets
  // none.
  auto luks = m.info("dm-1");
  EXPECT_EQ(textOf(luks, "VirtualOrPhysical"), "Virtual");
  EXPECT_EQ(textOf(luks, "ContainerReference"), "dm-1");
  EXPECT_EQ(luks.count("VolumeName"), 0u);  // labels never reach the keys the rules read
  EXPECT_EQ(textOf(m.info("dm-0"), "VolumeUUID"), "12345678-1234-1234-1234-123456789abc");
  EXPECT_EQ(m.info("loop1").count("ContainerReference"), 0u);

  // The empty slot is described (its size is simply 0) though the list leaves it out.
  EXPECT_EQ(m.info("sdc").at("Size").asInteger(), 0);
}

// A bare fixture with four USB disks: only "17" is reported, while "0", "12a" and a missing
// diskseq file all leave the key out.
TEST(DiskutilRenderer, ReportsTheKernelDiskSequenceOnlyWhenItIsAPositiveNumber) {
  testing::SysfsFixture f;
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/";
  const struct {
    const char* name;
    const char* diskseq;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"sdb", "17", 17}, {"sdc", "0", std::nullopt}, {"sdd", "12a", std::nullopt}, {"sde", nullptr, std::nullopt}};
  // Minors step by 16 so that each disk gets its own dev/block/8:N link; create_symlink would
  // throw on a repeated name.
  unsigned minor = 16;
  for (const auto& c : cases) {
    std::map<std::string, std::string> attributes;
    if (c.diskseq) attributes["diskseq"] = c.diskseq;
    f.add({.name = c.name,
           .path = usb + "6:0:0:0/block/" + c.name,
           .major = 8,
           .minor = minor,
           .sectors = 1024,
           .attributes = attributes,
           .udev = {"ID_BUS=usb"}});
    minor += 16;
  }
  DiskutilRenderer renderer{f.roots(), machineOperations()};
  for (const auto& c : cases) {
    auto described = renderer.info(c.name);
    ASSERT_TRUE(described && described->asDictionary()) << c.name;
    const auto& info = *described->asDictionary();
    const auto found = info.find("DiskSequence");
    const std::optional<std::int64_t> sequence = found == info.end() ? std::nullopt : found->second.asInteger();
    EXPECT_EQ(sequence, c.expected) << c.name;
  }
}

// /dev paths resolve by their device numbers and other paths by the numbers of the filesystem they
// sit on, so "/" at 259:2 gives nvme0n1p2. /home/u/Photos has 0:40, so it goes through mount id 30
// and that line's source to dm-1.
TEST(DiskutilRenderer, ResolvesPathsToTheirDevices) {
  Machine m;
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/sdb", "sdb"},
      {"/dev/disk/by-label/EOS", "sdb1"},
      {"/dev/mapper/home vol", "dm-1"},
      {"/", "nvme0n1p2"},
      {"/media/u/EOS DIGITAL/DCIM", "sdb1"},
      {"/home/u/Photos", "dm-1"},  // anonymous device: through the mount table
  };
  for (const auto& [target, device] : cases) {
    EXPECT_EQ(textOf(m.info(target), "DeviceIdentifier"), device) << target;
  }
  // Paths on tmpfs or nfs, a non-block device, unknown or relative paths, the empty string, ".."
  // and names that sysfs lacks or that hold path parts all fail.
  for (const char* target : {"/tmp/x", "/mnt/nas/2024", "/dev/null", "/nonexistent", "relative/path", "", "..", "sdz",
                             "sdb/../sdc", "disk4"}) {
    EXPECT_FALSE(m.renderer.info(target)) << target;
  }
}

// Each device with slaves becomes a container whose PhysicalStores are its slaves. md0's slaves
// were added as sdd1 then sda1 but come back as sda1, sdd1, so the stores are sorted.
TEST(DiskutilRenderer, ListsVirtualDisksWithMembersAsContainers) {
  Machine m;
  const PropertyList list = m.renderer.containers();
  std::vector<std::pair<std::string, std::vector<std::string>>> containers;
  for (const auto& element : *list.find("Containers")->asArray()) {
    std::vector<std::string> stores;
    for (const auto& store : *element.find("PhysicalStores")->asArray())
      stores.push_back(*store.find("DeviceIdentifier")->asText());
    containers.emplace_back(*element.find("ContainerReference")->asText(), stores);
  }
  EXPECT_EQ(containers, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                            {"dm-0", {"md0"}}, {"dm-1", {"dm-0"}}, {"md0", {"sda1", "sdd1"}}}));
}

// run takes the argument list. "list -plist" output parses back to exactly list(). An info target
// that does not resolve gives status 1 and no output. A missing -plist or an empty argument list
// gives 2.
TEST(DiskutilRenderer, RunsAsTheProgramWould) {
  Machine m;
  auto list = m.renderer.run({"list", "-plist"});
  EXPECT_EQ(list.exitStatus, 0);
  auto parsed =
      parsePropertyList(ByteView(reinterpret_cast<const std::uint8_t*>(list.output.data()), list.output.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, m.renderer.list());
  EXPECT_EQ(m.renderer.run({"info", "-plist", "sdb"}).exitStatus, 0);
  EXPECT_EQ(m.renderer.run({"info", "-plist", "/tmp/x"}).exitStatus, 1);
  EXPECT_TRUE(m.renderer.run({"info", "-plist", "/tmp/x"}).output.empty());
  EXPECT_EQ(m.renderer.run({"apfs", "list", "-plist"}).exitStatus, 0);
  EXPECT_EQ(m.renderer.run({"list"}).exitStatus, 2);
  EXPECT_EQ(m.renderer.run({}).exitStatus, 2);
}

// ID_FS_LABEL_ENC escapes are decoded, and a label whose decoded bytes include a NUL is dropped.
// Partitions are ordered by index, not by name, since "sdb10" sorts before "sdb2" as text.
TEST(DiskutilRenderer, LabelsAreMadeReadableOrLeftOut) {
  SysfsFixture f;
  f.add({.name = "sdb", .path = "devices/usb1/1-1/host1/block/sdb", .major = 8, .minor = 16, .sectors = 100},
        {{.name = "sdb1", .major = 8, .minor = 17, .index = 1, .sectors = 50, .udev = {"ID_FS_LABEL_ENC=CAF\\xc9"}},
         {.name = "sdb2", .major = 8, .minor = 18, .index = 2, .sectors = 50, .udev = {"ID_FS_LABEL_ENC=a\\x00b"}},
         {.name = "sdb10", .major = 8, .minor = 26, .index = 10, .sectors = 50, .udev = {"ID_FS_LABEL_ENC=ten"}}});
  DiskutilRenderer renderer(f.roots(), machineOperations());
  const PropertyList list = renderer.list();
  const auto& partitions = *list.find("AllDisksAndPartitions")->asArray()->at(0).find("Partitions")->asArray();
  ASSERT_EQ(partitions.size(), 3u);
  EXPECT_EQ(*partitions[0].find("VolumeName")->asText(), "CAF\xEF\xBF\xBD");  // a DOS code page byte
  EXPECT_EQ(partitions[1].find("VolumeName"), nullptr);
  EXPECT_EQ(*partitions[2].find("VolumeName")->asText(), "ten");  // partition 10 after 2
  // A USB disk found by its place in the device tree even without a udev record.
  EXPECT_EQ(textOf(*renderer.info("sdb")->asDictionary(), "Internal"), "<not text>");
  EXPECT_EQ(boolOf(*renderer.info("sdb")->asDictionary(), "Internal"), false);
}

}  // namespace
}  // namespace kestrune
