#pragma once
// The few camera tags the results screens show (make, model, dates, body serial), read from
// wherever the photo's container keeps its Exif/TIFF block: JPEG APP1, PNG eXIf, a TIFF file's
// own first directory (also the Olympus and Panasonic header words), the JPEG inside a
// Fujifilm raw file, the Canon CR3 metadata boxes and the HEIF Exif item. Every offset comes
// from the card and is checked against the photo's size before it is followed; every walk has
// a fixed bound. Never throws.

#include <cstdint>
#include <optional>
#include <string>

#include "shared/block_reader.hpp"

namespace kestrune {

// Texts as stored, cut at their first NUL and turned into UTF-8; nothing trimmed.
struct ExifFields {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> dateTime;
  std::optional<std::string> dateTimeOriginal;
  std::optional<std::string> bodySerialNumber;

  friend bool operator==(const ExifFields&, const ExifFields&) = default;
};

struct ExifReader {
  static constexpr int kMaxJpegMarkers = 1024;
  static constexpr int kMaxPngChunks = 10'000;
  static constexpr int kMaxBoxes = 4096;
  static constexpr int kMaxBoxDepth = 6;
  static constexpr std::uint16_t kMaxEntries = 4096;
  // Longer texts are read no further; the service drops anything above 512 bytes anyway.
  static constexpr std::uint32_t kMaxText = 4096;

  // The fields of the photo that starts at `start` and is `size` bytes long; no value when the
  // bytes are no container this reader knows or hold no Exif block. Read errors are passed on.
  static BlockReadResult<std::optional<ExifFields>> read(BlockReader& reader, std::uint64_t start, std::uint64_t size);

  // A TIFF structure (header included) of `length` bytes at `base`. `rootIsExif` reads the
  // first directory as the Exif directory (CR3 keeps that directory in a block of its own).
  static BlockReadResult<std::optional<ExifFields>> readTIFF(BlockReader& reader, std::uint64_t base,
                                                             std::uint64_t length, bool rootIsExif = false);
};

}  // namespace kestrune
