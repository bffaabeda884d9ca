/*
 * Checks FATDirectoryParser. A long name is used only when its entries are in order and their
 * checksum matches the short entry. Deleted entries get back their long name or their lost first
 * letter where the evidence agrees. The tests also cover field decoding for FAT16 and FAT32,
 * labels, dot entries, the end marker, early abandonment through callbacks, and the
 * looksLikeDirectory heuristic. join concatenates 32-byte entries, parse collects entries and
 * labels with a UTC clock, and names lists the entries' names.
 */
#include "filesystem/fat_directory_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "filesystem/test_images.hpp"

namespace kestrune {
namespace {

using testing::longNameEntries;
using testing::namedEntry;
using testing::shortEntry;

Bytes join(const std::vector<Bytes>& entries) {
  Bytes bytes;
  for (const auto& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
  return bytes;
}

struct Parsed {
  std::vector<FilesystemDirectoryEntry> entries;
  std::vector<std::string> labels;
};

Parsed parse(const Bytes& bytes, FilesystemCatalog::Kind kind = FilesystemCatalog::Kind::fat32, bool isRoot = true) {
  Parsed parsed;
  FilesystemParseContext context{isRoot, true, 255, FilesystemClock{FixedTimeZone::make(0)}};
  FilesystemParseCallbacks callbacks;
  // Always continuing, so only the entry callback's answer could stop these parses.
  callbacks.checkpoint = [] { return true; };
  callbacks.label = [&](const std::string& label) { parsed.labels.push_back(label); };
  callbacks.entry = [&](const FilesystemDirectoryEntry& e) {
    parsed.entries.push_back(e);
    return true;
  };
  FATDirectoryParser::parse(bytes, kind, context, callbacks);
  return parsed;
}

std::vector<std::string> names(const Parsed& parsed) {
  std::vector<std::string> result;
  for (const auto& e : parsed.entries) result.push_back(e.name);
  return result;
}

TEST(FATDirectoryParserTest, LiveLongNamesNeedOrderAndChecksum) {
  const auto good = namedEntry(u"A rather long photo name.jpeg", shortEntry("ARATHE~1JPE", 0x20, 5, 10));
  // 29 characters need three 13-character long-name entries, plus the short entry: four in all.
  ASSERT_EQ(good.size(), 4u);
  EXPECT_EQ(names(parse(join(good))), (std::vector<std::string>{"A rather long photo name.jpeg"}));

  auto swapped = good;
  // Out-of-order long-name entries are discarded, and the short name is shown with a dot before
  // its extension.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(names(parse(join(swapped))), (std::vector<std::string>{"ARATHE~1.JPE"}));

  auto otherChecksum = good;
  // Changing a short-name byte changes its checksum, so the long name no longer belongs to it.
  otherChecksum.back()[1] = 'X';
  EXPECT_EQ(names(parse(join(otherChecksum))), (std::vector<std::string>{"AXATHE~1.JPE"}));

  auto ordinal21 = good;
  // 0x55 is the last-entry flag 0x40 with ordinal 21, which does not fit a chain of three entries.
  ordinal21[0][0] = 0x55;
  EXPECT_EQ(names(parse(join(ordinal21))), (std::vector<std::string>{"ARATHE~1.JPE"}));

  // A long name of "." is refused, and the short name is used instead.
  const auto dot = namedEntry(u".", shortEntry("DOTNAME JPG", 0x20, 5, 10));
  EXPECT_EQ(names(parse(join(dot))), (std::vector<std::string>{"DOTNAME.JPG"}));
}

TEST(FATDirectoryParserTest, DeletedEntriesGetTheirNamesBackWhereTheEvidenceAgrees) {
  auto holiday = namedEntry(u"holiday at the sea.jpg", shortEntry("HOLIDA~1JPG", 0x20, 7, 10));
  // The short entry's first byte is lost. The checksum stored in the long-name entries gives it
  // back, and it agrees with the long name's first letter, so the long name is restored.
  testing::markDeleted(holiday);
  // A long name whose first letter disagrees with the byte the checksum gives back.
  auto digit = namedEntry(u"2021 trip.jpg", shortEntry("IMG_0042JPG", 0x20, 8, 10));
  testing::markDeleted(digit);
  // Both live short names begin with I, which later lends plain its lost first letter.
  std::vector<Bytes> all = {shortEntry("IMG_0001JPG", 0x20, 3, 10), shortEntry("IMG_0002JPG", 0x20, 4, 10)};
  all.insert(all.end(), holiday.begin(), holiday.end());
  all.insert(all.end(), digit.begin(), digit.end());
  auto plain = shortEntry("IMG_0003JPG", 0x20, 9, 10);
  // 0xE5 marks a deleted entry and hides its first letter, so the parser has to supply it.
  plain[0] = 0xE5;
  all.push_back(plain);
  const auto parsed = parse(join(all));
  EXPECT_EQ(names(parsed), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "holiday at the sea.jpg",
                                                     "IMG_0042.JPG", "IMG_0003.JPG"}));
  EXPECT_TRUE(parsed.entries[2].deleted);

  // With mixed first letters (or none), the lost one stays unknown.
  auto mixed = join({shortEntry("IMG_0001JPG", 0x20, 3, 10), shortEntry("DSC_0001JPG", 0x20, 4, 10), plain});
  EXPECT_EQ(names(parse(mixed)).back(), "_MG_0003.JPG");
  EXPECT_EQ(names(parse(join({plain}))).back(), "_MG_0003.JPG");
}

TEST(FATDirectoryParserTest, OnlyTheLastTwentyDeletedLongNameEntriesCount) {
  // 21 deleted long-name entries that all end a name, then a deleted short entry: walked
  // backwards, the first (nearest) one already ends the name.
  std::vector<Bytes> entries;
  auto shortPart = shortEntry("ABC     JPG", 0x20, 5, 10);
  for (int i = 0; i < 21; ++i) {
    // The name fits one entry. Only the 21st, which lies nearest the short entry, carries the
    // matching name.
    auto part = longNameEntries(i == 20 ? u"abc.jpg" : u"zzz.jpg", testing::shortChecksum(shortPart));
    part[0][0] = 0xE5;
    entries.push_back(part[0]);
  }
  shortPart[0] = 0xE5;
  entries.push_back(shortPart);
  EXPECT_EQ(names(parse(join(entries))), (std::vector<std::string>{"abc.jpg"}));
}

TEST(FATDirectoryParserTest, EntryFields) {
  // 0x00050003 uses both 16-bit halves of the cluster number; FAT16 keeps only the low half,
  // giving 3.
  auto file = shortEntry("PHOTO   JPG", 0x20, 0x00050003, 1234);
  // Byte 13 counts hundredths of a second on the creation time: 199 adds 1.99 s to 10:00
  // (1623751200).
  file[13] = 199;
  testing::putU16(file, 14, testing::packTime(10, 0, 0));
  testing::putU16(file, 16, testing::packDate(2021, 6, 15));
  auto noFraction = shortEntry("OTHER   JPG", 0x20, 3, 1);
  // 200 hundredths is not applied, so the time stays at whole seconds.
  noFraction[13] = 200;
  testing::putU16(noFraction, 14, testing::packTime(10, 0, 0));
  testing::putU16(noFraction, 16, testing::packDate(2021, 6, 15));
  auto noDate = shortEntry("NODATE  JPG", 0x20, 3, 1);
  // A zero modification date gives no modified time at all.
  testing::putU16(noDate, 24, 0);
  const Bytes bytes = join({file, noFraction, noDate, shortEntry("DIR        ", 0x10, 9, 0)});

  const auto fat32 = parse(bytes);
  ASSERT_EQ(fat32.entries.size(), 4u);
  EXPECT_EQ(fat32.entries[0].firstCluster, 0x00050003u);
  EXPECT_EQ(fat32.entries[0].size, 1234u);
  EXPECT_EQ(fat32.entries[0].created, FilesystemClock::instant(1623751200.0 + 1.99));
  EXPECT_EQ(fat32.entries[1].created, FilesystemClock::instant(1623751200.0));
  EXPECT_FALSE(fat32.entries[2].modified.has_value());
  EXPECT_TRUE(fat32.entries[3].isDirectory);
  EXPECT_EQ(parse(bytes, FilesystemCatalog::Kind::fat16).entries[0].firstCluster, 3u);
}

TEST(FATDirectoryParserTest, LabelsDotsAndTheEndMarker) {
  auto deletedLabel = shortEntry("OLD        ", 0x08, 0, 0);
  deletedLabel[0] = 0xE5;
  const Bytes bytes =
      join({shortEntry(".", 0x10, 3, 0), shortEntry("..", 0x10, 0, 0), deletedLabel,
            shortEntry("CARD       ", 0x08, 0, 0), shortEntry("SECOND     ", 0x08, 0, 0),
            shortEntry("A       JPG", 0x20, 3, 1), Bytes(32, 0), shortEntry("B       JPG", 0x20, 3, 1)});
  const auto root = parse(bytes);
  EXPECT_EQ(root.labels, (std::vector<std::string>{"CARD", "SECOND"}));  // the walk keeps the first
  EXPECT_EQ(names(root), (std::vector<std::string>{"A.JPG"}));
  // Labels are reported only when the parse is for the root.
  EXPECT_TRUE(parse(bytes, FilesystemCatalog::Kind::fat32, false).labels.empty());
  EXPECT_TRUE(parse(Bytes(64, 0)).entries.empty());
}

TEST(FATDirectoryParserTest, ACallbackCanAbandonTheParse) {
  const Bytes bytes = join({shortEntry("A       JPG", 0x20, 3, 1), shortEntry("B       JPG", 0x20, 3, 1)});
  int seen = 0;
  FilesystemParseCallbacks callbacks;
  // Returning false from entry stops the parse at once, and parse itself returns false.
  callbacks.entry = [&](const FilesystemDirectoryEntry&) { return ++seen < 1; };
  EXPECT_FALSE(FATDirectoryParser::parse(bytes, FilesystemCatalog::Kind::fat32, FilesystemParseContext{}, callbacks));
  EXPECT_EQ(seen, 1);
  // A checkpoint that refuses stops the parse before the first entry is delivered.
  callbacks.checkpoint = [] { return false; };
  seen = 0;
  EXPECT_FALSE(FATDirectoryParser::parse(bytes, FilesystemCatalog::Kind::fat32, FilesystemParseContext{}, callbacks));
  EXPECT_EQ(seen, 0);
}

TEST(FATDirectoryParserTest, LooksLikeDirectory) {
  EXPECT_TRUE(
      FATDirectoryParser::looksLikeDirectory(join({shortEntry(".", 0x10, 3, 0), shortEntry("..", 0x10, 0, 0)})));
  auto deleted = shortEntry("IMG_0001JPG", 0x20, 3, 1);
  deleted[0] = 0xE5;
  EXPECT_TRUE(FATDirectoryParser::looksLikeDirectory(join({deleted, Bytes(32, 0)})));
  // Bytes shaped like a JPEG header, with attribute 0 and a zero inside the name, do not pass as a
  // directory.
  Bytes photo = testing::shortEntry("\xFF\xD8\xFF\xE1", 0x00, 0, 0);  // JPEG bytes with a zero inside the name
  photo[5] = 0;
  EXPECT_FALSE(FATDirectoryParser::looksLikeDirectory(join({photo, Bytes(32, 0)})));
  EXPECT_FALSE(FATDirectoryParser::looksLikeDirectory(Bytes(64, 0)));
  // A single entry, even a valid ".", is not enough for the check.
  EXPECT_FALSE(FATDirectoryParser::looksLikeDirectory(shortEntry(".", 0x10, 3, 0)));
}

}  // namespace
}  // namespace kestrune
