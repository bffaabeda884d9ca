/*
 * Finds a FAT16, FAT32 or exFAT volume on a medium and works out its geometry from the boot
 * sector. locate probes byte 0 first. When nothing is there, it reads the MBR, collects GPT
 * partition starts if a protective entry is present, then the MBR primary starts, and probes each
 * in that order, returning the first volume found. probe reads one 512-byte sector and passes it
 * to exFAT when the OEM name matches, otherwise to fat; both turn any inconsistent field into
 * notFound or unsupported. Card fields are read only through fsU16/fsU32/fsU64 and
 * FilesystemMedia::bytes, which stay within the data they were given.
 */
#include "filesystem/volume_locator.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/byte_order.hpp"

namespace kestrune {
namespace {

// True when `text` lies wholly inside `bytes` at `at`. Testing `at` first keeps `bytes.size() -
// at` from wrapping around.
bool has(ByteView bytes, std::size_t at, std::string_view text) {
  if (at > bytes.size() || bytes.size() - at < text.size()) return false;
  return std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// Clearing the lowest set bit leaves zero only when a single bit is set: 8 & 7 == 0, but 6 & 5 ==
// 4. Zero is ruled out explicitly.
bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Returns true when the product does not fit in 64 bits; `result` then holds the wrapped value,
// and callers must not use it.
bool multiplyOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& result) {
  return __builtin_mul_overflow(a, b, &result);
}

// A negative index, or a value that would run past the end, gives 0 (the latter through value_or
// on the failed read).
std::uint64_t littleEndianAt(ByteView bytes, std::int64_t index, std::size_t width) {
  if (index < 0) return 0;
  return readUnsigned(bytes, static_cast<std::uint64_t>(index), width, ByteOrder::little).value_or(0);
}

}  // namespace

std::uint16_t fsU16(ByteView bytes, std::int64_t index) {
  return static_cast<std::uint16_t>(littleEndianAt(bytes, index, 2));
}
std::uint32_t fsU32(ByteView bytes, std::int64_t index) {
  return static_cast<std::uint32_t>(littleEndianAt(bytes, index, 4));
}
std::uint64_t fsU64(ByteView bytes, std::int64_t index) { return littleEndianAt(bytes, index, 8); }

// Returns an empty buffer rather than an error when the count is below one, the position is past
// the end, or there is no reader. The request is trimmed to what is left: length 1000, at 900,
// count 512 reads 100 bytes. A reader that returns more than was asked for is cut back to
// `wanted`.
BlockReadResult<Bytes> FilesystemMedia::bytes(std::uint64_t at, std::int64_t count) const {
  if (count < 1 || at >= length || !reader) return Bytes{};
  const std::uint64_t wanted = std::min(length - at, static_cast<std::uint64_t>(count));
  auto result = reader->read(at, static_cast<std::int64_t>(wanted));
  if (!result) return std::unexpected(result.error());
  if (result->size() > wanted) result->resize(static_cast<std::size_t>(wanted));
  return result;
}

// Either an x86 jump opcode or a FAT type label at its usual place is enough to go on; with
// neither, the sector is not taken for a FAT boot sector.
VolumeLocator::Probe VolumeLocator::fat(ByteView sector, std::uint64_t at, std::uint64_t mediaLength) {
  if (sector.size() < kSectorBytes) return Probe::notFound();
  const bool jump = sector[0] == 0xEB || sector[0] == 0xE9;
  const bool label = has(sector, 54, "FAT16") || has(sector, 54, "FAT12") || has(sector, 82, "FAT32");
  if (!jump && !label) return Probe::notFound();

  const std::uint64_t bytesPerSector = fsU16(sector, 11);
  if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
    return Probe::notFound();
  // Taken from a single byte, so at most 128; isPowerOfTwo also rejects 0.
  const std::uint64_t sectorsPerCluster = sector[13];
  if (!isPowerOfTwo(sectorsPerCluster)) return Probe::notFound();
  const std::uint64_t clusterSize = bytesPerSector * sectorsPerCluster;
  if (clusterSize > 2 * 1024 * 1024) return Probe::notFound();

  // A reserved count of zero would place the allocation table on the boot sector itself.
  const std::uint64_t reserved = fsU16(sector, 14);
  const std::uint64_t fats = sector[16];
  if (reserved == 0 || (fats != 1 && fats != 2)) return Probe::notFound();

  const std::uint64_t rootEntries = fsU16(sector, 17);
  const std::uint64_t sectorsPerFAT16 = fsU16(sector, 22);
  // A zero 16-bit table size means the 32-bit field at byte 36 holds it, as on FAT32; the total
  // sector count below falls back the same way.
  const std::uint64_t sectorsPerFAT = sectorsPerFAT16 != 0 ? sectorsPerFAT16 : fsU32(sector, 36);
  if (sectorsPerFAT == 0) return Probe::notFound();
  const std::uint64_t totalSectors16 = fsU16(sector, 19);
  const std::uint64_t totalSectors = totalSectors16 != 0 ? totalSectors16 : fsU32(sector, 32);
  if (totalSectors == 0) return Probe::notFound();

  // All of these are below 2^45, so 64-bit arithmetic cannot overflow from here on.
  const std::uint64_t volumeBytes = totalSectors * bytesPerSector;
  // An image that ends early (a card copied until it failed, a file cut mid-sector) still
  // holds the start of its volume: what lies past the end is read as a bad area. The
  // allocation table must begin inside the image, or nothing of the volume is there.
  if (mediaLength <= at || mediaLength - at <= reserved * bytesPerSector) return Probe::notFound();

  // The fixed root directory, rounded up to whole sectors: 512 entries × 32 bytes = 16384 bytes,
  // which is 32 sectors of 512 bytes. It is 0 on FAT32.
  const std::uint64_t rootDirectorySectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  // Example: 1 reserved sector, 2 tables of 200 sectors and 32 root sectors put the data area at
  // sector 433.
  const std::uint64_t firstDataSector = reserved + sectorsPerFAT * fats + rootDirectorySectors;
  // At least one whole cluster of data must follow the metadata, or clusterCount would be zero.
  if (totalSectors <= firstDataSector || totalSectors - firstDataSector < sectorsPerCluster) return Probe::notFound();
  // Integer division drops a trailing partial cluster. The quotient cannot exceed the 32-bit total
  // sector count, so the cast keeps it whole.
  const auto clusterCount = static_cast<std::uint32_t>((totalSectors - firstDataSector) / sectorsPerCluster);

  FilesystemVolume volume;
  volume.volumeOffset = at;
  volume.volumeEnd = at + volumeBytes;
  volume.clusterSize = clusterSize;
  volume.fatOffset = at + reserved * bytesPerSector;
  volume.fatBytes = sectorsPerFAT * bytesPerSector;
  volume.dataOffset = at + firstDataSector * bytesPerSector;
  volume.clusterCount = clusterCount;

  // FAT16 is recognised by a non-zero 16-bit table size or root entry count. Having only one of
  // the two is inconsistent and yields notFound.
  if (sectorsPerFAT16 != 0 || rootEntries != 0) {
    if (sectorsPerFAT16 == 0 || rootEntries == 0) return Probe::notFound();
    // Fewer than 4085 clusters is FAT12, which is refused outright; above 65524 the count cannot
    // belong to FAT16.
    if (clusterCount < 4085) return Probe::unsupported();
    if (clusterCount > 65'524) return Probe::notFound();
    volume.kind = FilesystemCatalog::Kind::fat16;
    volume.rootCluster = 0;
    // The fixed root directory begins directly after the last allocation table.
    volume.fixedRootOffset = at + (reserved + sectorsPerFAT * fats) * bytesPerSector;
    volume.fixedRootBytes = rootEntries * 32;
    return Probe::found(volume);
  }

  // FAT32 entries are 28 bits wide, which caps the cluster count.
  if (clusterCount > 0x0FFF'FFF5) return Probe::notFound();
  // The top four bits of the entry are masked off. Data clusters are numbered from 2, so a valid
  // root lies in 2..clusterCount+1.
  const std::uint32_t rootCluster = fsU32(sector, 44) & 0x0FFF'FFFF;
  if (rootCluster < 2 || static_cast<std::uint64_t>(rootCluster) > static_cast<std::uint64_t>(clusterCount) + 1)
    return Probe::notFound();
  volume.kind = FilesystemCatalog::Kind::fat32;
  volume.rootCluster = rootCluster;
  return Probe::found(volume);
}

// probe calls this only after the OEM name matched, so every rejection is unsupported rather than
// notFound. Bytes 11 to 63 must all be zero.
VolumeLocator::Probe VolumeLocator::exFAT(ByteView sector, std::uint64_t at, std::uint64_t mediaLength) {
  if (sector.size() < kSectorBytes) return Probe::unsupported();
  if (std::any_of(sector.begin() + 11, sector.begin() + 64, [](std::uint8_t b) { return b != 0; }))
    return Probe::unsupported();

  // The sector size may be 2^9 to 2^12 bytes. The two shifts together may not exceed 25, so a
  // cluster is at most 32 MiB.
  const std::uint32_t bytesPerSectorShift = sector[108];
  const std::uint32_t sectorsPerClusterShift = sector[109];
  const std::uint32_t fats = sector[110];
  if (bytesPerSectorShift < 9 || bytesPerSectorShift > 12) return Probe::unsupported();
  if (sectorsPerClusterShift > 25 - bytesPerSectorShift) return Probe::unsupported();
  if (fats != 1 && fats != 2) return Probe::unsupported();

  const std::uint64_t volumeLength = fsU64(sector, 72);
  // Rejects lengths whose byte size would overflow: with shift 9 the sector count must not exceed
  // 2^55 - 1.
  if (volumeLength == 0 || volumeLength > (std::numeric_limits<std::uint64_t>::max() >> bytesPerSectorShift))
    return Probe::unsupported();
  const std::uint64_t volumeBytes = volumeLength << bytesPerSectorShift;

  const std::uint64_t fatOffset = fsU32(sector, 80);
  const std::uint64_t fatLength = fsU32(sector, 84);
  // As for FAT: the volume may run past the image's end, its allocation table may not begin there.
  if (mediaLength <= at || mediaLength - at <= (fatOffset << bytesPerSectorShift)) return Probe::unsupported();
  const std::uint64_t heapOffset = fsU32(sector, 88);
  const std::uint32_t clusterCount = fsU32(sector, 92);
  // Offsets and lengths here are in sectors. The table may not start inside the first 24 sectors.
  if (fatOffset < 24 || fatLength == 0) return Probe::unsupported();
  if (clusterCount < 1 || clusterCount > 0xFFFF'FFF5) return Probe::unsupported();
  // All allocation tables must end before the cluster heap begins.
  if (fatOffset + fatLength * fats > heapOffset) return Probe::unsupported();
  // The heap and its clusters must fit inside the declared volume length; the sum stays below 2^65
  // only because each term is a 32-bit value shifted at most 25 bits.
  if (volumeLength < heapOffset + (static_cast<std::uint64_t>(clusterCount) << sectorsPerClusterShift))
    return Probe::unsupported();

  const std::uint32_t rootCluster = fsU32(sector, 96);
  if (rootCluster < 2 || static_cast<std::uint64_t>(rootCluster) > static_cast<std::uint64_t>(clusterCount) + 1)
    return Probe::unsupported();

  // Every product below is bounded by the volume length checked above.
  FilesystemVolume volume;
  volume.kind = FilesystemCatalog::Kind::exfat;
  volume.volumeOffset = at;
  volume.volumeEnd = at + volumeBytes;
  // Example: shifts 9 and 3 give 1 << 12 = 4096-byte clusters.
  volume.clusterSize = std::uint64_t{1} << (bytesPerSectorShift + sectorsPerClusterShift);
  volume.fatOffset = at + (fatOffset << bytesPerSectorShift);
  volume.fatBytes = fatLength << bytesPerSectorShift;
  volume.dataOffset = at + (heapOffset << bytesPerSectorShift);
  volume.clusterCount = clusterCount;
  volume.rootCluster = rootCluster;
  return Probe::found(volume);
}

// A medium with less than one sector left at `at` is notFound without reading; so is a short read.
BlockReadResult<VolumeLocator::Probe> VolumeLocator::probe(const FilesystemMedia& media, std::uint64_t at) {
  if (media.length <= at || media.length - at < kSectorBytes) return Probe::notFound();
  auto sector = media.bytes(at, kSectorBytes);
  if (!sector) return std::unexpected(sector.error());
  if (sector->size() < kSectorBytes) return Probe::notFound();
  // The OEM name at byte 3 decides which parser checks the sector.
  if (has(*sector, 3, "EXFAT   ")) return exFAT(*sector, at, media.length);
  return fat(*sector, at, media.length);
}

// Reads the GPT header at the second logical block, trying 512-byte and then 4096-byte blocks. A
// block size is accepted only when the 92-byte header has the signature and its own-LBA field
// equals 1.
BlockReadResult<std::vector<std::uint64_t>> VolumeLocator::gptPartitionStarts(const FilesystemMedia& media) {
  std::vector<std::uint64_t> starts;
  Bytes header;
  std::uint64_t blockSize = 0;
  for (const std::uint64_t size : {std::uint64_t{512}, std::uint64_t{4096}}) {
    if (media.length <= size) continue;
    auto read = media.bytes(size, static_cast<std::int64_t>(std::min<std::uint64_t>(media.length - size, 92)));
    if (!read) return std::unexpected(read.error());
    if (read->size() == 92 && has(*read, 0, "EFI PART") && fsU64(*read, 24) == 1) {
      header = std::move(*read);
      blockSize = size;
      break;
    }
  }
  if (blockSize == 0) return starts;

  const std::uint64_t entriesLBA = fsU64(header, 72);
  // The partition entry array's LBA, entry count and entry size are standard GPT header fields.
  // The count is capped at 128, and only 128-byte entries are read.
  const std::uint64_t entryCount = std::min<std::uint64_t>(fsU32(header, 80), 128);
  const std::uint32_t entrySize = fsU32(header, 84);
  std::uint64_t entriesOffset = 0;
  if (entrySize != 128 || entryCount == 0 || entriesLBA == 0) return starts;
  // Byte offsets are the LBA times the detected block size; an overflow or an offset past the
  // medium ends the GPT search with no starts.
  if (multiplyOverflows(entriesLBA, blockSize, entriesOffset) || entriesOffset >= media.length) return starts;
  const std::uint64_t tableBytes = entryCount * 128;
  // The whole entry array must lie inside the medium.
  if (media.length - entriesOffset < tableBytes) return starts;

  auto table = media.bytes(entriesOffset, static_cast<std::int64_t>(tableBytes));
  if (!table) return std::unexpected(table.error());
  if (table->size() != tableBytes) return starts;

  for (std::uint64_t i = 0; i < entryCount; ++i) {
    const ByteView entry = ByteView(*table).subspan(static_cast<std::size_t>(i * 128), 128);
    // An entry whose type GUID (its first 16 bytes) is all zero is unused.
    if (std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; })) continue;
    const std::uint64_t startLBA = fsU64(entry, 32);
    std::uint64_t start = 0;
    // The entry's first LBA at byte 32 is converted to bytes with the same block size as the
    // header.
    if (startLBA == 0 || multiplyOverflows(startLBA, blockSize, start) || start >= media.length) continue;
    starts.push_back(start);
  }
  return starts;
}

// An unsupported filesystem at byte 0 ends the search with no volume; partitions are then not
// examined.
BlockReadResult<std::optional<FilesystemVolume>> VolumeLocator::locate(const FilesystemMedia& media) {
  auto atZero = probe(media, 0);
  if (!atZero) return std::unexpected(atZero.error());
  if (atZero->which == Probe::Case::volume) return atZero->volume;
  if (atZero->which == Probe::Case::unsupported) return std::nullopt;

  auto first = media.bytes(0, kSectorBytes);
  if (!first) return std::unexpected(first.error());
  // Without the 0x55AA boot signature, the first sector is not taken for an MBR.
  if (first->size() != kSectorBytes || (*first)[510] != 0x55 || (*first)[511] != 0xAA) return std::nullopt;

  bool protective = false;
  std::vector<std::uint64_t> mbrStarts;
  // The four primary entries are 16 bytes each. An entry is read only when its status is 0 or 0x80
  // and its type is non-zero; type 0xEE marks a protective MBR, which sends the search to the GPT.
  for (const std::size_t entry : {446u, 462u, 478u, 494u}) {
    const std::uint8_t status = (*first)[entry];
    const std::uint8_t type = (*first)[entry + 4];
    if (type == 0 || (status & ~0x80u) != 0) continue;
    if (type == 0xEE) {
      protective = true;
      continue;
    }
    const std::uint64_t lba = fsU32(*first, static_cast<std::int64_t>(entry + 8));
    // The start LBA is counted in 512-byte sectors; a 32-bit value times 512 cannot overflow 64
    // bits.
    if (lba != 0 && lba * kSectorBytes < media.length) mbrStarts.push_back(lba * kSectorBytes);
  }

  std::vector<std::uint64_t> candidates;
  if (protective) {
    auto gpt = gptPartitionStarts(media);
    if (!gpt) return std::unexpected(gpt.error());
    candidates = std::move(*gpt);
  }
  // GPT starts are probed before MBR starts.
  candidates.insert(candidates.end(), mbrStarts.begin(), mbrStarts.end());
  // The first partition that probes as a volume wins; unlike at byte 0, an unsupported partition
  // is skipped and the search goes on.
  for (const std::uint64_t start : candidates) {
    auto found = probe(media, start);
    if (!found) return std::unexpected(found.error());
    if (found->which == Probe::Case::volume) return found->volume;
  }
  return std::nullopt;
}

}  // namespace kestrune
