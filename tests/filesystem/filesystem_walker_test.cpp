/*
 * Tests FilesystemWalker::scan against FAT32 images built in memory with Fat32Image, which lays
 * out directory entries, folders and table chains cluster by cluster. scanCatalog runs a scan that
 * never cancels and unwraps the catalog. find, names and readExtents then inspect the records it
 * holds. The tests cover listing order, how extents come from the table or fall back to one
 * assumed run, loops and shared chains, each limit that cuts a walk short and marks the catalog
 * truncated, failed reads, cancellation, unsupported media and a table read in pieces.
 */
#include "filesystem/filesystem_walker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "filesystem/test_images.hpp"
#include "shared/extent_reader.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::Fat32Image;
using testing::MemoryReader;
using testing::ScriptedReader;
using testing::shortEntry;
using Listing = FilesystemRecord::Listing;

// Offset zero makes the on-disk local times read as UTC, so expected instants can be written as
// plain epoch seconds.
FilesystemScanner::Options utcOptions() { return FilesystemScanner::Options{FixedTimeZone::make(0), true}; }

// On an error or a non-catalog outcome it records a failure and returns an empty FAT16 catalog, so
// the calling test goes on to fail its own checks instead of dereferencing nothing.
FilesystemCatalog scanCatalog(std::shared_ptr<BlockReader> reader,
                              const FilesystemWalker::Limits& limits = FilesystemWalker::Limits{}) {
  auto outcome = FilesystemWalker::scan(
      std::move(reader), utcOptions(), [] { return true; }, limits);
  EXPECT_TRUE(outcome.has_value());
  if (!outcome || outcome->which != FilesystemScanner::Outcome::Case::catalog) {
    ADD_FAILURE() << "no catalog";
    return FilesystemCatalog(FilesystemCatalog::Kind::fat16, std::nullopt, 0, 0, {}, false);
  }
  return *outcome->catalog;
}

// Returns the first record with exactly this name, or null; names are unique in every image here.
const FilesystemRecord* find(const FilesystemCatalog& catalog, std::string_view name) {
  for (const auto& record : catalog.records()) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

std::vector<std::string> names(const FilesystemCatalog& catalog) {
  std::vector<std::string> result;
  for (const auto& record : catalog.records()) result.push_back(record.name);
  return result;
}

// Reads all of a record's extents back as one byte string through ExtentReader. Any failure yields
// an empty result, which then shows up as a mismatch.
Bytes readExtents(const std::shared_ptr<BlockReader>& device, const FilesystemRecord& record) {
  auto reader = ExtentReader::make(device, record.extents);
  if (!reader) return {};
  auto bytes = reader->read(0, static_cast<std::int64_t>(reader->length()));
  return bytes ? *bytes : Bytes{};
}

// A small camera card: a label, a fragmented photo, a deleted photo whose long name
// survives, a folder tree with a deleted folder in it.
Fat32Image cameraCard() {
  // The data area gets a pattern so that an extent pointing at the wrong cluster reads different
  // bytes.
  Fat32Image image(128);
  const auto pattern = testing::patternedBytes(image.bytes.size() - image.dataOffset, 7);
  std::copy(pattern.begin(), pattern.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(image.dataOffset));
  // Clusters 2 to 6 hold the directories; zeroing them keeps the pattern from reading as entries.
  for (std::uint32_t c : {2u, 3u, 4u, 5u, 6u}) image.fill(c, 0);

  // Root slot 0 is the volume label (attribute 0x08), slot 1 the folder DCIM (0x10) starting at
  // cluster 3.
  image.putEntries(2, 0, {shortEntry("CARD       ", 0x08, 0, 0), shortEntry("DCIM       ", 0x10, 3, 0)});
  // 5 * 512 - 100 = 2460 bytes need five clusters, which the chain below splits into runs 10-11
  // and 20-22.
  image.putEntries(2, 2, {shortEntry("IMG_0001JPG", 0x20, 10, 5 * 512 - 100)});
  image.chain({10, 11, 20, 21, 22});
  auto holiday = testing::namedEntry(u"Holiday.jpg", shortEntry("HOLIDAY JPG", 0x20, 30, 700));
  testing::markDeleted(holiday);
  image.putEntries(2, 3, holiday);
  // The empty file comes after every slot the long name of Holiday occupies; with first cluster 0
  // it has no data to place.
  image.putEntries(2, 3 + holiday.size(), {shortEntry("EMPTY   BIN", 0x20, 0, 10)});

  image.makeFolder(3, 0);
  image.chain({3});
  // In folders made by makeFolder, entries start at slot 2.
  image.putEntries(3, 2, testing::namedEntry(u"100CANON", shortEntry("100CANON   ", 0x10, 4, 0)));
  // The deleted folder's cluster is given no chain, as a freed folder would have none.
  image.putEntries(3, 4, {shortEntry("\xE5LD        ", 0x10, 5, 0)});
  image.makeFolder(4, 3);
  image.chain({4});
  image.putEntries(4, 2, {shortEntry("IMG_0002JPG", 0x20, 40, 1000), shortEntry("IMG_0004JPG", 0x20, 50, 10)});
  image.chain({40, 41});
  image.chain({50});
  image.makeFolder(5, 3);
  // A deleted file and a deleted subfolder inside the deleted folder, reachable only by walking
  // deleted folders.
  image.putEntries(5, 2, {shortEntry("\xE5MG_0003JPG", 0x20, 60, 600), shortEntry("\xE5OLDER     ", 0x10, 6, 0)});
  image.makeFolder(6, 5);
  image.putEntries(6, 2, {shortEntry("\xE5MG_0005JPG", 0x20, 70, 100)});
  return image;
}

TEST(FilesystemWalkerTest, ListsLiveTreeFirstThenDeletedFoldersWithExtentsThatReadBackTheFiles) {
  auto image = cameraCard();
  auto device = MemoryReader::make(image.bytes);
  const auto catalog = scanCatalog(device);

  EXPECT_EQ(catalog.kind(), FilesystemCatalog::Kind::fat32);
  EXPECT_EQ(catalog.volumeLabel(), "CARD");
  EXPECT_EQ(catalog.clusterSize(), 512u);
  EXPECT_FALSE(catalog.truncated());
  // Live files come first: root, then DCIM/100CANON. Files of deleted folders follow, found after
  // the live tree.
  EXPECT_EQ(names(catalog), (std::vector<std::string>{"IMG_0001.JPG", "Holiday.jpg", "EMPTY.BIN", "IMG_0002.JPG",
                                                      "IMG_0004.JPG", "_MG_0003.JPG", "_MG_0005.JPG"}));

  const auto* fragmented = find(catalog, "IMG_0001.JPG");
  ASSERT_NE(fragmented, nullptr);
  EXPECT_EQ(fragmented->resolution, FilesystemExtentResolution::chain);
  // The second run holds the rest: 2460 - 1024 = 1436 = 3 * 512 - 100 bytes, so the extents stop
  // at the file's size, not at a cluster boundary.
  EXPECT_EQ(fragmented->extents,
            (std::vector<FileExtent>{{image.clusterOffset(10), 1024}, {image.clusterOffset(20), 3 * 512 - 100}}));
  Bytes expected(image.bytes.begin() + static_cast<std::ptrdiff_t>(image.clusterOffset(10)),
                 image.bytes.begin() + static_cast<std::ptrdiff_t>(image.clusterOffset(12)));
  expected.insert(expected.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(image.clusterOffset(20)),
                  image.bytes.begin() + static_cast<std::ptrdiff_t>(image.clusterOffset(20) + 3 * 512 - 100));
  EXPECT_EQ(readExtents(device, *fragmented), expected);
  EXPECT_EQ(fragmented->modified, FilesystemClock::instant(1623758400.0));  // 2021-06-15 12:00 UTC

  const auto* holiday = find(catalog, "Holiday.jpg");
  ASSERT_NE(holiday, nullptr);
  EXPECT_EQ(holiday->listing, Listing::deleted);
  // A deleted file's chain is gone from the table, so it is placed as one run from its first
  // cluster for its recorded size.
  EXPECT_EQ(holiday->resolution, FilesystemExtentResolution::assumedContiguous);
  EXPECT_EQ(holiday->extents, (std::vector<FileExtent>{{image.clusterOffset(30), 700}}));

  const auto* empty = find(catalog, "EMPTY.BIN");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->listing, Listing::live);
  EXPECT_TRUE(empty->extents.empty());

  const auto* inFolder = find(catalog, "IMG_0002.JPG");
  ASSERT_NE(inFolder, nullptr);
  EXPECT_EQ(inFolder->folder, (std::vector<std::string>{"DCIM", "100CANON"}));

  // Files in a deleted folder are deleted and keep its path; with no live file beside them
  // their lost first letter stays unknown.
  const auto* lost = find(catalog, "_MG_0003.JPG");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->listing, Listing::deleted);
  // The deleted folder's lost first letter shows as an underscore in the path too.
  EXPECT_EQ(lost->folder, (std::vector<std::string>{"DCIM", "_LD"}));
  const auto* deeper = find(catalog, "_MG_0005.JPG");
  ASSERT_NE(deeper, nullptr);
  EXPECT_EQ(deeper->folder, (std::vector<std::string>{"DCIM", "_LD", "_OLDER"}));

  // Looking records up by the offset of cluster 10 finds only the one file stored there.
  EXPECT_EQ(catalog.records(image.clusterOffset(10)).size(), 1u);
}

TEST(FilesystemWalkerTest, FileChainsThatCannotBeFollowedFallBackToOneRun) {
  // Each file breaks a different way: a chain ending in a free entry, a chain looping on itself, a
  // start whose run would pass the volume's end, and a start outside the volume.
  Fat32Image image(128);
  image.putEntries(2, 0,
                   {shortEntry("HALFWAY BIN", 0x20, 10, 3 * 512), shortEntry("LOOPING BIN", 0x20, 20, 4 * 512),
                    shortEntry("TOOFAR  BIN", 0x20, 120, 50 * 512), shortEntry("BADSTARTBIN", 0x20, 200, 10)});
  image.setFat(10, 11);
  image.setFat(11, 0);  // free entry halfway
  image.setFat(20, 21);
  image.setFat(21, 20);  // revisits its own cluster
  const auto catalog = scanCatalog(MemoryReader::make(image.bytes));

  const auto* halfway = find(catalog, "HALFWAY.BIN");
  ASSERT_NE(halfway, nullptr);
  EXPECT_EQ(halfway->resolution, FilesystemExtentResolution::assumedContiguous);
  // Falls back to three clusters from cluster 10, the file's size, not the one cluster the broken
  // chain gave.
  EXPECT_EQ(halfway->extents, (std::vector<FileExtent>{{image.clusterOffset(10), 3 * 512}}));
  const auto* looping = find(catalog, "LOOPING.BIN");
  ASSERT_NE(looping, nullptr);
  EXPECT_EQ(looping->resolution, FilesystemExtentResolution::assumedContiguous);
  // Neither a chain nor a run past the volume's end: still listed, with no place.
  const auto* tooFar = find(catalog, "TOOFAR.BIN");
  ASSERT_NE(tooFar, nullptr);
  EXPECT_TRUE(tooFar->extents.empty());
  const auto* badStart = find(catalog, "BADSTART.BIN");
  ASSERT_NE(badStart, nullptr);
  EXPECT_TRUE(badStart->extents.empty());
  // Files placed by fallback or not at all leave the listing complete.
  EXPECT_FALSE(catalog.truncated());
}

TEST(FilesystemWalkerTest, LoopingFolderChainIsReadOnceAndMarksTheCatalogTruncated) {
  Fat32Image image(128);
  image.putEntries(2, 0, {shortEntry("LOOP       ", 0x10, 3, 0)});
  // Each 32-byte entry takes one of 16 slots in a 512-byte cluster.
  image.makeFolder(3, 0);
  // 16 entries fill cluster 3, the folder goes on in cluster 4 and links back to 3.
  for (std::size_t i = 2; i < 16; ++i) {
    image.putEntries(3, i, {shortEntry("A" + std::to_string(100 + i) + "    JPG", 0x20, 0, 1)});
  }
  for (std::size_t i = 0; i < 15; ++i) {
    image.putEntries(4, i, {shortEntry("B" + std::to_string(100 + i) + "    JPG", 0x20, 0, 1)});
  }
  image.putEntries(4, 15, {shortEntry("LAST    JPG", 0x20, 0, 1)});
  image.setFat(3, 4);
  image.setFat(4, 3);
  // A second entry for the same folder is admitted but not read again.
  image.putEntries(2, 1, {shortEntry("AGAIN      ", 0x10, 3, 0)});

  const auto catalog = scanCatalog(MemoryReader::make(image.bytes));
  // The loop from cluster 4 back to 3 is a listing that cannot be finished, hence truncated.
  EXPECT_TRUE(catalog.truncated());
  // 14 entries of cluster 3 plus 16 of cluster 4 make 30, counted once despite the loop and the
  // second folder entry.
  EXPECT_EQ(catalog.records().size(), 30u);
  EXPECT_NE(find(catalog, "LAST.JPG"), nullptr);
}

TEST(FilesystemWalkerTest, EveryDirectoryClusterIsReadOnceInTheWholeWalk) {
  Fat32Image image(128);
  image.putEntries(2, 0, {shortEntry("BIG        ", 0x10, 3, 0)});
  image.makeFolder(3, 0);
  image.chain({3, 4, 5});
  for (std::size_t i = 2; i < 16; ++i)
    image.putEntries(3, i, {shortEntry("A" + std::to_string(100 + i) + "    JPG", 0x20, 0, 1)});
  for (std::size_t i = 0; i < 16; ++i)
    image.putEntries(4, i, {shortEntry("B" + std::to_string(100 + i) + "    JPG", 0x20, 0, 1)});
  image.putEntries(5, 0, {shortEntry("C100    JPG", 0x20, 0, 1)});
  // Folders that start inside BIG's chain, live and deleted: reading them would list the rest
  // of BIG again. They are not read, and the listing is complete.
  image.putEntries(2, 1,
                   {shortEntry("TAIL       ", 0x10, 4, 0), shortEntry("\xE5"
                                                                      "OLDTAIL   ",
                                                                      0x10, 5, 0)});
  // A folder whose chain runs into BIG's: what comes before the shared cluster is listed, the
  // rest is not listed twice, and the broken chain marks the listing incomplete.
  image.putEntries(2, 3, {shortEntry("CROSS      ", 0x10, 6, 0)});
  image.makeFolder(6, 0);
  for (std::size_t i = 2; i < 16; ++i)
    image.putEntries(6, i, {shortEntry("X" + std::to_string(100 + i) + "    JPG", 0x20, 0, 1)});
  image.chain({6, 5});

  const auto catalog = scanCatalog(MemoryReader::make(image.bytes));
  // 14 from cluster 3, 16 from cluster 4 and 1 from cluster 5 of BIG, plus the 14 in CROSS's own
  // cluster 6.
  EXPECT_EQ(catalog.records().size(), 14u + 16u + 1u + 14u);
  std::set<std::string> listed;
  // insert fails on a repeated name, so any file listed twice fails here.
  for (const auto& record : catalog.records()) EXPECT_TRUE(listed.insert(record.name).second) << record.name;
  EXPECT_EQ(find(catalog, "C100.JPG")->folder, std::vector<std::string>{"BIG"});
  EXPECT_EQ(find(catalog, "X115.JPG")->folder, std::vector<std::string>{"CROSS"});
  EXPECT_TRUE(catalog.truncated());

  // 0x0FFFFFFF ends CROSS's chain at cluster 6. TAIL and OLDTAIL are still skipped, so skipping
  // folders that start in read clusters does not by itself mark the catalog incomplete.
  image.setFat(6, 0x0FFFFFFF);  // without the cross-link nothing is missing
  EXPECT_FALSE(scanCatalog(MemoryReader::make(image.bytes)).truncated());
}

TEST(FilesystemWalkerTest, FilesSharingAChainFollowItOnce) {
  Fat32Image image(128);
  // Three files start at cluster 10 of a chain of 12 clusters in 3 runs; the longest comes
  // last, so the chain is followed partly and then further.
  image.chain({10, 11, 12, 13, 30, 31, 32, 33, 20, 21, 22, 23});
  image.putEntries(2, 0,
                   {shortEntry("SHORT   BIN", 0x20, 10, 3 * 512), shortEntry("MIDDLE  BIN", 0x20, 10, 6 * 512 - 1),
                    shortEntry("LONG    BIN", 0x20, 10, 12 * 512)});
  FilesystemWalker::Limits lookups;
  lookups.maximumTableLookups = 11;  // one walk's worth; each file alone would need up to 11
  const auto catalog = scanCatalog(MemoryReader::make(image.bytes), lookups);
  EXPECT_FALSE(catalog.truncated());
  for (const auto* name : {"SHORT.BIN", "MIDDLE.BIN", "LONG.BIN"}) {
    EXPECT_EQ(find(catalog, name)->resolution, FilesystemExtentResolution::chain) << name;
  }
  EXPECT_EQ(find(catalog, "SHORT.BIN")->extents, (std::vector<FileExtent>{{image.clusterOffset(10), 3 * 512}}));
  EXPECT_EQ(find(catalog, "MIDDLE.BIN")->extents,
            (std::vector<FileExtent>{{image.clusterOffset(10), 4 * 512}, {image.clusterOffset(30), 2 * 512 - 1}}));
  EXPECT_EQ(find(catalog, "LONG.BIN")->extents, (std::vector<FileExtent>{{image.clusterOffset(10), 4 * 512},
                                                                         {image.clusterOffset(30), 4 * 512},
                                                                         {image.clusterOffset(20), 4 * 512}}));

  // A chain that revisits a run is refused however far a file needs it.
  image.setFat(23, 31);
  // Twenty clusters reach past cluster 23 into the loop, while LONG needs only the twelve before
  // it.
  image.putEntries(2, 3, {shortEntry("LOOPING BIN", 0x20, 10, 20 * 512)});
  const auto looping = scanCatalog(MemoryReader::make(image.bytes));
  EXPECT_EQ(find(looping, "LOOPING.BIN")->resolution, FilesystemExtentResolution::assumedContiguous);
  EXPECT_EQ(find(looping, "LONG.BIN")->resolution, FilesystemExtentResolution::chain);
}

TEST(FilesystemWalkerTest, RunsHeldInTheWholeWalkAreBudgeted) {
  Fat32Image image(128);
  // Four clusters far apart, each its own run; all five files start at cluster 10 and need all
  // four.
  image.chain({10, 20, 30, 40});  // four runs
  for (std::size_t i = 0; i < 5; ++i) {
    image.putEntries(2, i, {shortEntry("F" + std::to_string(i) + "      BIN", 0x20, 10, 4 * 512)});
  }
  FilesystemWalker::Limits limits;
  // 4 + 8 = 12 runs: the chain's own four, and four copies for each of the first two files.
  limits.maximumCatalogExtents = 4 + 2 * 4;  // the chain's runs, and two files' copies of them
  const auto catalog = scanCatalog(MemoryReader::make(image.bytes), limits);
  ASSERT_EQ(catalog.records().size(), 5u);
  EXPECT_TRUE(catalog.truncated());
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& record = catalog.records()[i];
    EXPECT_EQ(record.resolution,
              i < 2 ? FilesystemExtentResolution::chain : FilesystemExtentResolution::assumedContiguous)
        << i;
    // Files past the budget fall back to a single assumed run from cluster 10.
    EXPECT_EQ(record.extents.size(), i < 2 ? 4u : 1u) << i;
  }
  // 4 + 20 covers every file's copy, so nothing is cut short.
  limits.maximumCatalogExtents = 4 + 5 * 4;
  EXPECT_FALSE(scanCatalog(MemoryReader::make(image.bytes), limits).truncated());
}

TEST(FilesystemWalkerTest, FoldersBeyondTheDepthLimitAreLeftOut) {
  // The first folder hangs from the root's slot 0, each deeper one from its parent's slot 2, and
  // level n sits at cluster 2 + n.
  for (const std::uint32_t levels : {32u, 33u}) {
    Fat32Image image(128);
    std::uint32_t parent = 2;
    for (std::uint32_t level = 1; level <= levels; ++level) {
      const std::uint32_t cluster = 2 + level;
      image.putEntries(parent, parent == 2 ? 0 : 2, {shortEntry("SUB        ", 0x10, cluster, 0)});
      image.makeFolder(cluster, parent);
      image.chain({cluster});
      parent = cluster;
    }
    image.putEntries(parent, 2, {shortEntry("DEEP    JPG", 0x20, 0, 1)});
    const auto catalog = scanCatalog(MemoryReader::make(image.bytes));
    EXPECT_EQ(catalog.truncated(), levels == 33) << levels;
    // Folders themselves are not records: 32 levels list just DEEP, and at 33 the deepest folder
    // with DEEP in it is left out.
    EXPECT_EQ(catalog.records().size(), levels == 33 ? 0u : 1u) << levels;
  }
}

TEST(FilesystemWalkerTest, LimitsEndTheListingWithATruncatedCatalog) {
  Fat32Image image(128);
  for (std::size_t i = 0; i < 6; ++i) {
    image.putEntries(2, i, {shortEntry("F" + std::to_string(i) + "      JPG", 0x20, 0, 1)});
  }
  // One live and two deleted folders after the six files; each is an empty folder of one cluster.
  image.putEntries(2, 6,
                   {shortEntry("SUB        ", 0x10, 3, 0),
                    shortEntry("\xE5"
                               "DEL       ",
                               0x10, 4, 0),
                    shortEntry("\xE5"
                               "DEL2      ",
                               0x10, 5, 0)});
  for (std::uint32_t c : {3u, 4u, 5u}) {
    image.makeFolder(c, 0);
    image.chain({c});
  }

  FilesystemWalker::Limits records;
  records.maximumRecords = 3;
  auto catalog = scanCatalog(MemoryReader::make(image.bytes), records);
  EXPECT_TRUE(catalog.truncated());
  EXPECT_EQ(catalog.records().size(), 3u);

  FilesystemWalker::Limits deletedFolders;
  deletedFolders.maximumDeletedDirectories = 1;
  // Two deleted folders exceed a limit of one.
  EXPECT_TRUE(scanCatalog(MemoryReader::make(image.bytes), deletedFolders).truncated());

  FilesystemWalker::Limits folders;
  folders.maximumDirectories = 4;
  // The root counts: root, SUB, DEL and DEL2 make exactly four directories.
  EXPECT_FALSE(scanCatalog(MemoryReader::make(image.bytes), folders).truncated());
  folders.maximumDirectories = 3;
  EXPECT_TRUE(scanCatalog(MemoryReader::make(image.bytes), folders).truncated());

  FilesystemWalker::Limits budget;
  // With only 512 directory bytes to read, the six root files are listed and no subfolder is read.
  budget.maximumDirectoryBytes = 512;  // the root alone
  catalog = scanCatalog(MemoryReader::make(image.bytes), budget);
  EXPECT_TRUE(catalog.truncated());
  EXPECT_EQ(catalog.records().size(), 6u);

  FilesystemWalker::Limits perFolder;
  // 64 bytes are two 32-byte entries, so only F0 and F1 are read.
  perFolder.maximumDirectoryChainBytes = 64;  // two entries of the root
  catalog = scanCatalog(MemoryReader::make(image.bytes), perFolder);
  EXPECT_TRUE(catalog.truncated());
  EXPECT_EQ(catalog.records().size(), 2u);
}

TEST(FilesystemWalkerTest, AFailedDirectoryReadKeepsEverythingElse) {
  auto image = cameraCard();
  auto scripted = ScriptedReader::make(MemoryReader::make(image.bytes));
  // The folder DCIM cannot be read; its neighbours and the rest of the card can.
  scripted->onRange(image.clusterOffset(3), image.clusterOffset(4),
                    ScriptedReader::Fail{BlockReaderError::readFailed("I/O error")});
  const auto catalog = scanCatalog(scripted);
  EXPECT_TRUE(catalog.truncated());
  // Everything under DCIM is lost, its deleted folders included, since they are found only through
  // it; the root's files remain.
  EXPECT_EQ(names(catalog), (std::vector<std::string>{"IMG_0001.JPG", "Holiday.jpg", "EMPTY.BIN"}));

  // An unreadable allocation table costs chains, never the listing.
  auto tableFails = ScriptedReader::make(MemoryReader::make(image.bytes));
  // The whole table range fails, so no chain can be followed, but the directories, which are read
  // elsewhere, still list every file.
  tableFails->onRange(image.fatOffset, image.dataOffset, ScriptedReader::Fail{BlockReaderError::readTimedOut()});
  const auto withoutTable = scanCatalog(tableFails);
  EXPECT_TRUE(withoutTable.truncated());
  EXPECT_NE(find(withoutTable, "IMG_0001.JPG"), nullptr);
}

TEST(FilesystemWalkerTest, AFailedReadWhileLocatingTheVolumeIsAnError) {
  auto image = cameraCard();
  auto scripted = ScriptedReader::make(MemoryReader::make(image.bytes));
  // A read failing before any catalog exists is returned as the scan's error, not as a truncated
  // catalog.
  scripted->onCall(1, ScriptedReader::Fail{BlockReaderError::readFailed("I/O error")});
  const auto outcome = FilesystemWalker::scan(scripted, utcOptions(), [] { return true; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), BlockReaderError::readFailed("I/O error"));
}

TEST(FilesystemWalkerTest, CancellationAtAnyPointGivesNoCatalog) {
  auto image = cameraCard();
  // Count how often a complete walk asks, then withdraw the operation at every one of them.
  int asked = 0;
  ASSERT_TRUE(FilesystemWalker::scan(MemoryReader::make(image.bytes), utcOptions(), [&] {
    ++asked;
    return true;
  }));
  ASSERT_GT(asked, 5);
  for (int stopAt = 1; stopAt <= asked; ++stopAt) {
    int calls = 0;
    const auto outcome =
        FilesystemWalker::scan(MemoryReader::make(image.bytes), utcOptions(), [&] { return ++calls < stopAt; });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->which, FilesystemScanner::Outcome::Case::cancelled) << stopAt;
    // Cancellation at any point yields no partial catalog.
    EXPECT_FALSE(outcome->catalog.has_value());
  }
}

TEST(FilesystemWalkerTest, MediaWithoutASupportedVolumeAreUnsupported) {
  // Empty, shorter than one sector, and all zeros: none holds a volume, and each gives unsupported
  // rather than an error.
  for (const std::size_t size : {std::size_t{0}, std::size_t{511}, std::size_t{4096}}) {
    const auto outcome = FilesystemWalker::scan(MemoryReader::make(Bytes(size, 0)), utcOptions(), [] { return true; });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->which, FilesystemScanner::Outcome::Case::unsupported) << size;
  }
  // An image cut short of what its boot sector claims keeps what it holds of the listing,
  // marked incomplete.
  auto image = cameraCard();
  const auto whole = scanCatalog(MemoryReader::make(image.bytes));
  // Dropping the last 512 bytes leaves every listed record readable, so the records match the
  // whole image's exactly.
  image.bytes.resize(image.bytes.size() - 512);
  const auto cut = FilesystemWalker::scan(MemoryReader::make(image.bytes), utcOptions(), [] { return true; });
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->which, FilesystemScanner::Outcome::Case::catalog);
  EXPECT_TRUE(cut->catalog->truncated());
  EXPECT_EQ(cut->catalog->records(), whole.records());
}

TEST(FilesystemWalkerTest, TablesTooLargeToHoldAreReadPiecewiseWithTheSameResult) {
  auto image = cameraCard();
  FilesystemWalker::Limits piecewise;
  // A budget of zero keeps no part of the table resident, forcing piecewise reads; the whole
  // catalog must still equal the default one.
  piecewise.maximumResidentTableBytes = 0;
  EXPECT_EQ(scanCatalog(MemoryReader::make(image.bytes), piecewise), scanCatalog(MemoryReader::make(image.bytes)));
}

}  // namespace
}  // namespace kestrune
