/*
 * Checks the SHA-256 hasher in four ways. It compares one-shot digests with known hex results and
 * checks that feeding the same bytes in up to three pieces gives the same digest. It checks that
 * one hasher object can be reused after finalize, after reset and after being moved from. It also
 * checks that the hex rendering is complete and lower-case.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace kestrune {
namespace {

// Views the string's characters as unsigned bytes without copying, so the text must outlive the
// view.
ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

struct Vector {
  std::string input;
  std::string hex;
};

TEST(Sha256, StandardVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& vector : vectors) {
    // Only the first 64 characters go into the trace, so the million-byte input does not flood the
    // failure output.
    SCOPED_TRACE(vector.input.substr(0, 64));
    EXPECT_EQ(toHex(Sha256::digest(bytesOf(vector.input))), vector.hex);
  }
}

TEST(Sha256, IncrementalEqualsOneShotAtEverySplit) {
  std::string input;
  // Fills 200 bytes with i*37+11 wrapped to a byte, for example 11, 48, 85. Since 37 is odd, no
  // two of the 200 values repeat.
  for (int i = 0; i < 200; ++i) input.push_back(static_cast<char>(i * 37 + 11));
  const Sha256::Digest expected = Sha256::digest(bytesOf(input));
  // The same hasher serves every split, so this also relies on finalize leaving it ready for a
  // fresh message.
  Sha256 hasher;
  for (std::size_t first = 0; first <= input.size(); ++first) {
    // The second cut steps by 13 to keep the number of pairs small. The pieces can still be empty,
    // for example first = 0 or second = input.size().
    for (std::size_t second = first; second <= input.size(); second += 13) {
      hasher.update(bytesOf(std::string_view(input).substr(0, first)));
      hasher.update(bytesOf(std::string_view(input).substr(first, second - first)));
      hasher.update(bytesOf(std::string_view(input).substr(second)));
      ASSERT_EQ(hasher.finalize(), expected) << "split at " << first << " and " << second;
    }
  }
}

TEST(Sha256, UsableAgainAfterFinalizeAndReset) {
  Sha256 hasher;
  hasher.update(bytesOf("abc"));
  const Sha256::Digest first = hasher.finalize();
  // Without a reset, the second finalize must still match, so finalize starts a fresh message
  // rather than hashing "abcabc".
  hasher.update(bytesOf("abc"));
  EXPECT_EQ(hasher.finalize(), first);

  hasher.update(bytesOf("something to forget"));
  hasher.reset();
  hasher.update(bytesOf("abc"));
  EXPECT_EQ(hasher.finalize(), first);

  Sha256 moved = std::move(hasher);
  moved.update(bytesOf("abc"));
  EXPECT_EQ(moved.finalize(), first);
  hasher.reset();  // revives the moved-from hasher
  hasher.update(bytesOf("abc"));
  EXPECT_EQ(hasher.finalize(), first);
}

TEST(Sha256, HexIsLowerCaseAndComplete) {
  Sha256::Digest digest{};
  // Byte i is i*8+10: byte 0 is 0x0A and byte 28 is 0xEA. Byte 31 is 258, which wraps to 0x02, so
  // the check also catches a dropped leading zero.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
  const std::string hex = toHex(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "0a121a22");
  EXPECT_EQ(hex.substr(56), "eaf2fa02");
}

}  // namespace
}  // namespace kestrune
