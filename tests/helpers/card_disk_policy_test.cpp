/*
 * Tests CardDiskPolicy, which sorts a block device given by name and major:minor into verdicts
 * such as card, noMedium, notOffered, notAWholePhysicalDisk and systemDisk, and DiskPromptText,
 * which builds a model-and-size line for a prompt. Every test builds a Machine: the standard
 * fixture machine plus a USB stick, sde. Machine::system rewrites the mountinfo and swaps tables,
 * and Machine::judge builds a new policy from the fixture's sysfs, udev, mountinfo and swaps paths
 * on each call. A table change therefore takes effect on the next judge. File status lookups come
 * from a fixed table, not from the real /dev.
 */
#include "helpers/authopen/card_disk_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "helpers/sysfs_fixture.hpp"
#include "platform/disk_prompt_text.hpp"

namespace kestrune {
namespace {

using testing::SysfsFixture;
using Verdict = CardDiskVerdict;
using Status = CardDiskOperations::FileStatus;

// The standard machine (see sysfs_fixture.hpp) with a USB stick the system runs from: sde1 holds
// an encrypted volume, dm-2, whose filesystem is the root; sde2 is swap.
struct Machine {
  // The stick's sysfs path runs through a USB host, and dm-2's slaves link ties dm-2 to sde1. That
  // link is what lets the root mount on 253:2 reach sde.
  Machine() {
    testing::addStandardMachine(fixture);
    const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sde";
    fixture.add({.name = "sde",
                 .path = usb,
                 .major = 8,
                 .minor = 64,
                 .sectors = 60062500,
                 .deviceAttributes = {{"model", "Live Stick"}},
                 .udev = {"ID_BUS=usb"}},
                {{.name = "sde1", .major = 8, .minor = 65, .index = 1, .sectors = 50000000},
                 {.name = "sde2", .major = 8, .minor = 66, .index = 2, .sectors = 10000000}});
    fixture.add({.name = "dm-2",
                 .path = "devices/virtual/block/dm-2",
                 .major = 253,
                 .minor = 2,
                 .sectors = 49995904,
                 .slaves = {"sde1"}});
    // Writes the base tables before any case runs; WhatCannotBeReadCountsAsTheSystem shows that a
    // missing mountinfo turns every judgement into systemDisk.
    system("");
  }

  // The running system's mounts and swaps, with extra mounts and swaps for one case.
  void system(const std::string& mounts, const std::string& swaps = "") {
    // Extra lines are appended after the root line, so a case can add mounts but never drop the
    // root on 253:2, which keeps sde a systemDisk.
    fixture.mountinfo(
        "22 1 253:2 / / rw,relatime shared:1 - ext4 /dev/mapper/live rw\n"
        "25 22 0:5 / /dev rw - devtmpfs udev rw\n" +
        mounts);
    // /dev/sde2 resolves through operations() to 8:66, sde2's own number, so this swap line also
    // ties sde to the system.
    fixture.swaps(
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sde2                               partition\t5000000\t\t0\t\t-2\n"
        "/dev/zram0                              partition\t4000000\t\t0\t\t100\n" +
        swaps);
  }

  // loops is handed to the policy; with true, a loop device can be judged a card, as the end of
  // the first test shows.
  Verdict judge(const std::string& name, std::uint32_t major, std::uint32_t minor, bool loops = false) const {
    // The order of the paths is sysfs, udev database, mountinfo, swaps.
    CardDiskRoots roots{fixture.sys(), fixture.root() / "udev", fixture.root() / "mountinfo", fixture.root() / "swaps"};
    return CardDiskPolicy(roots, operations(), loops).judge(name, major, minor);
  }

  static CardDiskOperations operations() {
    // Block devices carry their own numbers, while plain files carry the numbers of the filesystem
    // that holds them: the swap file under /media lies on 8:17, which is sdb1. Keys hold real
    // spaces, so the policy must undo the \040 escapes in the tables before it looks a path up.
    // Any path missing from this map gives nullopt.
    static const std::map<std::string, Status> statuses{
        {"/dev/sde2", {.isBlockDevice = true, .deviceMajor = 8, .deviceMinor = 66}},
        {"/dev/zram0", {.isBlockDevice = true, .deviceMajor = 252, .deviceMinor = 0}},
        {"/dev/sdb1", {.isBlockDevice = true, .deviceMajor = 8, .deviceMinor = 17}},
        {"/dev/mapper/home vol", {.isBlockDevice = true, .deviceMajor = 253, .deviceMinor = 1}},
        {"/media/u/EOS DIGITAL/swap file", {.fileSystemMajor = 8, .fileSystemMinor = 17}},
        {"/var/swapfile", {.fileSystemMajor = 253, .fileSystemMinor = 2}},
    };
    CardDiskOperations operations;
    operations.status = [](const std::string& path) -> std::optional<Status> {
      auto found = statuses.find(path);
      if (found == statuses.end()) return std::nullopt;
      return found->second;
    };
    return operations;
  }

  SysfsFixture fixture;
};

// A verdict needs the name and the number to agree: "sdc" with sdb's 8:16 is refused, and so is
// sdz at 8:240, which sysfs lacks. sdc's real number with 0 sectors gives noMedium.
TEST(CardDiskPolicy, OpensOnlyWhatTheCardListCouldOffer) {
  Machine m;
  const struct {
    const char* what;
    const char* name;
    std::uint32_t major, minor;
    Verdict verdict;
  } cases[] = {
      {"card in a USB reader", "sdb", 8, 16, Verdict::card},
      {"card in the built-in SD slot", "mmcblk0", 179, 0, Verdict::card},
      {"empty reader slot", "sdc", 8, 32, Verdict::noMedium},
      {"soldered eMMC", "mmcblk1", 179, 8, Verdict::notOffered},
      {"internal NVMe disk", "nvme0n1", 259, 0, Verdict::notOffered},
      {"internal SATA disk", "sda", 8, 0, Verdict::notOffered},
      {"partition", "sdb1", 8, 17, Verdict::notAWholePhysicalDisk},
      {"name of another disk", "sdc", 8, 16, Verdict::notAWholePhysicalDisk},
      {"number sysfs does not know", "sdz", 8, 240, Verdict::notAWholePhysicalDisk},
      {"md array", "md0", 9, 0, Verdict::notAWholePhysicalDisk},
      {"device-mapper volume", "dm-0", 253, 0, Verdict::notAWholePhysicalDisk},
      {"loop device", "loop0", 7, 0, Verdict::notAWholePhysicalDisk},
      {"USB stick the system runs from", "sde", 8, 64, Verdict::systemDisk},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m.judge(c.name, c.major, c.minor), c.verdict);
  }
  // Only the helper's test build takes loop devices for cards.
  EXPECT_EQ(m.judge("loop0", 7, 0, true), Verdict::card);
  EXPECT_EQ(m.judge("loop1", 7, 1, true), Verdict::noMedium);
  EXPECT_EQ(m.judge("dm-0", 253, 0, true), Verdict::notAWholePhysicalDisk);
}

// Each case replaces the extra tables and judges sdb at 8:16. Mounts below /media or /run/media
// are allowed, while any other mount point, a whole-disk mount, or a second mount for the system
// makes sdb a systemDisk. The anonymous 0:40 mount reaches sdb1 only through its source path, and
// the malformed line, which lacks the " - " separator, is passed over.
TEST(CardDiskPolicy, ACardInUseByTheSystemIsRefusedAndOneMountedAsMediaIsNot) {
  Machine m;
  const struct {
    const char* what;
    std::string mounts;
    std::string swaps;
    Verdict verdict;
  } cases[] = {
      {"mounted by the desktop", "40 22 8:17 / /media/u/EOS\\040DIGITAL rw - vfat /dev/sdb1 rw\n", "", Verdict::card},
      {"mounted by the desktop below /run", "40 22 8:17 / /run/media/u/EOS rw - vfat /dev/sdb1 rw\n", "",
       Verdict::card},
      {"mounted elsewhere", "40 22 8:17 / /mnt/card rw - vfat /dev/sdb1 rw\n", "", Verdict::systemDisk},
      {"whole disk mounted without partitions", "40 22 8:16 / /srv rw - vfat /dev/sdb rw\n", "", Verdict::systemDisk},
      {"once as media and once for the system",
       "40 22 8:17 / /media/u/EOS rw - vfat /dev/sdb1 rw\n41 22 8:17 / /var/lib/x rw - vfat /dev/sdb1 rw\n", "",
       Verdict::systemDisk},
      {"anonymous device named by its source", "40 22 0:40 / /home rw - btrfs /dev/sdb1 rw\n", "", Verdict::systemDisk},
      {"swap partition", "", "/dev/sdb1 partition 100 0 -3\n", Verdict::systemDisk},
      {"swap file on it", "", "/media/u/EOS\\040DIGITAL/swap\\040file file 100 0 -3\n", Verdict::systemDisk},
      {"swap file elsewhere", "", "/var/swapfile file 100 0 -3\n", Verdict::card},
      {"swap that has gone since", "", "/dev/sdq1 partition 100 0 -3\n", Verdict::card},
      {"malformed mount line", "40 22 8:17 / /mnt/card\n", "", Verdict::card},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // system replaces both tables each time, so one case's mounts never leak into the next.
    m.system(c.mounts, c.swaps);
    EXPECT_EQ(m.judge("sdb", 8, 16), c.verdict);
  }

  // Stacked devices count for the disks beneath them: /home is a filesystem on LUKS (dm-1) on
  // LVM (dm-0) on md0 over sda1 and sdd1.
  m.system("30 22 0:40 / /home rw - btrfs /dev/mapper/home\\040vol rw\n");
  // sdf has one partition under md1, which lies under dm-3, so a mount on 253:3 must be followed
  // through two slaves links to reach sdf.
  m.fixture.add({.name = "sdf",
                 .path = "devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host8/target8:0:0/8:0:0:0/block/sdf",
                 .major = 8,
                 .minor = 80,
                 .sectors = 1000,
                 .udev = {"ID_BUS=usb"}},
                {{.name = "sdf1", .major = 8, .minor = 81, .index = 1, .sectors = 900}});
  m.fixture.add(
      {.name = "md1", .path = "devices/virtual/block/md1", .major = 9, .minor = 1, .sectors = 900, .slaves = {"sdf1"}});
  m.fixture.add({.name = "dm-3",
                 .path = "devices/virtual/block/dm-3",
                 .major = 253,
                 .minor = 3,
                 .sectors = 800,
                 .slaves = {"md1"}});
  // The /home mount leads only to sda and sdd, so sdf is still free.
  EXPECT_EQ(m.judge("sdf", 8, 80), Verdict::card);
  m.system("50 22 253:3 / /srv/photos rw - ext4 /dev/mapper/photos rw\n");
  EXPECT_EQ(m.judge("sdf", 8, 80), Verdict::systemDisk);
  // The photos mount reaches sdf alone, so sdb stays a card.
  EXPECT_EQ(m.judge("sdb", 8, 16), Verdict::card);
}

// A missing mountinfo counts as the system. A missing swaps file counts as no swap. A swaps path
// that exists but is a folder, and so cannot be read, counts as the system again.
TEST(CardDiskPolicy, WhatCannotBeReadCountsAsTheSystem) {
  Machine m;
  std::filesystem::remove(m.fixture.root() / "mountinfo");
  EXPECT_EQ(m.judge("sdb", 8, 16), Verdict::systemDisk);
  m.system("");
  std::filesystem::remove(m.fixture.root() / "swaps");  // a kernel built without swap
  EXPECT_EQ(m.judge("sdb", 8, 16), Verdict::card);
  std::filesystem::create_directory(m.fixture.root() / "swaps");
  EXPECT_EQ(m.judge("sdb", 8, 16), Verdict::systemDisk);
}

// read returns nullopt for an unknown name and for names with path parts. The model comes from the
// device folder with its trailing spaces removed, and the size is sectors times 512 in decimal
// units: sdb has 62333952 × 512 = 31,914,983,424 bytes, shown as "31.9 GB".
TEST(DiskPromptText, NamesTheModelAndTheSizeOfTheMedium) {
  Machine m;
  m.fixture.add({.name = "sdg",
                 .path = "devices/pci0000:00/0000:00:14.0/usb4/4-1/4-1:1.0/host9/target9:0:0/9:0:0:0/block/sdg",
                 .major = 8,
                 .minor = 96,
                 .sectors = 2000,
                 .deviceAttributes = {{"model", "Reader\x1b[2J$(evil)\tX  "}}});
  const struct {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"sdb", "SD/MMC Reader, 31.9 GB"},      // a USB reader names itself, with its trailing spaces gone
      {"mmcblk0", "SN64G, 63.9 GB"},          // a card on the MMC bus names itself
      {"nvme0n1", "512.1 GB"},                // no model: the size alone
      {"sdc", "0 bytes"},                     // an empty slot
      {"sdg", "Reader 2J (evil) X, 1.0 MB"},  // bytes a prompt might read as more than text
      {"sdz", std::nullopt},
      {"../block", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiskPromptText::read(m.fixture.sys(), c.name), c.text);
  }
  // The units step by 1000, and one decimal is rounded half up: 1949 gives 1.9 KB and 1950 gives
  // 2.0 KB. The unit is chosen before rounding, so 999,999,999,999 stays "1000.0 GB". UINT64_MAX,
  // about 1.845e19, gives 18.4 EB.
  for (const auto& [bytes, text] :
       std::initializer_list<std::pair<std::uint64_t, const char*>>{{999, "999 bytes"},
                                                                    {1000, "1.0 KB"},
                                                                    {1949, "1.9 KB"},
                                                                    {1950, "2.0 KB"},
                                                                    {1'048'576, "1.0 MB"},
                                                                    {999'999'999'999, "1000.0 GB"},
                                                                    {2'000'398'934'016, "2.0 TB"},
                                                                    {UINT64_MAX, "18.4 EB"}}) {
    EXPECT_EQ(DiskPromptText::sizeText(bytes), text) << bytes;
  }
  // The model is cut to 48 characters before ", " and the size are added.
  EXPECT_EQ(DiskPromptText::compose(std::string(80, 'M'), 1000), std::string(48, 'M') + ", 1.0 KB");
}

}  // namespace
}  // namespace kestrune
