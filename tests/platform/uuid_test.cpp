/*
 * Tests the 16-byte Uuid. Random values must carry version 4 and variant bits and must not repeat.
 * Text is always upper-case in the hyphenated 36-character shape, and parsing accepts either case
 * but nothing else. Ordering compares bytes from the first, and hashing works in unordered
 * containers. An injected reader shows that random() retries interrupted reads, fills across short
 * reads and aborts when no bytes come.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

namespace kestrune {
namespace {

TEST(Uuid, RandomIsVersionFourVariantOneAndRoundTrips) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid uuid = Uuid::random();
    // The high nibble of byte 6 must be 4, and the top two bits of byte 8 must be binary 10.
    EXPECT_EQ(uuid.bytes[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes[8] >> 6, 2);
    const std::string text = uuid.text();
    ASSERT_EQ(text.size(), 36u);
    // Byte 6 starts at text position 14 (8 digits, hyphen, 4 digits, hyphen), so it reads '4'.
    // Byte 8 starts at position 19, and binary 10xx can only print as 8, 9, A or B.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text), uuid);
    seen.insert(uuid);
  }
  // No repeats among 200 draws.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, TextIsCanonicalUpperCase) {
  Uuid uuid;
  // Bytes run 0x0F, 0x20, 0x31, and so on. The last is 0x0F+15*0x11 = 0x10E, which wraps to 0x0E.
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) uuid.bytes[i] = static_cast<std::uint8_t>(0x0F + i * 0x11);
  EXPECT_EQ(uuid.text(), "0F203142-5364-7586-97A8-B9CADBECFD0E");
  EXPECT_EQ(Uuid{}.text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParseAcceptsEitherCase) {
  const auto upper = Uuid::parse("0F203142-5364-7586-97A8-B9CADBECFD0E");
  const auto lower = Uuid::parse("0f203142-5364-7586-97a8-b9cadbecfd0e");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(upper->bytes[0], 0x0F);
  EXPECT_EQ(upper->bytes[15], 0x0E);
}

TEST(Uuid, ParseRefusesAnythingButTheCanonicalShape) {
  const char* const refused[] = {
      "",
      "0F203142-5364-7586-97A8-B9CADBECFD0",            // 35 characters
      "0F203142-5364-7586-97A8-B9CADBECFD0E0",          // 37 characters
      "{0F203142-5364-7586-97A8-B9CADBECFD0E}",         // braces
      "urn:uuid:0F203142-5364-7586-97A8-B9CADBECFD0E",  // URN
      "0F2031425364-7586-97A8-B9CADBECFD0E-",           // hyphen moved
      "0F203142-53647-586-97A8-B9CADBECFD0E",           // hyphen moved
      "0F203142_5364_7586_97A8_B9CADBECFD0E",           // other separators
      "0F2031425364758697A8B9CADBECFD0E0000",           // no hyphens, right length
      "0G203142-5364-7586-97A8-B9CADBECFD0E",           // not hexadecimal
      " F203142-5364-7586-97A8-B9CADBECFD0E",           // space
      "0F203142-5364-7586-97A8-B9CADBECFD0 ",           // trailing space
      "+F203142-5364-7586-97A8-B9CADBECFD0E",           // sign
      "0F203142-5364-7586-97A8-B9CADBECFD\xC3\xA9",     // non-ASCII of the right byte length
  };
  for (const char* text : refused) EXPECT_FALSE(Uuid::parse(text)) << text;
  // A NUL in position 35 with the right length of 36 must still be refused, so parse does not stop
  // early at a NUL.
  EXPECT_FALSE(Uuid::parse(std::string_view("0F203142-5364-7586-97A8-B9CADBECFD0\0", 36)));
}

TEST(Uuid, EqualityOrderingAndHash) {
  Uuid low, high;
  high.bytes[0] = 1;
  Uuid lastByte;
  lastByte.bytes[15] = 1;
  EXPECT_LT(low, high);
  // lastByte has a larger total, but the first byte decides, so it sorts below high.
  EXPECT_LT(lastByte, high);  // byte order, most significant first
  EXPECT_NE(low, lastByte);
  // The repeated high collapses, leaving three entries.
  const std::unordered_set<Uuid> set{low, high, lastByte, high};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_NE(std::hash<Uuid>{}(low), std::hash<Uuid>{}(lastByte));
}

TEST(Uuid, RandomRetriesInterruptionsAndFillsShortReads) {
  int calls = 0;
  // The first call fails with EINTR. Every later call writes at most five 0xFF bytes.
  const Uuid uuid = Uuid::random([&](void* buffer, std::size_t length, unsigned int) -> ssize_t {
    ++calls;
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    const std::size_t given = length > 5 ? 5 : length;  // five bytes at a time
    std::memset(buffer, 0xFF, given);
    return static_cast<ssize_t>(given);
  });
  // 16 bytes taken five at a time need four calls (5+5+5+1), plus the interrupted one.
  EXPECT_EQ(calls, 1 + 4);
  // The all-0xFF bytes come out with byte 6 forced to 0x4F and byte 8 to 0xBF, which shows the
  // version and variant bits are set after filling.
  EXPECT_EQ(uuid.text(), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

TEST(UuidDeathTest, RandomStopsWithoutRandomness) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto failing = [](void*, std::size_t, unsigned int) -> ssize_t {
    errno = ENOSYS;
    return -1;
  };
  // An error other than EINTR, and a read of zero bytes, both end the process with this message.
  EXPECT_DEATH(Uuid::random(failing), "no randomness");
  const auto empty = [](void*, std::size_t, unsigned int) -> ssize_t { return 0; };
  EXPECT_DEATH(Uuid::random(empty), "no randomness");
}

}  // namespace
}  // namespace kestrune
