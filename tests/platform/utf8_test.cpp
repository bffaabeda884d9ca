/*
 * Tests UTF-8 validation, decoding of one sequence, and encoding. A table of byte strings gives
 * the expected validity of the whole text. It also gives the scalar and byte length of the first
 * sequence. The string_view and ByteView overloads must agree on every case. An ill-formed
 * sequence decodes as the replacement character, with a length giving how many bytes it covers.
 * Further tests check that decoding at an offset stops at the view's end, and that encoding
 * round-trips at every sequence length.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
namespace {

using namespace std::string_view_literals;

struct Case {
  const char* what;
  std::string_view bytes;
  // Whether the whole text is valid, which can differ from whether its first sequence is.
  bool valid;
  // The first sequence: its scalar (none when ill-formed), and how many bytes it takes.
  std::optional<char32_t> scalar;
  // For an ill-formed start this is 1 when the first byte cannot go on. For a cut-short sequence
  // it is the number of its bytes that are present.
  std::size_t length;
};

TEST(UTF8, AcceptsOnlyWellFormedSequences) {
  // The lengths show where a start stops being a usable prefix. "\xE0\x9F\xBF" gets 1 because 9F
  // cannot follow an E0 lead. "\xE2\x82" gets 2 because both bytes are a valid start.
  // "\xE2\x82\xE2\x82\xAC" also gets 2, ending where the new lead begins.
  const std::vector<Case> cases = {
      {"empty text", ""sv, true, std::nullopt, 0},
      {"ASCII", "a"sv, true, U'a', 1},
      {"NUL is a character", "\0"sv, true, 0, 1},
      {"two bytes, smallest", "\xC2\x80"sv, true, 0x80, 2},
      {"two bytes, largest", "\xDF\xBF"sv, true, 0x7FF, 2},
      {"three bytes, smallest", "\xE0\xA0\x80"sv, true, 0x800, 3},
      {"last before the surrogates", "\xED\x9F\xBF"sv, true, 0xD7FF, 3},
      {"first after the surrogates", "\xEE\x80\x80"sv, true, 0xE000, 3},
      {"byte order mark", "\xEF\xBB\xBF"sv, true, 0xFEFF, 3},
      {"four bytes, smallest", "\xF0\x90\x80\x80"sv, true, 0x10000, 4},
      {"largest scalar", "\xF4\x8F\xBF\xBF"sv, true, 0x10FFFF, 4},
      {"mixed text", "Caf\xC3\xA9 \xF0\x9F\x93\xB7"sv, true, U'C', 1},

      {"overlong NUL", "\xC0\x80"sv, false, std::nullopt, 1},
      {"overlong slash", "\xC1\xAF"sv, false, std::nullopt, 1},
      {"overlong three bytes", "\xE0\x9F\xBF"sv, false, std::nullopt, 1},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"sv, false, std::nullopt, 1},
      {"first high surrogate", "\xED\xA0\x80"sv, false, std::nullopt, 1},
      {"last low surrogate", "\xED\xBF\xBF"sv, false, std::nullopt, 1},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB3\xB7"sv, false, std::nullopt, 1},
      {"just beyond U+10FFFF", "\xF4\x90\x80\x80"sv, false, std::nullopt, 1},
      {"lead of U+140000", "\xF5\x80\x80\x80"sv, false, std::nullopt, 1},
      {"five-byte lead", "\xF8\x88\x80\x80\x80"sv, false, std::nullopt, 1},
      {"six-byte lead", "\xFC\x84\x80\x80\x80\x80"sv, false, std::nullopt, 1},
      {"0xFF", "\xFF"sv, false, std::nullopt, 1},
      {"lone continuation", "\x80"sv, false, std::nullopt, 1},

      // A cut-short sequence is replaced as a whole: its length is what of it is there.
      {"two bytes cut after the lead", "\xC3"sv, false, std::nullopt, 1},
      {"three bytes cut after two", "\xE2\x82"sv, false, std::nullopt, 2},
      {"four bytes cut after three", "\xF0\x9F\x93"sv, false, std::nullopt, 3},
      {"four bytes broken by ASCII",
       "\xF0\x9F\x93"
       "a"sv,
       false, std::nullopt, 3},
      {"three bytes broken by a lead", "\xE2\x82\xE2\x82\xAC"sv, false, std::nullopt, 2},
      {"valid text, cut at the end", "ok\xE2\x82"sv, false, U'o', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // The same bytes through the ByteView overload must give the same answer.
    EXPECT_EQ(isValidUTF8(bytes), c.valid);
    // Empty text has no first sequence to decode.
    if (c.bytes.empty()) continue;
    const UTF8Sequence first = decodeUTF8(c.bytes, 0);
    EXPECT_EQ(first.wellFormed, c.scalar.has_value());
    EXPECT_EQ(first.length, c.length);
    // When ill-formed, the scalar must be kReplacementCharacter.
    EXPECT_EQ(first.scalar, c.scalar.value_or(kReplacementCharacter));
    const UTF8Sequence same = decodeUTF8(bytes, 0);
    EXPECT_EQ(same.scalar, first.scalar);
    EXPECT_EQ(same.length, first.length);
  }
}

TEST(UTF8, DecodesFromAnyOffsetWithoutReadingPastTheEnd) {
  // The view stops inside a sequence whose rest lies in memory after it.
  const std::string_view whole = "a\xE2\x82\xAC"sv;
  // whole is 'a' followed by a three-byte sequence. cut keeps the lead and one continuation, so
  // the third byte still sits in memory just past the view.
  const std::string_view cut = whole.substr(0, 3);
  EXPECT_TRUE(decodeUTF8(whole, 1).wellFormed);
  const UTF8Sequence sequence = decodeUTF8(cut, 1);
  EXPECT_FALSE(sequence.wellFormed);
  // The length is 2, counting only the bytes inside the view. Reading the byte past the end would
  // have made the sequence well-formed.
  EXPECT_EQ(sequence.length, 2u);
  EXPECT_FALSE(isValidUTF8(cut));
}

TEST(UTF8, EncodesEveryLengthAndRoundTrips) {
  // Scalars sit on each length boundary: 0x7F and 0x80 for one and two bytes, 0x7FF and 0x800 for
  // two and three, and 0xFFFF-range values either side of the surrogates. 0x10000 and 0x10FFFF
  // cover four bytes.
  for (const char32_t scalar : {U'\0', U'A', U'\x7F', U'\x80', U'\u00E9', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000',
                                U'\uFFFD', U'\U00010000', U'\U0001F4F7', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(scalar));
    std::string text;
    appendUTF8(text, scalar);
    // utf8Length must predict exactly how many bytes appendUTF8 writes.
    EXPECT_EQ(text.size(), utf8Length(scalar));
    EXPECT_TRUE(isValidUTF8(text));
    const UTF8Sequence back = decodeUTF8(text, 0);
    EXPECT_TRUE(back.wellFormed);
    EXPECT_EQ(back.scalar, scalar);
    EXPECT_EQ(back.length, text.size());
  }
}

}  // namespace
}  // namespace kestrune
