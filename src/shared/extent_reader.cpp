#include "shared/extent_reader.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kestrune {

std::shared_ptr<ExtentReader> ExtentReader::make(std::shared_ptr<BlockReader> inner, std::vector<FileExtent> extents) {
  if (!inner || extents.empty() || extents.size() > kMaxExtents) return nullptr;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t innerLength = inner->length();
  std::vector<std::uint64_t> starts;
  starts.reserve(extents.size());
  std::uint64_t total = 0;
  for (const FileExtent& extent : extents) {
    if (extent.length == 0 || extent.length > kMax - extent.offset) return nullptr;
    if (innerLength != 0 && extent.offset + extent.length > innerLength) return nullptr;
    starts.push_back(total);
    // The running sum must hold the whole file, not only each piece's start: two pieces
    // of 2^63 bytes would otherwise wrap the length to 0.
    if (extent.length > kMax - total) return nullptr;
    total += extent.length;
  }
  return std::shared_ptr<ExtentReader>(
      new ExtentReader(std::move(inner), std::move(extents), std::move(starts), total));
}

ExtentReader::ExtentReader(std::shared_ptr<BlockReader> inner, std::vector<FileExtent> extents,
                           std::vector<std::uint64_t> logicalStarts, std::uint64_t length)
    : inner_(std::move(inner)),
      extents_(std::move(extents)),
      logicalStarts_(std::move(logicalStarts)),
      length_(length) {}

std::size_t ExtentReader::pieceHolding(std::uint64_t at) const {
  if (logicalStarts_.size() < 2) return 0;
  std::size_t low = 0;
  std::size_t high = logicalStarts_.size() - 1;
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    if (at < logicalStarts_[middle]) {
      high = middle - 1;
    } else {
      low = middle;
    }
  }
  return low;
}

BlockReadResult<Bytes> ExtentReader::read(std::uint64_t at, std::int64_t count) {
  if (count <= 0 || at >= length_) return Bytes{};

  std::uint64_t remaining = std::min(length_ - at, static_cast<std::uint64_t>(count));
  const std::size_t first = pieceHolding(at);

  // Most reads lie inside one piece: the inner buffer is then the answer as it stands,
  // with no second buffer and no copy.
  if (const std::uint64_t delta = at - logicalStarts_[first]; remaining <= extents_[first].length - delta) {
    auto bytes = inner_->read(extents_[first].offset + delta, static_cast<std::int64_t>(remaining));
    if (bytes && bytes->size() > remaining) bytes->resize(static_cast<std::size_t>(remaining));
    return bytes;
  }

  // Pieces over an inner reader of unknown length can add up to more than memory holds.
  Bytes out;
  if (auto reserved = allocateForRead([&] { out.reserve(static_cast<std::size_t>(remaining)); }); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }

  std::uint64_t position = at;
  for (std::size_t piece = first; piece < extents_.size() && remaining > 0; ++piece) {
    const FileExtent& extent = extents_[piece];
    const std::uint64_t delta = position - logicalStarts_[piece];
    const std::uint64_t available = extent.length - delta;
    const std::uint64_t n = std::min(remaining, available);

    auto bytes = inner_->read(extent.offset + delta, static_cast<std::int64_t>(n));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::size_t got = std::min<std::size_t>(bytes->size(), static_cast<std::size_t>(n));
    out.insert(out.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(got));
    if (got < n) break;  // the device ended early: what was gathered is the answer

    position += n;
    remaining -= n;
  }
  return out;
}

}  // namespace kestrune
