/*
 * Checks the parser for mount-table lines in the kernel's mountinfo layout. unescapeField turns
 * octal escapes back into bytes. parseLine splits one line into a MountInfoEntry or refuses it.
 * parse, find and findDevice scan a whole table, skip the lines parseLine refuses and stop after
 * maximumEntries entries. readTable loads a table of at most maximumTableBytes from a path, or the
 * process's own table when given none.
 */
#include "platform/mount_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

// Octal 040 is a space, 011 a tab, 012 a newline and 134 a backslash.
TEST(MountInfo, UnescapesOnlyThreeOctalDigitsWithinAByte) {
  EXPECT_EQ(MountInfo::unescapeField("/media/My\\040Card"), "/media/My Card");
  EXPECT_EQ(MountInfo::unescapeField("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  // A first digit above 3 would overflow a byte; short or non-octal runs stay as written.
  EXPECT_EQ(MountInfo::unescapeField("\\400"), "\\400");
  EXPECT_EQ(MountInfo::unescapeField("\\08"), "\\08");
  EXPECT_EQ(MountInfo::unescapeField("end\\04"), "end\\04");
}

TEST(MountInfo, ReadsTheFieldsAroundTheOptionalOnes) {
  // The optional fields between the mount options and the lone "-" vary in number, so the type and
  // source are read after the separator: ext3 and /dev/root here. The escaped mount point comes
  // back with a real space.
  const auto entry = MountInfo::parseLine(
      "36 35 98:0 /mnt1 /mnt/my\\040card rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (MountInfoEntry{.mountID = 36,
                                    .parentID = 35,
                                    .major = 98,
                                    .minor = 0,
                                    .root = "/mnt1",
                                    .mountPoint = "/mnt/my card",
                                    .fileSystemType = "ext3",
                                    .source = "/dev/root"}));
}

TEST(MountInfo, RefusesMalformedLines) {
  // Each line breaks one rule: the field count, the "-" separator, the fields after it, a numeric
  // ID, a colon-split device number, or an absolute root and mount point. The major 4294967296 is
  // 2^32.
  for (const char* line : {
           "",
           "36 35 98:0 / /mnt rw - ext4 /dev/sda1",             // too few fields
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
  // The first line with ID 30 has no separator and is skipped, so parse counts three entries and
  // find returns the later well-formed line for that ID.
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
  // lineMountID reads the leading ID even from a line parseLine refuses, but gives nothing for
  // blank text.
  EXPECT_EQ(MountInfo::lineMountID("30 22 0:40 / /home rw"), 30u);
  EXPECT_FALSE(MountInfo::lineMountID("  "));
}

TEST(MountInfo, StopsAfterTheEntryLimit) {
  std::string table;
  // The loop runs maximumEntries + 1 times, so the table is already past the limit before the line
  // with ID 2, and find stops before reaching it.
  for (std::size_t i = 0; i <= MountInfo::maximumEntries; ++i) table += "1 1 0:1 / / rw shared:1 - tmpfs tmpfs rw\n";
  table += "2 1 0:2 / /late rw shared:1 - tmpfs tmpfs rw\n";
  EXPECT_EQ(MountInfo::parse(table).size(), MountInfo::maximumEntries);
  EXPECT_FALSE(MountInfo::find(table, 2));
}

TEST(MountInfo, FindsTheFirstWellFormedMountOfADevice) {
  const std::string table =
      "20 1 0:52 / /broken rw - fuse.rclone\n"  // too short to trust
      "21 1 0:52 / /media/My\\040Cloud rw,nosuid shared:9 - fuse.my\\040sync remote: rw\n"
      "22 1 0:52 /sub /bound rw - fuse.other remote: rw\n"
      "23 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
  // Mount 20 lacks the fields after the type, so the first usable match for device 0:52 is mount
  // 21, with its escapes decoded. Mount 22 shares the device but comes later.
  const auto cloud = MountInfo::findDevice(table, 0, 52);
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->mountID, 21u);
  EXPECT_EQ(cloud->mountPoint, "/media/My Cloud");
  EXPECT_EQ(cloud->fileSystemType, "fuse.my sync");
  EXPECT_EQ(MountInfo::findDevice(table, 8, 1)->mountPoint, "/");
  // Major and minor are matched in order, so 52:0 finds nothing.
  EXPECT_FALSE(MountInfo::findDevice(table, 52, 0));
  EXPECT_FALSE(MountInfo::findDevice(table, 8, 2));
}

TEST(MountInfo, ReadsATableOfAtMostTheByteLimit) {
  const testing::TempDir dir;
  const std::string line = "23 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
  const auto small = dir.write("small", ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  EXPECT_EQ(MountInfo::readTable(small.c_str()), line);

  Bytes full(MountInfo::maximumTableBytes, ' ');
  const auto atLimit = dir.write("at-limit", full);
  // A file of exactly maximumTableBytes is read whole. One byte more, or a missing path, gives no
  // table rather than a truncated one.
  EXPECT_EQ(MountInfo::readTable(atLimit.c_str())->size(), MountInfo::maximumTableBytes);
  full.push_back(' ');
  EXPECT_FALSE(MountInfo::readTable(dir.write("over-limit", full).c_str()));
  EXPECT_FALSE(MountInfo::readTable((dir / "missing").c_str()));

  // The kernel's own table of this process has at least its root.
  const auto own = MountInfo::readTable();
  ASSERT_TRUE(own);
  EXPECT_FALSE(MountInfo::parse(*own).empty());
}

}  // namespace
}  // namespace kestrune
