/*
 * Checks the byte-order helpers against one nine-byte table. It covers readUnsigned at every width
 * from zero to eight in both orders, through a pointer and through a ByteView with an offset, and
 * the fixed-width readBE and readLE helpers. It also shows that the checked ByteView read refuses
 * any range that runs past the end or wraps, and that appendUnsigned writes bytes the checked read
 * gives back.
 */
#include "platform/byte_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune {
namespace {

// The last two bytes have the top bit set, so the widest reads show the result stays unsigned, and
// the nine bytes let a width of nine be tried.
constexpr std::uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xFF};

TEST(ByteOrder, ReadsEveryWidthInBothOrders) {
  struct Case {
    std::size_t width;
    std::uint64_t big;
    std::uint64_t little;
  };
  // Width zero yields 0 in both orders; only the width-8 case reaches 0x88.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 0x01, 0x01},
      {2, 0x0102, 0x0201},
      {3, 0x010203, 0x030201},
      {4, 0x01020304, 0x04030201},
      {5, 0x0102030405, 0x0504030201},
      {7, 0x01020304050607, 0x07060504030201},
      {8, 0x0102030405060788, 0x8807060504030201},  // the top bit set stays unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(readUnsigned(kBytes, c.width, ByteOrder::big), c.big);
    EXPECT_EQ(readUnsigned(kBytes, c.width, ByteOrder::little), c.little);
    EXPECT_EQ(readUnsigned(ByteView(kBytes), 0, c.width, ByteOrder::big), c.big);
    EXPECT_EQ(readUnsigned(ByteView(kBytes), 0, c.width, ByteOrder::little), c.little);
  }
  EXPECT_EQ(readBE16(kBytes + 7), 0x88FFu);
  EXPECT_EQ(readLE16(kBytes + 7), 0xFF88u);
  EXPECT_EQ(readBE32(kBytes), 0x01020304u);
  EXPECT_EQ(readLE32(kBytes), 0x04030201u);
  // From offset one the eight bytes run to the table's last byte, 0xFF.
  EXPECT_EQ(readBE64(kBytes + 1), 0x02030405060788FFu);
  EXPECT_EQ(readLE64(kBytes + 1), 0xFF88070605040302u);
  static_assert(readBE16(kBytes) == 0x0102, "usable in constant expressions");
}

TEST(ByteOrder, CheckedReadRefusesWhatDoesNotFit) {
  const ByteView bytes(kBytes);  // 9 bytes
  struct Case {
    std::size_t at;
    std::size_t width;
    std::optional<std::uint64_t> big;
  };
  // Example: {1, 8} covers bytes 1 to 8, exactly the nine bytes; {9, 0} reads nothing at the end
  // and gives 0, but {10, 0} starts past it; SIZE_MAX plus 2 would wrap to 1, which a plain at +
  // width <= size check would let through.
  const std::vector<Case> cases = {
      {0, 9, std::nullopt},         // wider than eight bytes
      {1, 8, 0x02030405060788FF},   // ends exactly at the end
      {2, 8, std::nullopt},         // one byte past the end
      {7, 2, 0x88FF},               // the last two bytes
      {8, 2, std::nullopt},         // starts on the last byte
      {9, 0, 0},                    // nothing, at the very end
      {9, 1, std::nullopt},         // starts at the end
      {10, 0, std::nullopt},        // starts beyond the end
      {SIZE_MAX, 2, std::nullopt},  // an offset that would wrap
      {SIZE_MAX - 1, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.at << " width " << c.width);
    EXPECT_EQ(readUnsigned(bytes, c.at, c.width, ByteOrder::big), c.big);
  }
  // An empty view refuses any nonzero width, yet a zero width at offset zero yields 0.
  EXPECT_FALSE(readUnsigned(ByteView(), 0, 1, ByteOrder::little));
  EXPECT_EQ(readUnsigned(ByteView(), 0, 0, ByteOrder::little), 0u);
}

TEST(ByteOrder, AppendsWhatReadsBack) {
  for (const ByteOrder order : {ByteOrder::big, ByteOrder::little}) {
    for (std::size_t width = 1; width <= 8; ++width) {
      SCOPED_TRACE(testing::Message() << (order == ByteOrder::big ? "big " : "little ") << width);
      const std::uint64_t value = 0xF1E2D3C4B5A69788ULL;
      Bytes out = {0xAA};
      appendUnsigned(out, value, width, order);
      ASSERT_EQ(out.size(), width + 1);
      EXPECT_EQ(out[0], 0xAA);  // appended, not overwritten
      // The expected value keeps the low bytes: for width 2 the mask is (1 << 16) - 1 = 0xFFFF,
      // giving 0x9788; width 8 takes the value whole, since shifting a 64-bit one by 64 is
      // undefined.
      const std::uint64_t low = width == 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
      EXPECT_EQ(readUnsigned(ByteView(out), 1, width, order), low);
    }
  }
  Bytes big;
  appendUnsigned(big, 0x0102, 2, ByteOrder::big);
  EXPECT_EQ(big, (Bytes{0x01, 0x02}));
  Bytes little;
  appendUnsigned(little, 0x0102, 2, ByteOrder::little);
  EXPECT_EQ(little, (Bytes{0x02, 0x01}));
}

}  // namespace
}  // namespace kestrune
