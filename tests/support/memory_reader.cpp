/*
 * MemoryReader serves reads from the held bytes only, while length may report a different size.
 * patternedBytes builds test data whose every byte varies with its index and the seed.
 */
#include "support/memory_reader.hpp"

#include <algorithm>

namespace kestrune::testing {

MemoryReader::MemoryReader(Bytes data, std::optional<std::uint64_t> reportedLength, std::int64_t alignment)
    : data_(std::move(data)), reportedLength_(reportedLength), alignment_(alignment) {}

std::uint64_t MemoryReader::length() const { return reportedLength_.value_or(data_.size()); }

BlockReadResult<Bytes> MemoryReader::read(std::uint64_t at, std::int64_t count) {
  // A read of no bytes, or one at or past the held end, yields an empty block rather than a
  // failure. For example, with 10 bytes held, read(8, 5) gives 2 bytes, since n = min(5, 10 - 8).
  if (count <= 0 || at >= data_.size()) return Bytes{};
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), data_.size() - at);
  const auto begin = data_.begin() + static_cast<std::ptrdiff_t>(at);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(n));
}

Bytes patternedBytes(std::size_t count, std::uint32_t seed) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Mixing the high bits of the index in keeps blocks 256 or 4096 bytes apart distinct.
    const auto x = static_cast<std::uint32_t>(i) * 2654435761u + seed * 40503u;
    out[i] = static_cast<std::uint8_t>((x >> 24) ^ (x >> 13) ^ static_cast<std::uint32_t>(i >> 8));
  }
  return out;
}

}  // namespace kestrune::testing
