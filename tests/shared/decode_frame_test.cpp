/*
 * Checks DecodeFrameCodec. It turns a DecodeFrame into one datagram plus the list of descriptors
 * to attach, and it parses a received datagram together with the descriptors that came with it.
 * The tests pin the header bytes, round-trip frames through encode and parse, and corrupt a valid
 * encoding one field at a time to see each DecodeFrameError. Parse takes ownership of the received
 * descriptors, so every refusal must close them; the tests check this by seeing that the
 * descriptor number is no longer valid.
 */
#include "shared/decode_frame.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace kestrune {
namespace {

UniqueFd openNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// F_GETFD fails on a number that is not open, so this tells whether a descriptor is still open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Encodes, then parses with a fresh duplicate of each descriptor, as the socket would deliver.
std::expected<DecodeFrame, DecodeFrameError> roundTrip(const DecodeFrame& frame) {
  auto encoded = DecodeFrameCodec::encode(frame);
  EXPECT_TRUE(encoded.has_value());
  std::vector<UniqueFd> received;
  // Parse takes the received descriptors by value, so each one is a new duplicate and the frame's
  // own descriptors stay with the frame.
  for (int fd : encoded->descriptors) received.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return DecodeFrameCodec::parse(encoded->datagram, std::move(received));
}

TEST(DecodeFrameTest, HeaderIsLittleEndianWithMagicKindCallIdAndLength) {
  auto encoded = DecodeFrameCodec::encode(DecodeFrame{0x0102030405060708, SetDeviceReplyFrame{true}});
  ASSERT_TRUE(encoded);
  // The magic takes bytes 0 to 3 and the kind 0x81 sits at byte 4. The call id follows at bytes 8
  // to 15, least significant byte first, and the body length 1 is at byte 16. The body is the
  // single byte 1, meaning true.
  const Bytes expected = {'K', 'D', 'C', '1', 0x81, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(encoded->datagram, expected);
  EXPECT_TRUE(encoded->descriptors.empty());
}

TEST(DecodeFrameTest, RequestsKeepTheirArgumentsAndDescriptorsThroughARoundTrip) {
  UniqueFd memory = openNull();
  // The arguments in order are generation, offset, size, extension, maximum pixel size, extents,
  // reply memory and reply capacity, as the checks below read them back.
  DecodeThumbnailRequestFrame thumbnail{7, 4096, 1000, "CR3", 128, Bytes(32, 0xab), std::move(memory), 65536};
  auto parsed = roundTrip(DecodeFrame{9, std::move(thumbnail)});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->callId, 9u);
  const auto& t = std::get<DecodeThumbnailRequestFrame>(parsed->message);
  EXPECT_EQ(t.generation, 7u);
  EXPECT_EQ(t.offset, 4096);
  EXPECT_EQ(t.size, 1000);
  EXPECT_EQ(t.ext, "CR3");
  EXPECT_EQ(t.maxPixel, 128);
  EXPECT_EQ(t.extents, Bytes(32, 0xab));
  EXPECT_TRUE(t.replyMemory.valid());
  EXPECT_EQ(t.replyCapacity, 65536);

  auto device = roundTrip(DecodeFrame{1, SetDeviceRequestFrame{openNull(), 512, 1u << 20, 3}});
  ASSERT_TRUE(device);
  const auto& d = std::get<SetDeviceRequestFrame>(device->message);
  EXPECT_TRUE(d.device.valid());
  EXPECT_EQ(d.alignment, 512);
  EXPECT_EQ(d.deviceLength, 1u << 20);
  EXPECT_EQ(d.generation, 3u);

  auto metadata = roundTrip(DecodeFrame{2, ReadMetadataReplyFrame{5, -1, 1.5e9, true, 2}});
  ASSERT_TRUE(metadata);
  // A reply holding a negative field and a non-integer double must compare equal after the round
  // trip.
  EXPECT_EQ(std::get<ReadMetadataReplyFrame>(metadata->message), (ReadMetadataReplyFrame{5, -1, 1.5e9, true, 2}));
}

TEST(DecodeFrameTest, CapsAreLooserThanTheServiceRules) {
  // 1,025 extents and a 65-byte extension must reach the service's own refusal.
  ReadMetadataRequestFrame request{1, 0, 1, std::string(65, 'a'), Bytes(1025 * 16, 0), openNull(), 1024};
  // Encode and parse both accept this frame, so the frame's own caps lie above these sizes.
  EXPECT_TRUE(roundTrip(DecodeFrame{1, std::move(request)}));
}

struct MalformedCase {
  const char* name;
  std::function<void(Bytes&)> corrupt;
  DecodeFrameError reason;
};

TEST(DecodeFrameTest, MalformedDatagramsAreRefusedAndTheirDescriptorsClosed) {
  // Header offsets used below: magic at 0, kind at 4, flags at 6, call id at 8 to 15, length at
  // 16, reserved at 20, body from 24. Byte 48 lies in the extension's length prefix. Raising its
  // low byte lets the text run past the body, and raising the next byte pushes it over the cap.
  // The byte nine from the end is the descriptor marker.
  const std::vector<MalformedCase> cases = {
      {"short header", [](Bytes& b) { b.resize(10); }, DecodeFrameError::truncated},
      {"cut body", [](Bytes& b) { b.pop_back(); }, DecodeFrameError::truncated},
      {"bad magic", [](Bytes& b) { b[0] = 'X'; }, DecodeFrameError::badMagic},
      {"unknown kind", [](Bytes& b) { b[4] = 0x42; }, DecodeFrameError::unknownKind},
      {"flags", [](Bytes& b) { b[6] = 1; }, DecodeFrameError::nonZeroFlags},
      {"zero call id", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); }, DecodeFrameError::zeroCallId},
      {"reserved", [](Bytes& b) { b[20] = 1; }, DecodeFrameError::badLength},
      {"extra byte",
       [](Bytes& b) {
         // The length grows by one to cover an added zero byte that the body of this kind never
         // reads.
         b.push_back(0);
         b[16] += 1;
       },
       DecodeFrameError::trailingBytes},
      {"length beyond body", [](Bytes& b) { b[16] += 1; }, DecodeFrameError::truncated},
      {"text runs past body", [](Bytes& b) { b[24 + 24] = 0xff; }, DecodeFrameError::badLength},
      {"text over the cap", [](Bytes& b) { b[24 + 25] = 0xff; }, DecodeFrameError::overLimit},
      {"marker missing", [](Bytes& b) { b[b.size() - 9] = 0; }, DecodeFrameError::descriptorMismatch},
  };
  // A valid thumbnail request with call id 5 and one descriptor. Each case corrupts its own copy
  // of the datagram, so no case builds on another.
  DecodeThumbnailRequestFrame request{1, 0, 10, "jpg", 128, {}, openNull(), 65536};
  auto encoded = DecodeFrameCodec::encode(DecodeFrame{5, std::move(request)});
  ASSERT_TRUE(encoded);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes datagram = encoded->datagram;
    c.corrupt(datagram);
    // Each case hands parse one open descriptor, and that number must be closed after the refusal.
    UniqueFd sent = openNull();
    const int number = sent.get();
    std::vector<UniqueFd> received;
    received.push_back(std::move(sent));
    auto parsed = DecodeFrameCodec::parse(datagram, std::move(received));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.reason);
    EXPECT_FALSE(isOpen(number));
  }
}

TEST(DecodeFrameTest, DescriptorCountMustMatchTheKind) {
  // A reply of this kind expects no descriptors, so one stray descriptor is a mismatch, and it
  // gets closed.
  auto reply = DecodeFrameCodec::encode(DecodeFrame{1, SetDeviceReplyFrame{true}});
  ASSERT_TRUE(reply);
  std::vector<UniqueFd> stray;
  stray.push_back(openNull());
  const int number = stray.front().get();
  auto parsed = DecodeFrameCodec::parse(reply->datagram, std::move(stray));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), DecodeFrameError::descriptorMismatch);
  EXPECT_FALSE(isOpen(number));

  auto request = DecodeFrameCodec::encode(DecodeFrame{1, SetDeviceRequestFrame{openNull(), 1, 1, 1}});
  ASSERT_TRUE(request);
  // A device request that arrives without its descriptor is refused the same way.
  auto missing = DecodeFrameCodec::parse(request->datagram, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DecodeFrameError::descriptorMismatch);
}

TEST(DecodeFrameTest, BooleanOtherThanZeroOrOneIsRefused) {
  auto encoded = DecodeFrameCodec::encode(DecodeFrame{1, SetDeviceReplyFrame{true}});
  ASSERT_TRUE(encoded);
  // The last byte is the reply's boolean, and 2 is neither false nor true.
  encoded->datagram.back() = 2;
  auto parsed = DecodeFrameCodec::parse(encoded->datagram, {});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), DecodeFrameError::invalidValue);
}

TEST(DecodeFrameTest, EncodeRefusesZeroCallIdAndOversizedBlocks) {
  // Call id 0 is refused on encode, just as parse refuses a zero call id.
  EXPECT_FALSE(DecodeFrameCodec::encode(DecodeFrame{0, SetDeviceReplyFrame{}}));
  // Sixteen bytes over the extent limit is enough for encode to refuse the frame.
  ReadMetadataRequestFrame big{1, 0, 1, "jpg", Bytes(DecodeFrameLimits::kMaximumExtentBytes + 16, 0), openNull(), 1024};
  EXPECT_FALSE(DecodeFrameCodec::encode(DecodeFrame{1, std::move(big)}));
}

}  // namespace
}  // namespace kestrune
