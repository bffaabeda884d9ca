#include "formats/sizers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/forward_stream.hpp"
#include "formats/header_watcher.hpp"
#include "formats/signature_sweep.hpp"
#include "formats/tiff_inspector.hpp"
#include "platform/byte_order.hpp"

namespace kestrune {

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b) {
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

std::optional<std::uint16_t> readSegmentLength(ForwardStream& stream) {
  const auto high = stream.peek();
  if (!high) return std::nullopt;
  stream.consume();
  const auto low = stream.peek();
  if (!low) return std::nullopt;
  stream.consume();
  const std::uint8_t pair[2] = {*high, *low};
  return readBE16(pair);
}

// Before the compressed data, every segment must fit inside the header allowance.
bool fitsHeaderRoom(const ForwardStream& stream, std::uint64_t payload) {
  const std::uint64_t used = stream.cursor() - stream.start();
  return used <= Sizers::kJpegMaxHeaderBytes && payload <= Sizers::kJpegMaxHeaderBytes - used;
}

constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kTemporary = 0x01;

bool isRestart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

bool isApplicationSegment(std::uint8_t code) { return code >= 0xE0 && code <= 0xEF; }

// Consumes `count` bytes, showing them to `watcher`; the stream may end first.
void consumeWatched(ForwardStream& stream, std::uint64_t count, HeaderWatcher& watcher) {
  // Each pass consumes a non-empty window or ends the loop.
  while (count > 0) {
    const ByteView rest = stream.available();
    if (rest.empty()) return;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, rest.size()));
    watcher.feed(rest.first(take), stream.cursor());
    stream.consume(take);
    count -= take;
  }
}

// Before the compressed data a segment is followed at once by the next marker, fill bytes
// allowed. Anything else means the walk has left this file: a header cut short and
// overwritten has a length that runs into whatever was written after it.
std::optional<std::uint8_t> adjacentMarker(ForwardStream& stream) {
  auto byte = stream.peek();
  if (!byte || *byte != 0xFF) return std::nullopt;
  stream.consume();
  // Every pass consumes a byte of the bounded stream, so the fill ends with it.
  do {
    byte = stream.peek();
    if (!byte) return std::nullopt;
    stream.consume();
  } while (*byte == 0xFF);
  // 0xFF 0x00 is a stuffed byte of compressed data, never a marker.
  if (*byte == 0x00) return std::nullopt;
  return byte;
}

// Consumes the last two bytes of a segment; true when they are a start of image.
bool endsInStartOfImage(ForwardStream& stream) {
  bool startOfImage = true;
  for (const std::uint8_t expected : {std::uint8_t{0xFF}, kStartOfImage}) {
    const auto byte = stream.peek();
    if (!byte) return false;
    stream.consume();
    startOfImage = startOfImage && *byte == expected;
  }
  return startOfImage;
}

bool isAllowedTypeByte(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

bool isAsciiLetter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

}  // namespace

std::optional<std::uint8_t> Sizers::nextMarker(ForwardStream& stream) {
  // Every pass consumes at least two bytes, so this ends with the stream.
  for (;;) {
    // Compressed data is mostly stuffed zeros and restart markers after 0xFF: those are
    // stepped over inside the window, without leaving the scan over memory.
    const ByteView rest = stream.available();
    if (rest.empty()) return std::nullopt;
    const std::uint8_t* const bytes = rest.data();
    std::size_t from = 0;
    bool atMarker = false;
    while (const void* found = std::memchr(bytes + from, 0xFF, rest.size() - from)) {
      const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
      if (at + 1 < rest.size() && (bytes[at + 1] == 0x00 || isRestart(bytes[at + 1]))) {
        from = at + 2;
        continue;
      }
      stream.consume(at + 1);
      atMarker = true;
      break;
    }
    if (!atMarker) {
      stream.consume(rest.size());
      continue;
    }
    // The byte after 0xFF is in the next window, or is fill or a marker code.
    auto code = stream.peek();
    if (!code) return std::nullopt;
    stream.consume();
    while (*code == 0xFF) {
      code = stream.peek();
      if (!code) return std::nullopt;
      stream.consume();
    }
    if (*code == 0x00 || isRestart(*code)) continue;
    return code;
  }
}

std::optional<SizeResult> Sizers::jpeg(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize) {
  std::uint64_t end = saturatingAdd(start, maxSize);
  if (const std::uint64_t length = reader.length(); length != 0) end = std::min(end, length);
  const std::uint64_t limit = std::min(saturatingAdd(start, kJpegStreamLimit), end);
  ForwardStream stream(reader, start, limit);
  HeaderWatcher watcher;
  // Tables and frame headers before the scan are small and never hold another file; a
  // signature on a sector start inside one means the walk has run into whatever overwrote
  // this file. Application segments are not watched: they hold embedded thumbnails.
  HeaderWatcher tablesWatcher;

  for (const std::uint8_t expected : {std::uint8_t{0xFF}, kStartOfImage}) {
    const auto byte = stream.peek();
    if (!byte || *byte != expected) return std::nullopt;
    stream.consume();
  }

  auto marker = adjacentMarker(stream);
  bool inScan = false;
  int headerMarkers = 0;
  // Every marker consumes bytes of a stream no longer than kJpegStreamLimit, so this ends.
  for (;;) {
    if (!marker) return std::nullopt;
    if (!inScan) {
      if (++headerMarkers > kJpegMaxHeaderMarkers) return std::nullopt;
      if (stream.cursor() - start > kJpegMaxHeaderBytes) return std::nullopt;
    }
    const std::uint8_t code = *marker;
    if (code == kTemporary || isRestart(code)) {
      marker = inScan ? nextMarker(stream) : adjacentMarker(stream);
      continue;
    }
    if (code == kStartOfImage) return std::nullopt;
    if (code == kEndOfImage) {
      const std::uint64_t fileEnd = stream.cursor();
      // A signature on a sector start inside the compressed data means another file
      // overwrote this one; the end-of-image found here is not this file's.
      if (const auto hit = watcher.hit(); hit && *hit < fileEnd) return std::nullopt;
      return SizeResult{
          .size = fileEnd - start, .refinedExt = std::nullopt, .structuralClean = true, .needsFallback = false};
    }
    const auto length = readSegmentLength(stream);
    if (!length || *length < 2) return std::nullopt;
    std::uint64_t payload = *length - 2u;
    if (!inScan && !fitsHeaderRoom(stream, payload)) return std::nullopt;
    // A header segment cut short two bytes before its end, and overwritten by a photo written
    // from that sector on, ends on the newcomer's second marker: its last two bytes are the
    // newcomer's start of image, and the walk would go on in step with the newcomer to its
    // end. A photo opens with its Exif or JFIF segment, so that is the marker it stands on.
    // A stream that goes on with its tables (a sample of a damaged file does) is read as one.
    const std::uint64_t segmentEnd = stream.cursor() + payload;
    const bool endsPastSectorStart = !inScan && payload >= 2 && (segmentEnd - 2) % HeaderWatcher::kSector == 0;
    if (endsPastSectorStart) payload -= 2;
    if (!inScan && !isApplicationSegment(code)) {
      consumeWatched(stream, payload, tablesWatcher);
      if (tablesWatcher.hit()) return std::nullopt;
    } else {
      stream.skip(payload);
    }
    const bool newcomerStart = endsPastSectorStart && endsInStartOfImage(stream);
    if (code == kStartOfScan) {
      if (!inScan) stream.attach(watcher);
      inScan = true;
    }
    marker = inScan ? nextMarker(stream) : adjacentMarker(stream);
    if (newcomerStart && marker && isApplicationSegment(*marker) && stream.cursor() == segmentEnd + 2) {
      return std::nullopt;
    }
  }
}

std::optional<SizeResult> Sizers::png(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize) {
  const std::uint64_t end = saturatingAdd(start, maxSize);
  auto pos = checkedAdd(start, 8);
  if (!pos) return std::nullopt;
  for (int chunks = 0; chunks < kPngMaxChunks; ++chunks) {
    const auto headerEnd = checkedAdd(*pos, 8);
    if (!headerEnd || *headerEnd > end) return std::nullopt;
    // Length and type in one read: past the carver's chunk every read is a trip to the card.
    const auto header = reader.read(*pos, 8);
    if (!header || header->size() < 8) return std::nullopt;
    const std::uint32_t length = readBE32(header->data());
    const ByteView type = ByteView(*header).subspan(4, 4);
    const auto next = checkedAdd(*headerEnd, std::uint64_t{length} + 4);
    if (!next) return std::nullopt;
    if (std::memcmp(type.data(), "IEND", 4) == 0) {
      const std::uint64_t size = *next - start;
      if (size > maxSize) return std::nullopt;
      return SizeResult{.size = size, .refinedExt = std::nullopt, .structuralClean = true, .needsFallback = false};
    }
    // Chunk types are four letters; anything else is not a PNG chunk chain.
    if (!std::all_of(type.begin(), type.end(), isAsciiLetter)) return std::nullopt;
    pos = next;
  }
  return std::nullopt;
}

namespace {

using Range = SignatureSweep::Range;

bool isType(ByteView type, const char* name) { return std::memcmp(type.data(), name, 4) == 0; }

// A coded-unit length size seen so far (0 for none, -1 for disagreeing ones) with one more.
int agreed(int sofar, int next) { return sofar == 0 || sofar == next ? next : -1; }

// A piece of an item the file names, and the item's type.
struct ItemPlace {
  Range range;
  std::array<std::uint8_t, 4> type{};
};

// One box inside a header box held in memory: offsets into that buffer.
struct InnerBox {
  ByteView type;
  std::size_t payload = 0;
  std::size_t end = 0;
};

// The vendor box of a CR3 that holds the maker's own boxes (thumbnail, metadata).
constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                         0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

std::uint64_t readBE(ByteView bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// What the header boxes of an ISO-BMFF file say about it, read in memory.
class HeaderBoxes {
 public:
  // `bytes` are the box at absolute offset `boxAt` of the file that starts at `fileStart`.
  HeaderBoxes(ByteView bytes, std::uint64_t fileStart, std::uint64_t boxAt)
      : bytes_(bytes), fileStart_(fileStart), boxAt_(boxAt) {}

  // Walks one top-level box; false when a box inside it is not where its parent says.
  bool walkTopLevel() {
    const auto boxes = children(0, bytes_.size());
    return boxes && boxes->size() == 1 && descend(boxes->front(), 0);
  }

  // Where the last piece of data the boxes name begins; 0 when they name none.
  std::uint64_t furthestData() const { return furthestData_; }

  // Places named as a photo in their own right: a JPEG item, the chunks of a preview track.
  std::vector<Range> photos() const {
    std::vector<Range> out = tracks_;
    for (const ItemPlace& place : itemPlaces()) {
      if (isType(ByteView(place.type), "jpeg")) out.push_back(place.range);
    }
    return out;
  }
  // Exif items stored in one piece: only the thumbnail their own directories name is a photo
  // of the file's own inside them. (An XMP packet never holds one.)
  std::vector<Range> exifItems() const {
    std::vector<Range> out;
    for (const Item& item : items_) {
      const auto type = types_.find(item.id);
      if (type != types_.end() && isType(ByteView(type->second), "Exif") && item.extents.size() == 1) {
        out.push_back(item.extents.front());
      }
    }
    return out;
  }
  // Every piece of every item the file names, with the item's type.
  std::vector<ItemPlace> itemPlaces() const {
    std::vector<ItemPlace> out;
    for (const Item& item : items_) {
      const auto type = types_.find(item.id);
      if (type == types_.end()) continue;
      for (const Range& extent : item.extents) out.push_back({extent, type->second});
    }
    return out;
  }
  // Bytes of the length before each coded unit of the file's HEVC images: 0 when no decoder
  // configuration gives it, -1 when they disagree or one is malformed.
  int unitLengthSize() const { return unitLengthSize_; }
  // Places that hold photos or metadata of the file's own: the maker's thumbnail and metadata
  // boxes and metadata track, item data kept in the header.
  const std::vector<Range>& holders() const { return held_; }

 private:
  struct Item {
    std::uint64_t id = 0;
    std::vector<Range> extents;
  };
  static constexpr int kMaxDepth = 16;

  // The boxes that fill [from, to) exactly, or none.
  std::optional<std::vector<InnerBox>> children(std::size_t from, std::size_t to) const {
    std::vector<InnerBox> out;
    std::size_t pos = from;
    // Each box takes at least 8 bytes, so the loop ends.
    while (pos < to) {
      if (to - pos < 8) return std::nullopt;
      std::uint64_t size = readBE(bytes_, pos, 4);
      const ByteView type = bytes_.subspan(pos + 4, 4);
      // QuickTime's metadata item names begin with a copyright sign.
      if (!std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return isAllowedTypeByte(b) || b == 0xA9; })) {
        return std::nullopt;
      }
      std::size_t header = 8;
      if (size == 1) {
        if (to - pos < 16) return std::nullopt;
        size = readBE(bytes_, pos + 8, 8);
        header = 16;
      } else if (size == 0) {
        size = to - pos;
      }
      if (size < header || size > to - pos) return std::nullopt;
      out.push_back({type, pos + header, pos + static_cast<std::size_t>(size)});
      pos += static_cast<std::size_t>(size);
    }
    return out;
  }

  bool descendAll(std::size_t from, std::size_t to, int depth) {
    const auto boxes = children(from, to);
    if (!boxes) return false;
    for (const InnerBox& box : *boxes) {
      if (!descend(box, depth + 1)) return false;
    }
    return true;
  }

  bool descend(const InnerBox& box, int depth) {
    if (depth > kMaxDepth) return false;
    const ByteView t = box.type;
    const std::size_t room = box.end - box.payload;
    for (const char* container : {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "iprp", "ipco"}) {
      if (!isType(t, container)) continue;
      if (isType(t, "trak")) return track(box, depth);
      return descendAll(box.payload, box.end, depth);
    }
    // A nested metadata box may be QuickTime's, without the version and flags of the
    // top-level one: it is not walked.
    if (isType(t, "meta")) return depth > 0 || (room >= 4 && descendAll(box.payload + 4, box.end, depth));
    if (isType(t, "uuid") && room >= 16 && std::memcmp(bytes_.data() + box.payload, kCanonUuid, 16) == 0) {
      return descendAll(box.payload + 16, box.end, depth);
    }
    if (isType(t, "hvcC") && room >= 23) {
      // Its length-size field is 1, 2 or 4 bytes less one.
      const int size = (bytes_[box.payload + 21] & 0x3) + 1;
      const int known = size == 3 ? -1 : size;
      unitLengthSize_ = agreed(unitLengthSize_, known);
    }
    if (isType(t, "iinf")) return itemInfo(box);
    if (isType(t, "iloc")) return itemLocations(box);
    // Boxes that hold a photo or photo metadata of the file's own: the maker's thumbnail and
    // metadata boxes, item data stored in the header.
    for (const char* holder : {"THMB", "CMT1", "CMT2", "CMT3", "CMT4", "idat"}) {
      if (isType(t, holder)) held_.push_back({boxAt_ + box.payload, boxAt_ + box.end});
    }
    return true;
  }

  bool itemInfo(const InnerBox& box) {
    if (box.end - box.payload < 6) return false;
    const std::uint8_t version = bytes_[box.payload];
    const std::size_t countWidth = version == 0 ? 2 : 4;
    const std::size_t first = box.payload + 4 + countWidth;
    if (first > box.end) return false;
    const auto entries = children(first, box.end);
    if (!entries) return false;
    for (const InnerBox& entry : *entries) {
      if (!isType(entry.type, "infe") || entry.end - entry.payload < 4) continue;
      const std::uint8_t v = bytes_[entry.payload];
      if (v < 2) continue;
      const std::size_t idWidth = v == 2 ? 2 : 4;
      const std::size_t typeAt = entry.payload + 4 + idWidth + 2;
      if (typeAt > entry.end || entry.end - typeAt < 4) return false;
      std::array<std::uint8_t, 4> type{};
      std::memcpy(type.data(), bytes_.data() + typeAt, 4);
      types_.emplace(readBE(bytes_, entry.payload + 4, idWidth), type);
    }
    return true;
  }

  bool itemLocations(const InnerBox& box) {
    std::size_t at = box.payload;
    const std::size_t end = box.end;
    const auto take = [&](std::size_t width, std::uint64_t& value) {
      if (end - at < width) return false;
      value = readBE(bytes_, at, width);
      at += width;
      return true;
    };
    std::uint64_t head = 0;
    std::uint64_t sizes = 0;
    if (!take(4, head) || !take(2, sizes)) return false;
    const auto version = static_cast<std::uint8_t>(head >> 24);
    const auto offsetSize = static_cast<std::size_t>(sizes >> 12 & 0xF);
    const auto lengthSize = static_cast<std::size_t>(sizes >> 8 & 0xF);
    const auto baseSize = static_cast<std::size_t>(sizes >> 4 & 0xF);
    const auto indexSize = version >= 1 ? static_cast<std::size_t>(sizes & 0xF) : 0;
    for (const std::size_t width : {offsetSize, lengthSize, baseSize, indexSize}) {
      if (width != 0 && width != 4 && width != 8) return false;
    }
    std::uint64_t count = 0;
    if (!take(version < 2 ? 2 : 4, count)) return false;
    // Every item takes bytes of the box, so a count larger than the box ends at its end.
    for (std::uint64_t i = 0; i < count; ++i) {
      Item item;
      std::uint64_t method = 0;
      std::uint64_t reference = 0;
      std::uint64_t base = 0;
      std::uint64_t extents = 0;
      if (!take(version < 2 ? 2 : 4, item.id)) return false;
      if (version >= 1) {
        if (!take(2, method)) return false;
        method &= 0xF;
      }
      if (!take(2, reference) || !take(baseSize, base) || !take(2, extents)) return false;
      for (std::uint64_t e = 0; e < extents; ++e) {
        std::uint64_t index = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (!take(indexSize, index) || !take(offsetSize, offset) || !take(lengthSize, length)) return false;
        // Only data in this file, at a stated place and length, is a range of it.
        if (method != 0 || reference != 0 || length == 0) continue;
        const auto begin = checkedAdd(fileStart_, base);
        const auto from = begin ? checkedAdd(*begin, offset) : std::nullopt;
        const auto to = from ? checkedAdd(*from, length) : std::nullopt;
        if (!to) return false;
        furthestData_ = std::max(furthestData_, *from);
        item.extents.push_back({*from, *to});
      }
      if (!item.extents.empty()) items_.push_back(std::move(item));
    }
    return true;
  }

  // A CR3 track: a preview's chunks are photos of the file's own, a metadata track's hold
  // some, the raw sensor data's are searched like the rest.
  bool track(const InnerBox& box, int depth) {
    chunkOffsets_.clear();
    sampleSizes_.clear();
    rawTrack_ = false;
    metadataTrack_ = false;
    if (!descendAll(box.payload, box.end, depth)) return false;
    findTables(box.payload, box.end, 0);
    for (const std::uint64_t offset : chunkOffsets_) {
      const auto at = checkedAdd(fileStart_, offset);
      if (!at) return false;
      furthestData_ = std::max(furthestData_, *at);
    }
    if (!rawTrack_ && chunkOffsets_.size() == sampleSizes_.size()) {
      for (std::size_t i = 0; i < chunkOffsets_.size(); ++i) {
        const auto from = checkedAdd(fileStart_, chunkOffsets_[i]);
        const auto to = from ? checkedAdd(*from, sampleSizes_[i]) : std::nullopt;
        if (to && sampleSizes_[i] != 0) (metadataTrack_ ? held_ : tracks_).push_back({*from, *to});
      }
    }
    return true;
  }

  // The sample tables of a track, already known to be well formed.
  void findTables(std::size_t from, std::size_t to, int depth) {
    const auto boxes = children(from, to);
    if (!boxes || depth > kMaxDepth) return;
    for (const InnerBox& box : *boxes) {
      const ByteView t = box.type;
      const ByteView payload = bytes_.subspan(box.payload, box.end - box.payload);
      if (isType(t, "mdia") || isType(t, "minf") || isType(t, "stbl")) {
        findTables(box.payload, box.end, depth + 1);
      } else if (isType(t, "stsd")) {
        // The raw tracks' sample entries carry the maker's compression box.
        static constexpr std::uint8_t kRaw[] = {'C', 'M', 'P', '1'};
        rawTrack_ = std::search(payload.begin(), payload.end(), std::begin(kRaw), std::end(kRaw)) != payload.end();
        // The maker's timed metadata holds directories with TIFF headers of their own.
        static constexpr std::uint8_t kMetadata[] = {'C', 'T', 'M', 'D'};
        metadataTrack_ =
            std::search(payload.begin(), payload.end(), std::begin(kMetadata), std::end(kMetadata)) != payload.end();
      } else if ((isType(t, "stco") || isType(t, "co64")) && payload.size() >= 8) {
        const std::size_t width = isType(t, "stco") ? 4 : 8;
        const std::uint64_t count = std::min<std::uint64_t>(readBE(payload, 4, 4), (payload.size() - 8) / width);
        for (std::uint64_t i = 0; i < count; ++i) {
          chunkOffsets_.push_back(readBE(payload, static_cast<std::size_t>(8 + i * width), width));
        }
      } else if (isType(t, "stsz") && payload.size() >= 12) {
        const std::uint64_t fixed = readBE(payload, 4, 4);
        const std::uint64_t count = readBE(payload, 8, 4);
        if (fixed != 0) {
          // Bounded by the chunk count the pairing needs; a larger count pairs with nothing.
          sampleSizes_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(count, payload.size())), fixed);
        } else {
          const std::uint64_t listed = std::min<std::uint64_t>(count, (payload.size() - 12) / 4);
          for (std::uint64_t i = 0; i < listed; ++i) {
            sampleSizes_.push_back(readBE(payload, static_cast<std::size_t>(12 + i * 4), 4));
          }
        }
      }
    }
  }

  ByteView bytes_;
  std::uint64_t fileStart_ = 0;
  std::uint64_t boxAt_ = 0;
  std::uint64_t furthestData_ = 0;
  std::unordered_map<std::uint64_t, std::array<std::uint8_t, 4>> types_;
  std::vector<Item> items_;
  std::vector<Range> tracks_;
  std::vector<Range> held_;
  std::vector<std::uint64_t> chunkOffsets_;
  std::vector<std::uint64_t> sampleSizes_;
  bool rawTrack_ = false;
  bool metadataTrack_ = false;
  // 0 before any decoder configuration, -1 once two disagree or one is malformed.
  int unitLengthSize_ = 0;
};

// A camera file names one Exif item and a few previews; more are not looked into, so that a
// hostile item table cannot make the walk read without end.
constexpr int kMaxExifItems = 16;
constexpr int kMaxVouchedPlaces = 16;
constexpr int kMaxCodedUnits = 256;

// An Exif item is the offset of its TIFF header (counted from the end of that field) and the
// TIFF block. Its header is the file's own when its first directory lies inside the item; the
// thumbnail its second directory names is a photo of the file's own. Anything else inside the
// item is watched like the rest of the file.
BlockReadResult<bool> exifPlaces(BlockReader& reader, const Range& item, std::vector<Range>& photos,
                                 std::vector<Range>& excused) {
  const auto skip = reader.u32be(item.begin);
  if (!skip) return std::unexpected(skip.error());
  if (!*skip || item.end - item.begin < 4) return false;
  const std::uint64_t tiff = item.begin + 4 + **skip;  // a source is far smaller than 2^64 - 2^33
  if (tiff >= item.end || item.end - tiff < 8) return false;
  const auto header = reader.read(tiff, 8);
  if (!header) return std::unexpected(header.error());
  if (header->size() < 8) return false;
  const std::uint8_t* h = header->data();
  const bool little = h[0] == 'I' && h[1] == 'I';
  if (!little && !(h[0] == 'M' && h[1] == 'M')) return false;
  const ByteOrder order = little ? ByteOrder::little : ByteOrder::big;
  if (readUnsigned(h + 2, 2, order) != 42) return false;
  const TIFFInspector::Ctx ctx{reader, tiff, !little, item.end - tiff};
  const auto first = TIFFInspector::parseIFD(ctx, readUnsigned(h + 4, 4, order));
  if (!first) return std::unexpected(first.error());
  if (!*first) return false;
  excused.push_back({tiff, tiff + 8});
  if ((*first)->nextIFD == 0) return true;
  const auto second = TIFFInspector::parseIFD(ctx, (*first)->nextIFD);
  if (!second) return std::unexpected(second.error());
  if (!*second) return false;
  for (const auto& piece : (*second)->data) {
    if (piece.single) photos.push_back({tiff + piece.begin, tiff + piece.end});
  }
  return true;
}

// Whether a piece of an HEVC image item holds what such a piece holds: coded units, each
// after its length, with headers of the kinds an image carries, filling the piece exactly.
BlockReadResult<bool> holdsCodedUnits(BlockReader& reader, const Range& piece, std::size_t lengthSize) {
  if (lengthSize == 0 || piece.end <= piece.begin) return false;
  std::uint64_t at = piece.begin;
  // Every unit moves `at` on by at least three bytes, and their number is capped besides.
  for (int units = 0; at < piece.end; ++units) {
    if (units == kMaxCodedUnits || piece.end - at < lengthSize + 2) return false;
    const auto head = reader.read(at, static_cast<std::int64_t>(lengthSize + 2));
    if (!head) return std::unexpected(head.error());
    if (head->size() < lengthSize + 2) return false;
    const std::uint64_t length = readBE(*head, 0, lengthSize);
    const std::uint8_t first = (*head)[lengthSize];
    const std::uint8_t second = (*head)[lengthSize + 1];
    const unsigned type = first >> 1 & 0x3F;
    // No forbidden bit, the base layer, a temporal level, and a slice, a parameter set, a
    // delimiter, filler or supplemental information.
    const bool plausible = (first & 0x81) == 0 && (second & 0xF8) == 0 && (second & 0x7) != 0 &&
                           (type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40));
    if (!plausible || length < 2 || length > piece.end - at - lengthSize) return false;
    at += lengthSize + length;
  }
  return true;
}

}  // namespace

std::optional<SizeResult> Sizers::isoBmff(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize) {
  const std::uint64_t end = saturatingAdd(start, maxSize);
  std::uint64_t pos = start;
  bool sawMedia = false;
  std::vector<Range> headers;
  // The maker's top-level boxes (a CR3's preview) hold photos of the file's own.
  std::vector<Range> holders;
  std::vector<Range> photos;
  std::vector<Range> exifs;
  std::vector<ItemPlace> places;
  int unitLengths = 0;
  // Each box moves `pos` forward by at least 8 bytes, and the count is capped besides.
  for (int boxes = 0;; ++boxes) {
    if (pos > end || end - pos < 8) break;
    if (boxes == kIsoBmffMaxBoxes) return std::nullopt;
    const auto size32 = reader.u32be(pos);
    if (!size32) return std::nullopt;
    if (!*size32) break;
    const auto typeBytes = reader.read(pos + 4, 4);
    if (!typeBytes) return std::nullopt;
    if (typeBytes->size() < 4) break;
    std::array<char, 4> type{};
    std::memcpy(type.data(), typeBytes->data(), 4);
    if (!std::all_of(typeBytes->begin(), typeBytes->begin() + 4, isAllowedTypeByte)) break;
    const auto is = [&type](const char* name) { return std::memcmp(type.data(), name, 4) == 0; };
    // A second file type box is where the next file begins.
    if (pos > start && is("ftyp")) break;

    std::uint64_t boxSize = **size32;
    if (boxSize == 1) {
      const auto size64 = reader.u64be(pos + 8);
      if (!size64) return std::nullopt;
      if (!*size64) break;
      boxSize = **size64;
    } else if (boxSize == 0) {
      // A box that runs to the end of the file gives no end to measure.
      return std::nullopt;
    }
    if (boxSize < 8) break;
    if (boxSize > end - pos) return std::nullopt;
    if (is("mdat") || is("moov") || is("meta")) sawMedia = true;
    if (is("moov") || is("meta")) headers.push_back({pos, pos + boxSize});
    if (is("uuid")) holders.push_back({pos, pos + boxSize});
    pos += boxSize;
  }
  if (!sawMedia || pos <= start || pos - start > maxSize) return std::nullopt;

  // The boxes that describe the file must be read in sequence to the end each one claims: a
  // header cut short and overwritten has boxes that run into whatever was written after it.
  for (const Range& box : headers) {
    if (box.end - box.begin > kIsoBmffMaxHeaderBox) return std::nullopt;
    const auto bytes = reader.read(box.begin, static_cast<std::int64_t>(box.end - box.begin));
    if (!bytes || bytes->size() < box.end - box.begin) return std::nullopt;
    HeaderBoxes walk(*bytes, start, box.begin);
    if (!walk.walkTopLevel()) return std::nullopt;
    // Data named past the boxes that were found lies in a part of the file that is gone.
    if (walk.furthestData() >= pos) return std::nullopt;
    holders.insert(holders.end(), walk.holders().begin(), walk.holders().end());
    const std::vector<Range> named = walk.photos();
    photos.insert(photos.end(), named.begin(), named.end());
    const std::vector<Range> exif = walk.exifItems();
    exifs.insert(exifs.end(), exif.begin(), exif.end());
    const std::vector<ItemPlace> pieces = walk.itemPlaces();
    places.insert(places.end(), pieces.begin(), pieces.end());
    if (walk.unitLengthSize() != 0) unitLengths = agreed(unitLengths, walk.unitLengthSize());
  }

  std::vector<Range> excused;
  std::sort(exifs.begin(), exifs.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::uint64_t exifsUntil = 0;
  int exifsRead = 0;
  for (const Range& exif : exifs) {
    // One that overlaps an earlier one is not how a file lays out its items.
    if (exif.begin < exifsUntil || exif.end > pos) continue;
    if (++exifsRead > kMaxExifItems) break;
    exifsUntil = exif.end;
    if (!exifPlaces(reader, exif, photos, excused)) return std::nullopt;
  }

  // A preview whose item holds more than the preview and filler is the file's own when the
  // item right after it holds what the file says it does: the file was not cut off there.
  std::sort(places.begin(), places.end(), [](const ItemPlace& a, const ItemPlace& b) {
    return a.range.begin != b.range.begin ? a.range.begin < b.range.begin : a.range.end < b.range.end;
  });
  // Four bytes where no decoder configuration says, as the format's writers use.
  const std::size_t unitLengthSize = unitLengths == 0 ? 4 : unitLengths < 0 ? 0 : static_cast<std::size_t>(unitLengths);
  int vouched = 0;
  const SignatureSweep::Vouch vouch = [&](const Range& place) -> BlockReadResult<bool> {
    if (++vouched > kMaxVouchedPlaces) return false;
    const auto next = std::lower_bound(places.begin(), places.end(), place.end,
                                       [](const ItemPlace& p, std::uint64_t at) { return p.range.begin < at; });
    if (next == places.end() || next->range.begin != place.end || next->range.end > pos) return false;
    if (!isType(ByteView(next->type), "hvc1")) return false;
    return holdsCodedUnits(reader, next->range, unitLengthSize);
  };

  // Every sector start is searched, the header's too, since a box cut short may still read
  // well up to the next sector boundary; the photos the file names itself are let be.
  const SignatureSweep::Outcome sweep = SignatureSweep::find(reader, start, {{start, pos}}, std::move(holders),
                                                             std::move(photos), std::move(excused), vouch);
  if (!sweep.readable) return std::nullopt;
  if (sweep.hit) {
    // Cut short and overwritten: the search for the next file starts at that photo.
    return SizeResult{
        .size = *sweep.hit - start, .refinedExt = std::nullopt, .structuralClean = false, .needsFallback = true};
  }
  return SizeResult{.size = pos - start, .refinedExt = std::nullopt, .structuralClean = true, .needsFallback = false};
}

}  // namespace kestrune
