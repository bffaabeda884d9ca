/*
 * Builds small FAT32 volumes and their directory entries as little-endian byte vectors for
 * filesystem tests. The put helpers write values at fixed offsets. shortEntry, longNameEntries and
 * namedEntry produce 32-byte directory records, and each long-name part carries the checksum of
 * the short entry it belongs to. Fat32Image lays out a boot sector, one allocation table and a
 * data area. Callers then link clusters with chain or setFat and write records into directory
 * clusters with putEntries or makeFolder. Every offset passed to these helpers must lie inside the
 * target vector.
 */
#pragma once
// Small FAT32 and exFAT volumes built byte by byte in memory, so that tests of the walk can
// place every entry, chain and damage exactly where they want it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace kestrune::testing {

// Writes the low byte first, so 0x1234 at offset 11 becomes 0x34 then 0x12.
inline void putU16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Byte k holds bits 8k to 8k+7, least significant byte first.
  for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline void putU64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline void putText(Bytes& b, std::size_t at, std::string_view text) {
  // Copies only the characters, with no terminator.
  std::memcpy(b.data() + at, text.data(), text.size());
}

inline std::uint16_t packDate(int year, int month, int day) {
  // Packs the year counted from 1980 into bits 9 to 15, the month into bits 5 to 8 and the day
  // into bits 0 to 4. For example, a year of 2021 gives 41 << 9 = 20992.
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline std::uint16_t packTime(int hour, int minute, int second) {
  // Seconds are stored halved in bits 0 to 4, so odd seconds round down; 12:00:00 packs to 12 <<
  // 11 = 24576.
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// One 32-byte short entry. `name11` is the raw 8.3 field, padded with spaces.
inline Bytes shortEntry(std::string_view name11, std::uint8_t attributes, std::uint32_t firstCluster,
                        std::uint32_t size, std::uint8_t caseFlags = 0) {
  Bytes e(32, 0);
  std::string padded(name11);
  // Shorter names are padded with spaces, and longer ones are cut to 11 characters.
  padded.resize(11, ' ');
  putText(e, 0, padded);
  e[11] = attributes;
  e[12] = caseFlags;
  // The first cluster is split into a high half at offset 20 and a low half at 26. For example,
  // 0x00012345 stores 0x0001 and 0x2345.
  putU16(e, 20, static_cast<std::uint16_t>(firstCluster >> 16));
  putU16(e, 26, static_cast<std::uint16_t>(firstCluster));
  putU32(e, 28, size);
  // Every entry gets the same fixed write time and date.
  putU16(e, 22, packTime(12, 0, 0));
  putU16(e, 24, packDate(2021, 6, 15));
  return e;
}

inline std::uint8_t shortChecksum(const Bytes& entry) {
  std::uint8_t sum = 0;
  // Rotates the running sum right by one bit, then adds the next name byte, modulo 256, over all
  // 11 name bytes.
  for (std::size_t i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
  return sum;
}

// The long-name entries for `name` (ASCII or UTF-16 units), in on-disk order (last part first).
inline std::vector<Bytes> longNameEntries(const std::u16string& name, std::uint8_t checksum) {
  // Byte positions of the 13 UTF-16 units within one long entry: five from 1, six from 14, and two
  // from 28.
  static constexpr std::size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::u16string units = name;
  // Rounds up: a 20-unit name needs 2 parts, and an empty name needs none, so it yields no
  // entries.
  const std::size_t parts = (units.size() + 12) / 13;
  // A terminating 0 is added only when the last part is not already full; the rest is padded with
  // 0xFFFF. With 20 units that gives one 0 and five 0xFFFF.
  if (units.size() % 13 != 0) units.push_back(0);
  units.resize(parts * 13, 0xFFFF);
  std::vector<Bytes> entries;
  // Emits the highest part first. Only that part gets the 0x40 flag, and part p carries units
  // (p-1)*13 to p*13-1.
  for (std::size_t p = parts; p >= 1; --p) {
    Bytes e(32, 0);
    e[0] = static_cast<std::uint8_t>(p | (p == parts ? 0x40 : 0));
    // Attribute 0x0F marks a long-name entry, and byte 13 ties it to its short entry through the
    // checksum.
    e[11] = 0x0F;
    e[13] = checksum;
    for (std::size_t k = 0; k < 13; ++k) putU16(e, offsets[k], units[(p - 1) * 13 + k]);
    entries.push_back(e);
  }
  return entries;
}

// Entries for a file with a long name followed by its short entry.
inline std::vector<Bytes> namedEntry(const std::u16string& longName, Bytes shortPart) {
  // The checksum is taken from the short entry's name bytes before the entry is moved into the
  // list.
  auto entries = longNameEntries(longName, shortChecksum(shortPart));
  entries.push_back(std::move(shortPart));
  return entries;
}

inline void markDeleted(std::vector<Bytes>& entries) {
  // Overwrites byte 0 of every entry, including the sequence numbers of long-name parts.
  for (auto& e : entries) e[0] = 0xE5;
}

// FAT32, 512-byte sectors and clusters, one table, root in cluster 2.
class Fat32Image {
 public:
  static constexpr std::uint64_t kSector = 512;
  static constexpr std::uint64_t kReserved = 32;

  // Sizes the table at 4 bytes for each of clusters + 2 entries, rounded up to whole sectors. For
  // the default 128 clusters that is (520 + 511) / 512 = 2 sectors, so the image holds 32 + 2 +
  // 128 = 162 sectors.
  explicit Fat32Image(std::uint32_t clusters = 128) : clusterCount(clusters) {
    fatSectors = ((static_cast<std::uint64_t>(clusters) + 2) * 4 + kSector - 1) / kSector;
    const std::uint64_t total = kReserved + fatSectors + clusters;
    bytes.assign(total * kSector, 0);
    bytes[0] = 0xEB;
    bytes[1] = 0x58;
    bytes[2] = 0x90;
    putText(bytes, 3, "TESTFMT ");
    putU16(bytes, 11, kSector);
    bytes[13] = 1;
    putU16(bytes, 14, kReserved);
    bytes[16] = 1;
    putU32(bytes, 32, static_cast<std::uint32_t>(total));
    putU32(bytes, 36, static_cast<std::uint32_t>(fatSectors));
    putU32(bytes, 44, 2);
    putText(bytes, 82, "FAT32   ");
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    fatOffset = kReserved * kSector;
    dataOffset = (kReserved + fatSectors) * kSector;
    // Entries 0 and 1 hold the reserved values, and entry 2 ends the one-cluster root chain.
    setFat(0, 0x0FFFFFF8);
    setFat(1, 0x0FFFFFFF);
    setFat(2, 0x0FFFFFFF);
  }

  // There is no range check; the cluster must be below clusterCount + 2 to stay inside the table.
  void setFat(std::uint32_t cluster, std::uint32_t value) { putU32(bytes, fatOffset + cluster * 4ull, value); }
  // Links the clusters into one chain ending with an end marker.
  void chain(const std::vector<std::uint32_t>& clusters) {
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      // Each cluster points at the next and the last gets the end marker; an empty list writes
      // nothing.
      setFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0x0FFFFFFF);
    }
  }
  // Data clusters are numbered from 2 and span one sector each, so cluster 5 starts at dataOffset
  // + 1536.
  std::uint64_t clusterOffset(std::uint32_t cluster) const { return dataOffset + (cluster - 2ull) * kSector; }
  void putEntries(std::uint32_t directoryCluster, std::size_t index, const std::vector<Bytes>& entries) {
    for (const auto& e : entries) {
      std::copy(e.begin(), e.end(),
                bytes.begin() + static_cast<std::ptrdiff_t>(clusterOffset(directoryCluster) + index * 32));
      ++index;
    }
  }
  void fill(std::uint32_t cluster, std::uint8_t value) {
    // Overwrites the whole cluster, which is one sector.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(clusterOffset(cluster)), kSector, value);
  }
  // A folder's first cluster with its "." and ".." entries.
  void makeFolder(std::uint32_t cluster, std::uint32_t parent) {
    // "." names the folder itself and ".." the parent. The table is not touched, so the caller
    // still has to chain the cluster.
    putEntries(cluster, 0, {shortEntry(".", 0x10, cluster, 0), shortEntry("..", 0x10, parent, 0)});
  }

  Bytes bytes;
  std::uint32_t clusterCount;
  std::uint64_t fatSectors = 0;
  std::uint64_t fatOffset = 0;
  std::uint64_t dataOffset = 0;
};

}  // namespace kestrune::testing
