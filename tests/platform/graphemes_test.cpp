/*
 * Tests the UTF-8 grapheme helpers. countGraphemes counts user-perceived characters,
 * prefixGraphemes keeps the first n whole clusters, and forEachGrapheme hands each raw cluster to
 * a callback until the callback returns false. The cases cover combining marks, regional-indicator
 * pairs, ZWJ sequences, CR LF, NUL and ill-formed bytes. A long input checks that work done in
 * fixed-size slices never cuts a cluster at a slice edge, and a randomized test checks that the
 * ASCII path agrees with the full Unicode rules.
 */
#include "platform/graphemes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// One row of the counting table; its name goes to SCOPED_TRACE so a failing row can be identified.
struct Case {
  const char* name;
  std::string text;
  std::size_t graphemes;
};

TEST(Graphemes, CountsUserPerceivedCharacters) {
  // Ill-formed input never fails the count: a lone continuation byte, a truncated sequence and
  // each byte of an overlong form are each counted as one cluster, so "a", the truncated bytes and
  // "b" give 3.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "IMG_0001.JPG", 12},
      {"precomposed e acute", "Caf\xC3\xA9", 4},
      {"e plus combining acute", "Cafe\xCC\x81", 4},
      {"flag of two regional indicators", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},
      {"family joined by ZWJ", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      {"CR LF is one", "a\r\nb", 3},
      {"NUL is a character", std::string("a\0b", 3), 3},
      {"lone continuation byte",
       "a\x80"
       "b",
       3},
      {"truncated sequence counts once",
       "a\xE2\x82"
       "b",
       3},
      {"overlong encoding", "\xC0\xAF", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countGraphemes(c.text), c.graphemes);
  }
}

TEST(Graphemes, PrefixKeepsWholeClusters) {
  // Asking for 4 clusters keeps the combining mark with its "e", while asking for 3 drops that
  // whole cluster rather than leaving a bare "e".
  EXPECT_EQ(prefixGraphemes("Cafe\xCC\x81 noir", 4), "Cafe\xCC\x81");
  EXPECT_EQ(prefixGraphemes("Cafe\xCC\x81", 3), "Caf");
  EXPECT_EQ(prefixGraphemes("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x", 1), "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
  EXPECT_EQ(prefixGraphemes("abc", 0), "");
  EXPECT_EQ(prefixGraphemes("abc", 10), "abc");
  EXPECT_EQ(prefixGraphemes("", 3), "");
}

TEST(Graphemes, PrefixOfIllFormedTextIsWellFormed) {
  // Unlike forEachGrapheme, the prefix replaces each ill-formed cluster with one fixed three-byte
  // sequence, so the truncated sequence between "a" and "b" comes out as that sequence.
  EXPECT_EQ(prefixGraphemes("a\xE2\x82"
                            "bc",
                            3),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(prefixGraphemes("\xFF\xFE", 1), "\xEF\xBF\xBD");
  // Asking for more clusters than exist returns all of them, with each invalid byte replaced
  // separately.
  EXPECT_EQ(prefixGraphemes("\xFF\xFE", 5), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Graphemes, LongTextIsNotSplitAtInternalSliceEdges) {
  // "e" + combining acute, three bytes each: slices of 2^16 bytes cut such clusters apart
  // unless the last cluster of a slice is carried over.
  std::string text;
  // 3 * (65536 / 3) = 65535, plus 7, gives 65542 clusters of 3 bytes. Since 65536 = 3 * 21845 + 1,
  // the first slice edge falls between an "e" and its mark.
  const std::size_t clusters = 3 * ((std::size_t{1} << 16) / 3) + 7;
  text.reserve(clusters * 3);
  for (std::size_t i = 0; i < clusters; ++i) text += "e\xCC\x81";
  EXPECT_EQ(countGraphemes(text), clusters);
  const std::string prefix = prefixGraphemes(text, clusters - 1);
  // Each cluster is three bytes, so the prefix of all but the last cluster must be exactly 3 bytes
  // shorter than the text.
  EXPECT_EQ(prefix.size(), (clusters - 1) * 3);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Collects every cluster forEachGrapheme reports; the callback always returns true so the walk
// never stops early.
std::vector<std::string> clusters(std::string_view text) {
  std::vector<std::string> seen;
  forEachGrapheme(text, [&](std::string_view cluster) {
    seen.emplace_back(cluster);
    return true;
  });
  return seen;
}

// ASCII text is segmented without the Unicode machinery; the same text with one accented letter
// after it goes through that machinery and must give the same characters before that letter.
TEST(Graphemes, ASCIITextSegmentsAsTheUnicodeRulesDo) {
  std::vector<std::string> texts = {
      "", "IMG_0001.JPG", "a\r\nb", "\r\r\n\n", "\n\r", "\r", std::string("x\0\r\n\0", 5), "\t\x7F\x1B[0m", " ~!-_"};
  // The fixed seed 3 makes the 200 random texts the same on every run; each is at most 11
  // characters drawn from letters, digits, controls and NUL.
  std::mt19937 random(3);
  const std::string alphabet = std::string("ab1\r\n\t \x7F\x01") + std::string(1, '\0');
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (std::size_t length = random() % 12; length > 0; --length) text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // The appended accented letter forces the Unicode path and forms its own final cluster, which
    // is popped to leave the reference segmentation of the ASCII text.
    std::vector<std::string> expected = clusters(text + "\xC3\xA9");
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected.back(), "\xC3\xA9");
    expected.pop_back();
    EXPECT_EQ(clusters(text), expected) << testing::PrintToString(text);
    EXPECT_EQ(countGraphemes(text), expected.size());
    // The min keeps the request within the ASCII clusters, so the appended letter never enters the
    // longer text's prefix. For example, "a\r\nb" has 3 clusters, so both sides ask for 2 and give
    // "a\r\n".
    EXPECT_EQ(prefixGraphemes(text, 2), prefixGraphemes(text + "\xC3\xA9", std::min<std::size_t>(2, expected.size())));
  }
}

TEST(Graphemes, VisitsRawClustersAndStopsOnRequest) {
  std::vector<std::string> seen;
  forEachGrapheme("Cafe\xCC\x81\xFFz", [&](std::string_view cluster) {
    seen.emplace_back(cluster);
    return true;
  });
  // The invalid byte is handed over raw as a cluster of its own, not replaced as prefixGraphemes
  // does.
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "a", "f", "e\xCC\x81", "\xFF", "z"}));
  std::size_t visits = 0;
  // The callback returns false on its second call, so the walk stops after two of the six
  // clusters.
  forEachGrapheme("abcdef", [&](std::string_view) { return ++visits < 2; });
  EXPECT_EQ(visits, 2U);
}

}  // namespace
}  // namespace kestrune
