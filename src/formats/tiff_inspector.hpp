#pragma once
// Sizes a TIFF-family camera file (CR2, ORF, RW2, NEF, DNG, plain TIFF, ...) by walking every
// reachable directory and taking the furthest byte any directory, tag value, strip, tile or
// embedded thumbnail occupies. It reads the make and the DNG version to choose a better
// extension. Strict on purpose: any malformed directory gives no result, and the hit is then
// sized by searching for the next signature instead. Never throws.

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
  };

  struct IFDResult {
    std::uint64_t extent = 0;  // furthest relative byte end found in this directory
    std::uint32_t nextIFD = 0;
    std::vector<std::uint32_t> childIFDs;  // SubIFDs and the Exif directory, in tag order
    std::string make;
    std::string model;
    bool isDNG = false;
  };

  // `currentExt` is the extension of the signature that matched the hit.
  static std::optional<SizeResult> inspect(BlockReader& reader, std::uint64_t start, std::uint64_t maxSize,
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
