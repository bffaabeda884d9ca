#pragma once
// Presents the pieces of a fragmented file as one contiguous byte range over the device.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shared/block_reader.hpp"
#include "shared/file_extent.hpp"

namespace kestrune {

class ExtentReader final : public BlockReader {
 public:
  static constexpr std::size_t kMaxExtents = 1024;

  // No reader (nullptr) when the list is empty or longer than kMaxExtents, a piece is
  // empty, a piece's end overflows or lies past a non-zero inner length, or the total
  // length overflows. An inner reader that reports length 0 is not bounds-checked.
  static std::shared_ptr<ExtentReader> make(std::shared_ptr<BlockReader> inner, std::vector<FileExtent> extents);

  std::uint64_t length() const override { return length_; }
  // A short inner read ends the read with what was gathered so far; inner errors pass
  // through unchanged.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  // A fragmented file cannot be handed on as one descriptor range.
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

  const std::vector<FileExtent>& extents() const { return extents_; }

 private:
  ExtentReader(std::shared_ptr<BlockReader> inner, std::vector<FileExtent> extents,
               std::vector<std::uint64_t> logicalStarts, std::uint64_t length);

  std::size_t pieceHolding(std::uint64_t at) const;

  const std::shared_ptr<BlockReader> inner_;
  const std::vector<FileExtent> extents_;
  const std::vector<std::uint64_t> logicalStarts_;
  const std::uint64_t length_;
};

}  // namespace kestrune
