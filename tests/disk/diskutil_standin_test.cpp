// The enumerator and the store resolver over what the disk utility stand-in prints, on a
// fixture machine and on this one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/disk_enumerator.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "disk/physical_store_resolver.hpp"
#include "helpers/diskutil/diskutil_renderer.hpp"
#include "helpers/sysfs_fixture.hpp"

namespace kestrune {
namespace {

using Status = DiskutilOperations::FileStatus;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The stand-in's answers without a process in between.
class InProcessDiskutil final : public DiskutilCommandRunning, public DiskTopologyProviding {
 public:
  explicit InProcessDiskutil(DiskutilRenderer renderer) : renderer_(std::move(renderer)) {}

  // A non-zero exit or empty output both become nullopt, so the enumerator sees a failed run
  // exactly as with a real process.
  std::optional<Bytes> run(const std::vector<std::string>& arguments) const override {
    auto result = renderer_.run(arguments);
    if (result.exitStatus != 0 || result.output.empty()) return std::nullopt;
    return bytesOf(result.output);
  }
  // Every run failure is reported as NonZeroExit{1}, whatever the renderer's own exit status was.
  std::expected<DiskTopologyRecord, DiskTopologyProviderError> diskInfo(std::string_view target) const override {
    auto output = run({"info", "-plist", std::string(target)});
    if (!output) return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::NonZeroExit{1}));
    return DiskutilTopologyProvider::parseDiskInfo(*output);
  }
  // Runs the container listing, and output that does not parse becomes MalformedPropertyList
  // before the stores are picked out for container.
  std::expected<std::vector<std::string>, DiskTopologyProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view container) const override {
    auto output = run({"apfs", "list", "-plist"});
    if (!output) return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::NonZeroExit{1}));
    auto list = parsePropertyList(*output);
    if (!list) return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::MalformedPropertyList{}));
    return DiskutilTopologyProvider::parseAPFSPhysicalStores(*list, container);
  }

 private:
  DiskutilRenderer renderer_;
};

// status and mountID answer only for the paths named here; any other path yields nullopt.
DiskutilOperations fixtureOperations() {
  DiskutilOperations operations;
  operations.status = [](const std::string& path) -> std::optional<Status> {
    if (path == "/home/u/Photos") return Status{.fileSystemMajor = 0, .fileSystemMinor = 40};
    if (path == "/dev/mapper/home vol") return Status{.isBlockDevice = true, .deviceMajor = 253, .deviceMinor = 1};
    if (path == "/media/u/EOS DIGITAL") return Status{.fileSystemMajor = 8, .fileSystemMinor = 17};
    return std::nullopt;
  };
  operations.mountID = [](const std::string& path) -> std::optional<std::uint64_t> {
    if (path == "/home/u/Photos") return 30;
    return std::nullopt;
  };
  return operations;
}

// std::set iterates in sorted order, so the expected vectors are written sorted.
std::vector<std::string> names(const std::set<PhysicalStoreID>& stores) {
  std::vector<std::string> result;
  for (const auto& store : stores) result.push_back(store.rawValue());
  return result;
}

TEST(DiskutilStandIn, PickerOffersTheCardsOfTheFixtureMachine) {
  testing::SysfsFixture fixture;
  testing::addStandardMachine(fixture);
  InProcessDiskutil diskutil(DiskutilRenderer(fixture.roots(), fixtureOperations()));
  auto disks = DiskEnumerator::removableDisks(diskutil);
  ASSERT_EQ(disks.size(), 2u);
  // mmcblk0 comes before sdb, following the order of the rendered listing.
  EXPECT_EQ(disks[0].id, "mmcblk0");
  EXPECT_TRUE(disks[0].isInternal);
  EXPECT_TRUE(disks[0].isRemovable);
  EXPECT_EQ(disks[0].mediaName, "SN64G");
  EXPECT_EQ(disks[0].volumeNames, (std::vector<std::string>{"Untitled"}));
  EXPECT_EQ(disks[0].mediaUUID, "0E8F3C7A-2B1D-4C5E-9F6A-7B8C9D0E1F2A");
  EXPECT_EQ(disks[1].id, "sdb");
  EXPECT_EQ(disks[1].devicePath, "/dev/sdb");
  EXPECT_FALSE(disks[1].isInternal);
  // 62333952 × 512 = 31914983424, the same number that appears in the session identity below.
  EXPECT_EQ(disks[1].sizeBytes, 62333952ULL * 512);
  EXPECT_EQ(disks[1].displayName(), "EOS DIGITAL");
  EXPECT_EQ(disks[1].sessionIdentity(), "Card_Reader-31914983424");
}

TEST(DiskutilStandIn, ResolvesEveryLayerToItsPhysicalDisks) {
  testing::SysfsFixture fixture;
  testing::addStandardMachine(fixture);
  auto diskutil = std::make_shared<InProcessDiskutil>(DiskutilRenderer(fixture.roots(), fixtureOperations()));
  PhysicalStoreResolver resolver{diskutil};
  // A canonical device name is also passed as the expected identifier; paths pass none.
  auto resolve = [&](const std::string& target) {
    std::optional<std::string> expected;
    if (BSDDeviceIdentifier::isCanonical(target)) expected = target;
    return resolver.resolve(target, expected);
  };
  // Partitions resolve to their whole disk, while md0, dm-1, the mapper path and the mounted home
  // path all end at sda and sdd.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"sdb", {"sdb"}},
      {"sdb1", {"sdb"}},
      {"mmcblk0p1", {"mmcblk0"}},
      {"nvme0n1p2", {"nvme0n1"}},
      {"md0", {"sda", "sdd"}},
      {"dm-1", {"sda", "sdd"}},
      {"/dev/mapper/home vol", {"sda", "sdd"}},
      {"/home/u/Photos", {"sda", "sdd"}},
      {"/media/u/EOS DIGITAL", {"sdb"}},
  };
  for (const auto& [target, expected] : cases) {
    auto stores = resolve(target);
    ASSERT_TRUE(stores) << target;
    EXPECT_EQ(names(*stores), expected) << target;
  }
  // Both the loop device and its partition are refused with UnsupportedBacking, which carries the
  // target and the diskImage backing.
  for (const char* image : {"loop0", "loop0p1"}) {
    auto refused = resolve(image);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PhysicalStoreResolver::Error(DiskTopologyError(DiskTopologyError::UnsupportedBacking{
                                   image, DiskTopologyRecord::Backing::diskImage})));
  }
  // loop1 is refused too, but with virtual_ backing rather than diskImage.
  auto detached = resolve("loop1");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error(), PhysicalStoreResolver::Error(DiskTopologyError(DiskTopologyError::UnsupportedBacking{
                                  "loop1", DiskTopologyRecord::Backing::virtual_})));
}

// The real program on this machine: the output is checked for its shape, not its contents.
TEST(DiskutilStandIn, RunsOnThisMachine) {
  DiskutilProcessRunner runner(KESTRUNE_DISKUTIL_PATH, 10.0, 1'048'576);
  auto listing = runner.run({"list", "-plist"});
  ASSERT_TRUE(listing);
  auto list = parsePropertyList(*listing);
  ASSERT_TRUE(list);
  ASSERT_NE(list->find("WholeDisks"), nullptr);
  ASSERT_NE(list->find("WholeDisks")->asArray(), nullptr);
  ASSERT_NE(list->find("AllDisksAndPartitions"), nullptr);
  // The real listing must meet the same rules as the fixture's.
  EXPECT_TRUE(DiskEnumerator::parseList(*list)) << "the listing must pass the enumerator's rules";
  // The result is ignored; the call only has to return.
  DiskEnumerator::removableDisks(runner);  // must simply come back

  auto containers = runner.run({"apfs", "list", "-plist"});
  ASSERT_TRUE(containers);
  auto containerList = parsePropertyList(*containers);
  ASSERT_TRUE(containerList);
  ASSERT_NE(containerList->find("Containers"), nullptr);

  DiskutilTopologyProvider provider(KESTRUNE_DISKUTIL_PATH, 10.0);
  auto root = provider.diskInfo("/");
  // On a machine where "/" has no block device, that failure skips the rest instead of failing.
  if (!root && root.error() == DiskTopologyProviderError(DiskTopologyProviderError::NonZeroExit{1})) {
    GTEST_SKIP() << "the root file system has no block device here";
  }
  ASSERT_TRUE(root) << root.error().description();
  EXPECT_TRUE(BSDDeviceIdentifier::isCanonical(root->deviceIdentifier));
}

TEST(DiskutilStandIn, DefaultLocationIsBesideTheRunningProgram) {
  const auto path = DiskutilProcessRunner::defaultExecutableURL();
  EXPECT_EQ(path.filename(), "thekestrune-diskutil");
  EXPECT_TRUE(path.is_absolute());
}

}  // namespace
}  // namespace kestrune
