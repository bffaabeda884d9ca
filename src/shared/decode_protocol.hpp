#pragma once
// What the application and the decode service both compile of their protocol: the request range
// and its validity rule, the extent list's wire form, the extension check, and the declaration
// of the service's three calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"
#include "shared/file_extent.hpp"

namespace kestrune {

// The reverse-domain identifier of the application and the name of its decode service. Each side
// requires the other's identifier of its peer.
inline constexpr std::string_view kApplicationIdentifier = "com.ambervale.thekestrune";
inline constexpr std::string_view kDecodeServiceName = "com.ambervale.thekestrune.decode";

// One file to decode: where it starts, how many bytes it has and, for a fragmented file, its
// pieces. An absent list and an empty list are different values; both mean one contiguous run.
struct DecodeRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::optional<std::vector<FileExtent>> extents;

  static constexpr std::uint64_t kMaximumSize = std::uint64_t{1} << 28;  // 256 MiB
  static constexpr std::size_t kMaximumExtents = 1024;

  // Whether this range may be sent for a device of that length.
  bool isValid(std::uint64_t deviceLength) const noexcept;

  friend bool operator==(const DecodeRange&, const DecodeRange&) = default;
};

// Wire form of an extent list: 16 bytes per extent, offset then length, each an unsigned 64-bit
// little-endian value, no header and no count. A file of one piece travels as offset and size
// alone; the Linux framing has no "absent" value, so that is the empty byte string.
struct DecodeExtents {
  static Bytes encode(const std::optional<std::vector<FileExtent>>& extents);
  // An empty byte string is an empty list; a length that is not a multiple of 16, or more than
  // 1024 extents, is refused (no value).
  static std::optional<std::vector<FileExtent>> decode(ByteView bytes);
};

struct DecodeBounds {
  static constexpr std::size_t kMaximumExtensionBytes = 64;
  // Non-empty, at most 64 bytes, ASCII letters and digits only.
  static bool validExtension(std::string_view extension) noexcept;
};

// The service's calls, in the order and with the arguments both programs frame them. The device
// and the reply memory are owned descriptors: the receiver owns what crossed the connection.
class DecodeServiceProtocol {
 public:
  static constexpr std::string_view kSetDeviceSelector = "setDevice:alignment:deviceLength:generation:withReply:";
  static constexpr std::string_view kDecodeThumbnailSelector =
      "decodeThumbnailWithGeneration:offset:size:ext:maxPixel:extents:replyMemory:replyCapacity:"
      "withReply:";
  static constexpr std::string_view kReadMetadataSelector =
      "readMetadataWithGeneration:offset:size:ext:extents:replyMemory:replyCapacity:withReply:";
  // Position (from 0) of the reply-memory argument, which carries shared memory.
  static constexpr int kDecodeThumbnailReplyMemoryArgument = 6;
  static constexpr int kReadMetadataReplyMemoryArgument = 5;

  using SetDeviceReply = std::function<void(bool accepted)>;
  using DecodeThumbnailReply = std::function<void(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow,
                                                  double captureDateSeconds, bool hasDate)>;
  using ReadMetadataReply = std::function<void(std::int64_t cameraNameLength, std::int64_t serialNumberLength,
                                               double captureDateSeconds, bool hasDate, std::int8_t integrity)>;

  virtual ~DecodeServiceProtocol() = default;

  virtual void setDevice(UniqueFd device, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation,
                         SetDeviceReply reply) = 0;

  virtual void decodeThumbnail(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext,
                               std::int64_t maxPixel, Bytes extents, UniqueFd replyMemory, std::int64_t replyCapacity,
                               DecodeThumbnailReply reply) = 0;

  virtual void readMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext,
                            Bytes extents, UniqueFd replyMemory, std::int64_t replyCapacity,
                            ReadMetadataReply reply) = 0;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::DecodeRange> {
  std::size_t operator()(const kestrune::DecodeRange& range) const noexcept;
};
