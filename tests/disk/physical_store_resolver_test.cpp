/*
 * Checks that PhysicalStoreResolver turns a disk, partition, stacked virtual device or mounted
 * path into the set of physical whole disks beneath it, or into the exact error for a topology it
 * cannot follow. FakeTopology answers diskInfo from a map of records and container lookups from a
 * map of member lists, and logs every diskInfo target. Fixture shares one fake with a resolver and
 * passes an expected identifier only for canonical names. Each test fills the maps, resolves one
 * target and compares the store names or the error.
 */
#include "disk/physical_store_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using Backing = DiskTopologyRecord::Backing;
using ProviderError = DiskTopologyProviderError;

class FakeTopology final : public DiskTopologyProviding {
 public:
  // Keyed by device name or by path; a path's entry is a copy of the record of the device it sits
  // on, so it carries that device's identifier.
  std::map<std::string, DiskTopologyRecord, std::less<>> records;
  // Members of each container in provider order; a container with no entry fails the lookup with
  // MissingAPFSContainer.
  std::map<std::string, std::vector<std::string>, std::less<>> containers;
  // Mutable so the const diskInfo can log each target, including ones it then fails on.
  mutable std::vector<std::string> infoQuestions;

  void whole(const std::string& name, Backing backing = Backing::physical) {
    records[name] = {
        .deviceIdentifier = name, .isWholeDisk = true, .parentWholeDiskIdentifier = name, .backing = backing};
  }
  void part(const std::string& name, const std::string& parent, Backing backing = Backing::physical) {
    records[name] = {
        .deviceIdentifier = name, .isWholeDisk = false, .parentWholeDiskIdentifier = parent, .backing = backing};
  }
  // A virtual device has no parent; the resolver follows its container identifier instead, and
  // nullopt leaves it nothing to follow.
  void virtualDisk(const std::string& name, std::optional<std::string> container, bool isWhole = true) {
    records[name] = {.deviceIdentifier = name,
                     .isWholeDisk = isWhole,
                     .apfsContainerIdentifier = container,
                     .backing = Backing::virtual_};
  }

  std::expected<DiskTopologyRecord, ProviderError> diskInfo(std::string_view target) const override {
    infoQuestions.emplace_back(target);
    auto found = records.find(target);
    // An unknown target fails with exit status 1, which the resolver passes on unchanged.
    if (found == records.end()) return std::unexpected(ProviderError(ProviderError::NonZeroExit{1}));
    return found->second;
  }
  std::expected<std::vector<std::string>, ProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view container) const override {
    auto found = containers.find(container);
    if (found == containers.end())
      return std::unexpected(ProviderError(ProviderError::MissingAPFSContainer{std::string(container)}));
    return found->second;
  }
};

// Lists stores in the set's own order, which here puts sdb before sdj before sdaa.
std::vector<std::string> names(const std::set<PhysicalStoreID>& stores) {
  std::vector<std::string> result;
  for (const auto& store : stores) result.push_back(store.rawValue());
  return result;
}

struct Fixture {
  std::shared_ptr<FakeTopology> topology = std::make_shared<FakeTopology>();
  PhysicalStoreResolver resolver{topology};

  // Only a canonical name becomes the expected identifier; a path, or a name such as disk4, is
  // resolved with none and judged only by the record returned.
  std::expected<std::set<PhysicalStoreID>, PhysicalStoreResolver::Error> resolve(const std::string& target) const {
    std::optional<std::string> expected;
    if (BSDDeviceIdentifier::isCanonical(target)) expected = target;
    return resolver.resolve(target, expected);
  }
};

TEST(PhysicalStoreResolver, FollowsPartitionsAndContainersDownToWholeDisks) {
  Fixture f;
  auto& t = *f.topology;
  t.whole("sdb");
  t.part("sdb1", "sdb");
  // LUKS (dm-1) on LVM (dm-0) on md0 made of sda1 and sdc1, all placed as the kernel lays them.
  t.whole("sda");
  t.part("sda1", "sda");
  t.whole("sdc");
  t.part("sdc1", "sdc");
  t.virtualDisk("md0", "md0");
  t.virtualDisk("dm-0", "dm-0");
  t.virtualDisk("dm-1", "dm-1");
  t.containers["md0"] = {"sdc1", "sda1"};
  t.containers["dm-0"] = {"md0"};
  t.containers["dm-1"] = {"dm-0"};
  // A folder on the encrypted volume.
  t.records["/home/u/Photos"] = t.records["dm-1"];

  auto disk = f.resolve("sdb");
  ASSERT_TRUE(disk);
  EXPECT_EQ(names(*disk), (std::vector<std::string>{"sdb"}));

  // Cleared so only this resolve's queries are compared: the partition first, then its parent.
  t.infoQuestions.clear();
  auto partition = f.resolve("sdb1");
  ASSERT_TRUE(partition);
  EXPECT_EQ(names(*partition), (std::vector<std::string>{"sdb"}));
  EXPECT_EQ(t.infoQuestions, (std::vector<std::string>{"sdb1", "sdb"}));

  // dm-1's container lists dm-0, whose container lists md0, whose container lists sdc1 and sda1;
  // their parents give sda and sdc, in set order.
  auto layered = f.resolve("/home/u/Photos");
  ASSERT_TRUE(layered);
  EXPECT_EQ(names(*layered), (std::vector<std::string>{"sda", "sdc"}));
}

TEST(PhysicalStoreResolver, StoresOnOneDiskAppearOnceAndInDiskOrder) {
  Fixture f;
  auto& t = *f.topology;
  for (const char* disk : {"sdb", "sdj", "sdaa"}) t.whole(disk);
  t.part("sdb1", "sdb");
  t.part("sdb2", "sdb");
  t.part("sdj1", "sdj");
  t.part("sdaa1", "sdaa");
  t.virtualDisk("md0", "md0");
  // sdb1 and sdb2 both lead to sdb, which is kept once, and the result follows set order rather
  // than the order the members are listed in.
  t.containers["md0"] = {"sdaa1", "sdb1", "sdj1", "sdb2"};
  auto stores = f.resolve("md0");
  ASSERT_TRUE(stores);
  EXPECT_EQ(names(*stores), (std::vector<std::string>{"sdb", "sdj", "sdaa"}));
}

TEST(PhysicalStoreResolver, RefusesWhatItCannotFollow) {
  using E = DiskTopologyError;
  struct Case {
    const char* label;
    std::function<void(FakeTopology&)> setUp;
    std::string target;
    PhysicalStoreResolver::Error expected;
  };
  const Case cases[] = {
      {"disk image", [](FakeTopology& t) { t.whole("loop0", Backing::diskImage); }, "loop0",
       E(E::UnsupportedBacking{"loop0", Backing::diskImage})},
      {"network", [](FakeTopology& t) { t.whole("sdb", Backing::network); }, "sdb",
       E(E::UnsupportedBacking{"sdb", Backing::network})},
      {"unknown", [](FakeTopology& t) { t.whole("sdb", Backing::unknown); }, "sdb",
       E(E::UnsupportedBacking{"sdb", Backing::unknown})},
      {"virtual without container", [](FakeTopology& t) { t.virtualDisk("dm-0", std::nullopt); }, "dm-0",
       E(E::UnsupportedBacking{"dm-0", Backing::virtual_})},
      {"container not canonical", [](FakeTopology& t) { t.virtualDisk("dm-0", "disk5"); }, "dm-0",
       E(E::InvalidDeviceIdentifier{"disk5"})},
      {"no stores",
       [](FakeTopology& t) {
         t.virtualDisk("md0", "md0");
         t.containers["md0"] = {};
       },
       "md0", E(E::NoAPFSPhysicalStores{"md0"})},
      {"store not canonical",
       [](FakeTopology& t) {
         t.virtualDisk("md0", "md0");
         // The leading zero makes sdb01 non-canonical, so it is refused before any lookup.
         t.containers["md0"] = {"sdb01"};
       },
       "md0", E(E::InvalidDeviceIdentifier{"sdb01"})},
      {"missing container", [](FakeTopology& t) { t.virtualDisk("md0", "md0"); }, "md0",
       ProviderError(ProviderError::MissingAPFSContainer{"md0"})},
      {"another device than asked",
       [](FakeTopology& t) {
         t.whole("sdc");
         // The copy still says sdc, so asking for sdb returns another device's record.
         t.records["sdb"] = t.records["sdc"];
       },
       "sdb", E(E::MismatchedDeviceIdentifier{"sdb", "sdc"})},
      {"non-canonical record", [](FakeTopology& t) { t.whole("disk4"); }, "disk4",
       E(E::InvalidDeviceIdentifier{"disk4"})},
      {"partition without parent",
       [](FakeTopology& t) {
         t.part("sdb1", "sdb");
         t.records["sdb1"].parentWholeDiskIdentifier.reset();
       },
       "sdb1", E(E::MissingParent{"sdb1"})},
      {"parent is a partition", [](FakeTopology& t) { t.part("sdb2", "sdb1"); }, "sdb2",
       E(E::InvalidDeviceIdentifier{"sdb1"})},
      {"physical whole disk with a partition name", [](FakeTopology& t) { t.whole("sdb1"); }, "sdb1",
       E(E::InvalidDeviceIdentifier{"sdb1"})},
      {"store leads back to the container",
       [](FakeTopology& t) {
         t.virtualDisk("md0", "md0");
         t.virtualDisk("dm-0", "md0");
         t.containers["md0"] = {"dm-0"};
       },
       "md0", E(E::Cycle{"dm-0"})},  // dm-0 names md0 as its container, which lists dm-0 again
      {"provider failure passed on", [](FakeTopology&) {}, "sdz", ProviderError(ProviderError::NonZeroExit{1})},
      {"a failing sibling ends everything",
       [](FakeTopology& t) {
         t.whole("sda");
         t.part("sda1", "sda");
         t.virtualDisk("md0", "md0");
         t.containers["md0"] = {"sda1", "loop0"};
         // loop0 comes after a usable member, and its refusal still fails the whole resolve rather
         // than being skipped.
         t.whole("loop0", Backing::diskImage);
       },
       "md0", E(E::UnsupportedBacking{"loop0", Backing::diskImage})},
  };
  // A fresh Fixture per case keeps records and logs apart.
  for (const auto& c : cases) {
    Fixture f;
    c.setUp(*f.topology);
    auto result = f.resolve(c.target);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.expected) << c.label;
  }
}

TEST(PhysicalStoreResolver, APathHasNoExpectedIdentifier) {
  Fixture f;
  f.topology->whole("sdb");
  f.topology->part("sdb1", "sdb");
  f.topology->records["/media/u/CARD"] = f.topology->records["sdb1"];
  auto stores = f.resolve("/media/u/CARD");
  ASSERT_TRUE(stores);
  EXPECT_EQ(names(*stores), (std::vector<std::string>{"sdb"}));
}

}  // namespace
}  // namespace kestrune
