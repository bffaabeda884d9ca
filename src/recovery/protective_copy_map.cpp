/*
 * Keeps the card's region map as contiguous runs that start at 0, end at totalBytes and never
 * leave two neighbours in the same state. fresh builds the first map, mark rewrites only the runs
 * a range touches and re-merges around them, and summary and ranges read the runs out. serialized
 * writes a little-endian file: a 44-byte header, 17 bytes per run, then a SHA-256 digest of
 * everything before it. fromSerialized checks such a file and joins equal neighbours, so a loaded
 * map keeps the invariant mark relies on.
 */
#include "recovery/protective_copy_map.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "platform/byte_order.hpp"
#include "platform/sha256.hpp"

namespace kestrune {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'C', 'P', 'Y', 'M', 'A', 'P', '1'};
constexpr std::uint32_t kVersion = 1;

// The map file is little-endian throughout.
void appendLE(Bytes& out, std::uint64_t value, std::size_t width) {
  appendUnsigned(out, value, width, ByteOrder::little);
}

}  // namespace

std::string description(ProtectiveCopyMapError error) {
  using Case = ProtectiveCopyMapError;
  switch (error) {
    case Case::badMagic:
      return "The copy's map file is not one this app wrote.";
    case Case::unsupportedVersion:
      return "The copy's map file was written by a newer version of this app.";
    case Case::truncated:
      return "The copy's map file is incomplete.";
    case Case::badChecksum:
      return "The copy's map file did not pass its integrity check.";
    case Case::tooManyEntries:
      return "The copy's map file lists more regions than this app accepts.";
    case Case::invalidRuns:
      return "The copy's map file describes regions that do not fit together.";
  }
  return {};
}

ProtectiveCopyMap ProtectiveCopyMap::fresh(std::uint64_t totalBytes, std::uint64_t granularityBytes) {
  ProtectiveCopyMap map;
  map.totalBytes = totalBytes;
  map.granularityBytes = granularityBytes;
  if (totalBytes > 0) map.runs.push_back({0, totalBytes, ProtectiveCopyRegionState::untried});
  return map;
}

// One pass adds each run's length to its state's total. Because neighbours are merged, each
// unreadable run is a separate bad area, so unreadableRangeCount counts areas; the first such run
// gives firstUnreadableOffset and the last gives lastUnreadableEnd.
ProtectiveCopyConditionSummary ProtectiveCopyMap::summary() const {
  ProtectiveCopyConditionSummary result;
  result.totalBytes = totalBytes;
  for (const auto& run : runs) {
    const std::uint64_t length = run.end - run.start;
    switch (run.state) {
      case ProtectiveCopyRegionState::untried:
        result.untriedBytes += length;
        break;
      case ProtectiveCopyRegionState::readable:
        result.readableBytes += length;
        break;
      case ProtectiveCopyRegionState::unreadable:
        result.unreadableBytes += length;
        if (!result.firstUnreadableOffset) result.firstUnreadableOffset = run.start;
        result.lastUnreadableEnd = run.end;
        ++result.unreadableRangeCount;
        break;
    }
  }
  result.isComplete = result.untriedBytes == 0;
  // Example: 750 readable bytes of a 1000-byte card give 0.75; an empty card gives 0 instead of
  // dividing by zero.
  result.readableFraction =
      totalBytes == 0 ? 0.0 : static_cast<double>(result.readableBytes) / static_cast<double>(totalBytes);
  return result;
}

void ProtectiveCopyMap::mark(ByteRange range, ProtectiveCopyRegionState state) {
  const std::uint64_t lower = range.lower;
  // A range past the card's end is cut to totalBytes; a range that is empty after clipping, or a
  // map with no runs, changes nothing.
  const std::uint64_t upper = std::min(range.upper, totalBytes);
  if (lower >= upper || runs.empty()) return;

  // Runs are contiguous, so the first run whose end exceeds lower is the one containing lower;
  // last then stops one past the final run starting before upper.
  auto first = std::upper_bound(runs.begin(), runs.end(), lower,
                                [](std::uint64_t value, const Run& run) { return value < run.end; });
  if (first == runs.end()) return;
  auto last = first;
  while (last != runs.end() && last->start < upper) ++last;
  if (last == first) return;

  // At most three runs replace the touched window: the part of the first run before lower, the new
  // range, and the part of the last touched run after upper. Example: with [0,100) untried,
  // marking [30,60) readable gives [0,30) untried, [30,60) readable and [60,100) untried, so count
  // is 3 against touched 1.
  std::array<Run, 3> replacement;
  std::size_t count = 0;
  if (first->start < lower) replacement[count++] = {first->start, lower, first->state};
  replacement[count++] = {lower, upper, state};
  const Run& lastTouched = *std::prev(last);
  if (lastTouched.end > upper) replacement[count++] = {upper, lastTouched.end, lastTouched.state};

  const auto windowStart = static_cast<std::size_t>(first - runs.begin());
  const auto touched = static_cast<std::size_t>(last - first);
  // Overwrite in place where possible so that a mark inside a long map moves the tail at
  // most once.
  if (count <= touched) {
    std::copy_n(replacement.begin(), count, first);
    runs.erase(first + static_cast<std::ptrdiff_t>(count), last);
  } else {
    std::copy_n(replacement.begin(), touched, first);
    runs.insert(last, replacement.begin() + static_cast<std::ptrdiff_t>(touched),
                replacement.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // Merge from the run before the window to the run after it; outside that the map was
  // already merged.
  std::size_t index = windowStart > 0 ? windowStart - 1 : 0;
  std::size_t stop = windowStart + count;  // index of the run after the window
  while (index + 1 < runs.size() && index < stop) {
    if (runs[index].state == runs[index + 1].state) {
      runs[index].end = runs[index + 1].end;
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(index + 1));
      // Each erase shifts the run after the window one place left, so stop follows it.
      if (stop > 0) --stop;
    } else {
      ++index;
    }
  }
}

std::vector<ByteRange> ProtectiveCopyMap::ranges(ProtectiveCopyRegionState state) const {
  std::vector<ByteRange> result;
  for (const auto& run : runs)
    if (run.state == state) result.push_back({run.start, run.end});
  return result;
}

std::expected<Bytes, ProtectiveCopyMapError> ProtectiveCopyMap::serialized() const {
  // Checked before anything is written, so the count always fits its 4-byte field and the reader's
  // limit.
  if (runs.size() > kMaxRuns) return std::unexpected(ProtectiveCopyMapError::tooManyEntries);
  Bytes out;
  out.reserve(kHeaderBytes + kRunBytes * runs.size() + kDigestBytes);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  appendLE(out, kVersion, 4);
  appendLE(out, totalBytes, 8);
  appendLE(out, granularityBytes, 8);
  appendLE(out, copyPass, 4);
  appendLE(out, retryCursor, 8);
  appendLE(out, runs.size(), 4);
  for (const auto& run : runs) {
    appendLE(out, run.start, 8);
    appendLE(out, run.end, 8);
    out.push_back(static_cast<std::uint8_t>(run.state));
  }
  const auto digest = Sha256::digest(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::expected<ProtectiveCopyMap, ProtectiveCopyMapError> ProtectiveCopyMap::fromSerialized(ByteView bytes) {
  using Case = ProtectiveCopyMapError;
  const auto hasMagic = [&] { return std::equal(kMagic.begin(), kMagic.end(), bytes.begin()); };
  const std::size_t minimum = kHeaderBytes + kDigestBytes;
  // A file too short for header and digest is badMagic when its first 8 bytes are present and
  // wrong, otherwise truncated.
  if (bytes.size() < minimum) {
    if (bytes.size() >= kMagic.size() && !hasMagic()) return std::unexpected(Case::badMagic);
    return std::unexpected(Case::truncated);
  }
  if (!hasMagic()) return std::unexpected(Case::badMagic);
  const auto body = bytes.first(bytes.size() - kDigestBytes);
  const auto digest = Sha256::digest(body);
  // The digest is checked before any header field is trusted, so a damaged version field reports
  // badChecksum, not unsupportedVersion.
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestBytes)) return std::unexpected(Case::badChecksum);
  // Offsets follow serialized: version at 8, totalBytes at 12, granularity at 20, pass at 28,
  // retry cursor at 32, run count at 40.
  if (readLE32(bytes.data() + 8) != kVersion) return std::unexpected(Case::unsupportedVersion);

  ProtectiveCopyMap map;
  map.totalBytes = readLE64(bytes.data() + 12);
  map.granularityBytes = readLE64(bytes.data() + 20);
  const std::uint64_t pass = readLE32(bytes.data() + 28);
  map.retryCursor = readLE64(bytes.data() + 32);
  const std::uint64_t count = readLE32(bytes.data() + 40);
  if (count > kMaxRuns) return std::unexpected(Case::tooManyEntries);
  // The run area must match the count exactly; surplus bytes are reported as truncated too.
  if (kRunBytes * count != bytes.size() - minimum) return std::unexpected(Case::truncated);
  if (pass < 1 || pass > 3 || map.retryCursor > map.totalBytes || map.granularityBytes == 0)
    return std::unexpected(Case::invalidRuns);
  map.copyPass = static_cast<std::uint32_t>(pass);

  map.runs.reserve(static_cast<std::size_t>(count));
  std::uint64_t expectedStart = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderBytes + kRunBytes * static_cast<std::size_t>(i);
    const std::uint64_t start = readLE64(bytes.data() + at);
    const std::uint64_t end = readLE64(bytes.data() + at + 8);
    const std::uint8_t raw = bytes[at + 16];
    // Each run must begin where the previous one ended (the first at 0), be non-empty, lie within
    // the card and carry a state byte from 0 to 2.
    if (raw > 2 || start != expectedStart || start >= end || end > map.totalBytes)
      return std::unexpected(Case::invalidRuns);
    const auto state = static_cast<ProtectiveCopyRegionState>(raw);
    if (!map.runs.empty() && map.runs.back().state == state) {
      map.runs.back().end = end;
    } else {
      map.runs.push_back({start, end, state});
    }
    expectedStart = end;
  }
  // No runs is valid only for an empty card; otherwise the runs must end exactly at totalBytes.
  // Example: with totalBytes 100 and runs [0,40) and [40,90), expectedStart is 90 and the file is
  // invalidRuns.
  if (count == 0 ? map.totalBytes != 0 : expectedStart != map.totalBytes) return std::unexpected(Case::invalidRuns);
  return map;
}

}  // namespace kestrune
