/*
 * Checks ExFATDirectoryParser against entry sets built byte by byte. Checksums must hold for live
 * sets, and deleted sets must be consistent. Names are split across name entries and must agree
 * with the secondary count. Timestamps take their offsets and 10 ms increments into account, and
 * labels are reported only in the root. entrySet writes a file entry, a stream extension,
 * ceil(length / 15) name entries and optional vendor entries, then stores the set's checksum.
 * parse runs the parser with a fixed time zone and collects entries and, when asked, labels.
 */
#include "filesystem/exfat_directory_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filesystem/test_images.hpp"

namespace kestrune {
namespace {

using testing::packDate;
using testing::packTime;
using testing::putU16;
using testing::putU32;
using testing::putU64;

struct SetOptions {
  // inUse sets the top bit of every entry's type byte; clearing it gives the deleted form of the
  // same set.
  bool inUse = true;
  std::uint8_t flags = 0x01;
  std::uint8_t utcOffset = 0;
  std::uint8_t increment = 0;
  std::size_t extraSecondaries = 0;
};

// One entry set: file, stream extension, name entries and optional vendor entries.
Bytes entrySet(const std::u16string& name, std::uint32_t firstCluster, std::uint64_t size, SetOptions options = {}) {
  // Rounds up at 15 UTF-16 units per name entry: 15 units need one entry, 16 need two.
  const std::size_t nameEntries = (name.size() + 14) / 15;
  const std::size_t secondaries = 1 + nameEntries + options.extraSecondaries;
  // The file entry plus its secondaries, 32 bytes each: a 16-unit name gives 1 + 3 = 4 entries, or
  // 128 bytes.
  Bytes set((secondaries + 1) * 32, 0);
  const std::uint8_t use = options.inUse ? 0x80 : 0x00;
  set[0] = 0x05 | use;
  set[1] = static_cast<std::uint8_t>(secondaries);
  putU16(set, 4, 0x20);
  const std::uint32_t stamp = (static_cast<std::uint32_t>(packDate(2021, 6, 15)) << 16) | packTime(12, 0, 0);
  putU32(set, 8, stamp);
  putU32(set, 12, stamp);
  set[21] = options.increment;
  set[23] = options.utcOffset;
  set[32] = 0x40 | use;
  set[33] = options.flags;
  set[35] = static_cast<std::uint8_t>(name.size());
  putU32(set, 32 + 20, firstCluster);
  putU64(set, 32 + 24, size);
  for (std::size_t k = 0; k < nameEntries; ++k) {
    const std::size_t at = (2 + k) * 32;
    set[at] = 0x41 | use;
    // Each name entry holds up to 15 UTF-16 units from offset 2. Units past the name's end stay
    // zero.
    for (std::size_t u = 0; u < 15 && k * 15 + u < name.size(); ++u) putU16(set, at + 2 + u * 2, name[k * 15 + u]);
  }
  for (std::size_t k = 0; k < options.extraSecondaries; ++k) {
    set[(2 + nameEntries + k) * 32] = 0x60 | use;
    // Vendor entries carry a nonzero byte so they are not all blank.
    set[(2 + nameEntries + k) * 32 + 5] = 0x99;
  }
  // Written last so the checksum covers everything set above. Any later byte change needs a new
  // checksum.
  putU16(set, 2, ExFATDirectoryParser::checksum(set, 0, secondaries + 1));
  return set;
}

std::vector<FilesystemDirectoryEntry> parse(const Bytes& bytes, bool isRoot = false,
                                            std::vector<std::string>* labels = nullptr, std::int64_t offset = 0) {
  std::vector<FilesystemDirectoryEntry> entries;
  // The zone offset given here applies only to stamps that carry no valid UTC offset of their own.
  FilesystemParseContext context{isRoot, true, 255, FilesystemClock{FixedTimeZone::make(offset)}};
  FilesystemParseCallbacks callbacks;
  callbacks.label = [&](const std::string& label) {
    if (labels) labels->push_back(label);
  };
  callbacks.entry = [&](const FilesystemDirectoryEntry& e) {
    entries.push_back(e);
    return true;
  };
  ExFATDirectoryParser::parse(bytes, context, callbacks);
  return entries;
}

constexpr double kNoon = 1623758400.0;  // 2021-06-15 12:00 UTC

TEST(ExFATDirectoryParserTest, ChecksumsGuardLiveSetsOnly) {
  auto live = entrySet(u"IMG_0001.JPG", 5, 1000);
  const auto parsed = parse(live);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].name, "IMG_0001.JPG");
  EXPECT_EQ(parsed[0].firstCluster, 5u);
  EXPECT_EQ(parsed[0].size, 1000u);
  EXPECT_FALSE(parsed[0].deleted);
  EXPECT_FALSE(parsed[0].isDirectory);

  // Flipping a bit in the stream extension makes the stored checksum wrong, so the live set is
  // dropped.
  live[40] ^= 1;  // damaged without a new checksum
  EXPECT_TRUE(parse(live).empty());

  // Built from the damaged set, so the deleted copy is accepted even though its checksum no longer
  // matches.
  auto deleted = live;
  deleted[0] &= 0x7F;
  deleted[32] &= 0x7F;
  deleted[64] &= 0x7F;
  const auto undeleted = parse(deleted);
  ASSERT_EQ(undeleted.size(), 1u);
  EXPECT_TRUE(undeleted[0].deleted);

  auto halfDeleted = deleted;
  // A set with a live stream extension but a deleted file entry is rejected.
  halfDeleted[32] |= 0x80;  // stream extension still in use
  EXPECT_TRUE(parse(halfDeleted).empty());
  auto deletedName = entrySet(u"IMG_0001.JPG", 5, 1000);
  // A live file and stream whose name entry is no longer in use is rejected, even with a checksum
  // recomputed for it.
  deletedName[64] = 0x41;
  putU16(deletedName, 2, ExFATDirectoryParser::checksum(deletedName, 0, 3));
  EXPECT_TRUE(parse(deletedName).empty());
}

TEST(ExFATDirectoryParserTest, NameEntriesAndSecondaryCounts) {
  EXPECT_EQ(parse(entrySet(u"ABCDEFGHIJKLMNO", 5, 1))[0].name, "ABCDEFGHIJKLMNO");
  const auto sixteen = entrySet(u"ABCDEFGHIJKLMNOP", 5, 1);
  EXPECT_EQ(sixteen.size(), 4u * 32);
  EXPECT_EQ(parse(sixteen)[0].name, "ABCDEFGHIJKLMNOP");
  auto tooFew = sixteen;
  // Two secondaries cannot hold a stream and two name entries for 16 units, so the set is rejected
  // even with a matching checksum over 3 entries.
  tooFew[1] = 2;
  putU16(tooFew, 2, ExFATDirectoryParser::checksum(tooFew, 0, 3));
  EXPECT_TRUE(parse(tooFew).empty());

  SetOptions vendor;
  vendor.extraSecondaries = 1;
  EXPECT_EQ(parse(entrySet(u"Caf\u00E9.jpg", 5, 1, vendor))[0].name, "Caf\u00E9.jpg");
  SetOptions contiguous;
  // Bit 0x02 in the stream flags marks a contiguous file, reported as noFatChain.
  contiguous.flags = 0x03;
  EXPECT_TRUE(parse(entrySet(u"RUN.JPG", 5, 1, contiguous))[0].noFatChain);

  // A broken set is skipped entry by entry, so a good set right after it is still found.
  Bytes both = tooFew;
  const auto good = entrySet(u"NEXT.JPG", 6, 1);
  both.insert(both.end(), good.begin(), good.end());
  const auto parsed = parse(both);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].name, "NEXT.JPG");
}

TEST(ExFATDirectoryParserTest, Timestamps) {
  SetOptions plusTwo;
  // The top bit marks the offset as valid, and 8 quarter-hours is +2 h. That offset wins over the
  // 5 h zone, giving noon − 7200.
  plusTwo.utcOffset = 0x80 | 8;
  EXPECT_EQ(parse(entrySet(u"A", 5, 1, plusTwo), false, nullptr, 5 * 3600)[0].modified,
            FilesystemClock::instant(kNoon - 7200));
  SetOptions minusQuarter;
  // The low seven bits 0x7F are −1 quarter-hour, so UTC is 15 minutes after local noon.
  minusQuarter.utcOffset = 0xFF;
  EXPECT_EQ(parse(entrySet(u"A", 5, 1, minusQuarter))[0].modified, FilesystemClock::instant(kNoon + 900));
  // Without a valid stored offset, the clock's own zone (+1 h) is used.
  EXPECT_EQ(parse(entrySet(u"A", 5, 1), false, nullptr, 3600)[0].modified, FilesystemClock::instant(kNoon - 3600));
  SetOptions increment;
  // The increment counts 10 ms units: 150 adds 1.5 s. At 200 the increment is not applied and the
  // stamp stays at noon.
  increment.increment = 150;
  EXPECT_EQ(parse(entrySet(u"A", 5, 1, increment))[0].modified, FilesystemClock::instant(kNoon + 1.5));
  increment.increment = 200;
  EXPECT_EQ(parse(entrySet(u"A", 5, 1, increment))[0].modified, FilesystemClock::instant(kNoon));
}

TEST(ExFATDirectoryParserTest, LabelsOnlyInTheRoot) {
  Bytes label(32, 0);
  label[0] = 0x83;
  // Byte 1 holds the label's length in UTF-16 units. The text's surrounding spaces are trimmed, so
  // " SD " gives "SD".
  label[1] = 4;
  const std::u16string text = u" SD ";
  for (std::size_t i = 0; i < text.size(); ++i) putU16(label, 2 + i * 2, text[i]);
  // A label entry with length 0 yields no label, so only the second entry is reported.
  Bytes empty(32, 0);
  empty[0] = 0x83;
  Bytes bytes = empty;
  bytes.insert(bytes.end(), label.begin(), label.end());
  std::vector<std::string> labels;
  parse(bytes, true, &labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"SD"}));
  labels.clear();
  parse(bytes, false, &labels);
  EXPECT_TRUE(labels.empty());
}

TEST(ExFATDirectoryParserTest, LooksLikeDirectory) {
  // A deleted set followed by a blank entry counts as a directory.
  auto deleted = entrySet(u"A.JPG", 5, 1, SetOptions{false});
  deleted.resize(deleted.size() + 32, 0);
  EXPECT_TRUE(ExFATDirectoryParser::looksLikeDirectory(deleted));
  Bytes label(64, 0);
  label[0] = 0x83;
  // A label entry followed only by zeros does not.
  EXPECT_FALSE(ExFATDirectoryParser::looksLikeDirectory(label));
  auto unknown = entrySet(u"A.JPG", 5, 1);
  // An entry type the parser does not know makes the whole buffer fail the check.
  unknown.push_back(0x17);
  unknown.resize(unknown.size() + 31, 0);
  EXPECT_FALSE(ExFATDirectoryParser::looksLikeDirectory(unknown));
}

}  // namespace
}  // namespace kestrune
