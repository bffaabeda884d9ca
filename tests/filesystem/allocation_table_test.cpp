/*
 * Checks how AllocationTable turns raw table entries into next, end or broken links for FAT16,
 * FAT32 and exFAT, and how it spends its read and lookup budgets. Table builds an all-zero table
 * of the given size at offset 0 of an in-memory medium, with 512-byte clusters, and set writes one
 * entry into it. make wraps a reader in FilesystemMedia sized by the reader's length. Most tests
 * then place a ScriptedReader in front of that medium, so they can count the reads a lookup
 * causes.
 */
#include "filesystem/allocation_table.hpp"

#include <gtest/gtest.h>

#include "filesystem/test_images.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::MemoryReader;
using testing::ScriptedReader;
using Link = AllocationTable::Link;

// A table of `entryBytes`-wide entries right at the start of the medium.
struct Table {
  Bytes bytes;
  FilesystemVolume volume;

  // Valid cluster numbers run from 2 to clusters + 1, so 100 clusters give 2..101; the bytes cover
  // fatBytes even when fewer are needed.
  Table(FilesystemCatalog::Kind kind, std::uint32_t clusters, std::uint64_t fatBytes) {
    volume.kind = kind;
    volume.clusterCount = clusters;
    volume.fatOffset = 0;
    volume.fatBytes = fatBytes;
    volume.clusterSize = 512;
    bytes.assign(fatBytes, 0);
  }
  // FAT16 entries are 2 bytes wide; FAT32 and exFAT use 4, so cluster 5 sits at byte 10 or byte
  // 20.
  void set(std::uint32_t cluster, std::uint32_t value) {
    if (volume.kind == FilesystemCatalog::Kind::fat16) {
      testing::putU16(bytes, cluster * 2ull, static_cast<std::uint16_t>(value));
    } else {
      testing::putU32(bytes, cluster * 4ull, value);
    }
  }
};

AllocationTable make(std::shared_ptr<BlockReader> reader, const FilesystemVolume& volume,
                     FilesystemWalker::Limits limits = {}) {
  return AllocationTable(FilesystemMedia{reader, reader->length()}, volume, limits);
}

TEST(AllocationTableTest, LinksByKind) {
  Table fat32(FilesystemCatalog::Kind::fat32, 100, 512);
  // The top four bits of a FAT32 entry are ignored: 0xF0000005 still links to cluster 5.
  fat32.set(2, 0xF0000005);
  fat32.set(3, 0xFFFFFFF8);
  fat32.set(4, 0x0FFFFFF7);
  // 102 lies past cluster 101, the last valid one, so following it is broken even though the entry
  // itself reads cleanly.
  fat32.set(5, 102);
  auto t32 = make(MemoryReader::make(fat32.bytes), fat32.volume);
  EXPECT_EQ(t32.link(2), Link::next(5));
  EXPECT_EQ(t32.link(3), Link::end());
  EXPECT_EQ(t32.link(4), Link::broken());
  EXPECT_EQ(t32.link(5), Link::broken());  // beyond the last cluster (101)
  EXPECT_EQ(t32.link(6), Link::broken());  // free

  Table fat16(FilesystemCatalog::Kind::fat16, 100, 512);
  fat16.set(2, 0xFFF7);
  fat16.set(3, 0xFFF8);
  // 101 is the last valid cluster of a 100-cluster table, so it is still a real link.
  fat16.set(4, 101);
  auto t16 = make(MemoryReader::make(fat16.bytes), fat16.volume);
  EXPECT_EQ(t16.link(2), Link::broken());
  EXPECT_EQ(t16.link(3), Link::end());
  EXPECT_EQ(t16.link(4), Link::next(101));
  EXPECT_EQ(t16.link(5), Link::broken());

  Table exfat(FilesystemCatalog::Kind::exfat, 100, 512);
  // exFAT takes 0xFFFFFFF7 as broken and 0xFFFFFFFF as the end of a chain.
  exfat.set(2, 0xFFFFFFF7);
  exfat.set(3, 0xFFFFFFFF);
  auto tx = make(MemoryReader::make(exfat.bytes), exfat.volume);
  EXPECT_EQ(tx.link(2), Link::broken());
  EXPECT_EQ(tx.link(3), Link::end());
}

// Clusters 0 and 1 and any cluster past clusterCount + 1 are rejected from the volume geometry
// alone, so the reader is never called.
TEST(AllocationTableTest, ClustersOutsideTheVolumeAreBrokenWithoutReading) {
  Table fat32(FilesystemCatalog::Kind::fat32, 100, 512);
  auto reader = ScriptedReader::make(MemoryReader::make(fat32.bytes));
  auto table = make(reader, fat32.volume);
  for (const std::uint32_t cluster : {0u, 1u, 102u}) EXPECT_EQ(table.link(cluster), Link::broken());
  EXPECT_EQ(reader->callCount(), 0u);
}

TEST(AllocationTableTest, ResidentTablesLoadOnlyTheUsedPartOnce) {
  // The table spans 4096 bytes, but a resident load reads only (100 + 2) × 4 = 408 bytes, in a
  // single call that later lookups reuse.
  Table fat32(FilesystemCatalog::Kind::fat32, 100, 4096);
  fat32.set(2, 3);
  auto reader = ScriptedReader::make(MemoryReader::make(fat32.bytes));
  auto table = make(reader, fat32.volume);
  EXPECT_TRUE(table.resident());
  EXPECT_EQ(table.tableBytes(), 102u * 4);
  EXPECT_EQ(table.link(2), Link::next(3));
  EXPECT_EQ(table.link(3), Link::broken());
  ASSERT_EQ(reader->calls().size(), 1u);
  EXPECT_EQ(reader->calls()[0].count, 102 * 4);
}

TEST(AllocationTableTest, PiecewiseTablesSpendTheirBudgets) {
  // 4000 clusters in a 16 KiB table. A resident limit of 0 forces piece-by-piece reads, with at
  // most 4 of them allowed.
  Table fat32(FilesystemCatalog::Kind::fat32, 4000, 16'384);
  fat32.set(2, 3);
  fat32.set(2000, 2001);
  auto reader = ScriptedReader::make(MemoryReader::make(fat32.bytes));
  FilesystemWalker::Limits limits;
  limits.maximumResidentTableBytes = 0;
  limits.maximumTablePieceReads = 4;
  auto table = make(reader, fat32.volume, limits);
  EXPECT_FALSE(table.resident());
  EXPECT_EQ(table.link(2), Link::next(3));
  EXPECT_EQ(table.link(3), Link::broken());  // same piece, no read
  // Cluster 2000 lies in another piece and costs the second read. Going back to 2 and then to 2000
  // costs the third and fourth, so only the latest piece is reused here.
  EXPECT_EQ(table.link(2000), Link::next(2001));
  EXPECT_EQ(table.link(2), Link::next(3));
  EXPECT_EQ(table.link(2000), Link::next(2001));
  EXPECT_EQ(reader->callCount(), 4u);
  EXPECT_FALSE(table.exhausted());
  // With the piece budget spent, the lookup fails as broken without reading, and exhausted()
  // reports it.
  EXPECT_EQ(table.link(2), Link::broken());
  EXPECT_TRUE(table.exhausted());
  EXPECT_EQ(reader->callCount(), 4u);
}

TEST(AllocationTableTest, LookupsRunOut) {
  Table fat32(FilesystemCatalog::Kind::fat32, 100, 512);
  fat32.set(2, 3);
  FilesystemWalker::Limits limits;
  // The lookup budget counts calls to link even when the table is resident and no read happens.
  limits.maximumTableLookups = 2;
  auto table = make(MemoryReader::make(fat32.bytes), fat32.volume, limits);
  EXPECT_EQ(table.link(2), Link::next(3));
  EXPECT_EQ(table.link(2), Link::next(3));
  EXPECT_EQ(table.link(2), Link::broken());
  EXPECT_TRUE(table.exhausted());
}

TEST(AllocationTableTest, UnreadableTablesGiveUnknownEntriesAndSaySo) {
  Table fat32(FilesystemCatalog::Kind::fat32, 100, 512);
  fat32.set(2, 3);
  auto reader = ScriptedReader::make(MemoryReader::make(fat32.bytes));
  // Every read fails. The table remembers the failure, so later lookups neither retry nor report a
  // real entry.
  reader->onEveryCall(ScriptedReader::Fail{BlockReaderError::readFailed("I/O error")});
  auto table = make(reader, fat32.volume);
  EXPECT_EQ(table.link(2), Link::broken());
  EXPECT_TRUE(table.readFailed());
  EXPECT_EQ(reader->callCount(), 1u);  // not retried for every lookup

  // A 12-byte medium covers the entries for clusters 0 to 2 only. Cluster 3's entry lies past the
  // end and is broken, but that is not counted as a failed read.
  auto shortTable = make(MemoryReader::make(Bytes(fat32.bytes.begin(), fat32.bytes.begin() + 12)), fat32.volume);
  EXPECT_EQ(shortTable.link(2), Link::next(3));
  EXPECT_EQ(shortTable.link(3), Link::broken());
  EXPECT_FALSE(shortTable.readFailed());
}

}  // namespace
}  // namespace kestrune
