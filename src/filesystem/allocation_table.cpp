/*
 * Reads FAT16, FAT32 and exFAT allocation-table entries to follow cluster chains within budgets
 * for lookups and piece reads. A small table is loaded whole once; a larger one is read in
 * kPieceBytes-aligned pieces, one held at a time. link spends a lookup, fetches the entry through
 * entry, and turns it into next, end or broken. exhausted_ and readFailed_ record why a chain was
 * cut short.
 */
#include "filesystem/allocation_table.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

// Covers entries for clusters 0 through clusterCount+1, at 2 bytes each for FAT16 and 4 otherwise,
// capped at the volume's FAT size. Example: 1 000 clusters on FAT32 give 4 008 bytes.
AllocationTable::AllocationTable(FilesystemMedia media, FilesystemVolume volume, const FilesystemWalker::Limits& limits)
    : media_(std::move(media)),
      volume_(volume),
      entryBytes_(volume.kind == FilesystemCatalog::Kind::fat16 ? 2 : 4),
      tableBytes_(std::min((static_cast<std::uint64_t>(volume.clusterCount) + 2) * entryBytes_, volume.fatBytes)),
      resident_(tableBytes_ <= limits.maximumResidentTableBytes),
      lookupsRemaining_(limits.maximumTableLookups),
      pieceReadsRemaining_(limits.maximumTablePieceReads) {}

bool AllocationTable::spendLookup() {
  if (lookupsRemaining_ == 0) {
    exhausted_ = true;
    return false;
  }
  --lookupsRemaining_;
  return true;
}

// Loads only once; later calls return at once even after a partial load. Reading stops at the
// media's end, at a failure or after a short read, and entries beyond the loaded bytes then come
// back empty.
void AllocationTable::loadResident() {
  if (residentTable_) return;
  Bytes table;
  std::uint64_t loaded = 0;
  while (loaded < tableBytes_) {
    const std::uint64_t at = volume_.fatOffset + loaded;
    if (at >= media_.length) break;
    const std::uint64_t wanted = std::min({tableBytes_ - loaded, kResidentReadBytes, media_.length - at});
    auto read = media_.bytes(at, static_cast<std::int64_t>(wanted));
    if (!read) {
      // Keep what came back: the entries before the failure are still good.
      readFailed_ = true;
      break;
    }
    table.insert(table.end(), read->begin(), read->end());
    loaded += read->size();
    if (read->size() < wanted) break;
  }
  residentTable_ = std::move(table);
}

std::optional<std::uint32_t> AllocationTable::entry(std::uint32_t cluster) {
  const std::uint64_t position = static_cast<std::uint64_t>(cluster) * entryBytes_;
  if (position + entryBytes_ > tableBytes_) return std::nullopt;

  ByteView held;
  std::uint64_t offset = 0;
  if (resident_) {
    loadResident();
    held = *residentTable_;
    offset = position;
  } else {
    // Rounds down to a piece boundary. A piece is read only when it differs from the one held, so
    // nearby clusters share one read.
    const std::uint64_t start = position / kPieceBytes * kPieceBytes;
    if (start != pieceStart_) {
      if (pieceReadsRemaining_ < 1) {
        exhausted_ = true;
        return std::nullopt;
      }
      --pieceReadsRemaining_;
      // Clears the held piece before reading, so after a failed read the next lookup reads again
      // instead of reusing stale bytes.
      pieceStart_ = std::numeric_limits<std::uint64_t>::max();
      piece_.clear();
      auto read = media_.bytes(volume_.fatOffset + start,
                               static_cast<std::int64_t>(std::min(tableBytes_ - start, kPieceBytes)));
      if (!read) {
        readFailed_ = true;
        return std::nullopt;
      }
      piece_ = std::move(*read);
      pieceStart_ = start;
    }
    held = piece_;
    offset = position - start;
  }
  if (offset + entryBytes_ > held.size()) return std::nullopt;
  if (entryBytes_ == 2) return fsU16(held, static_cast<std::int64_t>(offset));
  return fsU32(held, static_cast<std::int64_t>(offset));
}

// Only clusters 2 through clusterCount+1 are valid, both as input and as the next link. Any other
// value, a spent budget or an unreadable entry gives broken.
AllocationTable::Link AllocationTable::link(std::uint32_t after) {
  if (!spendLookup()) return Link::broken();
  const std::uint64_t last = static_cast<std::uint64_t>(volume_.clusterCount) + 1;
  if (after < 2 || after > last) return Link::broken();
  const auto raw = entry(after);
  if (!raw) return Link::broken();
  std::uint32_t value = *raw;
  switch (volume_.kind) {
    case FilesystemCatalog::Kind::fat16:
      if (value >= 0xFFF8) return Link::end();
      break;
    case FilesystemCatalog::Kind::fat32:
      // The top four bits of a FAT32 entry are masked off before any comparison.
      value &= 0x0FFF'FFFF;
      if (value >= 0x0FFF'FFF8) return Link::end();
      break;
    case FilesystemCatalog::Kind::exfat:
      if (value == 0xFFFF'FFFF) return Link::end();
      break;
  }
  if (value >= 2 && value <= last) return Link::next(value);
  return Link::broken();
}

}  // namespace kestrune
