/*
 * Converts DecodeFrame values to and from datagrams. encode() writes the body with Writer,
 * collecting descriptors in argument order, checks the caps, then puts the 24-byte header in
 * front. parse() checks every header field before a Reader walks the body in the same per-kind
 * order. A Reader failure is sticky: after the first error each read returns zero or empty without
 * advancing, so parse reads every field unconditionally and looks at the failure once, after
 * finish(). The field order for each kind must match exactly between encode() and parse().
 */
#include "shared/decode_frame.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "platform/byte_order.hpp"

namespace kestrune {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'D', 'C', '1'};
// Stands at the argument position of a descriptor; the descriptor itself travels as SCM_RIGHTS.
constexpr std::uint8_t kDescriptorMarker = 0xfd;

// Appends to a growing buffer; every multi-byte value is written least significant byte first.
class Writer {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) { appendUnsigned(bytes_, value, 2, ByteOrder::little); }
  void u32(std::uint32_t value) { appendUnsigned(bytes_, value, 4, ByteOrder::little); }
  void u64(std::uint64_t value) { appendUnsigned(bytes_, value, 8, ByteOrder::little); }
  // Signed values travel as their two's-complement bits and doubles as their 64-bit object
  // representation, both as 8 little-endian bytes; Reader reverses the casts.
  void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  // Writes a 32-bit length prefix, then the bytes: the extension "jpg" takes 7 body bytes.
  void block(ByteView value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  // Only the marker byte enters the body. The fd is recorded for SCM_RIGHTS as a borrowed number,
  // not a duplicate.
  void descriptor(int fd, std::vector<int>& descriptors) {
    u8(kDescriptorMarker);
    descriptors.push_back(fd);
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

// Reads the body left to right and hands out the received descriptors in order. descriptors_ is
// the caller's vector, so each descriptor handed out leaves it and the rest close with it.
class Reader {
 public:
  Reader(ByteView bytes, std::vector<UniqueFd>& descriptors) : bytes_(bytes), descriptors_(descriptors) {}

  // Holds the first error only; fail() never overwrites it.
  std::optional<DecodeFrameError> failure;

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return bytes_[position_++];
  }
  std::uint64_t u64() { return little(8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64() { return std::bit_cast<double>(u64()); }
  // Any byte above 1 is invalidValue rather than true, so each Boolean has exactly one encoding.
  bool boolean() {
    const std::uint8_t value = u8();
    if (value > 1) fail(DecodeFrameError::invalidValue);
    return value == 1;
  }
  // The length is checked against the cap before the remaining bytes, so an over-cap length
  // reports overLimit even when the body is also too short.
  Bytes block(std::size_t cap) {
    const std::uint32_t length = u32();
    if (failure) return {};
    if (length > cap) {
      fail(DecodeFrameError::overLimit);
      return {};
    }
    if (!need(length)) return {};
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(position_ + length));
    position_ += length;
    return out;
  }
  std::string text(std::size_t cap) {
    Bytes raw = block(cap);
    return std::string(raw.begin(), raw.end());
  }
  // A wrong marker byte, or a marker with no descriptor left, is descriptorMismatch, and an empty
  // UniqueFd is returned.
  UniqueFd descriptor() {
    if (u8() != kDescriptorMarker || next_ >= descriptors_.size()) {
      fail(DecodeFrameError::descriptorMismatch);
      return {};
    }
    return std::move(descriptors_[next_++]);
  }
  // Trailing bytes are reported before unused descriptors. For example, a setDeviceReply whose
  // 1-byte body arrives with one descriptor reads cleanly to the end, then fails as
  // descriptorMismatch.
  void finish() {
    if (failure) return;
    if (position_ != bytes_.size())
      fail(DecodeFrameError::trailingBytes);
    else if (next_ != descriptors_.size())
      fail(DecodeFrameError::descriptorMismatch);
  }

 private:
  void fail(DecodeFrameError reason) {
    if (!failure) failure = reason;
  }
  bool need(std::size_t count) {
    if (failure) return false;
    // Written as count > remaining so that the subtraction cannot underflow: position_ never
    // passes the end.
    if (count > bytes_.size() - position_) {
      fail(DecodeFrameError::badLength);
      return false;
    }
    return true;
  }
  std::uint64_t little(std::size_t count) {
    if (!need(count)) return 0;
    const std::uint64_t value = readUnsigned(bytes_.data() + position_, count, ByteOrder::little);
    position_ += count;
    return value;
  }

  ByteView bytes_;
  std::vector<UniqueFd>& descriptors_;
  std::size_t position_ = 0;
  std::size_t next_ = 0;
};

// Values not listed leave the switch and count as unknown; casting any 16-bit value is allowed
// because the enum's underlying type is uint16_t.
bool knownKind(std::uint16_t kind) {
  switch (static_cast<DecodeFrameKind>(kind)) {
    case DecodeFrameKind::setDeviceRequest:
    case DecodeFrameKind::decodeThumbnailRequest:
    case DecodeFrameKind::readMetadataRequest:
    case DecodeFrameKind::probeRequest:
    case DecodeFrameKind::setDeviceReply:
    case DecodeFrameKind::decodeThumbnailReply:
    case DecodeFrameKind::readMetadataReply:
    case DecodeFrameKind::probeReply:
      return true;
  }
  return false;
}

}  // namespace

// The final branch covers ProbeReplyFrame, the only alternative the earlier tests leave.
DecodeFrameKind DecodeFrame::kind() const noexcept {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SetDeviceRequestFrame>)
          return DecodeFrameKind::setDeviceRequest;
        else if constexpr (std::is_same_v<T, DecodeThumbnailRequestFrame>)
          return DecodeFrameKind::decodeThumbnailRequest;
        else if constexpr (std::is_same_v<T, ReadMetadataRequestFrame>)
          return DecodeFrameKind::readMetadataRequest;
        else if constexpr (std::is_same_v<T, ProbeRequestFrame>)
          return DecodeFrameKind::probeRequest;
        else if constexpr (std::is_same_v<T, SetDeviceReplyFrame>)
          return DecodeFrameKind::setDeviceReply;
        else if constexpr (std::is_same_v<T, DecodeThumbnailReplyFrame>)
          return DecodeFrameKind::decodeThumbnailReply;
        else if constexpr (std::is_same_v<T, ReadMetadataReplyFrame>)
          return DecodeFrameKind::readMetadataReply;
        else
          return DecodeFrameKind::probeReply;
      },
      message);
}

std::string description(DecodeFrameError error) {
  using Reason = DecodeFrameError;
  switch (error) {
    case Reason::truncated:
      return "The message was cut short.";
    case Reason::badMagic:
      return "The message does not begin with the protocol's mark.";
    case Reason::unknownKind:
      return "The message is of an unknown kind.";
    case Reason::nonZeroFlags:
      return "The message carries flags.";
    case Reason::zeroCallId:
      return "The message has no call identifier.";
    case Reason::badLength:
      return "The message's length does not match its contents.";
    case Reason::overLimit:
      return "The message is larger than the protocol allows.";
    case Reason::descriptorMismatch:
      return "The message carries the wrong descriptors.";
    case Reason::trailingBytes:
      return "The message has bytes after its last argument.";
    case Reason::invalidValue:
      return "The message carries an invalid value.";
  }
  // Reached only for a value outside the named enumerators.
  return "The message is malformed.";
}

std::expected<EncodedDecodeFrame, DecodeFrameError> DecodeFrameCodec::encode(const DecodeFrame& frame) {
  using Reason = DecodeFrameError;
  // parse() refuses a zero id too, so the client's ids start at 1.
  if (frame.callId == 0) return std::unexpected(Reason::zeroCallId);

  EncodedDecodeFrame out;
  Writer body;
  // The lambdas only flag an over-cap field and still write it; the whole frame is refused after
  // the visit, so nothing partial is returned.
  bool overLimit = false;
  auto text = [&](const std::string& value) {
    if (value.size() > DecodeFrameLimits::kMaximumTextBytes) overLimit = true;
    body.block({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  };
  auto extents = [&](const Bytes& value) {
    if (value.size() > DecodeFrameLimits::kMaximumExtentBytes) overLimit = true;
    body.block(value);
  };

  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SetDeviceRequestFrame>) {
          // The fd is borrowed from the message, which must stay open until the datagram is sent.
          body.descriptor(m.device.get(), out.descriptors);
          body.i64(m.alignment);
          body.u64(m.deviceLength);
          body.u64(m.generation);
        } else if constexpr (std::is_same_v<T, DecodeThumbnailRequestFrame>) {
          body.u64(m.generation);
          body.i64(m.offset);
          body.i64(m.size);
          text(m.ext);
          body.i64(m.maxPixel);
          extents(m.extents);
          body.descriptor(m.replyMemory.get(), out.descriptors);
          body.i64(m.replyCapacity);
        } else if constexpr (std::is_same_v<T, ReadMetadataRequestFrame>) {
          body.u64(m.generation);
          body.i64(m.offset);
          body.i64(m.size);
          text(m.ext);
          extents(m.extents);
          body.descriptor(m.replyMemory.get(), out.descriptors);
          body.i64(m.replyCapacity);
        } else if constexpr (std::is_same_v<T, ProbeRequestFrame>) {
          body.u32(m.probe);
        } else if constexpr (std::is_same_v<T, SetDeviceReplyFrame>) {
          body.boolean(m.accepted);
        } else if constexpr (std::is_same_v<T, DecodeThumbnailReplyFrame>) {
          body.i64(m.width);
          body.i64(m.height);
          body.i64(m.bytesPerRow);
          body.f64(m.captureDateSeconds);
          body.boolean(m.hasDate);
        } else if constexpr (std::is_same_v<T, ReadMetadataReplyFrame>) {
          body.i64(m.cameraNameLength);
          body.i64(m.serialNumberLength);
          body.f64(m.captureDateSeconds);
          body.boolean(m.hasDate);
          body.u8(static_cast<std::uint8_t>(m.integrity));
        } else {
          body.i64(m.result);
        }
      },
      frame.message);

  // A per-field flag catches a cap that the body total alone would miss: a 1,025-byte extension is
  // refused even though the body stays far under 70,000 bytes.
  if (overLimit || body.bytes().size() > DecodeFrameLimits::kMaximumBodyBytes) {
    return std::unexpected(Reason::overLimit);
  }

  // Header layout: magic 4, kind 2, flags 2, call id 8, body length 4 and reserved 4 bytes, 24 in
  // all. A probeRequest with its 4-byte body therefore makes a 28-byte datagram. The length cast
  // cannot truncate, since the body is at most 70,000 bytes.
  Writer header;
  for (std::uint8_t byte : kMagic) header.u8(byte);
  header.u16(static_cast<std::uint16_t>(frame.kind()));
  header.u16(0);
  header.u64(frame.callId);
  header.u32(static_cast<std::uint32_t>(body.bytes().size()));
  header.u32(0);
  out.datagram = std::move(header.bytes());
  out.datagram.insert(out.datagram.end(), body.bytes().begin(), body.bytes().end());
  return out;
}

std::expected<DecodeFrame, DecodeFrameError> DecodeFrameCodec::parse(ByteView datagram,
                                                                     std::vector<UniqueFd> descriptors) {
  using Reason = DecodeFrameError;
  // Whatever happens below, descriptors not moved into the message close with this vector.
  auto failed = [](Reason reason) { return std::unexpected(reason); };

  // Below 24 bytes the fixed header offsets cannot be read.
  if (datagram.size() < DecodeFrameLimits::kHeaderBytes) return failed(Reason::truncated);
  if (std::memcmp(datagram.data(), kMagic, sizeof kMagic) != 0) return failed(Reason::badMagic);
  const std::uint16_t kind = readLE16(datagram.data() + 4);
  if (!knownKind(kind)) return failed(Reason::unknownKind);
  if (readLE16(datagram.data() + 6) != 0) return failed(Reason::nonZeroFlags);
  const std::uint64_t callId = readLE64(datagram.data() + 8);
  if (callId == 0) return failed(Reason::zeroCallId);
  const std::uint64_t bodyLength = readLE32(datagram.data() + 16);
  // A non-zero reserved word is reported as badLength.
  if (readLE32(datagram.data() + 20) != 0) return failed(Reason::badLength);
  if (bodyLength > DecodeFrameLimits::kMaximumBodyBytes) return failed(Reason::overLimit);
  const std::size_t available = datagram.size() - DecodeFrameLimits::kHeaderBytes;
  // With a 30-byte datagram (6 body bytes), a declared length of 8 is truncated, 4 is badLength,
  // and 6 goes on.
  if (bodyLength > available) return failed(Reason::truncated);
  if (bodyLength != available) return failed(Reason::badLength);
  // No kind carries more than one descriptor. Extra ones are refused here and close with the
  // vector; too few are caught by the Reader.
  if (descriptors.size() > DecodeFrameLimits::kMaximumDescriptors) {
    return failed(Reason::descriptorMismatch);
  }

  Reader in(datagram.subspan(DecodeFrameLimits::kHeaderBytes), descriptors);
  DecodeFrame frame;
  frame.callId = callId;
  // knownKind has already run, so exactly one case matches.
  switch (static_cast<DecodeFrameKind>(kind)) {
    case DecodeFrameKind::setDeviceRequest: {
      SetDeviceRequestFrame m;
      m.device = in.descriptor();
      m.alignment = in.i64();
      m.deviceLength = in.u64();
      m.generation = in.u64();
      frame.message = std::move(m);
      break;
    }
    case DecodeFrameKind::decodeThumbnailRequest: {
      DecodeThumbnailRequestFrame m;
      m.generation = in.u64();
      m.offset = in.i64();
      m.size = in.i64();
      m.ext = in.text(DecodeFrameLimits::kMaximumTextBytes);
      m.maxPixel = in.i64();
      m.extents = in.block(DecodeFrameLimits::kMaximumExtentBytes);
      m.replyMemory = in.descriptor();
      m.replyCapacity = in.i64();
      frame.message = std::move(m);
      break;
    }
    case DecodeFrameKind::readMetadataRequest: {
      ReadMetadataRequestFrame m;
      m.generation = in.u64();
      m.offset = in.i64();
      m.size = in.i64();
      m.ext = in.text(DecodeFrameLimits::kMaximumTextBytes);
      m.extents = in.block(DecodeFrameLimits::kMaximumExtentBytes);
      m.replyMemory = in.descriptor();
      m.replyCapacity = in.i64();
      frame.message = std::move(m);
      break;
    }
    case DecodeFrameKind::probeRequest:
      frame.message = ProbeRequestFrame{in.u32()};
      break;
    case DecodeFrameKind::setDeviceReply:
      frame.message = SetDeviceReplyFrame{in.boolean()};
      break;
    case DecodeFrameKind::decodeThumbnailReply: {
      DecodeThumbnailReplyFrame m;
      m.width = in.i64();
      m.height = in.i64();
      m.bytesPerRow = in.i64();
      m.captureDateSeconds = in.f64();
      m.hasDate = in.boolean();
      frame.message = m;
      break;
    }
    case DecodeFrameKind::readMetadataReply: {
      ReadMetadataReplyFrame m;
      m.cameraNameLength = in.i64();
      m.serialNumberLength = in.i64();
      m.captureDateSeconds = in.f64();
      m.hasDate = in.boolean();
      // The byte is reinterpreted as signed, so 0xff becomes −1 and the encoded −1 round-trips.
      m.integrity = static_cast<std::int8_t>(in.u8());
      frame.message = m;
      break;
    }
    case DecodeFrameKind::probeReply:
      frame.message = ProbeReplyFrame{in.i64()};
      break;
  }
  // Every field is read even after a failure; finish() adds its trailing-byte and
  // unused-descriptor checks only when nothing failed earlier.
  in.finish();
  // On failure the partly filled frame is dropped, and any descriptor already moved into it closes
  // along with it.
  if (in.failure) return failed(*in.failure);
  return frame;
}

}  // namespace kestrune
