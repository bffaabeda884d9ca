/*
 * Checks and encodes the byte ranges a decode request names within a device or file.
 * DecodeRange::isValid accepts either one contiguous span or a list of extents whose lengths add
 * up exactly to the range size, with every end inside the device length. DecodeExtents packs
 * extent lists as 16-byte little-endian records and reads them back, and the hash folds the same
 * fields that make two ranges equal.
 */
#include "shared/decode_protocol.hpp"

#include <limits>

#include "platform/byte_order.hpp"

namespace kestrune {

namespace {

constexpr std::uint64_t kMaximumSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

bool DecodeRange::isValid(std::uint64_t deviceLength) const noexcept {
  if (size < 1 || size > kMaximumSize) return false;
  // A zero-length device or one beyond the signed 64-bit range cannot hold a valid range.
  if (deviceLength < 1 || deviceLength > kMaximumSigned) return false;

  if (!extents || extents->empty()) {
    if (offset > kMaximumSigned) return false;
    // Both terms are below 2^63, so the sum cannot wrap.
    return offset + size <= deviceLength;
  }

  const auto& pieces = *extents;
  if (pieces.size() > kMaximumExtents) return false;
  // The first extent must begin at the range's own offset. E.g. size 8192 with extents (0, 4096)
  // and (65536, 4096) on a 1 MiB device passes, since the lengths sum to 8192 and both ends fit.
  if (pieces.front().offset != offset) return false;
  std::uint64_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.length < 1 || piece.length > kMaximumSize) return false;
    if (piece.offset > kMaximumSigned) return false;
    const std::uint64_t end = piece.offset + piece.length;  // < 2^63 + 2^28: no wrap
    if (end > deviceLength || end > kMaximumSigned) return false;
    total += piece.length;  // at most 1024 × 2^28: no wrap
    // Stopping as soon as the sum exceeds size rejects lists that are too long without finishing
    // the loop.
    if (total > size) return false;
  }
  return total == size;
}

Bytes DecodeExtents::encode(const std::optional<std::vector<FileExtent>>& extents) {
  Bytes out;
  // Absent, empty and one-extent lists all encode to no bytes, because a single extent adds
  // nothing over offset and size.
  if (!extents || extents->size() < 2) return out;
  out.reserve(extents->size() * 16);
  for (const auto& piece : *extents) {
    appendUnsigned(out, piece.offset, 8, ByteOrder::little);
    appendUnsigned(out, piece.length, 8, ByteOrder::little);
  }
  return out;
}

std::optional<std::vector<FileExtent>> DecodeExtents::decode(ByteView bytes) {
  // Each record is an 8-byte offset followed by an 8-byte length, so any other length is
  // malformed. Zero bytes decode to an empty list, which isValid treats like absent extents.
  if (bytes.size() % 16 != 0) return std::nullopt;
  const std::size_t count = bytes.size() / 16;
  if (count > DecodeRange::kMaximumExtents) return std::nullopt;
  std::vector<FileExtent> pieces;
  pieces.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pieces.push_back(FileExtent{readLE64(bytes.data() + i * 16), readLE64(bytes.data() + i * 16 + 8)});
  }
  return pieces;
}

bool DecodeBounds::validExtension(std::string_view extension) noexcept {
  // Only ASCII letters and digits, so a leading dot or a path separator fails.
  if (extension.empty() || extension.size() > kMaximumExtensionBytes) return false;
  for (char c : extension) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) return false;
  }
  return true;
}

}  // namespace kestrune

std::size_t std::hash<kestrune::DecodeRange>::operator()(const kestrune::DecodeRange& range) const noexcept {
  // Mixes each value in with shifts of the running seed, so the same fields in another order
  // usually give another hash.
  auto mix = [](std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  std::size_t h = std::hash<std::uint64_t>{}(range.offset);
  h = mix(h, std::hash<std::uint64_t>{}(range.size));
  // Absent and empty lists are different values and should usually hash apart.
  h = mix(h, range.extents ? 1 : 0);
  if (range.extents) {
    for (const auto& piece : *range.extents) h = mix(h, std::hash<kestrune::FileExtent>{}(piece));
  }
  return h;
}
