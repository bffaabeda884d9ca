#pragma once
// The wire form of one message between the application and the decode service: one datagram of
// a SOCK_SEQPACKET socket per message, a fixed 24-byte header and a body that lists the call's
// arguments in the protocol's own order. Descriptors (the device, the reply memory) travel beside
// the datagram as SCM_RIGHTS; the body carries a marker byte at their argument position.
//
// Header, little-endian:
//   0  magic "KDC1"
//   4  kind (16 bits)
//   6  flags (16 bits, always 0)
//   8  call id (64 bits, never 0; a reply carries its request's id)
//   16 body length (32 bits)
//   20 reserved (32 bits, always 0)
//
// The caps here are deliberately looser than the service's own rules, so that an over-long
// extension or 1,025 extents arrive and are refused by the service's admission, not lost as a
// broken connection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune {

enum class DecodeFrameKind : std::uint16_t {
  setDeviceRequest = 1,
  decodeThumbnailRequest = 2,
  readMetadataRequest = 3,
  // Answered only by the test build of the service; the real service treats it as an unknown
  // kind and drops the connection.
  probeRequest = 0x7f,
  setDeviceReply = 0x81,
  decodeThumbnailReply = 0x82,
  readMetadataReply = 0x83,
  probeReply = 0xff,
};

struct DecodeFrameLimits {
  static constexpr std::size_t kHeaderBytes = 24;
  static constexpr std::size_t kMaximumTextBytes = 1024;
  // 4,096 extents: four times what the service accepts.
  static constexpr std::size_t kMaximumExtentBytes = 65'536;
  static constexpr std::size_t kMaximumBodyBytes = 70'000;
  static constexpr std::size_t kMaximumFrameBytes = kHeaderBytes + kMaximumBodyBytes;
  static constexpr std::size_t kMaximumDescriptors = 1;
};

struct SetDeviceRequestFrame {
  UniqueFd device;
  std::int64_t alignment = 0;
  std::uint64_t deviceLength = 0;
  std::uint64_t generation = 0;
};

struct DecodeThumbnailRequestFrame {
  std::uint64_t generation = 0;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string ext;
  std::int64_t maxPixel = 0;
  Bytes extents;
  UniqueFd replyMemory;
  std::int64_t replyCapacity = 0;
};

struct ReadMetadataRequestFrame {
  std::uint64_t generation = 0;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::string ext;
  Bytes extents;
  UniqueFd replyMemory;
  std::int64_t replyCapacity = 0;
};

struct ProbeRequestFrame {
  std::uint32_t probe = 0;
};

struct SetDeviceReplyFrame {
  bool accepted = false;
  friend bool operator==(const SetDeviceReplyFrame&, const SetDeviceReplyFrame&) = default;
};

struct DecodeThumbnailReplyFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  double captureDateSeconds = 0.0;
  bool hasDate = false;
  friend bool operator==(const DecodeThumbnailReplyFrame&, const DecodeThumbnailReplyFrame&) = default;
};

struct ReadMetadataReplyFrame {
  std::int64_t cameraNameLength = -1;
  std::int64_t serialNumberLength = -1;
  double captureDateSeconds = 0.0;
  bool hasDate = false;
  std::int8_t integrity = -1;
  friend bool operator==(const ReadMetadataReplyFrame&, const ReadMetadataReplyFrame&) = default;
};

struct ProbeReplyFrame {
  // 0 when the probed operation succeeded, otherwise its errno.
  std::int64_t result = 0;
  friend bool operator==(const ProbeReplyFrame&, const ProbeReplyFrame&) = default;
};

using DecodeFrameMessage =
    std::variant<SetDeviceRequestFrame, DecodeThumbnailRequestFrame, ReadMetadataRequestFrame, ProbeRequestFrame,
                 SetDeviceReplyFrame, DecodeThumbnailReplyFrame, ReadMetadataReplyFrame, ProbeReplyFrame>;

struct DecodeFrame {
  std::uint64_t callId = 0;
  DecodeFrameMessage message;

  DecodeFrameKind kind() const noexcept;
};

// Why a datagram is not a message. Every case is a protocol error: the receiver closes what
// it received and drops the connection.
enum class DecodeFrameError {
  truncated,  // shorter than its header or its declared body, or cut by the socket
  badMagic,
  unknownKind,
  nonZeroFlags,
  zeroCallId,
  badLength,           // body length differs from the datagram, or a field runs past the body
  overLimit,           // a text, byte block or body beyond the frame caps
  descriptorMismatch,  // more or fewer descriptors than the kind carries, or a bad marker
  trailingBytes,
  invalidValue,  // a Boolean that is neither 0 nor 1
};
std::string description(DecodeFrameError error);

// An encoded frame: the datagram, and the descriptors to send beside it, in argument order
// (borrowed: the caller keeps them open until the datagram is sent).
struct EncodedDecodeFrame {
  Bytes datagram;
  std::vector<int> descriptors;
};

class DecodeFrameCodec {
 public:
  DecodeFrameCodec() = delete;

  // Fails only for values beyond the frame caps or a zero call id.
  static std::expected<EncodedDecodeFrame, DecodeFrameError> encode(const DecodeFrame& frame);

  // Takes ownership of the descriptors that arrived with the datagram: on success they move
  // into the message, on failure they are all closed.
  static std::expected<DecodeFrame, DecodeFrameError> parse(ByteView datagram, std::vector<UniqueFd> descriptors);
};

}  // namespace kestrune
