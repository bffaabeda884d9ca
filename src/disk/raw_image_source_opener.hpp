#pragma once
// Disk images of cards opened as sources: raw images (.img, .dd) and read-only disk images
// (.dmg) whose data fork holds the card's sectors uncompressed, in order, from offset 0, so
// that byte N of the card is byte N of the file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "disk/file_source_descriptor.hpp"
#include "platform/bytes.hpp"
#include "platform/variant_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

struct RawImageSourceErrorCases {
  struct UnsupportedExtension {
    std::string extension;
    friend bool operator==(const UnsupportedExtension&, const UnsupportedExtension&) = default;
  };
  struct OpenFailed {
    std::int32_t code = 0;
    friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
  };
#define KESTRUNE_IMAGE_CASE(Name)                 \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };
  KESTRUNE_IMAGE_CASE(NotRegularFile)
  KESTRUNE_IMAGE_CASE(EmptyFile)
  KESTRUNE_IMAGE_CASE(CompressedDiskImage)
  KESTRUNE_IMAGE_CASE(EncryptedDiskImage)
  KESTRUNE_IMAGE_CASE(MalformedDiskImage)
  KESTRUNE_IMAGE_CASE(TooLarge)
  KESTRUNE_IMAGE_CASE(FileChanged)
#undef KESTRUNE_IMAGE_CASE

  using Base = VariantError<UnsupportedExtension, OpenFailed, NotRegularFile, EmptyFile, CompressedDiskImage,
                            EncryptedDiskImage, MalformedDiskImage, TooLarge, FileChanged>;
};

class RawImageSourceError : public RawImageSourceErrorCases, public RawImageSourceErrorCases::Base {
 public:
  using Base::Base;

  // Looked up in the "Model" table.
  std::string description() const;
};

// The UDIF read-only layout: a 512-byte "koly" trailer, an embedded property list and one
// block table per partition. Works on bytes only, so fixtures can be checked in memory.
namespace UDIFImage {

inline constexpr std::uint64_t trailerSize = 512;
inline constexpr std::uint64_t maximumPropertyListBytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t maximumChunksPerTable = 1'000'000;

// Exactly `count` bytes at `offset`, or MalformedDiskImage.
using ReadExact = std::function<std::expected<Bytes, RawImageSourceError>(std::uint64_t offset, std::uint64_t count)>;

// No value: the file is not a read-only disk image (no trailer) and is read whole as a raw
// image. A value: the length of the card at the start of the file.
std::expected<std::optional<std::uint64_t>, RawImageSourceError> classify(const ReadExact& read,
                                                                          std::uint64_t fileSize);

// One "mish" block table. Every raw chunk must be stored at its own sector's offset; the raw
// chunks' sector ranges are appended to `rawRanges` as [first, end) in sectors.
std::expected<void, RawImageSourceError> validateMish(ByteView table, std::uint64_t dataOffset, bool& sawCompressed,
                                                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& rawRanges);

}  // namespace UDIFImage

namespace RawImageSourceOpener {

// Compared after lower-casing.
const std::set<std::string, std::less<>>& supportedExtensions();

struct Opened {
  RawImageSource source;
  std::shared_ptr<BlockReader> reader;  // owns the descriptor
};

std::expected<Opened, RawImageSourceError> open(const std::filesystem::path& url);

// FileChanged unless the descriptor's file is still the one described.
std::expected<void, RawImageSourceError> revalidate(int fd, const RawImageSource& expected);

}  // namespace RawImageSourceOpener

}  // namespace kestrune
