/*
 * Tests the recognition of kernel block device names. Each name is checked for whether it is the
 * one canonical spelling, and whether it names a whole disk rather than a partition. A single
 * table drives `isCanonical`, `isWholeDisk`, `wholeDiskSortKey` and `PhysicalStoreID::make`, and
 * requires the last three to agree. `PhysicalStoreID` is then checked for its accessors, its
 * ordering (family, then numbers, then letter runs), and equality and hashing that follow the
 * name.
 */
#include "disk/bsd_device_identifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrune {
namespace {

// In every row `wholeDisk` implies `canonical`. A false `canonical` therefore forces `wholeDisk`
// false as well.
struct NameCase {
  std::string name;
  bool canonical;
  bool wholeDisk;
};

TEST(BSDDeviceIdentifierTest, AcceptsOnlyTheCanonicalKernelNames) {
  // A name passes only if each number has no leading zero and fits in 32 bits, and each partition
  // number is at least 1.
  const std::vector<NameCase> cases = {
      // Whole disks of every family.
      {"sda", true, true},
      {"sdz", true, true},
      {"sdaa", true, true},
      {"vda", true, true},
      {"hdc", true, true},
      {"mmcblk0", true, true},
      {"mmcblk10", true, true},
      {"nvme0n1", true, true},
      {"loop7", true, true},
      {"dm-0", true, true},
      {"md127", true, true},
      {"mmcblk4294967295", true, true},
      // Partitions.
      {"sda1", true, false},
      {"sdaa12", true, false},
      {"vda1", true, false},
      {"mmcblk0p1", true, false},
      {"nvme0n1p2", true, false},
      {"loop7p1", true, false},
      {"md0p1", true, false},
      // The kernel numbers partitions from 1.
      {"sda0", false, false},
      {"mmcblk0p0", false, false},
      {"nvme0n1p0", false, false},
      // Leading zeros give a second spelling of the same disk.
      {"sda01", false, false},
      {"mmcblk00", false, false},
      {"mmcblk01", false, false},
      {"nvme0n01", false, false},
      {"nvme00n1", false, false},
      {"dm-01", false, false},
      {"md0p01", false, false},
      // Numbers beyond 32 bits.
      {"mmcblk4294967296", false, false},
      {"sda4294967296", false, false},
      {"mmcblk99999999999999999999999", false, false},
      // Missing or dangling parts.
      {"", false, false},
      {"sd", false, false},
      {"mmcblk", false, false},
      {"mmcblk0p", false, false},
      {"nvme0", false, false},
      {"nvme0n", false, false},
      {"nvme0n1p", false, false},
      {"dm-", false, false},
      {"dm0", false, false},
      {"dm-0p1", false, false},
      {"loop", false, false},
      {"sda1b", false, false},
      {"sda1p1", false, false},
      // Anything but the bare ASCII lower-case name.
      {"SDA", false, false},
      {"Sda", false, false},
      {"sda\u00e9", false, false},
      {"sda ", false, false},
      {" sda", false, false},
      {std::string("sda\0", 4), false, false},
      {"/dev/sda", false, false},
      {"sda/", false, false},
      {"+1", false, false},
      {"mmcblk-1", false, false},
      {"mmcblk+1", false, false},
      // The other platform's names mean nothing here.
      {"disk4", false, false},
      {"disk4s1", false, false},
      {"rdisk4", false, false},
      {"sr0", false, false},
  };
  for (const auto& c : cases) {
    // The trace labels each failure with the name being tested, since one loop covers every row.
    SCOPED_TRACE("name: \"" + c.name + "\"");
    EXPECT_EQ(BSDDeviceIdentifier::isCanonical(c.name), c.canonical);
    EXPECT_EQ(BSDDeviceIdentifier::isWholeDisk(c.name), c.wholeDisk);
    // A sort key and a `PhysicalStoreID` exist only for whole disks, so these two must match
    // `isWholeDisk` exactly.
    EXPECT_EQ(BSDDeviceIdentifier::wholeDiskSortKey(c.name).has_value(), c.wholeDisk);
    EXPECT_EQ(PhysicalStoreID::make(c.name).has_value(), c.wholeDisk);
  }
}

TEST(BSDDeviceIdentifierTest, LetterRunsAreBoundLikeNumbers) {
  // Bijective base 26: "mwlqkwu" is 4294967295, "mwlqkwv" one more.
  EXPECT_TRUE(BSDDeviceIdentifier::isWholeDisk("sdmwlqkwu"));
  // Letter runs are capped at the same 32-bit limit as numbers, so one past the largest value is
  // not canonical.
  EXPECT_FALSE(BSDDeviceIdentifier::isCanonical("sdmwlqkwv"));
  // A 100000-letter run must be refused rather than overflow the count.
  EXPECT_FALSE(BSDDeviceIdentifier::isCanonical("sd" + std::string(100000, 'a')));
  // In bijective base 26, a is 1 and z is 26, so "aa" is 1 × 26 + 1 = 27.
  EXPECT_EQ(BSDDeviceIdentifier::wholeDiskSortKey("sdaa")->letters, 27u);
}

TEST(PhysicalStoreIDTest, IsMadeFromWholeDisksOnly) {
  // Each partition family is refused, so a store always stands for a whole disk.
  for (const char* partition : {"sda1", "mmcblk0p1", "nvme0n1p2", "loop7p1", "md0p1"}) {
    EXPECT_FALSE(PhysicalStoreID::make(partition).has_value()) << partition;
  }
  auto store = PhysicalStoreID::make("nvme0n1");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->rawValue(), "nvme0n1");
  EXPECT_EQ(store->description(), "nvme0n1");
  // The device path is the name with "/dev/" in front.
  EXPECT_EQ(store->devicePath(), "/dev/nvme0n1");
}

TEST(PhysicalStoreIDTest, OrdersByFamilyThenNumbersThenLetters) {
  // Expected order; each name must sort strictly before the next.
  const std::vector<std::string> ordered = {
      "sda",     "sdb",     "sdz",      "sdaa",    "sdab",    "sdba",     "vda",     "vdb",      "hda",
      "mmcblk0", "mmcblk2", "mmcblk10", "nvme0n1", "nvme0n2", "nvme0n10", "nvme1n1", "nvme10n1", "loop0",
      "loop9",   "loop10",  "dm-0",     "dm-2",    "dm-10",   "md0",      "md127"};
  std::vector<PhysicalStoreID> stores;
  for (const auto& name : ordered) stores.push_back(*PhysicalStoreID::make(name));
  for (std::size_t i = 0; i + 1 < stores.size(); ++i) {
    EXPECT_LT(stores[i], stores[i + 1]) << ordered[i] << " before " << ordered[i + 1];
    // Checking both directions makes sure the order is strict and not merely ≤.
    EXPECT_FALSE(stores[i + 1] < stores[i]) << ordered[i + 1] << " after " << ordered[i];
  }

  auto shuffled = stores;
  std::reverse(shuffled.begin(), shuffled.end());
  // `std::set` sorts with `operator<`, so the reversed input must come out in the expected order.
  std::set<PhysicalStoreID> sorted(shuffled.begin(), shuffled.end());
  EXPECT_EQ(std::vector<PhysicalStoreID>(sorted.begin(), sorted.end()), stores);
}

TEST(PhysicalStoreIDTest, EqualityAndHashingFollowTheName) {
  auto a = *PhysicalStoreID::make("sdb");
  auto b = *PhysicalStoreID::make("sdb");
  auto c = *PhysicalStoreID::make("sdc");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  EXPECT_EQ(std::hash<PhysicalStoreID>{}(a), std::hash<PhysicalStoreID>{}(b));

  std::unordered_set<PhysicalStoreID> set{a, b, c};
  // Three names go in but two are equal, so the set keeps two.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(*PhysicalStoreID::make("sdc")));
}

}  // namespace
}  // namespace kestrune
