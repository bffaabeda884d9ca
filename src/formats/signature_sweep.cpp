/*
 * Finds where another file's signature starts on a 512-byte sector boundary inside the watched
 * parts of a file, leaving aside places the file itself accounts for. find first turns the named
 * photo places into ranges the file owns: ownPhotos sizes each one with embeddedSize and accepts
 * it when the bytes up to the named end are filler or vouched for. It then subtracts those and the
 * excused ranges from the watched ones (without, built on joined) and tests each remaining sector
 * start against the signature table. A hit inside a holder range that parses as an embedded photo
 * is skipped, and a read failure makes the outcome unreadable.
 */
#include "formats/signature_sweep.hpp"

#include <algorithm>

#include "formats/file_signature.hpp"
#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"
#include "platform/byte_order.hpp"

namespace kestrune {

// Drops empty ranges, sorts by start and merges ranges that overlap or touch: [0,10), [10,20) and
// [5,8) give [0,20).
std::vector<SignatureSweep::Range> SignatureSweep::joined(std::vector<Range> ranges) {
  std::erase_if(ranges, [](const Range& r) { return r.end <= r.begin; });
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// The parts of the watched ranges that no excused range covers, sorted and apart: watched [0,100)
// less excused [20,30) and [90,120) gives [0,20) and [30,90).
std::vector<SignatureSweep::Range> SignatureSweep::without(std::vector<Range> watched, std::vector<Range> excused) {
  watched = joined(std::move(watched));
  excused = joined(std::move(excused));
  std::vector<Range> out;
  std::size_t e = 0;
  for (Range r : watched) {
    // Both lists are sorted, so each excused range is passed once.
    while (e < excused.size() && excused[e].end <= r.begin) ++e;
    for (std::size_t k = e; k < excused.size() && excused[k].begin < r.end; ++k) {
      // The part of r before this excused range is kept, and r then resumes after it; once r is
      // used up, later excused ranges need no look.
      if (excused[k].begin > r.begin) out.push_back({r.begin, excused[k].begin});
      r.begin = std::max(r.begin, excused[k].end);
      if (r.begin >= r.end) break;
    }
    if (r.begin < r.end) out.push_back(r);
  }
  return out;
}

// Size of a JPEG, PNG or TIFF structure at `at`, measured within `room` bytes. There is none for
// other bytes, for fewer than 8 readable bytes, for a JPEG whose walk is not structurally clean,
// or for a TIFF whose first directory does not parse.
BlockReadResult<std::optional<std::uint64_t>> SignatureSweep::embeddedSize(BlockReader& reader, std::uint64_t at,
                                                                           std::uint64_t room) {
  using Size = std::optional<std::uint64_t>;
  const auto head = reader.read(at, 8);
  if (!head) return std::unexpected(head.error());
  if (head->size() < 8) return Size{};
  const Bytes& h = *head;
  if (h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) {
    const auto sized = Sizers::jpeg(reader, at, room);
    return sized && sized->structuralClean ? Size{sized->size} : Size{};
  }
  if (h[0] == 0x89 && h[1] == 'P') {
    const auto sized = Sizers::png(reader, at, room);
    return sized ? Size{sized->size} : Size{};
  }
  const bool little = h[0] == 'I' && h[1] == 'I';
  if (little || (h[0] == 'M' && h[1] == 'M')) {
    const TIFFInspector::Ctx ctx{reader, at, !little, room};
    // Bytes 4 to 7 give the first directory's offset in the header's byte order, and that
    // directory's extent is taken as the structure's size.
    const std::uint64_t first = readUnsigned(h.data() + 4, 4, little ? ByteOrder::little : ByteOrder::big);
    auto ifd = TIFFInspector::parseIFD(ctx, first);
    if (!ifd) return std::unexpected(ifd.error());
    return *ifd ? Size{(*ifd)->extent} : Size{};
  }
  return Size{};
}

// True when [from, to) holds one repeated byte, 0x00 or 0xFF, read kWindow bytes at a time; an
// empty range gives true and a short read gives false.
BlockReadResult<bool> SignatureSweep::onlyFiller(BlockReader& reader, std::uint64_t from, std::uint64_t to) {
  std::optional<std::uint8_t> filler;
  // Every pass reads a non-empty window further on, or returns.
  while (from < to) {
    const std::uint64_t count = std::min(to - from, kWindow);
    const auto bytes = reader.read(from, static_cast<std::int64_t>(count));
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < count) return false;
    if (!filler) {
      filler = bytes->front();
      if (*filler != 0x00 && *filler != 0xFF) return false;
    }
    if (std::any_of(bytes->begin(), bytes->end(), [&](std::uint8_t b) { return b != *filler; })) return false;
    from += count;
  }
  return true;
}

// A named place is owned when a photo parses at its start and the bytes from that photo's end to
// the named end are filler, or the vouch accepts the place; each owned place is returned as
// {start, named end}.
BlockReadResult<std::vector<SignatureSweep::Range>> SignatureSweep::ownPhotos(BlockReader& reader,
                                                                              std::vector<Range> photos,
                                                                              const Vouch& vouch) {
  std::erase_if(photos, [](const Range& r) { return r.end <= r.begin; });
  std::sort(photos.begin(), photos.end(),
            [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  photos.erase(std::unique(photos.begin(), photos.end()), photos.end());
  std::vector<Range> own;
  std::uint64_t examinedUntil = 0;
  // Each pass takes every named place that starts where the first untaken one does.
  for (std::size_t i = 0; i < photos.size();) {
    const std::uint64_t begin = photos[i].begin;
    std::size_t next = i;
    while (next < photos.size() && photos[next].begin == begin) ++next;
    // The group is sorted by end, so its last range reaches furthest and sets the room the photo
    // is sized in.
    const std::uint64_t furthest = photos[next - 1].end;
    const std::size_t first = i;
    i = next;
    // Places that overlap one already looked at are not the way a camera names its previews;
    // reading each of them again would let a hostile table make the walk quadratic.
    if (begin < examinedUntil) continue;
    // This is set before sizing, so a group that yields no photo still hides later groups that
    // start inside it.
    examinedUntil = furthest;
    const auto size = embeddedSize(reader, begin, furthest - begin);
    if (!size) return std::unexpected(size.error());
    if (!*size) continue;
    const std::uint64_t photoEnd = begin + **size;
    for (std::size_t k = first; k < next; ++k) {
      const std::uint64_t namedEnd = photos[k].end;
      // A named end short of the parsed photo cannot hold it. Ends are tried in ascending order,
      // so the shortest accepted one wins: a photo at 1000 sized 3800 ends at 4800, and
      // [1000,5000) is taken if 4800 to 5000 is filler.
      if (namedEnd < photoEnd) continue;
      auto filled = onlyFiller(reader, photoEnd, namedEnd);
      if (!filled) return std::unexpected(filled.error());
      // The vouch is asked only when the gap is not filler, and its read error is passed on too.
      if (!*filled && vouch) filled = vouch(photos[k]);
      if (!filled) return std::unexpected(filled.error());
      if (*filled) {
        own.push_back({begin, namedEnd});
        break;
      }
    }
  }
  return own;
}

SignatureSweep::Outcome SignatureSweep::find(BlockReader& reader, std::uint64_t fileStart, std::vector<Range> watched,
                                             std::vector<Range> holders, std::vector<Range> photos,
                                             std::vector<Range> excused, const Vouch& vouch) {
  const Outcome unreadable{.hit = std::nullopt, .readable = false};
  auto skipped = ownPhotos(reader, std::move(photos), vouch);
  if (!skipped) return unreadable;
  // Excused ranges are not sized; they are simply left out of the scan together with the owned
  // photos.
  skipped->insert(skipped->end(), excused.begin(), excused.end());
  holders = joined(std::move(holders));
  // The list is sorted and its ranges apart.
  const auto holderOf = [&holders](std::uint64_t offset) -> const Range* {
    const auto after = std::upper_bound(holders.begin(), holders.end(), offset,
                                        [](std::uint64_t value, const Range& r) { return value < r.begin; });
    if (after == holders.begin() || offset >= std::prev(after)->end) return nullptr;
    return &*std::prev(after);
  };

  const auto span = static_cast<std::uint64_t>(Signatures::maxMagicSpan());
  const std::uint64_t length = reader.length();
  const auto sectorAtOrAfter = [](std::uint64_t value) -> std::optional<std::uint64_t> {
    if (value % kSector == 0) return value;
    if (value > UINT64_MAX - kSector) return std::nullopt;
    return value + (kSector - value % kSector);
  };
  for (const Range& r : without(std::move(watched), std::move(*skipped))) {
    // The scan begins strictly after fileStart so the file's own signature is not a hit;
    // UINT64_MAX is left as is so the sum cannot wrap.
    auto first = sectorAtOrAfter(std::max(r.begin, fileStart == UINT64_MAX ? fileStart : fileStart + 1));
    if (!first) continue;
    std::uint64_t at = *first;
    // Every pass moves `at` forward by at least one sector, within a range of the file.
    while (at < r.end) {
      const std::uint64_t windowEnd = r.end - at > kWindow ? at + kWindow : r.end;
      std::uint64_t count = windowEnd - at;
      // A signature at the last sector start of the window may run past it.
      count = count > UINT64_MAX - span ? count : count + span;
      if (length != 0) {
        if (at >= length) break;
        count = std::min(count, length - at);
      }
      auto bytes = reader.read(at, static_cast<std::int64_t>(count));
      if (!bytes) return unreadable;
      const std::uint64_t got = bytes->size();
      // Only a window that is not fully read counts as unreadable.
      if (got < windowEnd - at) return unreadable;
      std::optional<std::uint64_t> resume;
      for (std::uint64_t i = 0; at + i < windowEnd; i += kSector) {
        const auto position = static_cast<std::size_t>(i);
        if (!Signatures::mayMatch(*bytes, position) || Signatures::firstMatch(*bytes, position) == nullptr) continue;
        const std::uint64_t hit = at + i;
        const Range* holder = holderOf(hit);
        if (holder == nullptr) return Outcome{.hit = hit, .readable = true};
        // A signature inside a holder is a hit unless an embedded photo parses there within the
        // rest of the holder.
        const auto size = embeddedSize(reader, hit, holder->end - hit);
        if (!size) return unreadable;
        if (!*size) return Outcome{.hit = hit, .readable = true};
        // A photo of the file's own: the search goes on after it.
        resume = sectorAtOrAfter(hit + std::max<std::uint64_t>(**size, 1));
        if (!resume) return Outcome{};
        break;
      }
      if (resume) {
        at = *resume;
        continue;
      }
      // With no hit in the window, the next window starts at windowEnd rounded up to a sector
      // start.
      at = windowEnd % kSector == 0 ? windowEnd : windowEnd + (kSector - windowEnd % kSector);
    }
  }
  return Outcome{};
}

}  // namespace kestrune
