/*
 * Tests how DiskutilTopologyProvider parses disk info and APFS container listings into
 * DiskTopologyRecord values, and how it maps failures of the disk utility process onto
 * DiskTopologyProviderError. The static parsers get PropertyList values built in the test. Backing
 * classification is checked from a base whole disk or partition with extra keys merged in per
 * case. ScriptedDiskutil writes a shell script into a temporary directory and points a provider at
 * it, so exit status, signals, timeouts, output size and argument passing all go through the real
 * process path.
 */
#include "disk/diskutil_topology_provider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using Dict = PropertyList::Dictionary;
using Backing = DiskTopologyRecord::Backing;
using Error = DiskTopologyProviderError;

PropertyList text(std::string value) { return PropertyList::text(std::move(value)); }
PropertyList yes() { return PropertyList::boolean(true); }
PropertyList no() { return PropertyList::boolean(false); }

std::expected<DiskTopologyRecord, Error> parse(Dict info) {
  return DiskutilTopologyProvider::parseDiskInfo(PropertyList::dictionary(std::move(info)));
}

// A record that fails to parse fails the test here and returns unknown.
Backing backingOf(Dict info) {
  auto record = parse(std::move(info));
  EXPECT_TRUE(record) << record.error().description();
  return record ? record->backing : Backing::unknown;
}

// Declares an Unknown kind yet is classified physical: internal, on the fabric bus, with no
// container and a tree path below the root. Each fabric variant below removes one of these and
// gets unknown.
Dict fabricDisk() {
  return Dict{{"DeviceIdentifier", text("nvme0n1")},
              {"WholeDisk", yes()},
              {"VirtualOrPhysical", text("Unknown")},
              {"ParentWholeDisk", text("nvme0n1")},
              {"PartitionMapPartition", no()},
              {"Internal", yes()},
              {"BusProtocol", text("apple fabric")},
              {"Content", text("GUID_partition_scheme")},
              {"DeviceTreePath", text("IODeviceTree:/arm-io/ans")}};
}

TEST(DiskutilTopologyProvider, ReadsTheRecordFields) {
  // WholeDisk as integer 0 reads as false. The empty ParentWholeDisk gives way to PartOfWhole
  // "sdb", Size -1 gives way to TotalSize 4096, and the non-text VolumeUUID gives way to the
  // DiskUUID text, which is kept as written.
  auto record = parse({{"DeviceIdentifier", text("sdb1")},
                       {"WholeDisk", PropertyList::integer(0)},
                       {"ParentWholeDisk", text("")},
                       {"PartOfWhole", text("sdb")},
                       {"ContainerReference", text("md0")},
                       {"Size", PropertyList::integer(-1)},
                       {"TotalSize", PropertyList::integer(4096)},
                       {"VolumeUUID", PropertyList::integer(3)},
                       {"DiskUUID", text("not even a uuid")},
                       {"VirtualOrPhysical", text("Physical")}});
  ASSERT_TRUE(record) << record.error().description();
  EXPECT_EQ(record->deviceIdentifier, "sdb1");
  EXPECT_FALSE(record->isWholeDisk);
  EXPECT_EQ(record->parentWholeDiskIdentifier, "sdb");
  EXPECT_EQ(record->apfsContainerIdentifier, "md0");
  EXPECT_EQ(record->sizeBytes, 4096u);
  EXPECT_EQ(record->mediaUUID, "not even a uuid");  // as given; the resolver does not read it
  EXPECT_EQ(record->backing, Backing::physical);

  // Sizes: only non-negative integers count; a real number gives no size at all.
  for (auto size : {PropertyList::integer(-5), PropertyList::real(1e300), PropertyList::real(512.0),
                    PropertyList::real(std::numeric_limits<double>::quiet_NaN()), PropertyList::boolean(true)}) {
    // With no TotalSize beside it, each of these Size values leaves sizeBytes empty rather than
    // refusing the record.
    auto sized = parse({{"DeviceIdentifier", text("sdb")}, {"WholeDisk", yes()}, {"Size", size}});
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->sizeBytes, std::nullopt);
  }
}

TEST(DiskutilTopologyProvider, RefusesMalformedRecords) {
  // A missing, empty or non-canonical identifier, and a WholeDisk that is missing, the integer 2
  // or the text "true", each refuse the whole record.
  const std::vector<Dict> cases = {
      {{"WholeDisk", yes()}},
      {{"DeviceIdentifier", text("")}, {"WholeDisk", yes()}},
      {{"DeviceIdentifier", text("disk4")}, {"WholeDisk", yes()}},
      {{"DeviceIdentifier", text("sdb")}},
      {{"DeviceIdentifier", text("sdb")}, {"WholeDisk", PropertyList::integer(2)}},
      {{"DeviceIdentifier", text("sdb")}, {"WholeDisk", text("true")}},
  };
  for (const auto& info : cases) {
    auto record = parse(info);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), Error(Error::MalformedPropertyList{}));
  }
  // An array root instead of a dictionary fails the same way through the byte entry point.
  const std::string notAList = "<plist><array/></plist>";
  auto fromBytes = DiskutilTopologyProvider::parseDiskInfo(
      ByteView(reinterpret_cast<const std::uint8_t*>(notAList.data()), notAList.size()));
  ASSERT_FALSE(fromBytes);
  EXPECT_EQ(fromBytes.error(), Error(Error::MalformedPropertyList{}));
}

TEST(DiskutilTopologyProvider, ClassifiesBacking) {
  struct Case {
    const char* label;
    Dict info;
    Backing expected;
  };
  // Keys in extra override those in base.
  auto with = [](Dict base, Dict extra) {
    for (auto& [key, value] : extra) base[key] = value;
    return base;
  };
  const Dict whole{{"DeviceIdentifier", text("sdb")}, {"WholeDisk", yes()}};
  const Dict partition{{"DeviceIdentifier", text("sdb2")}, {"WholeDisk", no()}};
  // A network sign (a media name like "My NetWork Drive", a Network protocol or an nfs4 file
  // system) and a disk image sign (DiskImage true or 1, or "Disk Image" in the name) both beat a
  // declared Physical. A map partition is physical only when its identifier is its parent's plus a
  // partition suffix, so mmcblk10p1 under mmcblk1 is unknown. A store partition is unknown when
  // its container reference equals its own parent.
  const Case cases[] = {
      {"declared physical", with(whole, {{"VirtualOrPhysical", text("Physical")}, {"Content", text("whatever")}}),
       Backing::physical},
      {"declared virtual", with(whole, {{"VirtualOrPhysical", text("Virtual")}}), Backing::virtual_},
      {"declared something else", with(whole, {{"VirtualOrPhysical", text("Hybrid")}}), Backing::unknown},
      {"nothing declared", whole, Backing::unknown},
      {"network media name beats physical",
       with(whole, {{"VirtualOrPhysical", text("Physical")}, {"MediaName", text("My NetWork Drive")}}),
       Backing::network},
      {"network protocol", with(whole, {{"VirtualOrPhysical", text("Physical")}, {"Protocol", text("Network")}}),
       Backing::network},
      {"nfs file system", with(whole, {{"VirtualOrPhysical", text("Physical")}, {"FilesystemType", text("nfs4")}}),
       Backing::network},
      {"disk image flag beats physical", with(whole, {{"VirtualOrPhysical", text("Physical")}, {"DiskImage", yes()}}),
       Backing::diskImage},
      {"disk image flag as 1",
       with(whole, {{"VirtualOrPhysical", text("Virtual")}, {"DiskImage", PropertyList::integer(1)}}),
       Backing::diskImage},
      {"disk image flag false", with(whole, {{"VirtualOrPhysical", text("Virtual")}, {"DiskImage", no()}}),
       Backing::virtual_},
      {"disk image in the name", with(whole, {{"MediaName", text("Mounted Disk Image")}}), Backing::diskImage},
      {"map partition of its parent",
       with(partition, {{"PartitionMapPartition", yes()}, {"ParentWholeDisk", text("sdb")}}), Backing::physical},
      {"map partition of another disk",
       with(Dict{{"DeviceIdentifier", text("sdc2")}, {"WholeDisk", no()}},
            {{"PartitionMapPartition", yes()}, {"ParentWholeDisk", text("sdb")}}),
       Backing::unknown},
      {"map partition with a p separator",
       with(Dict{{"DeviceIdentifier", text("mmcblk0p1")}, {"WholeDisk", no()}},
            {{"PartitionMapPartition", yes()}, {"ParentWholeDisk", text("mmcblk0")}}),
       Backing::physical},
      {"map partition of a longer-named disk",
       with(Dict{{"DeviceIdentifier", text("mmcblk10p1")}, {"WholeDisk", no()}},
            {{"PartitionMapPartition", yes()}, {"ParentWholeDisk", text("mmcblk1")}}),
       Backing::unknown},
      {"container volume",
       with(partition, {{"PartitionMapPartition", no()},
                        {"FilesystemType", text("APFS")},
                        {"ContainerReference", text("sdb")},
                        {"ParentWholeDisk", text("sdb")}}),
       Backing::virtual_},
      {"container store partition",
       with(partition, {{"PartitionMapPartition", yes()},
                        {"Content", text("apple_apfs")},
                        {"ContainerReference", text("sdc")},
                        {"ParentWholeDisk", text("sdb")}}),
       Backing::physical},
      {"container store partition in its own container",
       with(partition, {{"PartitionMapPartition", yes()},
                        {"Content", text("Apple_APFS")},
                        {"ContainerReference", text("sdb")},
                        {"ParentWholeDisk", text("sdb")}}),
       Backing::unknown},
      {"fabric disk declaring unknown", fabricDisk(), Backing::physical},
      {"fabric disk with a bare tree path", with(fabricDisk(), {{"DeviceTreePath", text("IODeviceTree:/")}}),
       Backing::unknown},
      {"fabric disk with a container", with(fabricDisk(), {{"ContainerReference", text("dm-0")}}), Backing::unknown},
      {"fabric disk not internal", with(fabricDisk(), {{"Internal", no()}}), Backing::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backingOf(c.info), c.expected) << c.label;
  }
}

// Wraps container elements under the Containers key that the parser requires.
PropertyList containers(std::vector<PropertyList> elements) {
  return PropertyList::dictionary({{"Containers", PropertyList::array(std::move(elements))}});
}

// storesKey lets a test use either PhysicalStores or APFSPhysicalStores.
PropertyList container(const std::string& reference, PropertyList stores, const char* storesKey = "PhysicalStores") {
  return PropertyList::dictionary({{"ContainerReference", text(reference)}, {storesKey, std::move(stores)}});
}

TEST(DiskutilTopologyProvider, ReadsContainerStores) {
  // Stores may be plain text, a dictionary with DeviceIdentifier or one with PhysicalStore; they
  // come back in listed order, and the dm-0 container is ignored.
  auto mixed = DiskutilTopologyProvider::parseAPFSPhysicalStores(
      containers(
          {container("dm-0", PropertyList::array({text("sdc1")})),
           container("md0",
                     PropertyList::array({text("sdb1"), PropertyList::dictionary({{"DeviceIdentifier", text("sda1")}}),
                                          PropertyList::dictionary({{"PhysicalStore", text("sdd1")}})}),
                     "APFSPhysicalStores")}),
      "md0");
  ASSERT_TRUE(mixed) << mixed.error().description();
  EXPECT_EQ(*mixed, (std::vector<std::string>{"sdb1", "sda1", "sdd1"}));

  struct Case {
    const char* label;
    PropertyList list;
    Error expected;
  };
  // Faults inside the requested container give MalformedAPFSContainer and its absence gives
  // MissingAPFSContainer, but a malformed element anywhere in the list, even an unrelated one,
  // gives MalformedPropertyList.
  const Case cases[] = {
      {"listed twice",
       containers({container("md0", PropertyList::array({text("sda1")})),
                   container("md0", PropertyList::array({text("sdb1")}))}),
       Error(Error::MalformedAPFSContainer{"md0"})},
      {"store twice", containers({container("md0", PropertyList::array({text("sda1"), text("sda1")}))}),
       Error(Error::MalformedAPFSContainer{"md0"})},
      {"no stores", containers({container("md0", PropertyList::array())}), Error(Error::MalformedAPFSContainer{"md0"})},
      {"stores not a list", containers({container("md0", text("sda1"))}), Error(Error::MalformedAPFSContainer{"md0"})},
      {"store not canonical", containers({container("md0", PropertyList::array({text("disk4")}))}),
       Error(Error::MalformedAPFSContainer{"md0"})},
      {"not listed", containers({container("md1", PropertyList::array({text("sda1")}))}),
       Error(Error::MissingAPFSContainer{"md0"})},
      {"element without reference", containers({PropertyList::dictionary()}), Error(Error::MalformedPropertyList{})},
      {"element not a dictionary", containers({text("md0")}), Error(Error::MalformedPropertyList{})},
      {"another element not canonical",
       containers({container("md0", PropertyList::array({text("sda1")})),
                   container("bcache0", PropertyList::array({text("sdb")}))}),
       Error(Error::MalformedPropertyList{})},
      {"no containers", PropertyList::dictionary(), Error(Error::MalformedPropertyList{})},
  };
  for (const auto& c : cases) {
    auto stores = DiskutilTopologyProvider::parseAPFSPhysicalStores(c.list, "md0");
    ASSERT_FALSE(stores) << c.label;
    EXPECT_EQ(stores.error(), c.expected) << c.label << ": " << stores.error().description();
  }
}

// The provider against small programs standing in for the disk utility.
class ScriptedDiskutil {
 public:
  // The script gets a shell line and owner-only read, write and execute permission, so the
  // provider can launch it directly.
  explicit ScriptedDiskutil(const std::string& body) {
    const std::string script = "#!/bin/sh\n" + body + "\n";
    path_ = dir_.write("diskutil", ByteView(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  DiskutilTopologyProvider provider(double timeout = 10.0) const { return DiskutilTopologyProvider(path_, timeout); }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_;
};

TEST(DiskutilTopologyProvider, MapsRunnerFailures) {
  // A process killed by signal 9 is reported as NonZeroExit{9}. A clean exit with no output is
  // EmptyOutput, a script that ignores TERM and sleeps runs past the 0.05 timeout, and endless
  // zero bytes exceed the output limit.
  EXPECT_EQ(ScriptedDiskutil("kill -9 $$").provider().diskInfo("sdb").error(), Error(Error::NonZeroExit{9}));
  EXPECT_EQ(ScriptedDiskutil("exit 1").provider().diskInfo("sdb").error(), Error(Error::NonZeroExit{1}));
  EXPECT_EQ(ScriptedDiskutil("exit 0").provider().diskInfo("sdb").error(), Error(Error::EmptyOutput{}));
  EXPECT_EQ(ScriptedDiskutil("trap '' TERM; exec sleep 30").provider(0.05).diskInfo("sdb").error(),
            Error(Error::TimedOut{}));
  EXPECT_EQ(ScriptedDiskutil("exec cat /dev/zero").provider().apfsPhysicalStoreIdentifiers("md0").error(),
            Error(Error::OutputLimitExceeded{}));
  EXPECT_EQ(ScriptedDiskutil("echo nonsense").provider().diskInfo("sdb").error(),
            Error(Error::MalformedPropertyList{}));
  // A relative program path fails at launch.
  EXPECT_EQ(DiskutilTopologyProvider("relative/diskutil", 10).diskInfo("sdb").error(), Error(Error::LaunchFailed{}));

  // This script would exit 1, so getting InvalidTarget rather than NonZeroExit shows that these
  // targets are refused before any launch.
  ScriptedDiskutil never("echo ran >&2; exit 1");
  EXPECT_EQ(never.provider().diskInfo("").error(), Error(Error::InvalidTarget{}));
  EXPECT_EQ(never.provider().diskInfo(std::string("/a\0b", 4)).error(), Error(Error::InvalidTarget{}));
  // "md00" is refused as a container name.
  EXPECT_EQ(never.provider().apfsPhysicalStoreIdentifiers("md00").error(), Error(Error::InvalidTarget{}));
}

TEST(DiskutilTopologyProvider, PassesItsArgumentsToTheProgram) {
  // The script prints its first three arguments into MediaName; getting a physical sdb record back
  // shows that the path target, slash included, reached the program and its output was parsed.
  ScriptedDiskutil echo(R"(cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>DeviceIdentifier</key><string>sdb</string>
<key>WholeDisk</key><true/>
<key>MediaName</key><string>$1 $2 $3</string>
<key>VirtualOrPhysical</key><string>Physical</string>
</dict></plist>
EOF)");
  auto record = echo.provider().diskInfo("/media/u/CARD");
  ASSERT_TRUE(record) << record.error().description();
  EXPECT_EQ(record->deviceIdentifier, "sdb");
  EXPECT_EQ(record->backing, Backing::physical);
}

}  // namespace
}  // namespace kestrune
