#pragma once
// Finds the JPEG previews that camera raw files carry beside their sensor data, for photos
// whose raw data cannot be decoded (cut short, overwritten): the directories of TIFF-based
// files (CR2, NEF, DNG, ARW, PEF, RW2's JpgFromRaw, ORF's maker-note preview), the header of a
// Fujifilm RAF and the boxes of a Canon CR3 (the preview box, the thumbnail box and the tracks'
// first samples). Every offset comes from the card: each is checked against the photo's size
// before it is followed, and every walk has a fixed bound. A preview is taken only when its own
// header shows a baseline or progressive JPEG with both dimensions. Never throws.

#include <cstdint>
#include <optional>

#include "shared/block_reader.hpp"

namespace kestrune {

struct EmbeddedJpeg {
  std::uint64_t offset = 0;  // from the photo's first byte
  std::uint64_t length = 0;  // bytes of it inside the photo
  std::uint32_t width = 0;   // as its frame header says
  std::uint32_t height = 0;
  bool whole = true;  // its declared end lies inside the photo
  // Exif orientation (1 to 8) to show it upright: the photo's own, else the preview's, else 1.
  std::uint16_t orientation = 1;

  friend bool operator==(const EmbeddedJpeg&, const EmbeddedJpeg&) = default;
};

struct EmbeddedPreviewFinder {
  static constexpr int kMaxDirectories = 64;
  static constexpr std::uint16_t kMaxEntries = 4096;
  static constexpr std::uint32_t kMaxSubIFDs = 64;
  static constexpr int kMaxBoxes = 4096;
  static constexpr int kMaxBoxDepth = 6;
  static constexpr std::size_t kMaxCandidates = 64;
  static constexpr int kMaxJpegMarkers = 1024;

  // The largest preview of the photo of `size` bytes that `reader` holds from offset 0: a whole
  // one before a cut one, then the most pixels. No value when the photo has none this finder
  // knows; read errors are passed on.
  static BlockReadResult<std::optional<EmbeddedJpeg>> largestJpeg(BlockReader& reader, std::uint64_t size);
};

}  // namespace kestrune
