/*
 * Builds and checks the thumbnail record with its fixed 96-byte header. encode writes, in the
 * first 64 bytes, the magic, version, header length, a reserved zero, the 16 key bytes, width,
 * height, row bytes, pixel format, payload length and another reserved zero. It then appends a
 * Sha256 digest over those 64 bytes and the pixels, followed by the pixels. decode reads each
 * field back at the same offsets through the little-endian readers, demands every value encode
 * would have written, and accepts the record only if the recomputed digest matches. Example: 100
 * by 50 pixels gives 400 bytes per row, 20000 payload bytes and a record of 20096 bytes.
 */
#include "thumbnails/thumbnail_cache_record.hpp"

#include <algorithm>

#include "platform/byte_order.hpp"
#include "platform/sha256.hpp"

namespace kestrune::ThumbnailCacheRecord {
namespace {

// decode refuses any other version.
constexpr std::uint16_t kFormatVersion = 1;
// The only pixel format that is written or accepted.
constexpr std::uint32_t kPixelFormatBGRA = 1;

// The record is little-endian throughout.
template <class T>
std::optional<T> readLittleEndian(ByteView bytes, std::int64_t at) {
  // A negative offset is refused before the cast, so it cannot wrap into a huge unsigned offset.
  if (at < 0) return std::nullopt;
  const auto value = readUnsigned(bytes, static_cast<std::uint64_t>(at), sizeof(T), ByteOrder::little);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

template <class T>
void appendLittleEndian(Bytes& out, T value) {
  appendUnsigned(out, value, sizeof(T), ByteOrder::little);
}

// Header bytes first, then pixels; decode feeds the same two spans in the same order to get the
// same digest.
Sha256::Digest recordDigest(ByteView header, ByteView pixels) {
  Sha256 hasher;
  hasher.update(header);
  hasher.update(pixels);
  return hasher.finalize();
}

}  // namespace

const std::array<std::uint8_t, 8>& magic() {
  static const std::array<std::uint8_t, 8> bytes{'K', 'S', 'T', 'H', 'B', 'G', 'R', 'A'};
  return bytes;
}

std::array<std::uint8_t, 16> uuidBytes(const Uuid& uuid) { return uuid.bytes; }

std::optional<std::uint16_t> readUInt16(ByteView bytes, std::int64_t at) {
  return readLittleEndian<std::uint16_t>(bytes, at);
}
std::optional<std::uint32_t> readUInt32(ByteView bytes, std::int64_t at) {
  return readLittleEndian<std::uint32_t>(bytes, at);
}
std::optional<std::uint64_t> readUInt64(ByteView bytes, std::int64_t at) {
  return readLittleEndian<std::uint64_t>(bytes, at);
}

std::optional<Bytes> encode(ByteView pixels, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                            const Uuid& key) {
  // Each side must be 1 to 4096 pixels.
  if (width < 1 || width > kMaximumDimension || height < 1 || height > kMaximumDimension) return std::nullopt;
  // Rows carry no padding, exactly 4 bytes per pixel: width 100 needs bytesPerRow 400.
  if (bytesPerRow != 4 * width) return std::nullopt;
  // Both factors are at most 16384 and 4096, so the product cannot overflow.
  const std::int64_t payloadLength = bytesPerRow * height;
  if (pixels.size() != static_cast<std::uint64_t>(payloadLength)) return std::nullopt;
  if (payloadLength > kMaximumPayloadLength) return std::nullopt;

  Bytes record;
  record.reserve(static_cast<std::size_t>(kHeaderLength + payloadLength));
  record.insert(record.end(), magic().begin(), magic().end());
  appendLittleEndian<std::uint16_t>(record, kFormatVersion);
  appendLittleEndian<std::uint16_t>(record, static_cast<std::uint16_t>(kHeaderLength));
  // Reserved field, written as zero; decode requires it to be zero.
  appendLittleEndian<std::uint32_t>(record, 0);
  const auto keyBytes = uuidBytes(key);
  record.insert(record.end(), keyBytes.begin(), keyBytes.end());
  appendLittleEndian<std::uint32_t>(record, static_cast<std::uint32_t>(width));
  appendLittleEndian<std::uint32_t>(record, static_cast<std::uint32_t>(height));
  appendLittleEndian<std::uint32_t>(record, static_cast<std::uint32_t>(bytesPerRow));
  appendLittleEndian<std::uint32_t>(record, kPixelFormatBGRA);
  appendLittleEndian<std::uint64_t>(record, static_cast<std::uint64_t>(payloadLength));
  appendLittleEndian<std::uint64_t>(record, 0);
  // Here the header must be bytes 0 to 63; any other size means the layout and
  // kDigestedHeaderLength disagree, and no record is produced.
  if (record.size() != static_cast<std::size_t>(kDigestedHeaderLength)) return std::nullopt;

  // The digest fills bytes 64 to 95, just before the pixels it covers.
  const auto digest = recordDigest(ByteView(record), pixels);
  record.insert(record.end(), digest.begin(), digest.end());
  record.insert(record.end(), pixels.begin(), pixels.end());
  // The final check means the digest must be 32 bytes; otherwise no record is produced.
  if (record.size() != static_cast<std::size_t>(kHeaderLength + payloadLength)) return std::nullopt;
  return record;
}

std::optional<Decoded> decode(ByteView record, const Uuid& expectedKey) {
  if (record.size() < static_cast<std::size_t>(kHeaderLength) ||
      record.size() > static_cast<std::size_t>(kMaximumRecordLength)) {
    return std::nullopt;
  }
  // The size check above guarantees at least 96 bytes, so comparing the first 8 cannot run past
  // the end.
  if (!std::equal(magic().begin(), magic().end(), record.begin())) return std::nullopt;
  // A read that fails gives an empty optional, which compares unequal and so also refuses the
  // record.
  if (readUInt16(record, 8) != kFormatVersion) return std::nullopt;
  if (readUInt16(record, 10) != static_cast<std::uint16_t>(kHeaderLength)) return std::nullopt;
  if (readUInt32(record, 12) != 0U) return std::nullopt;
  const auto keyBytes = uuidBytes(expectedKey);
  // The key in bytes 16 to 31 must be the one asked for, so a record filed under another id is
  // never returned.
  for (std::size_t i = 0; i < keyBytes.size(); ++i) {
    if (record[16 + i] != keyBytes[i]) return std::nullopt;
  }
  const auto width = readUInt32(record, 32);
  const auto height = readUInt32(record, 36);
  const auto bytesPerRow = readUInt32(record, 40);
  const auto pixelFormat = readUInt32(record, 44);
  if (!width || !height || !bytesPerRow || pixelFormat != kPixelFormatBGRA) return std::nullopt;
  const auto payloadLength = readUInt64(record, 48);
  if (!payloadLength || readUInt64(record, 56) != 0U) return std::nullopt;
  // A stored length with its top bit set turns negative as an int64 and is refused here.
  if (*width == 0 || *width > kMaximumDimension || *height == 0 || *height > kMaximumDimension ||
      static_cast<std::int64_t>(*payloadLength) < 0) {
    return std::nullopt;
  }
  const auto columns = static_cast<std::int64_t>(*width);
  const auto rows = static_cast<std::int64_t>(*height);
  const auto rowBytes = static_cast<std::int64_t>(*bytesPerRow);
  const auto payload = static_cast<std::int64_t>(*payloadLength);
  if (rowBytes != 4 * columns) return std::nullopt;
  // The payload must equal rows times row bytes, which ties the stated length to the stated
  // dimensions.
  if (payload != rowBytes * rows) return std::nullopt;
  if (payload < 1 || payload > kMaximumPayloadLength) return std::nullopt;
  // No trailing or missing bytes: the record must be exactly the header plus the payload.
  if (record.size() != static_cast<std::size_t>(kHeaderLength + payload)) return std::nullopt;

  const ByteView pixels = record.subspan(static_cast<std::size_t>(kHeaderLength));
  // The digest is recomputed over the same 64 header bytes and the pixels, then compared with
  // bytes 64 to 95.
  const auto digest = recordDigest(record.first(static_cast<std::size_t>(kDigestedHeaderLength)), pixels);
  // Every byte is visited so the time taken says nothing about where a forged digest differs.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    difference = static_cast<std::uint8_t>(difference | (digest[i] ^ record[kDigestedHeaderLength + i]));
  }
  if (difference != 0) return std::nullopt;

  return Decoded{Bytes(pixels.begin(), pixels.end()), columns, rows, rowBytes};
}

}  // namespace kestrune::ThumbnailCacheRecord
