/*
 * Decodes one FAT16 or FAT32 directory buffer as 32-byte entries in a single walk. parse carries
 * two chains between entries: a live long name that advance builds part by part and assemble joins
 * when a short entry closes it with a matching shortNameChecksum, and a run of recent deleted
 * long-name entries that deletedLongName reads back for a deleted short entry. Each short entry,
 * and any entry that breaks a chain, resets both. sharedLiveFirstByte is worked out first to stand
 * in for the erased first byte of deleted short names.
 */
#include "filesystem/fat_directory_parser.hpp"

#include <algorithm>

#include "filesystem/filesystem_names.hpp"
#include "filesystem/volume_locator.hpp"
#include "platform/ascii_case.hpp"

namespace kestrune {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr std::uint8_t kDeleted = 0xE5;
// Byte offsets of the 13 UTF-16 units in a long-name entry, stepping over the attribute, type,
// checksum and cluster fields.
constexpr std::array<std::size_t, 13> kUnitOffsets = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Only the low six attribute bits are compared; the top two are ignored.
bool isLongNameAttributes(std::uint8_t attributes) { return (attributes & 0x3F) == 0x0F; }

bool endsName(const FATDirectoryParser::Units& units) {
  return std::any_of(units.begin(), units.end(), [](std::uint16_t u) { return u == 0x0000 || u == 0xFFFF; });
}

bool isSkippedName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

std::optional<FilesystemClock::Instant> timestamp(const FilesystemParseContext& context, std::uint16_t date,
                                                  std::uint16_t time, double fraction) {
  const auto local = FilesystemClock::localSeconds(date, time);
  if (!local) return std::nullopt;
  return context.clock.zonedDate(*local) + std::chrono::duration<double>(fraction);
}

}  // namespace

// Rotates the 8-bit sum right by one and adds each of the 11 short-name bytes.
std::uint8_t FATDirectoryParser::shortNameChecksum(ByteView raw11) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 11 && i < raw11.size(); ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + raw11[i]);
  }
  return sum;
}

FATDirectoryParser::Units FATDirectoryParser::units(ByteView bytes, std::size_t at) {
  Units result{};
  for (std::size_t i = 0; i < kUnitOffsets.size(); ++i) {
    result[i] = fsU16(bytes, static_cast<std::int64_t>(at + kUnitOffsets[i]));
  }
  return result;
}

bool FATDirectoryParser::isWellFormedLongName(ByteView bytes, std::size_t at) {
  if (at + kEntryBytes > bytes.size()) return false;
  // Requires the top attribute bits clear, a zero type byte and a zero cluster field.
  return bytes[at + 11] < 0x40 && bytes[at + 12] == 0 && fsU16(bytes, static_cast<std::int64_t>(at + 26)) == 0;
}

// Sequence 0x43, 0x02, 0x01 builds a three-part name: 0x43 starts it with count 3, remaining 2 and
// part 3 filled; each later entry must carry ordinal equal to remaining and the same checksum,
// reaching remaining 0 after 0x01. Any mismatch drops the chain.
std::optional<FATDirectoryParser::LiveLongName> FATDirectoryParser::advance(std::optional<LiveLongName> state,
                                                                            ByteView bytes, std::size_t at) {
  const std::uint8_t sequence = bytes[at];
  const std::int64_t ordinal = sequence & 0x1F;
  const bool validOrdinal = ordinal != 0 && (sequence & 0xA0) == 0;
  const std::uint8_t checksum = bytes[at + 13];
  if ((sequence & 0x40) != 0) {
    // More than 20 parts is rejected; 20 parts of 13 units already hold 260 units.
    if (!validOrdinal || ordinal > static_cast<std::int64_t>(kMaximumLongNameEntries)) return std::nullopt;
    LiveLongName started;
    started.count = ordinal;
    started.remaining = ordinal - 1;
    started.checksum = checksum;
    started.parts.assign(static_cast<std::size_t>(ordinal), Units{});
    started.parts[static_cast<std::size_t>(ordinal - 1)] = units(bytes, at);
    return started;
  }
  if (!state || !validOrdinal || ordinal != state->remaining || checksum != state->checksum) return std::nullopt;
  state->parts[static_cast<std::size_t>(ordinal - 1)] = units(bytes, at);
  state->remaining = ordinal - 1;
  return state;
}

// Joins parts in ordinal order, stopping at the first zero or 0xFFFF unit; an empty, "." or ".."
// result gives none.
std::optional<std::string> FATDirectoryParser::assemble(const std::vector<Units>& parts,
                                                        const FilesystemParseContext& context) {
  std::vector<std::uint16_t> collected;
  bool ended = false;
  for (const auto& part : parts) {
    for (const std::uint16_t unit : part) {
      if (unit == 0x0000 || unit == 0xFFFF) {
        ended = true;
        break;
      }
      collected.push_back(unit);
    }
    if (ended) break;
  }
  std::string name = FilesystemNames::clean(FilesystemNames::utf16(collected), context.maximumNameBytes);
  if (isSkippedName(name)) return std::nullopt;
  return name;
}

// Looks only at plain live short entries, skipping dot, deleted and long-name entries and any with
// bits 0x02, 0x08, 0x10, 0x40 or 0x80 set, with 0x05 read as 0xE5. A shared first byte is returned
// only when every such entry agrees and it is a short-name character.
std::optional<std::uint8_t> FATDirectoryParser::sharedLiveFirstByte(ByteView bytes, std::size_t entryCount) {
  std::optional<std::uint8_t> shared;
  for (std::size_t i = 0; i < entryCount && (i + 1) * kEntryBytes <= bytes.size(); ++i) {
    const std::size_t at = i * kEntryBytes;
    const std::uint8_t first = bytes[at];
    const std::uint8_t attributes = bytes[at + 11];
    if (first == 0x00) break;
    if (first == '.' || first == kDeleted || isLongNameAttributes(attributes)) continue;
    if ((attributes & (0x02 | 0x08 | 0x10 | 0x40 | 0x80)) != 0) continue;
    const std::uint8_t byte = first == 0x05 ? kDeleted : first;
    if (shared && *shared != byte) return std::nullopt;
    shared = byte;
  }
  if (shared && FilesystemNames::isShortNameCharacter(*shared)) return shared;
  return std::nullopt;
}

// Compares against the long name's first character after leading dots and spaces: "report.txt"
// needs 'R'; an ASCII character not allowed in short names needs '_', a non-ASCII one '_' or a
// byte of 0x80 or more.
bool FATDirectoryParser::plausibleFirstByte(std::uint8_t byte, const std::string& name) {
  const auto it = std::find_if(name.begin(), name.end(), [](char c) { return c != '.' && c != ' '; });
  if (it == name.end()) return false;
  const auto first = static_cast<std::uint8_t>(*it);
  if (first < 0x80) {
    const auto upper = static_cast<std::uint8_t>(asciiUppercase(static_cast<char>(first)));
    if (FilesystemNames::isShortNameCharacter(upper)) return byte == upper;
    return byte == '_';
  }
  return byte == '_' || byte >= 0x80;
}

std::optional<std::string> FATDirectoryParser::deletedLongName(ByteView bytes, const std::vector<std::size_t>& run,
                                                               ByteView shortRaw,
                                                               const FilesystemParseContext& context) {
  // Deletion overwrote each entry's sequence byte, so order cannot be checked; run holds offsets
  // oldest first, and the entry nearest the short entry is taken as the first part.
  if (run.empty() || shortRaw.size() < 11) return std::nullopt;
  const std::uint8_t checksum = bytes[run.back() + 13];
  std::vector<Units> parts;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    // Parts are taken backward while the checksum agrees, stopping after a part that ends the
    // name.
    if (bytes[*it + 13] != checksum) break;
    parts.push_back(units(bytes, *it));
    if (endsName(parts.back())) break;
  }
  auto name = assemble(parts, context);
  if (!name) return std::nullopt;

  // The deletion marker overwrote the short name's first byte; the checksum the long-name
  // entries carry tells which byte it was.
  std::array<std::uint8_t, 11> candidate{};
  std::copy_n(shortRaw.begin(), 11, candidate.begin());
  // Each checksum step is a rotation plus the addition of a fixed byte, both one-to-one on 8-bit
  // values, so exactly one b yields the stored checksum; the name is kept only when that byte is
  // plausible for it.
  for (unsigned b = 0; b < 256; ++b) {
    candidate[0] = static_cast<std::uint8_t>(b);
    if (shortNameChecksum(candidate) != checksum) continue;
    if (!plausibleFirstByte(static_cast<std::uint8_t>(b), *name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

bool FATDirectoryParser::parse(ByteView bytes, FilesystemCatalog::Kind kind, const FilesystemParseContext& context,
                               const FilesystemParseCallbacks& callbacks) {
  if (bytes.size() < kEntryBytes) return true;
  const std::size_t entryCount = bytes.size() / kEntryBytes;
  // Worked out once for the whole buffer before any entry is listed; '_' when live short names
  // disagree or none qualify.
  const std::uint8_t replacement = sharedLiveFirstByte(bytes, entryCount).value_or(static_cast<std::uint8_t>('_'));

  std::optional<LiveLongName> live;
  std::vector<std::size_t> run;
  const auto discard = [&] {
    live.reset();
    run.clear();
  };

  for (std::size_t i = 0; i < entryCount; ++i) {
    if (i % 256 == 0 && callbacks.checkpoint && !callbacks.checkpoint()) return false;
    const std::size_t at = i * kEntryBytes;
    const std::uint8_t first = bytes[at];
    const std::uint8_t attributes = bytes[at + 11];
    if (first == 0x00) break;

    if (isLongNameAttributes(attributes)) {
      if (!isWellFormedLongName(bytes, at)) {
        discard();
      } else if (first == kDeleted) {
        live.reset();
        run.push_back(at);
        if (run.size() > kMaximumLongNameEntries) run.erase(run.begin());
      } else {
        run.clear();
        live = advance(std::move(live), bytes, at);
      }
      continue;
    }
    if (attributes >= 0x40) {
      discard();
      continue;
    }
    if ((attributes & 0x08) != 0) {
      discard();
      // A label is taken only from a live entry in the root that is not also marked as a
      // directory.
      if ((attributes & 0x10) != 0 || first == kDeleted || !context.isRoot) continue;
      const std::string label = FilesystemNames::volumeLabel(bytes.subspan(at, 11), context.maximumNameBytes);
      if (!label.empty() && callbacks.label) callbacks.label(label);
      continue;
    }
    if (first == '.' || (first == kDeleted && !context.includeDeleted)) {
      discard();
      continue;
    }

    const ByteView raw = bytes.subspan(at, 11);
    const std::uint8_t caseFlags = bytes[at + 12];
    std::optional<std::string> longName;
    std::string name;
    if (first == kDeleted) {
      longName = deletedLongName(bytes, run, raw, context);
      name = longName ? *longName : FilesystemNames::shortName(raw, replacement, caseFlags, context.maximumNameBytes);
    } else {
      // A live long name applies only when every part has arrived and its checksum matches this
      // short entry's 11 bytes; otherwise the short name is used.
      if (live && live->remaining == 0 && live->checksum == shortNameChecksum(raw)) {
        longName = assemble(live->parts, context);
      }
      name = longName ? *longName : FilesystemNames::shortName(raw, std::nullopt, caseFlags, context.maximumNameBytes);
    }
    discard();
    if (isSkippedName(name)) continue;

    FilesystemDirectoryEntry entry;
    entry.name = std::move(name);
    entry.isDirectory = (attributes & 0x10) != 0;
    entry.deleted = first == kDeleted;
    const std::uint32_t high =
        kind == FilesystemCatalog::Kind::fat32 ? fsU16(bytes, static_cast<std::int64_t>(at + 20)) : 0;
    entry.firstCluster = (high << 16) | fsU16(bytes, static_cast<std::int64_t>(at + 26));
    entry.size = fsU32(bytes, static_cast<std::int64_t>(at + 28));
    entry.noFatChain = false;
    entry.modified = timestamp(context, fsU16(bytes, static_cast<std::int64_t>(at + 24)),
                               fsU16(bytes, static_cast<std::int64_t>(at + 22)), 0);
    const std::uint8_t hundredths = bytes[at + 13];
    entry.created =
        timestamp(context, fsU16(bytes, static_cast<std::int64_t>(at + 16)),
                  fsU16(bytes, static_cast<std::int64_t>(at + 14)), hundredths < 200 ? hundredths / 100.0 : 0.0);
    if (callbacks.entry && !callbacks.entry(entry)) return false;
  }
  return true;
}

bool FATDirectoryParser::looksLikeDirectory(ByteView cluster) {
  if (cluster.size() < 64) return false;
  static constexpr std::string_view dot = ".          ";
  static constexpr std::string_view dotDot = "..         ";
  const auto nameIs = [&](std::size_t at, std::string_view text) {
    return std::equal(text.begin(), text.end(), cluster.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  const std::uint8_t attributes = cluster[11];
  // First test: a "." entry then a ".." entry, both marked as directories with the top attribute
  // bits clear.
  if (nameIs(0, dot) && nameIs(32, dotDot) && (attributes & 0x10) != 0 && attributes <= 0x3F &&
      (cluster[32 + 11] & 0xD0) == 0x10)
    return true;

  const std::uint8_t first = cluster[0];
  // Otherwise the first entry alone decides: a long-name entry must be well formed, and a short
  // entry needs a live, deleted or 0x05 first byte and short-name characters or spaces in its
  // other ten bytes.
  if (first == 0x00 || attributes > 0x3F) return false;
  if (attributes == 0x0F) return isWellFormedLongName(cluster, 0);
  if (first != 0x05 && first != kDeleted && !FilesystemNames::isShortNameCharacter(first)) return false;
  return std::all_of(cluster.begin() + 1, cluster.begin() + 11,
                     [](std::uint8_t b) { return b == ' ' || FilesystemNames::isShortNameCharacter(b); });
}

}  // namespace kestrune
