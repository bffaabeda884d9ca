#include "formats/sizers.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/forward_stream.hpp"
#include "formats/header_watcher.hpp"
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
    const std::uint64_t payload = *length - 2u;
    if (!inScan && !fitsHeaderRoom(stream, payload)) return std::nullopt;
    if (!inScan && !isApplicationSegment(code)) {
      consumeWatched(stream, payload, tablesWatcher);
      if (tablesWatcher.hit()) return std::nullopt;
    } else {
      stream.skip(payload);
    }
    if (code == kStartOfScan) {
      if (!inScan) stream.attach(watcher);
      inScan = true;
    }
    marker = inScan ? nextMarker(stream) : adjacentMarker(stream);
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

std::optional<SizeResult> Sizers::isoBmff(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize) {
  const std::uint64_t end = saturatingAdd(start, maxSize);
  std::uint64_t pos = start;
  bool sawMedia = false;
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
    pos += boxSize;
  }
  if (sawMedia && pos > start && pos - start <= maxSize) {
    return SizeResult{.size = pos - start, .refinedExt = std::nullopt, .structuralClean = true, .needsFallback = false};
  }
  return std::nullopt;
}

}  // namespace kestrune
