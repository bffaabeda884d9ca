/*
 * Finds the largest JPEG preview embedded in a raw photo, with the photo's orientation.
 * Finder::run sniffs the first 16 bytes: a Fujifilm RAF header goes to raf, an ISO base media ftyp
 * box to boxes (CR3), and a TIFF header to directories. These parsers record candidate
 * offset/length pairs through add and may set orientation_. finish then checks each candidate as a
 * JPEG with frame, preferring one whose declared length fits the photo and then the larger pixel
 * area. Every read goes through bytes, which refuses anything outside the photo. The first reader
 * error is kept in error_, blocks all later reads, and is returned instead of a result.
 */
#include "formats/embedded_preview_finder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/byte_order.hpp"

namespace kestrune {

namespace {

constexpr std::uint16_t kTagJpgFromRawRw2 = 0x002E;
constexpr std::uint16_t kTagStripOffsets = 0x0111;
constexpr std::uint16_t kTagOrientation = 0x0112;
constexpr std::uint16_t kTagStripByteCounts = 0x0117;
constexpr std::uint16_t kTagSubIFDs = 0x014A;
constexpr std::uint16_t kTagJpegStart = 0x0201;
constexpr std::uint16_t kTagJpegLength = 0x0202;
constexpr std::uint16_t kTagExifIFD = 0x8769;
constexpr std::uint16_t kTagMakerNote = 0x927C;
constexpr std::uint16_t kTagOlympusCameraSettings = 0x2020;
constexpr std::uint16_t kTagOlympusPreviewStart = 0x0101;
constexpr std::uint16_t kTagOlympusPreviewLength = 0x0102;

// TIFF field types: SHORT is 2 bytes, LONG 4, UNDEFINED raw bytes, and IFD a 4-byte directory
// offset.
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeUndefined = 7;
constexpr std::uint16_t kTypeIFD = 13;

// Canon's metadata box inside the movie box, and the box that holds the CR3's preview.
constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                         0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
constexpr std::uint8_t kCanonPreviewUuid[16] = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                                0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};

// A TIFF structure: offsets are relative to `base`, and nothing of it lies at or past `limit`.
struct Tiff {
  // Absolute position of the TIFF header; relative offsets count from here, and `limit` is an
  // absolute end.
  std::uint64_t base = 0;
  ByteOrder order = ByteOrder::little;
  std::uint64_t limit = 0;
};

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  // The entry's raw 4-byte value field, still in the structure's byte order. It holds either the
  // value itself or an offset to it.
  std::array<std::uint8_t, 4> value{};
};

struct Candidate {
  std::uint64_t offset = 0;
  // The length the file claims, which may run past the end of the photo; finish clamps it.
  std::uint64_t declared = 0;
};

class Finder {
 public:
  // `size` has already been clamped to the reader's length by largestJpeg.
  Finder(BlockReader& reader, std::uint64_t size) : reader_(reader), size_(size) {}

  // A photo shorter than 16 bytes yields no candidates, so finish returns none, or the read error
  // if there was one.
  BlockReadResult<std::optional<EmbeddedJpeg>> run() {
    const auto head = bytes(0, 16);
    if (!head) return finish();
    const Bytes& h = *head;
    if (std::memcmp(h.data(), "FUJIFILMCCD-RAW ", 16) == 0) {
      raf();
    } else if (std::memcmp(h.data() + 4, "ftyp", 4) == 0) {
      // The budget is passed by reference, so one count limits boxes read across all recursion
      // levels.
      int budget = EmbeddedPreviewFinder::kMaxBoxes;
      boxes(0, size_, 0, budget);
    } else if (const auto tiff = tiffAt(0, size_)) {
      int budget = EmbeddedPreviewFinder::kMaxDirectories;
      directories(*tiff, true, budget);
    }
    return finish();
  }

 private:
  // Exactly `count` bytes at `at`, or none when they are not all inside the photo or a read failed
  // (the failure is kept and ends the search).
  std::optional<Bytes> bytes(std::uint64_t at, std::uint64_t count) {
    // Also refuses zero counts, counts over 1 MiB, and every read once an error is kept. The test
    // `count > size_ - at` is written so that it cannot overflow.
    if (error_ || count == 0 || at > size_ || count > size_ - at || count > (1u << 20)) return std::nullopt;
    auto got = reader_.read(at, static_cast<std::int64_t>(count));
    if (!got) {
      error_ = std::move(got.error());
      return std::nullopt;
    }
    // A short read is not an error, but a partial buffer is never returned.
    if (got->size() < count) return std::nullopt;
    got->resize(static_cast<std::size_t>(count));
    return std::move(*got);
  }

  std::optional<std::uint64_t> number(std::uint64_t at, std::size_t width, ByteOrder order) {
    const auto b = bytes(at, width);
    if (!b) return std::nullopt;
    return readUnsigned(b->data(), width, order);
  }

  // An absolute offset for `relative` in `tiff`, when it lies inside the structure.
  static std::optional<std::uint64_t> absolute(const Tiff& tiff, std::uint64_t relative) {
    // Example: base 100 and limit 1100 accept relative 999 (absolute 1099) but not 1000.
    if (relative >= tiff.limit - tiff.base) return std::nullopt;
    return tiff.base + relative;
  }

  void add(std::uint64_t offset, std::uint64_t declared) {
    // Lengths under 4 are ignored. A repeated offset keeps its first declared length, and the list
    // stops growing at kMaxCandidates.
    if (declared < 4 || offset >= size_ || candidates_.size() >= EmbeddedPreviewFinder::kMaxCandidates) return;
    for (const Candidate& c : candidates_) {
      if (c.offset == offset) return;
    }
    candidates_.push_back({offset, declared});
  }

  // --- TIFF ---

  // The TIFF header at `at` (also the Olympus and Panasonic header words), whose structure may
  // reach up to `limit`.
  std::optional<Tiff> tiffAt(std::uint64_t at, std::uint64_t limit) {
    // A limit past the photo, or an empty range, gives no structure.
    const auto header = bytes(at, 4);
    if (!header || limit > size_ || at >= limit) return std::nullopt;
    const Bytes& h = *header;
    ByteOrder order;
    if (h[0] == 'I' && h[1] == 'I') {
      order = ByteOrder::little;
    } else if (h[0] == 'M' && h[1] == 'M') {
      order = ByteOrder::big;
    } else {
      return std::nullopt;
    }
    const auto magic = readUnsigned(h.data() + 2, 2, order);
    // Accepts the standard TIFF word 0x2A and the three other header words listed.
    if (magic != 0x2A && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return std::nullopt;
    return Tiff{at, order, limit};
  }

  // The entries of the directory at `relative`, and the offset of the next one (0 for none).
  std::optional<std::vector<Entry>> directory(const Tiff& tiff, std::uint64_t relative, std::uint64_t* next = nullptr) {
    const auto at = absolute(tiff, relative);
    if (!at) return std::nullopt;
    const auto count = number(*at, 2, tiff.order);
    // A directory with zero entries, or more than kMaxEntries, is treated as unreadable.
    if (!count || *count == 0 || *count > EmbeddedPreviewFinder::kMaxEntries) return std::nullopt;
    // The 12-byte entries must all end before `limit`; the comparison is arranged so it cannot
    // overflow.
    if (*at + 2 > tiff.limit || *count * 12 > tiff.limit - (*at + 2)) return std::nullopt;
    const auto table = bytes(*at + 2, *count * 12);
    if (!table) return std::nullopt;
    std::vector<Entry> entries(static_cast<std::size_t>(*count));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint8_t* e = table->data() + i * 12;
      entries[i].tag = static_cast<std::uint16_t>(readUnsigned(e, 2, tiff.order));
      entries[i].type = static_cast<std::uint16_t>(readUnsigned(e + 2, 2, tiff.order));
      entries[i].count = static_cast<std::uint32_t>(readUnsigned(e + 4, 4, tiff.order));
      std::memcpy(entries[i].value.data(), e + 8, 4);
    }
    // The next-directory offset follows the entry table. If it cannot be read it becomes 0, which
    // ends the chain.
    if (next != nullptr) *next = number(*at + 2 + *count * 12, 4, tiff.order).value_or(0);
    return entries;
  }

  // The single SHORT or LONG value of an entry.
  static std::optional<std::uint64_t> single(const Tiff& tiff, const Entry& entry) {
    // Only single-valued entries count. A SHORT is read from the first two bytes of the value
    // field, and a LONG or IFD from all four.
    if (entry.count != 1) return std::nullopt;
    if (entry.type == kTypeShort) return readUnsigned(entry.value.data(), 2, tiff.order);
    if (entry.type == kTypeLong || entry.type == kTypeIFD) return readUnsigned(entry.value.data(), 4, tiff.order);
    return std::nullopt;
  }

  // Always reads all four bytes, whatever the type; used where the value field is an offset.
  static std::uint64_t offsetValue(const Tiff& tiff, const Entry& entry) {
    return readUnsigned(entry.value.data(), 4, tiff.order);
  }

  // Every directory reachable from the first one through the chain, SubIFDs and the Exif
  // directory, each visited once; the Exif directory's maker note may hold a preview too.
  void directories(const Tiff& tiff, bool main, int& budget) {
    // The first directory's offset sits 4 bytes after the header. `pending` is used as a stack and
    // `seen` stops cycles; `budget` counts directories across every call that shares it.
    const auto first = number(tiff.base + 4, 4, tiff.order);
    if (!first) return;
    std::vector<std::uint64_t> pending{*first};
    std::vector<std::uint64_t> seen;
    bool isFirst = true;
    while (!pending.empty() && budget > 0 && !error_) {
      const std::uint64_t relative = pending.back();
      pending.pop_back();
      // Offset 0 means "no directory" and ends that branch without using up budget.
      if (relative == 0 || std::find(seen.begin(), seen.end(), relative) != seen.end()) continue;
      seen.push_back(relative);
      --budget;
      std::uint64_t next = 0;
      const auto entries = directory(tiff, relative, &next);
      // Only the first directory popped is the file's root, and orientation is taken from it only
      // for the main structure.
      const bool rootDirectory = isFirst;
      isFirst = false;
      // An unreadable directory still costs budget, and its next offset is never followed.
      if (!entries) continue;

      std::optional<std::uint64_t> jpegStart, jpegLength, stripOffset, stripLength;
      for (const Entry& entry : *entries) {
        switch (entry.tag) {
          case kTagOrientation:
            if (main && rootDirectory) {
              const auto value = single(tiff, entry);
              if (value && *value >= 1 && *value <= 8) orientation_ = static_cast<std::uint16_t>(*value);
            }
            break;
          case kTagJpegStart:
            jpegStart = single(tiff, entry);
            break;
          case kTagJpegLength:
            jpegLength = single(tiff, entry);
            break;
          case kTagStripOffsets:
            stripOffset = single(tiff, entry);
            break;
          case kTagStripByteCounts:
            stripLength = single(tiff, entry);
            break;
          // RW2's embedded JPEG: the value field is an offset, and the count is its length in
          // bytes.
          case kTagJpgFromRawRw2:
            if (entry.type == kTypeUndefined && entry.count > 4) {
              if (const auto at = absolute(tiff, offsetValue(tiff, entry))) add(*at, entry.count);
            }
            break;
          case kTagSubIFDs:
            subDirectories(tiff, entry, pending);
            break;
          case kTagExifIFD:
            if (const auto value = single(tiff, entry)) pending.push_back(*value);
            break;
          case kTagMakerNote:
            if (main && entry.type == kTypeUndefined && entry.count > 16) makerNote(tiff, entry);
            break;
          default:
            break;
        }
      }
      // Start and length pairs are matched only within the same directory.
      if (jpegStart && jpegLength) {
        if (const auto at = absolute(tiff, *jpegStart)) add(*at, *jpegLength);
      }
      if (stripOffset && stripLength) {
        if (const auto at = absolute(tiff, *stripOffset)) add(*at, *stripLength);
      }
      // Pushed last, so it is popped first: the chain is walked before the SubIFDs and Exif
      // directory found in this directory.
      pending.push_back(next);
    }
  }

  void subDirectories(const Tiff& tiff, const Entry& entry, std::vector<std::uint64_t>& pending) {
    // With one offset, the value field holds it directly. With more, the value field points at a
    // list of 4-byte offsets, all of which are queued.
    if (entry.type != kTypeLong && entry.type != kTypeIFD) return;
    if (entry.count == 1) {
      pending.push_back(offsetValue(tiff, entry));
      return;
    }
    if (entry.count == 0 || entry.count > EmbeddedPreviewFinder::kMaxSubIFDs) return;
    const auto at = absolute(tiff, offsetValue(tiff, entry));
    if (!at) return;
    const auto list = bytes(*at, std::uint64_t{entry.count} * 4);
    if (!list) return;
    for (std::uint32_t i = 0; i < entry.count; ++i)
      pending.push_back(readUnsigned(list->data() + i * 4, 4, tiff.order));
  }

  // Olympus keeps its preview in the camera-settings directory of its maker note.
  void makerNote(const Tiff& tiff, const Entry& entry) {
    // `end` is the maker note's own end when that fits inside the structure without wrapping
    // around; otherwise it is the structure's limit.
    const auto at = absolute(tiff, offsetValue(tiff, entry));
    if (!at) return;
    const auto head = bytes(*at, 16);
    if (!head) return;
    const Bytes& h = *head;
    std::optional<Tiff> note;
    std::uint64_t first = 0;
    const std::uint64_t end =
        *at + entry.count <= tiff.limit && *at + entry.count > *at ? *at + entry.count : tiff.limit;
    auto orderAt = [&](std::size_t i) -> std::optional<ByteOrder> {
      if (h[i] == 'I' && h[i + 1] == 'I') return ByteOrder::little;
      if (h[i] == 'M' && h[i + 1] == 'M') return ByteOrder::big;
      return std::nullopt;
    };
    // Newer forms carry their own byte order after the name, and their offsets count from the
    // note's start. The directory follows at 12 or 16 bytes.
    if (std::memcmp(h.data(), "OLYMPUS\0", 8) == 0) {
      if (const auto order = orderAt(8)) {
        note = Tiff{*at, *order, end};
        first = 12;
      }
    } else if (std::memcmp(h.data(), "OM SYSTEM\0\0\0", 12) == 0) {
      if (const auto order = orderAt(12)) {
        note = Tiff{*at, *order, end};
        first = 16;
      }
    } else if (std::memcmp(h.data(), "OLYMP\0", 6) == 0) {
      // The oldest form counts its offsets from the file's own TIFF header.
      note = tiff;
      // The directory lies 8 bytes into the note, converted to an offset relative to the file's
      // TIFF base.
      first = *at + 8 - tiff.base;
    }
    if (!note) return;
    const auto entries = directory(*note, first);
    if (!entries) return;
    for (const Entry& e : *entries) {
      if (e.tag != kTagOlympusCameraSettings) continue;
      std::optional<std::uint64_t> settings = single(*note, e);
      // An UNDEFINED camera-settings entry is read as an offset to its directory.
      if (!settings && e.type == kTypeUndefined) settings = offsetValue(*note, e);
      // Only the first camera-settings entry is examined; the function returns after it whether or
      // not a preview was found.
      if (!settings) return;
      const auto inner = directory(*note, *settings);
      if (!inner) return;
      std::optional<std::uint64_t> start, length;
      for (const Entry& s : *inner) {
        if (s.tag == kTagOlympusPreviewStart) start = single(*note, s);
        if (s.tag == kTagOlympusPreviewLength) length = single(*note, s);
      }
      if (start && length) {
        if (const auto jpeg = absolute(*note, *start)) add(*jpeg, *length);
      }
      return;
    }
  }

  // --- Fujifilm RAF ---

  void raf() {
    // At byte 84 the RAF header holds the preview's offset and then its length, both big-endian.
    const auto pointer = bytes(84, 8);
    if (!pointer) return;
    add(readBE32(pointer->data()), readBE32(pointer->data() + 4));
  }

  // --- ISO base media (CR3) ---

  struct Box {
    std::array<char, 4> type{};
    std::uint64_t payload = 0;
    std::uint64_t end = 0;
    bool is(std::string_view name) const { return std::string_view(type.data(), 4) == name; }
  };

  // Size 1 means a 64-bit size follows the type; size 0 means the box runs to `to`. Example: at
  // 100 with `to` 1000 and size 0 gives length 900. The size must cover the header and stay inside
  // `to`.
  std::optional<Box> boxAt(std::uint64_t at, std::uint64_t to) {
    if (at >= to || to - at < 8) return std::nullopt;
    const auto head = bytes(at, 8);
    if (!head) return std::nullopt;
    std::uint64_t length = readBE32(head->data());
    std::uint64_t header = 8;
    if (length == 1) {
      const auto large = number(at + 8, 8, ByteOrder::big);
      if (!large) return std::nullopt;
      length = *large;
      header = 16;
    } else if (length == 0) {
      length = to - at;
    }
    if (length < header || length > to - at) return std::nullopt;
    Box box;
    std::memcpy(box.type.data(), head->data() + 4, 4);
    box.payload = at + header;
    box.end = at + length;
    return box;
  }

  bool uuidIs(const Box& box, const std::uint8_t (&id)[16]) {
    // A uuid box's payload begins with its 16-byte identifier.
    if (box.end - box.payload < 16) return false;
    const auto got = bytes(box.payload, 16);
    return got && std::memcmp(got->data(), id, 16) == 0;
  }

  // Walks sibling boxes in [from, to), descending into containers; each box attempt costs one unit
  // of the shared budget. A sample table (stbl) is handed to firstSample instead of being walked.
  void boxes(std::uint64_t from, std::uint64_t to, int depth, int& budget) {
    if (depth > EmbeddedPreviewFinder::kMaxBoxDepth) return;
    std::uint64_t at = from;
    while (budget-- > 0 && !error_) {
      const auto box = boxAt(at, to);
      if (!box) return;
      at = box->end;
      if (box->is("moov") || box->is("trak") || box->is("mdia") || box->is("minf") || box->is("stbl")) {
        if (box->is("stbl")) {
          firstSample(*box, budget);
        } else {
          boxes(box->payload, box->end, depth + 1, budget);
        }
      } else if (box->is("uuid") && uuidIs(*box, kCanonUuid)) {
        // Children of Canon's metadata box follow its 16-byte identifier.
        boxes(box->payload + 16, box->end, depth + 1, budget);
      } else if (box->is("uuid") && uuidIs(*box, kCanonPreviewUuid) && box->end - box->payload >= 24) {
        // Eight bytes of its own come before the preview box.
        boxes(box->payload + 24, box->end, depth + 1, budget);
      } else if (box->is("PRVW") || box->is("THMB")) {
        jpegInside(*box);
      } else if (box->is("CMT1")) {
        // The CR3's first TIFF directory, which holds the photo's orientation.
        if (const auto tiff = tiffAt(box->payload, box->end)) {
          if (const auto value = firstDirectoryOrientation(*tiff)) orientation_ = *value;
        }
      }
    }
  }

  // The preview and thumbnail boxes start with a few numbers of their own, then the JPEG.
  void jpegInside(const Box& box) {
    // Scans at most the first 40 payload bytes for the FF D8 FF start. The candidate then runs
    // from there to the box's end.
    const std::uint64_t span = std::min<std::uint64_t>(box.end - box.payload, 40);
    const auto head = bytes(box.payload, span);
    if (!head) return;
    for (std::size_t i = 0; i + 3 <= head->size(); ++i) {
      if ((*head)[i] == 0xFF && (*head)[i + 1] == 0xD8 && (*head)[i + 2] == 0xFF) {
        add(box.payload + i, box.end - (box.payload + i));
        return;
      }
    }
  }

  // A track's first sample: the first chunk's offset and the first sample's size. The CR3's
  // first track is a full-size JPEG; the others are raw data, which the JPEG check turns away.
  void firstSample(const Box& stbl, int& budget) {
    // stsz holds version/flags, a fixed sample size and a count; a fixed size of 0 means
    // per-sample sizes follow, and the first one is at +12. stco/co64 hold version/flags, a count,
    // and then 4- or 8-byte chunk offsets. The last such box seen supplies each value.
    std::optional<std::uint64_t> offset, length;
    std::uint64_t at = stbl.payload;
    while (budget-- > 0 && !error_) {
      const auto box = boxAt(at, stbl.end);
      if (!box) break;
      at = box->end;
      if (box->is("stsz")) {
        const auto fields = bytes(box->payload, 12);
        if (!fields) continue;
        const std::uint64_t fixed = readBE32(fields->data() + 4);
        const std::uint64_t count = readBE32(fields->data() + 8);
        if (count == 0) continue;
        length = fixed != 0 ? std::optional<std::uint64_t>(fixed) : number(box->payload + 12, 4, ByteOrder::big);
      } else if (box->is("stco") || box->is("co64")) {
        const auto count = number(box->payload + 4, 4, ByteOrder::big);
        if (!count || *count == 0) continue;
        offset = number(box->payload + 8, box->is("co64") ? 8 : 4, ByteOrder::big);
      }
    }
    if (offset && length) add(*offset, *length);
  }

  // --- checking the candidates ---

  struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint16_t> orientation;
  };

  // The frame size of a baseline, extended or progressive JPEG whose segments run marker to
  // marker from its start; none for anything else (lossless raw data among them).
  std::optional<Frame> frame(std::uint64_t offset, std::uint64_t available) {
    // `at` counts from the JPEG's start. The walk ends with a result only at a frame header that
    // comes before any scan, restart or end marker.
    const auto soi = bytes(offset, 3);
    if (!soi || (*soi)[0] != 0xFF || (*soi)[1] != 0xD8 || (*soi)[2] != 0xFF) return std::nullopt;
    Frame found;
    std::uint64_t at = 2;
    for (int markers = 0; markers < EmbeddedPreviewFinder::kMaxJpegMarkers; ++markers) {
      if (at > available || available - at < 4) return std::nullopt;
      const auto head = bytes(offset + at, 4);
      if (!head || (*head)[0] != 0xFF) return std::nullopt;
      const std::uint8_t marker = (*head)[1];
      // Fill bytes before a marker are skipped one at a time.
      if (marker == 0xFF) {
        at += 1;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9 || marker == 0xD8 || marker == 0x00 || marker == 0x01 ||
          (marker >= 0xD0 && marker <= 0xD7)) {
        return std::nullopt;
      }
      // The segment length counts its own two bytes but not the marker. Because `at` + 4 <=
      // `available`, the subtraction below cannot wrap.
      const std::uint64_t length = readBE16(head->data() + 2);
      if (length < 2 || length > available - at - 2) return std::nullopt;
      // Baseline, extended and progressive frames: after the precision byte come the height and
      // then the width.
      if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
        if (length < 7) return std::nullopt;
        const auto sof = bytes(offset + at + 4, 5);
        if (!sof) return std::nullopt;
        found.height = readBE16(sof->data() + 1);
        found.width = readBE16(sof->data() + 3);
        if (found.width == 0 || found.height == 0) return std::nullopt;
        return found;
      }
      // The remaining frame types (C3, C5–C7, C9–CB, CD–CF) are refused; C4, C8 and CC pass as
      // ordinary segments.
      if (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return std::nullopt;
      // An APP1 segment must hold the 6-byte Exif id and an 8-byte TIFF header. Only the first
      // Exif orientation found is kept.
      if (marker == 0xE1 && length >= 2 + 6 + 8 && !found.orientation)
        found.orientation = exifOrientation(offset + at + 4, length - 2);
      // Example: an APP0 segment of length 16 at offset 2 moves `at` to 20.
      at += 2 + length;
    }
    return std::nullopt;
  }

  // The orientation in the first directory of an APP1 Exif block.
  std::optional<std::uint16_t> exifOrientation(std::uint64_t at, std::uint64_t length) {
    // The TIFF structure starts after the 6-byte Exif id and is confined to the segment.
    const auto tag = bytes(at, 6);
    if (!tag || std::memcmp(tag->data(), "Exif\0\0", 6) != 0) return std::nullopt;
    const auto tiff = tiffAt(at + 6, at + length);
    if (!tiff) return std::nullopt;
    return firstDirectoryOrientation(*tiff);
  }

  std::optional<std::uint16_t> firstDirectoryOrientation(const Tiff& tiff) {
    const auto first = number(tiff.base + 4, 4, tiff.order);
    if (!first) return std::nullopt;
    const auto entries = directory(tiff, *first);
    if (!entries) return std::nullopt;
    for (const Entry& e : *entries) {
      if (e.tag != kTagOrientation) continue;
      const auto value = single(tiff, e);
      if (value && *value >= 1 && *value <= 8) return static_cast<std::uint16_t>(*value);
    }
    return std::nullopt;
  }

  BlockReadResult<std::optional<EmbeddedJpeg>> finish() {
    std::optional<EmbeddedJpeg> best;
    for (const Candidate& c : candidates_) {
      if (error_) break;
      // Clamps the declared length to the photo: declared 5000 at offset 9000 in a 12000-byte
      // photo leaves 3000, and the JPEG is then not whole.
      const std::uint64_t available = std::min(c.declared, size_ - c.offset);
      const auto found = frame(c.offset, available);
      if (!found) continue;
      EmbeddedJpeg jpeg;
      jpeg.offset = c.offset;
      jpeg.length = available;
      jpeg.width = found->width;
      jpeg.height = found->height;
      jpeg.whole = c.declared <= size_ - c.offset;
      // The container's orientation overrides the JPEG's own Exif orientation; with neither, 1 is
      // used.
      jpeg.orientation = orientation_.value_or(found->orientation.value_or(1));
      const auto area = [](const EmbeddedJpeg& j) { return std::uint64_t{j.width} * j.height; };
      // A whole JPEG beats a cut one; among equals the larger area wins, and on a tie the earlier
      // candidate stays.
      if (!best || (jpeg.whole && !best->whole) || (jpeg.whole == best->whole && area(jpeg) > area(*best))) {
        best = jpeg;
      }
    }
    // Any kept read error is returned instead of a result, even when a JPEG was already chosen.
    if (error_) return std::unexpected(std::move(*error_));
    return best;
  }

  BlockReader& reader_;
  std::uint64_t size_ = 0;
  std::vector<Candidate> candidates_;
  // Taken from the root TIFF directory or the CR3's CMT1 box, and preferred over any candidate's
  // own Exif.
  std::optional<std::uint16_t> orientation_;
  std::optional<BlockReaderError> error_;
};

}  // namespace

BlockReadResult<std::optional<EmbeddedJpeg>> EmbeddedPreviewFinder::largestJpeg(BlockReader& reader,
                                                                                std::uint64_t size) {
  // The given size is limited to what the reader holds, so no candidate can point past readable
  // data.
  return Finder(reader, std::min(size, reader.length())).run();
}

}  // namespace kestrune
