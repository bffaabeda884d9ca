/*
 * Checks VolumeLocator's boot-sector probes for FAT and exFAT, and its search of bare volumes, MBR
 * entries and GPT tables. Media are MemoryReaders that report a chosen length, so truncation can
 * be staged. fat16Sector, fat32Sector and exfatSector each build one accepted sector, and the
 * tests alter single bytes of it so that one rule decides each result. putPartition, gptDisk and
 * place lay out partition tables and copy sectors to byte offsets, growing the disk as needed. The
 * last test checks that fsU32 and fsU64 return zero rather than reading past the buffer.
 */
#include "filesystem/volume_locator.hpp"

#include <gtest/gtest.h>

#include "filesystem/test_images.hpp"
#include "support/memory_reader.hpp"

namespace kestrune {
namespace {

using testing::MemoryReader;
using testing::putU16;
using testing::putU32;
using testing::putU64;
using Case = VolumeLocator::Probe::Case;

// A reported length of 2^40 bytes, well beyond any layout here, used wherever truncation is not
// being tested.
constexpr std::uint64_t kBig = 1ull << 40;

// A FAT16 boot sector with the given cluster count: 512-byte sectors and clusters, one
// table, 512 root entries.
Bytes fat16Sector(std::uint32_t clusters) {
  // There is one reserved sector, and the 512 root entries take 32 sectors before the data area.
  Bytes s(512, 0);
  s[0] = 0xEB;
  putU16(s, 11, 512);
  s[13] = 1;
  putU16(s, 14, 1);
  s[16] = 1;
  putU16(s, 17, 512);
  // For example, 4085 clusters give 4087 * 2 / 512 + 1 = 16 table sectors. The total of 1 + 16 +
  // 32 + 4085 leaves exactly the requested cluster count.
  const std::uint32_t fatSectors = (clusters + 2) * 2 / 512 + 1;
  putU16(s, 22, static_cast<std::uint16_t>(fatSectors));
  putU32(s, 32, 1 + fatSectors + 32 + clusters);
  testing::putText(s, 54, "FAT16   ");
  return s;
}

Bytes fat32Sector() {
  testing::Fat32Image image(64);
  // The first sector of a 64-cluster Fat32Image, which already has its boot signature set.
  return Bytes(image.bytes.begin(), image.bytes.begin() + 512);
}

Bytes exfatSector() {
  Bytes s(512, 0);
  s[0] = 0xEB;
  testing::putText(s, 3, "EXFAT   ");
  // The standard exFAT fields: volume length, table offset and length, cluster-heap offset,
  // cluster count and root cluster, followed by the sector and cluster shifts and one table. With
  // 512-byte sectors and 8 per cluster, 256 + 990 * 8 = 8176 sectors fits within 8192.
  putU64(s, 72, 8192);  // sectors
  putU32(s, 80, 128);
  putU32(s, 84, 64);
  putU32(s, 88, 256);
  putU32(s, 92, 990);
  putU32(s, 96, 4);
  s[108] = 9;
  s[109] = 3;
  s[110] = 1;
  return s;
}

TEST(VolumeLocatorTest, FatBootSectorChecks) {
  auto fat16 = VolumeLocator::fat(fat16Sector(4085), 0, kBig);
  ASSERT_EQ(fat16.which, Case::volume);
  EXPECT_EQ(fat16.volume.kind, FilesystemCatalog::Kind::fat16);
  EXPECT_EQ(fat16.volume.clusterCount, 4085u);
  EXPECT_EQ(fat16.volume.fixedRootBytes, 512u * 32);
  EXPECT_EQ(fat16.volume.fixedRootOffset + fat16.volume.fixedRootBytes, fat16.volume.dataOffset);
  // Below 4085 clusters the count falls in the FAT12 range and is reported as unsupported; from
  // 65525 up, the sector is not taken as FAT16 at all.
  EXPECT_EQ(VolumeLocator::fat(fat16Sector(4084), 0, kBig).which, Case::unsupported);
  EXPECT_EQ(VolumeLocator::fat(fat16Sector(65'524), 0, kBig).which, Case::volume);
  EXPECT_EQ(VolumeLocator::fat(fat16Sector(65'525), 0, kBig).which, Case::notFound);

  auto labelOnly = fat32Sector();
  // With the jump byte cleared, the FAT32 type text at offset 82 still identifies the volume;
  // spoiling that text as well leaves nothing to go on.
  labelOnly[0] = 0;
  EXPECT_EQ(VolumeLocator::fat(labelOnly, 0, kBig).which, Case::volume);
  labelOnly[82] = 'X';
  EXPECT_EQ(VolumeLocator::fat(labelOnly, 0, kBig).which, Case::notFound);

  auto topBits = fat32Sector();
  // The top four bits of the root cluster are ignored, so 0xF0000002 reads as cluster 2.
  putU32(topBits, 44, 0xF0000002);
  const auto probe = VolumeLocator::fat(topBits, 0, kBig);
  ASSERT_EQ(probe.which, Case::volume);
  EXPECT_EQ(probe.volume.rootCluster, 2u);

  auto bigSectors = fat32Sector();
  putU16(bigSectors, 11, 8192);
  EXPECT_EQ(VolumeLocator::fat(bigSectors, 0, kBig).which, Case::notFound);
  for (const std::uint8_t perCluster : {0, 3, 96}) {
    auto odd = fat32Sector();
    odd[13] = perCluster;  // not a power of two
    EXPECT_EQ(VolumeLocator::fat(odd, 0, kBig).which, Case::notFound) << int{perCluster};
  }

  // A truncated image holds less than the boot sector claims: the volume is kept while its
  // allocation table begins inside the image.
  testing::Fat32Image image(64);
  // The image has 32 reserved sectors, so its table starts at 16384, and its 97 sectors come to
  // 49664 bytes.
  const auto whole = VolumeLocator::fat(fat32Sector(), 0, image.bytes.size());
  ASSERT_EQ(whole.which, Case::volume);
  // Lengths from one byte short of the whole image down to one byte past the table start all yield
  // the same volume. A length that ends exactly at the table start is rejected.
  for (const std::uint64_t length : {image.bytes.size() - 1, image.bytes.size() - 511, whole.volume.fatOffset + 1}) {
    const auto cut = VolumeLocator::fat(fat32Sector(), 0, length);
    EXPECT_EQ(cut.which, Case::volume) << length;
    EXPECT_EQ(cut.volume, whole.volume) << length;
  }
  EXPECT_EQ(VolumeLocator::fat(fat32Sector(), 0, whole.volume.fatOffset).which, Case::notFound);
}

TEST(VolumeLocatorTest, ExFATBootSectorChecks) {
  // The probe starts 4096 bytes into the medium, so each offset is shifted by that amount; the
  // cluster size is 512 << 3.
  const auto probe = VolumeLocator::exFAT(exfatSector(), 4096, kBig);
  ASSERT_EQ(probe.which, Case::volume);
  EXPECT_EQ(probe.volume.clusterSize, 4096u);
  EXPECT_EQ(probe.volume.fatOffset, 4096u + 128 * 512);
  EXPECT_EQ(probe.volume.dataOffset, 4096u + 256 * 512);
  EXPECT_EQ(probe.volume.volumeEnd, 4096u + 8192 * 512);
  EXPECT_EQ(probe.volume.rootCluster, 4u);

  auto mustBeZero = exfatSector();
  // exFAT keeps bytes 11 to 63 of its boot sector zero, and a set byte there makes the sector
  // unsupported.
  mustBeZero[40] = 1;
  EXPECT_EQ(VolumeLocator::exFAT(mustBeZero, 0, kBig).which, Case::unsupported);
  auto overflow = exfatSector();
  // A volume length of all ones overflows once it is scaled to bytes.
  putU64(overflow, 72, ~0ull);
  EXPECT_EQ(VolumeLocator::exFAT(overflow, 0, kBig).which, Case::unsupported);
  auto root = exfatSector();
  // 990 clusters numbered from 2 end at 991, so root cluster 1002 lies outside the heap.
  putU32(root, 96, 1002);
  EXPECT_EQ(VolumeLocator::exFAT(root, 0, kBig).which, Case::unsupported);
  // A truncated image keeps its volume while the allocation table begins inside it.
  EXPECT_EQ(VolumeLocator::exFAT(exfatSector(), 0, 8192 * 512 - 1).which, Case::volume);
  EXPECT_EQ(VolumeLocator::exFAT(exfatSector(), 0, 128 * 512 + 1).which, Case::volume);
  // This length ends exactly where the table begins at 128 * 512.
  EXPECT_EQ(VolumeLocator::exFAT(exfatSector(), 0, 128 * 512).which, Case::unsupported);
}

// A medium of `length` bytes (reported), holding `data` at its start.
std::shared_ptr<MemoryReader> medium(Bytes data, std::uint64_t length) {
  return MemoryReader::make(std::move(data), length);
}

void putPartition(Bytes& disk, int slot, std::uint8_t type, std::uint32_t lba) {
  // MBR entries start at 446 and are 16 bytes each, with the type at +4 and the starting LBA at
  // +8; every call also sets the boot signature.
  const std::size_t entry = 446 + static_cast<std::size_t>(slot) * 16;
  disk[entry + 4] = type;
  putU32(disk, entry + 8, lba);
  disk[510] = 0x55;
  disk[511] = 0xAA;
}

void place(Bytes& disk, std::uint64_t at, const Bytes& sector) {
  // Grows the disk with zeros so that sectors can be placed past its current end.
  if (disk.size() < at + sector.size()) disk.resize(at + sector.size(), 0);
  std::copy(sector.begin(), sector.end(), disk.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<FilesystemVolume> locate(Bytes disk, std::uint64_t length = kBig) {
  auto reader = medium(std::move(disk), length);
  // The result must carry no read error; the optional it holds is empty when no volume was found.
  auto found = VolumeLocator::locate(FilesystemMedia{reader, reader->length()});
  EXPECT_TRUE(found.has_value());
  return found ? *found : std::nullopt;
}

TEST(VolumeLocatorTest, LocatesBareVolumesAndMbrPartitions) {
  auto bare = fat32Sector();
  bare[510] = 0x55;
  bare[511] = 0xAA;
  ASSERT_TRUE(locate(bare));
  EXPECT_EQ(locate(bare)->volumeOffset, 0u);

  // A bare FAT12 card consults no partition table, even one that looks valid.
  Bytes floppy = fat16Sector(100);
  putPartition(floppy, 0, 0x0C, 2048);
  place(floppy, 2048 * 512, fat32Sector());
  EXPECT_FALSE(locate(floppy));

  Bytes disk(512, 0);
  // The first entry holds a FAT12-sized volume, so the volume found is the one in the second
  // entry.
  putPartition(disk, 0, 0x01, 100);
  putPartition(disk, 1, 0x06, 20'000);
  place(disk, 100 * 512, fat16Sector(100));
  place(disk, 20'000 * 512, fat16Sector(5000));
  auto found = locate(disk);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->volumeOffset, 20'000u * 512);

  disk[446 + 16] = 0x81;  // a status byte with other bits set skips the entry
  EXPECT_FALSE(locate(disk));

  // A medium shorter than one sector yields no volume and no read error.
  EXPECT_FALSE(locate(Bytes(511, 0), 511));
}

// A protective MBR with a GPT at `block` bytes per block and one partition at LBA `start`.
Bytes gptDisk(std::uint64_t block, std::uint64_t start, std::uint32_t entries = 128, std::uint32_t entrySize = 128) {
  Bytes disk(512, 0);
  // A protective 0xEE entry at LBA 1. The header records its own LBA at 24, the table start LBA at
  // 72, and the entry count and size at 80 and 84.
  putPartition(disk, 0, 0xEE, 1);
  Bytes header(92, 0);
  testing::putText(header, 0, "EFI PART");
  putU64(header, 24, 1);
  putU64(header, 72, 2);
  putU32(header, 80, entries);
  putU32(header, 84, entrySize);
  place(disk, block, header);
  Bytes entry(128, 0);
  // A nonzero first byte gives the entry a type GUID, and its first LBA sits at offset 32.
  entry[0] = 0xA2;
  putU64(entry, 32, start);
  place(disk, 2 * block, entry);
  // Leaves room for 128 entries of 128 bytes after the table start.
  disk.resize(2 * block + 128 * 128, 0);
  return disk;
}

TEST(VolumeLocatorTest, GptPartitionStarts) {
  for (const std::uint64_t block : {512ull, 4096ull}) {
    auto disk = gptDisk(block, 300);
    place(disk, 300 * block, fat32Sector());
    const auto found = locate(disk);
    ASSERT_TRUE(found) << block;
    // Partition starts are scaled by the block size, so LBA 300 is 153600 bytes with 512-byte
    // blocks and 1228800 with 4096.
    EXPECT_EQ(found->volumeOffset, 300 * block);
  }

  // A table the locator cannot trust still leaves the MBR's other entries.
  auto badSize = gptDisk(512, 300, 128, 256);
  place(badSize, 300 * 512, fat32Sector());
  putPartition(badSize, 1, 0x0C, 4000);
  place(badSize, 4000 * 512, fat16Sector(5000));
  const auto fallback = locate(badSize);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->kind, FilesystemCatalog::Kind::fat16);

  // Only the first 128 of 200 entries are read.
  auto many = gptDisk(512, 300, 200);
  // Grows the disk to hold all 200 entries, so entry 150 at LBA 400 is present on the medium but
  // must not be reported.
  many.resize(2 * 512 + 200 * 128, 0);
  Bytes late(128, 0);
  late[0] = 0xA2;
  putU64(late, 32, 400);
  place(many, 2 * 512 + 150 * 128, late);
  auto reader = medium(many, kBig);
  const auto starts = VolumeLocator::gptPartitionStarts(FilesystemMedia{reader, reader->length()});
  ASSERT_TRUE(starts);
  EXPECT_EQ(*starts, (std::vector<std::uint64_t>{300 * 512}));
}

TEST(VolumeLocatorTest, LittleEndianHelpersNeverReadPastTheEnd) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(fsU32(bytes, 4), 0x08070605u);
  // Offset 5 would need byte 8 of an 8-byte buffer, so the result is 0.
  EXPECT_EQ(fsU32(bytes, 5), 0u);
  EXPECT_EQ(fsU32(bytes, -1), 0u);
  EXPECT_EQ(fsU64(bytes, 0), 0x0807060504030201ull);
  // Reading 8 bytes from offset 1 would run one byte past the end.
  EXPECT_EQ(fsU64(bytes, 1), 0u);
}

}  // namespace
}  // namespace kestrune
