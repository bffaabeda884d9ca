#include "platform/mount_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(MountInfo, UnescapesOnlyThreeOctalDigitsWithinAByte) {
  EXPECT_EQ(MountInfo::unescapeField("/media/My\\040Card"), "/media/My Card");
  EXPECT_EQ(MountInfo::unescapeField("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  // A first digit above 3 would overflow a byte; short or non-octal runs stay as written.
  EXPECT_EQ(MountInfo::unescapeField("\\400"), "\\400");
  EXPECT_EQ(MountInfo::unescapeField("\\08"), "\\08");
  EXPECT_EQ(MountInfo::unescapeField("end\\04"), "end\\04");
}

TEST(MountInfo, ReadsTheFieldsAroundTheOptionalOnes) {
  const auto entry = MountInfo::parseLine(
      "36 35 98:0 /mnt1 /mnt/my\\040card rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (MountInfoEntry{.mountID = 36, .parentID = 35, .major = 98, .minor = 0, .root = "/mnt1",
                                    .mountPoint = "/mnt/my card", .fileSystemType = "ext3",
                                    .source = "/dev/root"}));
}

TEST(MountInfo, RefusesMalformedLines) {
  for (const char* line : {
           "",
           "36 35 98:0 / /mnt rw - ext4 /dev/sda1",            // too few fields
           "36 35 98:0 / /mnt rw a b c d e",                    // no separator
           "36 35 98:0 / /mnt rw a b c - ext4",                 // nothing after the type
           "x 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw",  // mount ID not a number
           "36 35 980 / /mnt rw shared:1 - ext4 /dev/sda1 rw",  // no major:minor
           "36 35 4294967296:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw",
           "36 35 98:0 mnt /mnt rw shared:1 - ext4 /dev/sda1 rw",  // relative root
           "36 35 98:0 / mnt rw shared:1 - ext4 /dev/sda1 rw",     // relative mount point
       }) {
    EXPECT_FALSE(MountInfo::parseLine(line)) << line;
  }
}

TEST(MountInfo, FindsTheFirstWellFormedLineOfAMount) {
  const std::string table =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "30 22 0:40 / /home rw\n"
      "30 22 0:40 / /home rw,relatime shared:5 - btrfs /dev/mapper/home\\040vol rw\n"
      "31 22 0:41 / /tmp rw shared:6 - tmpfs tmpfs rw";
  EXPECT_EQ(MountInfo::parse(table).size(), 3u);
  const auto home = MountInfo::find(table, 30);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->source, "/dev/mapper/home vol");
  EXPECT_EQ(MountInfo::find(table, 31)->mountPoint, "/tmp");
  EXPECT_FALSE(MountInfo::find(table, 99));
  EXPECT_EQ(MountInfo::lineMountID("30 22 0:40 / /home rw"), 30u);
  EXPECT_FALSE(MountInfo::lineMountID("  "));
}

TEST(MountInfo, StopsAfterTheEntryLimit) {
  std::string table;
  for (std::size_t i = 0; i <= MountInfo::maximumEntries; ++i) table += "1 1 0:1 / / rw shared:1 - tmpfs tmpfs rw\n";
  table += "2 1 0:2 / /late rw shared:1 - tmpfs tmpfs rw\n";
  EXPECT_EQ(MountInfo::parse(table).size(), MountInfo::maximumEntries);
  EXPECT_FALSE(MountInfo::find(table, 2));
}

}  // namespace
}  // namespace kestrune
