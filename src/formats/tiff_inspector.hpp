#pragma once
// Sizes a TIFF-family camera file (CR2, ORF, RW2, NEF, DNG, plain TIFF, ...) by walking every
// reachable directory and taking the furthest byte any directory, tag value, strip, tile or
// embedded thumbnail occupies. It reads the make and the DNG version to choose a better
// extension. Strict on purpose: any malformed directory gives no result, and the hit is then
// sized by searching for the next signature instead. Never throws.
//
// Two camera formats the signature table sends here need more than the plain walk:
// - A Fujifilm RAF is not a TIFF at all: its header holds a directory of blocks (the embedded
//   JPEG, the metadata and the sensor data, a second metadata and sensor block for dual-shot
//   cameras), and the file ends where the furthest of them ends.
// - A Panasonic RW2 is a TIFF whose raw data has no length anywhere: the maker's strip tags
//   hold an unusable offset (0xFFFFFFFF) or an uncompressed or zero byte count (such a pair
//   is passed over, not refused), and readers take the raw data from RawDataOffset to the
//   end of the file. Its size is therefore only a
//   lower bound, and `wholeAtLeast` says how long a whole file is at least: everything the
//   directories describe, and the raw data at 16 bytes per 14 sensor pixels, the densest
//   packing of the maker's fixed-rate raw formats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/size_result.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

struct TIFFInspector {
  static constexpr std::size_t kMaxDirectories = 256;
  static constexpr std::uint16_t kMaxEntries = 4096;
  static constexpr std::uint32_t kMaxValues = 65'536;
  static constexpr std::uint32_t kMaxSubIFDs = 256;
  static constexpr std::uint32_t kMaxASCII = 128;

  // One inspection: every TIFF offset is relative to `base` and must stay within `limit`.
  struct Ctx {
    BlockReader& reader;
    std::uint64_t base = 0;
    bool bigEndian = false;
    std::uint64_t limit = 0;
    // A Panasonic raw file: strip tags give only where the raw data begins, and the maker's
    // sensor tags are read.
    bool panasonic = false;
  };

  struct IFDResult {
    std::uint64_t extent = 0;  // furthest relative byte end found in this directory
    std::uint32_t nextIFD = 0;
    std::vector<std::uint32_t> childIFDs;  // SubIFDs and the Exif directory, in tag order
    std::string make;
    std::string model;
    bool isDNG = false;
    // Read only in a Panasonic file.
    std::optional<std::uint64_t> rawDataOffset;  // RawDataOffset, else the first usable strip offset
    std::uint64_t sensorPixels = 0;              // SensorWidth × SensorHeight, 0 when either is missing
    std::optional<std::uint16_t> rawFormat;
    // Where this directory's image data, thumbnail and larger tag values lie, relative like every
    // offset.
    struct Data {
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      // One piece only: a preview or thumbnail is stored whole, never split.
      bool single = false;
      // A tag value that holds data of its own kind (the maker's notes), previews among it.
      bool holder = false;
    };
    std::vector<Data> data;
  };

  // The most pieces of data and tag values one file may describe; real files hold hundreds.
  static constexpr std::size_t kMaxDataPieces = 65'536;

  // A Fujifilm RAF's header directory.
  static constexpr std::uint64_t kRafHeaderSize = 108;      // through the first sensor block's length
  static constexpr std::uint64_t kRafDualHeaderSize = 136;  // through the second sensor block's length

  // `currentExt` is the extension of the signature that matched the hit.
  static std::optional<SizeResult> inspect(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize,
                                           std::string_view currentExt);
  // The RAF walk alone; `avail` bytes from `start` are there to be read.
  static std::optional<SizeResult> inspectRAF(BlockReader& reader, std::uint64_t start, std::uint64_t avail,
                                              std::string_view currentExt);

  // No directory when it is malformed; read errors are passed on.
  static BlockReadResult<std::optional<IFDResult>> parseIFD(const Ctx& ctx, std::uint64_t ifdRel);

  static BlockReadResult<std::optional<std::uint16_t>> u16(const Ctx& ctx, std::uint64_t atRel);
  static BlockReadResult<std::optional<std::uint32_t>> u32(const Ctx& ctx, std::uint64_t atRel);
  static BlockReadResult<std::optional<std::string>> readASCII(const Ctx& ctx, std::uint64_t dataRel,
                                                               std::uint64_t count);
  static BlockReadResult<std::optional<std::vector<std::uint64_t>>> readLongs(const Ctx& ctx, std::uint16_t type,
                                                                              std::uint64_t dataRel,
                                                                              std::uint64_t count);

  // Bytes per element of a TIFF field type; 0 for a type with no defined size.
  static std::uint64_t typeSize(std::uint16_t type);

  static std::string refineExtension(std::string_view currentExt, std::string_view make, std::string_view model,
                                     bool isDNG);
};

}  // namespace kestrune
