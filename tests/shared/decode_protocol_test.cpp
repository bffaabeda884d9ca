/*
 * Tests the decode protocol's shared value types. It checks how a list of file extents is packed
 * into bytes and read back, and which decode ranges count as valid against a device length. It
 * also checks that absent and empty extent lists stay distinct under equality and in a hash set,
 * which file extensions pass the bounds check, and the exact service names and method selectors
 * both programs must use. Every test builds its values directly and shares no state with the
 * others.
 */
#include "shared/decode_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace kestrune {
namespace {

// Builds the 64 GiB device length used by the validity cases.
constexpr std::uint64_t kMiB = 1024 * 1024;
// 2^28 = 268,435,456 bytes: the largest range size the validity cases accept, and the largest
// single piece.
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 28;
// 2^63 - 1: offsets and device lengths above it are refused in the validity cases.
constexpr std::uint64_t kMaxSigned = 0x7fff'ffff'ffff'ffffULL;

// No bytes at all stand for "no list", "empty list" and "a single piece" alike, so a one-piece
// range travels exactly as a contiguous one does.
TEST(DecodeExtents, OnePieceOrNoneTravelsAsTheEmptyByteString) {
  EXPECT_TRUE(DecodeExtents::encode(std::nullopt).empty());
  EXPECT_TRUE(DecodeExtents::encode(std::vector<FileExtent>{}).empty());
  EXPECT_TRUE(DecodeExtents::encode(std::vector<FileExtent>{{4096, 100}}).empty());
}

// Each piece is 16 bytes: an 8-byte offset and then an 8-byte length, both little-endian. For
// example, offset 0x0102030405060708 starts with 0x08, and the 32 bytes decode back to the same
// two pieces.
TEST(DecodeExtents, TwoPiecesAreThirtyTwoLittleEndianBytesOffsetFirst) {
  const Bytes bytes =
      DecodeExtents::encode(std::vector<FileExtent>{{0x0102030405060708ULL, 0x10}, {0xA0B0C0D0ULL, 0x0200}});
  const Bytes expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // offset
                          0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // length
                          0xD0, 0xC0, 0xB0, 0xA0, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(DecodeExtents::decode(bytes),
            (std::vector<FileExtent>{{0x0102030405060708ULL, 0x10}, {0xA0B0C0D0ULL, 0x0200}}));
}

// Empty input decodes to an empty list, not to nullopt. A length that is not a multiple of 16 is
// refused. 16,384 bytes give the 1024 pieces allowed, while 16,400 bytes (1025 pieces) are
// refused.
TEST(DecodeExtents, DecodingRefusesBadLengthsAndTooManyPieces) {
  EXPECT_EQ(DecodeExtents::decode({}), std::vector<FileExtent>{});
  EXPECT_EQ(DecodeExtents::decode(Bytes(15)), std::nullopt);
  EXPECT_EQ(DecodeExtents::decode(Bytes(17)), std::nullopt);
  EXPECT_EQ(DecodeExtents::decode(Bytes(1024 * 16)).value().size(), 1024u);
  EXPECT_EQ(DecodeExtents::decode(Bytes(1025 * 16)), std::nullopt);
}

// Gives count pieces of length each, placed 2 * each apart so a gap of equal size follows each
// one. With start 0 and each 1, the offsets are 0, 2, 4, and so on.
std::vector<FileExtent> contiguousPieces(std::uint64_t start, std::size_t count, std::uint64_t each) {
  std::vector<FileExtent> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back({start + i * each * 2, each});
  return pieces;
}

TEST(DecodeRange, Validity) {
  const std::uint64_t device = 64 * kMiB * 1024;  // 64 GiB
  struct Case {
    const char* name;
    DecodeRange range;
    std::uint64_t deviceLength;
    bool valid;
  };
  // The rows show the rules. The size must be 1 to 2^28, the range must end at or before the
  // device length, and that length must be 1 to 2^63 - 1. A non-empty list must start at the range
  // offset and sum to the size (10 + 20 = 30), with every piece non-empty, at most 2^28, ending
  // inside the device, and at most 1024 pieces.
  const std::vector<Case> cases = {
      {"contiguous", {4096, 1000, std::nullopt}, device, true},
      {"empty list is contiguous", {4096, 1000, std::vector<FileExtent>{}}, device, true},
      {"size 0", {4096, 0, std::nullopt}, device, false},
      {"size 2^28", {0, kMaxSize, std::nullopt}, device, true},
      {"size 2^28 + 1", {0, kMaxSize + 1, std::nullopt}, device, false},
      {"ends at the device end", {device - 10, 10, std::nullopt}, device, true},
      {"one byte past the device", {device - 10, 11, std::nullopt}, device, false},
      {"offset past 2^63 - 1", {kMaxSigned + 1, 1, std::nullopt}, kMaxSigned, false},
      {"device length 0", {0, 1, std::nullopt}, 0, false},
      {"device length 2^63", {0, 1, std::nullopt}, kMaxSigned + 1, false},
      {"two pieces", {100, 30, std::vector<FileExtent>{{100, 10}, {500, 20}}}, device, true},
      {"pieces add up to less", {100, 31, std::vector<FileExtent>{{100, 10}, {500, 20}}}, device, false},
      {"pieces add up to more", {100, 29, std::vector<FileExtent>{{100, 10}, {500, 20}}}, device, false},
      {"first piece not at offset", {101, 30, std::vector<FileExtent>{{100, 10}, {500, 20}}}, device, false},
      {"piece ends one byte past the device",
       {100, 30, std::vector<FileExtent>{{100, 10}, {device - 19, 20}}},
       device,
       false},
      {"piece ends at the device end", {100, 30, std::vector<FileExtent>{{100, 10}, {device - 20, 20}}}, device, true},
      {"zero-length piece", {100, 10, std::vector<FileExtent>{{100, 10}, {500, 0}}}, device, false},
      {"piece of 2^28 + 1", {0, kMaxSize, std::vector<FileExtent>{{0, kMaxSize + 1}}}, device * 4, false},
      {"pieces with size 0", {100, 0, std::vector<FileExtent>{{100, 10}}}, device, false},
      {"1024 pieces", {0, 1024, contiguousPieces(0, 1024, 1)}, device, true},
      {"1025 pieces", {0, 1025, contiguousPieces(0, 1025, 1)}, device, false},
      {"piece offset past 2^63 - 1", {0, 2, std::vector<FileExtent>{{0, 1}, {kMaxSigned + 1, 1}}}, kMaxSigned, false},
  };
  // The case name is streamed into the failure message so a failing row identifies itself.
  for (const auto& c : cases) {
    EXPECT_EQ(c.range.isValid(c.deviceLength), c.valid) << c.name;
  }
}

// The set keeps one copy of the repeated absent value but holds the empty list separately, giving
// 2. A hash set must therefore never merge the two forms.
TEST(DecodeRange, AbsentAndEmptyListsAreDifferentValues) {
  const DecodeRange absent{1, 2, std::nullopt};
  const DecodeRange empty{1, 2, std::vector<FileExtent>{}};
  EXPECT_NE(absent, empty);
  EXPECT_EQ(absent, (DecodeRange{1, 2, std::nullopt}));
  std::unordered_set<DecodeRange> set{absent, empty, absent};
  EXPECT_EQ(set.size(), 2u);
}

// Length 1 to 64 of ASCII letters and digits passes. An empty string, a dot, a space, a slash,
// non-ASCII bytes or 65 characters fail.
TEST(DecodeBounds, ExtensionCheck) {
  EXPECT_TRUE(DecodeBounds::validExtension("CR3"));
  EXPECT_TRUE(DecodeBounds::validExtension("jpg"));
  EXPECT_TRUE(DecodeBounds::validExtension(std::string(64, 'a')));
  EXPECT_FALSE(DecodeBounds::validExtension(""));
  EXPECT_FALSE(DecodeBounds::validExtension("tar.gz"));
  EXPECT_FALSE(DecodeBounds::validExtension("jp g"));
  EXPECT_FALSE(DecodeBounds::validExtension("jpg/"));
  EXPECT_FALSE(DecodeBounds::validExtension("h\xC3\xA9ic"));  // non-ASCII letter
  EXPECT_FALSE(DecodeBounds::validExtension(std::string(65, 'a')));
}

// The strings are compared as exact text, so changing any name or argument label on one side alone
// breaks the match between the two programs.
TEST(DecodeServiceProtocol, NamesBothProgramsAgreeOn) {
  EXPECT_EQ(kDecodeServiceName, "com.ambervale.thekestrune.decode");
  EXPECT_EQ(kApplicationIdentifier, "com.ambervale.thekestrune");
  EXPECT_EQ(DecodeServiceProtocol::kSetDeviceSelector, "setDevice:alignment:deviceLength:generation:withReply:");
  EXPECT_EQ(DecodeServiceProtocol::kDecodeThumbnailSelector,
            "decodeThumbnailWithGeneration:offset:size:ext:maxPixel:extents:replyMemory:"
            "replyCapacity:withReply:");
  EXPECT_EQ(DecodeServiceProtocol::kReadMetadataSelector,
            "readMetadataWithGeneration:offset:size:ext:extents:replyMemory:replyCapacity:"
            "withReply:");
}

}  // namespace
}  // namespace kestrune
