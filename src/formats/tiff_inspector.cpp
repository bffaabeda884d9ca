#include "formats/tiff_inspector.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "formats/file_signature.hpp"
#include "formats/signature_sweep.hpp"
#include "platform/ascii_case.hpp"
#include "platform/byte_order.hpp"
#include "platform/utf8.hpp"

namespace kestrune {

namespace {

using Bytes4 = std::array<std::uint8_t, 4>;

constexpr std::uint16_t kTagMake = 0x010F;
constexpr std::uint16_t kTagModel = 0x0110;
constexpr std::uint16_t kTagStripOffsets = 0x0111;
constexpr std::uint16_t kTagStripByteCounts = 0x0117;
constexpr std::uint16_t kTagTileOffsets = 0x0144;
constexpr std::uint16_t kTagTileByteCounts = 0x0145;
constexpr std::uint16_t kTagSubIFDs = 0x014A;
constexpr std::uint16_t kTagThumbnailStart = 0x0201;
constexpr std::uint16_t kTagThumbnailLength = 0x0202;
constexpr std::uint16_t kTagExifIFD = 0x8769;
constexpr std::uint16_t kTagDNGVersion = 0xC612;
constexpr std::uint16_t kTagMakerNote = 0x927C;
constexpr std::uint16_t kTagPhotoshop = 0x8649;
constexpr std::uint16_t kTagDNGPrivateData = 0xC634;
// Panasonic's own tags in the first directory of an RW2.
constexpr std::uint16_t kTagPanasonicSensorWidth = 0x0002;
constexpr std::uint16_t kTagPanasonicSensorHeight = 0x0003;
constexpr std::uint16_t kTagPanasonicRawFormat = 0x002D;
constexpr std::uint16_t kTagPanasonicRawDataOffset = 0x0118;
// The first raw format without a fixed packing (lossless compression).
constexpr std::uint16_t kPanasonicFirstVariableFormat = 8;
// The densest packing of Panasonic's fixed-rate raw formats.
constexpr std::uint64_t kPanasonicPixelsPerPacket = 14;
constexpr std::uint64_t kPanasonicBytesPerPacket = 16;

constexpr char kRafMagic[] = "FUJIFILMCCD-RAW";
// Offset and length pairs of the RAF header, big-endian: the embedded JPEG, the metadata
// directory and the sensor data; dual-shot cameras add a second metadata and sensor block.
constexpr std::uint64_t kRafJpegPair = 84;
constexpr std::array<std::uint64_t, 2> kRafFirstShotPairs = {92, 100};
constexpr std::array<std::uint64_t, 2> kRafSecondShotPairs = {120, 128};

constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeASCII = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeIFD = 13;

constexpr std::uint16_t kMagicTIFF = 0x002A;
constexpr std::uint16_t kMagicOlympusRO = 0x4F52;
constexpr std::uint16_t kMagicOlympusRS = 0x5352;
constexpr std::uint16_t kMagicPanasonic = 0x0055;

// The first signature of another photo on a sector start inside the file, which means it
// was cut short there; none when there is none, and no answer when a read fails. A single
// piece of image data may be a photo in its own right (a preview, a thumbnail); the maker's
// notes and blocks kept for other programs hold previews of their own.
std::optional<std::optional<std::uint64_t>> foreignSignature(BlockReader& reader, std::uint64_t start,
                                                             std::uint64_t extent,
                                                             const std::vector<TIFFInspector::IFDResult::Data>& data) {
  std::vector<SignatureSweep::Range> holders;
  std::vector<SignatureSweep::Range> photos;
  // Offsets were checked against the inspected range, which lies within the source.
  for (const auto& piece : data) {
    if (piece.holder) holders.push_back({start + piece.begin, start + piece.end});
    if (piece.single) photos.push_back({start + piece.begin, start + piece.end});
  }
  const auto sweep =
      SignatureSweep::find(reader, start, {{start, start + extent}}, std::move(holders), std::move(photos));
  if (!sweep.readable) return std::nullopt;
  return sweep.hit;
}

ByteOrder orderOf(const TIFFInspector::Ctx& ctx) { return ctx.bigEndian ? ByteOrder::big : ByteOrder::little; }

// Whether `count` bytes at `rel` lie within the inspected range and can be addressed.
bool withinLimit(const TIFFInspector::Ctx& ctx, std::uint64_t rel, std::uint64_t count) {
  return rel <= ctx.limit && count <= ctx.limit - rel && rel <= UINT64_MAX - ctx.base;
}

// Reads exactly `count` bytes at a relative offset: no value when they are not all there.
BlockReadResult<std::optional<Bytes>> readExact(const TIFFInspector::Ctx& ctx, std::uint64_t rel, std::uint64_t count) {
  if (!withinLimit(ctx, rel, count) || count > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::optional<Bytes>{};
  }
  auto bytes = ctx.reader.read(ctx.base + rel, static_cast<std::int64_t>(count));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() < count) return std::optional<Bytes>{};
  bytes->resize(static_cast<std::size_t>(count));
  return std::optional<Bytes>{std::move(*bytes)};
}

template <class T>
BlockReadResult<std::optional<T>> readNumber(const TIFFInspector::Ctx& ctx, std::uint64_t rel) {
  auto bytes = readExact(ctx, rel, sizeof(T));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>{};
  return std::optional<T>{static_cast<T>(readUnsigned((*bytes)->data(), sizeof(T), orderOf(ctx)))};
}

// UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::u32string decodeUTF8Lossy(ByteView bytes) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const UTF8Sequence sequence = decodeUTF8(bytes, i);
    out.push_back(sequence.scalar);
    i += sequence.length;
  }
  return out;
}

// Spaces, tabs and the other horizontal spaces; line breaks are kept.
bool isHorizontalSpace(char32_t point) {
  return point == U'\t' || point == U' ' || point == 0xA0 || point == 0x1680 || (point >= 0x2000 && point <= 0x200A) ||
         point == 0x202F || point == 0x205F || point == 0x3000;
}

struct Pair {
  std::optional<std::vector<std::uint64_t>> first;
  std::optional<std::vector<std::uint64_t>> second;
};

// Offsets paired with lengths: both or neither, equally many, each non-zero and inside the
// range. Gives the furthest end, or none when the pair is malformed.
std::optional<std::uint64_t> pairedExtent(const Pair& pair, std::uint64_t limit) {
  if (pair.first.has_value() != pair.second.has_value()) return std::nullopt;
  if (!pair.first) return 0;
  const auto& offsets = *pair.first;
  const auto& lengths = *pair.second;
  if (offsets.empty() || offsets.size() != lengths.size()) return std::nullopt;
  std::uint64_t furthest = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] == 0 || lengths[i] == 0) return std::nullopt;
    if (lengths[i] > UINT64_MAX - offsets[i] || offsets[i] + lengths[i] > limit) return std::nullopt;
    furthest = std::max(furthest, offsets[i] + lengths[i]);
  }
  return furthest;
}

bool acceptsLongs(std::uint16_t type) { return type == kTypeShort || type == kTypeLong; }
bool acceptsPointer(std::uint16_t type) { return type == kTypeIFD || type == kTypeLong; }

}  // namespace

std::uint64_t TIFFInspector::typeSize(std::uint16_t type) {
  static constexpr std::array<std::uint64_t, 18> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8};
  return type < kSizes.size() ? kSizes[type] : 0;
}

BlockReadResult<std::optional<std::uint16_t>> TIFFInspector::u16(const Ctx& ctx, std::uint64_t atRel) {
  return readNumber<std::uint16_t>(ctx, atRel);
}

BlockReadResult<std::optional<std::uint32_t>> TIFFInspector::u32(const Ctx& ctx, std::uint64_t atRel) {
  return readNumber<std::uint32_t>(ctx, atRel);
}

BlockReadResult<std::optional<std::string>> TIFFInspector::readASCII(const Ctx& ctx, std::uint64_t dataRel,
                                                                     std::uint64_t count) {
  if (count == 0) return std::optional<std::string>{};
  auto bytes = readExact(ctx, dataRel, std::min<std::uint64_t>(count, kMaxASCII));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<std::string>{};
  const Bytes& raw = **bytes;
  const auto nul = std::find(raw.begin(), raw.end(), std::uint8_t{0});
  std::u32string points = decodeUTF8Lossy(ByteView(raw.data(), static_cast<std::size_t>(nul - raw.begin())));
  const auto first = std::find_if_not(points.begin(), points.end(), isHorizontalSpace);
  const auto last = std::find_if_not(points.rbegin(), points.rend(), isHorizontalSpace).base();
  std::string text;
  for (auto it = first; it < last; ++it) appendUTF8(text, *it);
  return std::optional<std::string>{std::move(text)};
}

BlockReadResult<std::optional<std::vector<std::uint64_t>>> TIFFInspector::readLongs(const Ctx& ctx, std::uint16_t type,
                                                                                    std::uint64_t dataRel,
                                                                                    std::uint64_t count) {
  using Longs = std::optional<std::vector<std::uint64_t>>;
  if (count < 1 || count > kMaxValues) return Longs{};
  std::size_t width = 0;
  if (type == kTypeShort) {
    width = 2;
  } else if (type == kTypeLong || type == kTypeIFD) {
    width = 4;
  } else {
    return Longs{};
  }
  auto bytes = readExact(ctx, dataRel, count * width);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return Longs{};
  std::vector<std::uint64_t> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = readUnsigned((*bytes)->data() + i * width, width, orderOf(ctx));
  }
  return Longs{std::move(values)};
}

BlockReadResult<std::optional<TIFFInspector::IFDResult>> TIFFInspector::parseIFD(const Ctx& ctx, std::uint64_t ifdRel) {
  using Parsed = std::optional<IFDResult>;
  const Parsed refuse;
  if (ifdRel < 8 || ifdRel > ctx.limit || ctx.limit - ifdRel < 6) return refuse;

  const auto count = u16(ctx, ifdRel);
  if (!count) return std::unexpected(count.error());
  if (!*count || **count > kMaxEntries) return refuse;

  const std::uint64_t entriesRel = ifdRel + 2;
  const std::uint64_t entriesSize = std::uint64_t{12} * **count;
  const std::uint64_t entriesEnd = entriesRel + entriesSize;  // ifdRel <= limit, so no wrap
  if (entriesEnd > UINT64_MAX - 4 || entriesEnd + 4 > ctx.limit) return refuse;

  IFDResult result;
  result.extent = entriesEnd + 4;

  const auto block = readExact(ctx, entriesRel, entriesSize);
  if (!block) return std::unexpected(block.error());
  if (!*block) return refuse;
  const Bytes& entries = **block;

  Pair strips;
  Pair tiles;
  std::optional<std::uint16_t> sensorWidth;
  std::optional<std::uint16_t> sensorHeight;
  std::optional<std::uint64_t> thumbnailStart;
  std::optional<std::uint64_t> thumbnailLength;
  bool sawSubIFDs = false;
  bool sawExif = false;

  for (std::size_t index = 0; index < **count; ++index) {
    const std::uint8_t* entry = entries.data() + index * 12;
    const auto tag = static_cast<std::uint16_t>(readUnsigned(entry, 2, orderOf(ctx)));
    const auto type = static_cast<std::uint16_t>(readUnsigned(entry + 2, 2, orderOf(ctx)));
    const std::uint64_t valueCount = readUnsigned(entry + 4, 4, orderOf(ctx));

    const std::uint64_t elementSize = typeSize(type);
    // The element size is at most 8 and the count below 2^32, so the product cannot wrap.
    if (elementSize == 0) return refuse;
    const std::uint64_t byteSize = elementSize * valueCount;
    std::uint64_t dataRel = entriesRel + index * 12 + 8;
    if (byteSize >= 5) {
      dataRel = readUnsigned(entry + 8, 4, orderOf(ctx));
      if (byteSize > ctx.limit || dataRel > ctx.limit - byteSize) return refuse;
      result.extent = std::max(result.extent, dataRel + byteSize);
      // The maker's notes and the blocks kept for other programs hold previews of their own.
      if (tag == kTagMakerNote || tag == kTagPhotoshop || tag == kTagDNGPrivateData) {
        result.data.push_back({dataRel, dataRel + byteSize, false, true});
      }
    }

    // Reads one list-valued tag that may occur once per directory.
    const auto takeLongs = [&](std::optional<std::vector<std::uint64_t>>& slot) -> BlockReadResult<bool> {
      if (slot) return false;
      auto values = readLongs(ctx, type, dataRel, valueCount);
      if (!values) return std::unexpected(values.error());
      if (!*values || (*values)->empty()) return false;
      slot = std::move(**values);
      return true;
    };
    const auto takeText = [&](std::string& slot) -> BlockReadResult<bool> {
      auto text = readASCII(ctx, dataRel, valueCount);
      if (!text) return std::unexpected(text.error());
      if (!*text) return false;
      slot = std::move(**text);
      return true;
    };

    BlockReadResult<bool> accepted = true;
    switch (tag) {
      case kTagMake:
        accepted = type == kTypeASCII && valueCount >= 1 ? takeText(result.make) : false;
        break;
      case kTagModel:
        accepted = type == kTypeASCII && valueCount >= 1 ? takeText(result.model) : false;
        break;
      case kTagStripOffsets:
      case kTagStripByteCounts:
      case kTagTileOffsets:
      case kTagTileByteCounts: {
        Pair& pair = (tag == kTagStripOffsets || tag == kTagStripByteCounts) ? strips : tiles;
        auto& slot = (tag == kTagStripOffsets || tag == kTagTileOffsets) ? pair.first : pair.second;
        accepted = acceptsLongs(type) && valueCount >= 1 && valueCount <= kMaxValues ? takeLongs(slot) : false;
        break;
      }
      case kTagSubIFDs:
      case kTagExifIFD: {
        const bool isSub = tag == kTagSubIFDs;
        bool& seen = isSub ? sawSubIFDs : sawExif;
        const std::uint64_t maxCount = isSub ? kMaxSubIFDs : 1;
        std::optional<std::vector<std::uint64_t>> pointers;
        if (seen || !acceptsPointer(type) || valueCount < 1 || valueCount > maxCount) {
          accepted = false;
          break;
        }
        seen = true;
        accepted = takeLongs(pointers);
        if (accepted && *accepted) {
          for (const std::uint64_t pointer : *pointers) {
            if (pointer == 0 || pointer > UINT32_MAX) {
              accepted = false;
              break;
            }
            result.childIFDs.push_back(static_cast<std::uint32_t>(pointer));
          }
        }
        break;
      }
      case kTagThumbnailStart:
      case kTagThumbnailLength: {
        auto& slot = tag == kTagThumbnailStart ? thumbnailStart : thumbnailLength;
        std::optional<std::vector<std::uint64_t>> value;
        accepted = !slot && acceptsLongs(type) && valueCount == 1 ? takeLongs(value) : false;
        if (accepted && *accepted) slot = value->front();
        break;
      }
      case kTagDNGVersion:
        accepted = type == kTypeByte && valueCount == 4;
        if (*accepted) result.isDNG = true;
        break;
      case kTagPanasonicSensorWidth:
      case kTagPanasonicSensorHeight:
      case kTagPanasonicRawFormat:
      case kTagPanasonicRawDataOffset: {
        // Only a Panasonic file gives these numbers this meaning; one of another type or
        // count is left alone like any tag the walk does not know.
        if (!ctx.panasonic || !acceptsLongs(type) || valueCount != 1) break;
        std::optional<std::vector<std::uint64_t>> value;
        accepted = takeLongs(value);
        if (!accepted || !*accepted) break;
        const std::uint64_t number = value->front();
        if (tag == kTagPanasonicRawDataOffset) {
          result.rawDataOffset = number;
        } else if (type == kTypeShort) {
          auto& slot = tag == kTagPanasonicSensorWidth    ? sensorWidth
                       : tag == kTagPanasonicSensorHeight ? sensorHeight
                                                          : result.rawFormat;
          slot = static_cast<std::uint16_t>(number);
        }
        break;
      }
      default:
        break;
    }
    if (!accepted) return std::unexpected(accepted.error());
    if (!*accepted) return refuse;
  }

  if (ctx.panasonic) {
    // The strip offset of a Panasonic file is 0xFFFFFFFF where RawDataOffset must be used,
    // and its byte count may be an uncompressed size or zero: a pair that does not fit is
    // the maker's, not damage, and measures nothing.
    if (!result.rawDataOffset && strips.first && strips.first->front() != 0 && strips.first->front() != UINT32_MAX) {
      result.rawDataOffset = strips.first->front();
    }
    if (!pairedExtent(strips, ctx.limit)) strips = Pair{};
    if (sensorWidth && sensorHeight) result.sensorPixels = std::uint64_t{*sensorWidth} * *sensorHeight;
  }
  for (const Pair* pair : {&strips, &tiles}) {
    const auto furthest = pairedExtent(*pair, ctx.limit);
    if (!furthest) return refuse;
    result.extent = std::max(result.extent, *furthest);
    if (pair->first) {
      const auto nearest = std::min_element(pair->first->begin(), pair->first->end());
      result.data.push_back({*nearest, *furthest, pair->first->size() == 1});
    }
  }

  if (thumbnailStart.has_value() != thumbnailLength.has_value()) return refuse;
  if (thumbnailStart) {
    if (*thumbnailStart == 0 || *thumbnailLength == 0 || *thumbnailLength > ctx.limit ||
        *thumbnailStart > ctx.limit - *thumbnailLength) {
      return refuse;
    }
    result.extent = std::max(result.extent, *thumbnailStart + *thumbnailLength);
    result.data.push_back({*thumbnailStart, *thumbnailStart + *thumbnailLength, true});
  }

  const auto next = u32(ctx, entriesEnd);
  if (!next) return std::unexpected(next.error());
  if (!*next) return refuse;
  result.nextIFD = **next;
  return Parsed{std::move(result)};
}

std::optional<SizeResult> TIFFInspector::inspect(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize,
                                                 std::string_view currentExt) {
  std::uint64_t avail = maxSize;
  if (const std::uint64_t length = reader.length(); length != 0) {
    if (length < start) return std::nullopt;
    avail = std::min(length - start, maxSize);
  }
  if (avail < 8 || avail > UINT64_MAX - start) return std::nullopt;

  const auto header = reader.read(start, 4);
  if (!header || header->size() < 4) return std::nullopt;
  const Bytes& h = *header;
  if (std::memcmp(h.data(), kRafMagic, 4) == 0) return inspectRAF(reader, start, avail, currentExt);
  bool bigEndian = false;
  bool isRW2 = false;
  if (h[0] == 'M' && h[1] == 'M') {
    bigEndian = true;
    const std::uint16_t word = readBE16(h.data() + 2);
    if (word != kMagicTIFF && word != kMagicOlympusRO) return std::nullopt;
  } else if (h[0] == 'I' && h[1] == 'I') {
    const std::uint16_t word = readLE16(h.data() + 2);
    if (word != kMagicTIFF && word != kMagicOlympusRO && word != kMagicOlympusRS && word != kMagicPanasonic) {
      return std::nullopt;
    }
    isRW2 = word == kMagicPanasonic;
  } else {
    return std::nullopt;
  }

  const Ctx ctx{reader, start, bigEndian, avail, isRW2};
  const auto first = u32(ctx, 4);
  if (!first || !*first) return std::nullopt;
  const std::uint64_t firstIFD = **first;
  // A directory needs room for its count and at least its next pointer.
  const auto plausible = [avail](std::uint64_t offset) {
    return offset >= 8 && offset <= avail && avail - offset >= 6;
  };
  if (!plausible(firstIFD)) return std::nullopt;

  std::deque<std::uint64_t> queue{firstIFD};
  std::unordered_set<std::uint64_t> queued{firstIFD};
  std::unordered_set<std::uint64_t> parsed;
  std::size_t queuedCount = 1;
  std::uint64_t extent = 8;
  std::string make;
  std::string model;
  bool isDNG = false;
  std::optional<std::uint64_t> rawDataOffset;
  std::uint64_t sensorPixels = 0;
  std::optional<std::uint16_t> rawFormat;
  std::vector<IFDResult::Data> data;

  // At most kMaxDirectories offsets are ever queued, so the walk ends.
  while (!queue.empty()) {
    const std::uint64_t offset = queue.front();
    queue.pop_front();
    if (!parsed.insert(offset).second || parsed.size() > kMaxDirectories) return std::nullopt;
    const auto ifd = parseIFD(ctx, offset);
    if (!ifd || !*ifd) return std::nullopt;
    const IFDResult& r = **ifd;
    extent = std::max(extent, r.extent);
    if (!r.make.empty()) make = r.make;
    if (!r.model.empty()) model = r.model;
    isDNG = isDNG || r.isDNG;
    if (r.data.size() > kMaxDataPieces - data.size()) return std::nullopt;
    data.insert(data.end(), r.data.begin(), r.data.end());
    // The raw directory comes first; a later one cannot move its data.
    if (!rawDataOffset && r.rawDataOffset) {
      rawDataOffset = r.rawDataOffset;
      sensorPixels = r.sensorPixels;
      rawFormat = r.rawFormat;
    }

    std::vector<std::uint64_t> children;
    if (r.nextIFD != 0) children.push_back(r.nextIFD);
    children.insert(children.end(), r.childIFDs.begin(), r.childIFDs.end());
    for (const std::uint64_t child : children) {
      // A loop or a directory shared by two parents refuses the file.
      if (!plausible(child) || queued.contains(child) || queuedCount >= kMaxDirectories) return std::nullopt;
      queued.insert(child);
      queue.push_back(child);
      ++queuedCount;
    }
  }

  if (extent > avail) return std::nullopt;
  std::string refined = refineExtension(currentExt, make, model, isDNG);
  SizeResult result{.size = extent, .refinedExt = std::nullopt, .structuralClean = true, .needsFallback = false};
  // Panasonic raw data lies outside anything the directories describe, so the size found
  // here is only where the search for the file's end begins.
  if (isRW2 || (!isDNG && refined == "rw2")) {
    result.needsFallback = true;
    result.structuralClean = false;
  } else {
    const auto cut = foreignSignature(reader, start, extent, data);
    if (!cut) return std::nullopt;
    if (*cut) {
      // Cut short and overwritten: the search for the next file starts at that photo.
      result.size = **cut - start;
      result.needsFallback = true;
      result.structuralClean = false;
    }
  }
  if (isRW2 && rawDataOffset) {
    std::uint64_t rawAtLeast = 1;
    if (sensorPixels != 0 && (!rawFormat || *rawFormat < kPanasonicFirstVariableFormat)) {
      // At most 2^32 pixels, so neither step can wrap.
      rawAtLeast =
          (sensorPixels + kPanasonicPixelsPerPacket - 1) / kPanasonicPixelsPerPacket * kPanasonicBytesPerPacket;
    }
    // The offset came from 32 bits, so the sum cannot wrap either.
    result.wholeAtLeast = std::max(extent, *rawDataOffset + rawAtLeast);
  }
  result.refinedExt = std::move(refined);
  return result;
}

std::optional<SizeResult> TIFFInspector::inspectRAF(BlockReader& reader, std::uint64_t start, std::uint64_t avail,
                                                    std::string_view currentExt) {
  if (avail < kRafHeaderSize || avail > UINT64_MAX - start) return std::nullopt;
  const std::uint64_t headerRead = std::min(avail, kRafDualHeaderSize);
  const auto header = reader.read(start, static_cast<std::int64_t>(headerRead));
  if (!header || header->size() < headerRead) return std::nullopt;
  const ByteView h(header->data(), static_cast<std::size_t>(headerRead));
  if (std::memcmp(h.data(), kRafMagic, sizeof kRafMagic - 1) != 0) return std::nullopt;

  struct Block {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  const auto blockAt = [&h](std::uint64_t at) -> std::optional<Block> {
    const auto offset = readUnsigned(h, static_cast<std::size_t>(at), 4, ByteOrder::big);
    const auto length = readUnsigned(h, static_cast<std::size_t>(at) + 4, 4, ByteOrder::big);
    if (!offset || !length) return std::nullopt;
    return Block{*offset, *length};
  };

  const auto jpeg = blockAt(kRafJpegPair);
  if (!jpeg || jpeg->offset < kRafHeaderSize || jpeg->length == 0) return std::nullopt;
  std::vector<Block> blocks{*jpeg};
  for (const std::uint64_t at : kRafFirstShotPairs) {
    const auto block = blockAt(at);
    if (!block) return std::nullopt;
    blocks.push_back(*block);
  }
  // The second shot's pairs are header only when no block starts before they end.
  std::uint64_t headerEnd = kRafHeaderSize;
  const auto firstData = std::min_element(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return (a.length == 0 ? UINT64_MAX : a.offset) < (b.length == 0 ? UINT64_MAX : b.offset);
  });
  if (firstData->offset >= kRafDualHeaderSize && headerRead == kRafDualHeaderSize) {
    headerEnd = kRafDualHeaderSize;
    for (const std::uint64_t at : kRafSecondShotPairs) {
      const auto block = blockAt(at);
      if (!block) return std::nullopt;
      blocks.push_back(*block);
    }
  }

  std::uint64_t extent = headerEnd;
  for (const Block& block : blocks) {
    // An empty block is one this camera does not write.
    if (block.length == 0) continue;
    // Both numbers came from 32 bits, so the end cannot wrap.
    if (block.offset < headerEnd) return std::nullopt;
    extent = std::max(extent, block.offset + block.length);
  }
  // Cut short: the fallback search measures what is left.
  if (extent > avail) return std::nullopt;

  // The directory's JPEG must be one, or the directory is not this file's.
  const auto magic = reader.read(start + jpeg->offset, 3);
  if (!magic || magic->size() < 3 || (*magic)[0] != 0xFF || (*magic)[1] != 0xD8 || (*magic)[2] != 0xFF) {
    return std::nullopt;
  }
  return SizeResult{
      .size = extent, .refinedExt = std::string(currentExt), .structuralClean = true, .needsFallback = false};
}

std::string TIFFInspector::refineExtension(std::string_view currentExt, std::string_view make, std::string_view,
                                           bool isDNG) {
  if (isDNG) return "dng";
  const std::string upper = asciiUppercased(make);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMakers = {{
      {"NIKON", "nef"},
      {"SONY", "arw"},
      {"PENTAX", "pef"},
      {"RICOH", "pef"},
      {"PANASONIC", "rw2"},
      {"LEICA", "rw2"},
      {"SAMSUNG", "srw"},
      {"KODAK", "dcr"},
      {"EPSON", "erf"},
  }};
  for (const auto& [needle, ext] : kMakers) {
    if (upper.find(needle) != std::string::npos) return std::string(ext);
  }
  return std::string(currentExt);
}

}  // namespace kestrune
