/*
 * Decodes one exFAT directory buffer as 32-byte entries. parse walks them in order, reports the
 * root's label, and passes each file entry to entrySet, which checks that the entries after it
 * form a complete, consistent set and builds one directory entry from them; parse then skips the
 * whole set. checksum backs that check for live sets, and timestamp turns packed time fields into
 * instants. looksLikeDirectory judges from the leading entries alone whether a cluster could hold
 * directory data.
 */
#include "filesystem/exfat_directory_parser.hpp"

#include <algorithm>
#include <vector>

#include "filesystem/filesystem_names.hpp"
#include "filesystem/volume_locator.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint8_t kInUse = 0x80;
constexpr std::size_t kUnitsPerNameEntry = 15;

// The date sits in the high 16 bits of packed. When the offset byte's top bit is set, its low
// seven bits fix the zone; otherwise the context's clock does.
std::optional<FilesystemClock::Instant> timestamp(const FilesystemParseContext& context, std::uint32_t packed,
                                                  std::uint8_t increment, std::uint8_t utcOffset) {
  const auto local =
      FilesystemClock::localSeconds(static_cast<std::uint16_t>(packed >> 16), static_cast<std::uint16_t>(packed));
  if (!local) return std::nullopt;
  FilesystemClock::Instant instant;
  if ((utcOffset & 0x80) != 0) {
    // Seven-bit two's complement count of quarter hours east of UTC.
    int steps = utcOffset & 0x7F;
    // For example, 0x7C gives 124, minus 128 is -4, an hour west of UTC, so 3600 seconds are
    // added.
    if (steps >= 0x40) steps -= 0x80;
    instant = FilesystemClock::instant(*local - steps * 900.0);
  } else {
    instant = context.clock.zonedDate(*local);
  }
  // Increments of 200 or more are ignored; 150 adds 1.5 seconds.
  if (increment < 200) instant += std::chrono::duration<double>(increment / 100.0);
  return instant;
}

std::string trimWhiteSpace(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

// Rotates the 16-bit sum right by one and adds each byte, skipping bytes 2 and 3 that hold the
// stored sum; bytes past the buffer's end are left out.
std::uint16_t ExFATDirectoryParser::checksum(ByteView bytes, std::size_t at, std::size_t entries) {
  std::uint16_t sum = 0;
  const std::size_t length = entries * kEntryBytes;
  for (std::size_t i = 0; i < length && at + i < bytes.size(); ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + bytes[at + i]);
  }
  return sum;
}

std::optional<std::pair<FilesystemDirectoryEntry, std::size_t>> ExFATDirectoryParser::entrySet(
    ByteView bytes, std::size_t index, std::size_t entryCount, const FilesystemParseContext& context) {
  entryCount = std::min(entryCount, bytes.size() / kEntryBytes);
  if (index >= entryCount) return std::nullopt;
  const std::size_t at = index * kEntryBytes;
  const std::uint8_t fileType = bytes[at];
  const bool inUse = (fileType & kInUse) != 0;
  const std::size_t secondaryCount = bytes[at + 1];
  // A set needs at least a stream entry and one name entry, and all secondaryCount + 1 entries
  // must lie inside the buffer.
  if (secondaryCount < 2 || index + secondaryCount + 1 > entryCount) return std::nullopt;

  const std::size_t streamAt = at + kEntryBytes;
  if (bytes[streamAt] != (inUse ? 0xC0 : 0x40)) return std::nullopt;
  const std::size_t nameLength = bytes[streamAt + 3];
  if (nameLength == 0) return std::nullopt;
  // Each name entry holds 15 units, so a 16-unit name needs two; the stream entry plus these must
  // fit among the secondaries, hence the >= test.
  const std::size_t nameEntries = (nameLength + kUnitsPerNameEntry - 1) / kUnitsPerNameEntry;
  if (nameEntries >= secondaryCount) return std::nullopt;

  std::vector<std::uint16_t> units;
  for (std::size_t k = 0; k < nameEntries; ++k) {
    const std::size_t nameAt = streamAt + (k + 1) * kEntryBytes;
    if (bytes[nameAt] != (inUse ? 0xC1 : 0x41)) return std::nullopt;
    for (std::size_t u = 0; u < kUnitsPerNameEntry; ++u) {
      units.push_back(fsU16(bytes, static_cast<std::int64_t>(nameAt + 2 + u * 2)));
    }
  }
  for (std::size_t k = nameEntries + 2; k <= secondaryCount; ++k) {
    const std::uint8_t type = bytes[at + k * kEntryBytes];
    if ((type & 0x40) == 0 || ((type & kInUse) != 0) != inUse) return std::nullopt;
  }
  // Only live sets are held to their checksum; deleted sets pass on structure alone.
  if (inUse && checksum(bytes, at, secondaryCount + 1) != fsU16(bytes, static_cast<std::int64_t>(at + 2)))
    return std::nullopt;

  // Drops padding past the declared length, then cuts at the first zero unit.
  units.resize(nameLength);
  const auto zero = std::find(units.begin(), units.end(), std::uint16_t{0});
  units.erase(zero, units.end());
  std::string name = FilesystemNames::clean(FilesystemNames::utf16(units), context.maximumNameBytes);
  if (name.empty() || name == "." || name == "..") return std::nullopt;

  FilesystemDirectoryEntry entry;
  entry.name = std::move(name);
  entry.isDirectory = (fsU16(bytes, static_cast<std::int64_t>(at + 4)) & 0x10) != 0;
  // From parse only 0x85 and 0x05 arrive here, so 0x05 marks a deleted set.
  entry.deleted = fileType != 0x85;
  entry.firstCluster = fsU32(bytes, static_cast<std::int64_t>(streamAt + 20));
  entry.size = fsU64(bytes, static_cast<std::int64_t>(streamAt + 24));
  entry.noFatChain = (bytes[streamAt + 1] & 0x02) != 0;
  entry.modified = timestamp(context, fsU32(bytes, static_cast<std::int64_t>(at + 12)), bytes[at + 21], bytes[at + 23]);
  entry.created = timestamp(context, fsU32(bytes, static_cast<std::int64_t>(at + 8)), bytes[at + 20], bytes[at + 22]);
  return std::pair{std::move(entry), secondaryCount + 1};
}

bool ExFATDirectoryParser::parse(ByteView bytes, const FilesystemParseContext& context,
                                 const FilesystemParseCallbacks& callbacks) {
  if (bytes.size() < kEntryBytes) return true;
  const std::size_t entryCount = bytes.size() / kEntryBytes;
  std::size_t index = 0;
  std::optional<std::size_t> lastCheckpoint;
  while (index < entryCount) {
    // Sets move index forward by several entries, so the checkpoint fires once 256 entries have
    // passed since the last one, not on multiples of 256; the first fires before any entry.
    if (!lastCheckpoint || index - *lastCheckpoint >= 256) {
      if (callbacks.checkpoint && !callbacks.checkpoint()) return false;
      lastCheckpoint = index;
    }
    const std::size_t at = index * kEntryBytes;
    const std::uint8_t type = bytes[at];
    if (type == 0x00) break;
    if (type == 0x83) {
      if (context.isRoot) {
        const std::size_t count = std::min<std::size_t>(bytes[at + 1], 11);
        std::vector<std::uint16_t> units;
        for (std::size_t u = 0; u < count; ++u) {
          const std::uint16_t unit = fsU16(bytes, static_cast<std::int64_t>(at + 2 + u * 2));
          if (unit == 0) break;
          units.push_back(unit);
        }
        const std::string label =
            trimWhiteSpace(FilesystemNames::clean(FilesystemNames::utf16(units), context.maximumNameBytes));
        if (!label.empty() && callbacks.label) callbacks.label(label);
      }
      ++index;
      continue;
    }
    if (type == 0x85 || (type == 0x05 && context.includeDeleted)) {
      auto set = entrySet(bytes, index, entryCount, context);
      if (set) {
        if (callbacks.entry && !callbacks.entry(set->first)) return false;
        index += set->second;
      } else {
        ++index;
      }
      continue;
    }
    ++index;
  }
  return true;
}

bool ExFATDirectoryParser::looksLikeDirectory(ByteView cluster) {
  if (cluster.size() < kEntryBytes) return false;
  if (cluster[0] != 0x85 && cluster[0] != 0x05) return false;
  // At most 16 entries are checked; a zero type or the end of those entries accepts, and any type
  // outside knownTypes rejects.
  const std::size_t examined = std::min<std::size_t>(cluster.size() / kEntryBytes, 16);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::uint8_t type = cluster[i * kEntryBytes];
    if (type == 0x00) return true;
    if (std::find(knownTypes.begin(), knownTypes.end(), type) == knownTypes.end()) return false;
  }
  return true;
}

}  // namespace kestrune
