#pragma once
// The on-disk form of one rendered thumbnail: a fixed header, a digest over the header and the
// pixels, then the BGRA pixels. Decoding trusts nothing in the bytes, so a truncated, damaged,
// foreign or misplaced file gives no thumbnail rather than a wrong one.

#include <array>
#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/uuid.hpp"

namespace kestrune::ThumbnailCacheRecord {

inline constexpr std::int64_t kHeaderLength = 96;
inline constexpr std::int64_t kDigestedHeaderLength = 64;
inline constexpr std::int64_t kMaximumDimension = 4096;
inline constexpr std::int64_t kMaximumPayloadLength = 67'108'864;
inline constexpr std::int64_t kMaximumRecordLength = kHeaderLength + kMaximumPayloadLength;

struct Decoded {
  Bytes pixels;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
};

// "KSTHBGRA".
const std::array<std::uint8_t, 8>& magic();

// One complete record, or nothing when the pixels do not describe a valid unpadded BGRA bitmap.
std::optional<Bytes> encode(ByteView pixels, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                            const Uuid& key);

// Nothing on any mismatch: header fields, key, length or digest.
std::optional<Decoded> decode(ByteView record, const Uuid& expectedKey);

std::array<std::uint8_t, 16> uuidBytes(const Uuid& uuid);

// Little-endian readers; nothing when the offset is negative or the value runs past the end.
std::optional<std::uint16_t> readUInt16(ByteView bytes, std::int64_t at);
std::optional<std::uint32_t> readUInt32(ByteView bytes, std::int64_t at);
std::optional<std::uint64_t> readUInt64(ByteView bytes, std::int64_t at);

}  // namespace kestrune::ThumbnailCacheRecord
