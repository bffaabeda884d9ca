#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"

namespace kestrune {

// Every on-disk and on-wire format the system reads names its byte order per structure (TIFF even per
// file), so readers take the order as a value rather than picking a function per call site.
enum class ByteOrder { little, big };

// Unsigned integer of `width` bytes (0 to 8) at `bytes`; the caller has checked the bounds.
constexpr std::uint64_t readUnsigned(const std::uint8_t* bytes, std::size_t width, ByteOrder order) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint8_t byte = order == ByteOrder::big ? bytes[i] : bytes[width - 1 - i];
    value = (value << 8) | byte;
  }
  return value;
}

constexpr std::uint16_t readBE16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(readUnsigned(bytes, 2, ByteOrder::big));
}
constexpr std::uint32_t readBE32(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(readUnsigned(bytes, 4, ByteOrder::big));
}
constexpr std::uint64_t readBE64(const std::uint8_t* bytes) noexcept { return readUnsigned(bytes, 8, ByteOrder::big); }
constexpr std::uint16_t readLE16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(readUnsigned(bytes, 2, ByteOrder::little));
}
constexpr std::uint32_t readLE32(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(readUnsigned(bytes, 4, ByteOrder::little));
}
constexpr std::uint64_t readLE64(const std::uint8_t* bytes) noexcept {
  return readUnsigned(bytes, 8, ByteOrder::little);
}

// Bounds-checked form for readers of hostile bytes: nothing when `width` bytes at `at` do not fit.
constexpr std::optional<std::uint64_t> readUnsigned(ByteView bytes, std::size_t at, std::size_t width,
                                                    ByteOrder order) noexcept {
  if (width > 8 || at > bytes.size() || width > bytes.size() - at) return std::nullopt;
  return readUnsigned(bytes.data() + at, width, order);
}

// Writes the low `width` bytes (0 to 8) of `value` at the end of `out`, the inverse of readUnsigned.
inline void appendUnsigned(Bytes& out, std::uint64_t value, std::size_t width, ByteOrder order) {
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (order == ByteOrder::big ? width - 1 - i : i);
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace kestrune
