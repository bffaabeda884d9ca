#include "platform/path_component.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrune {
namespace {

struct Case {
  std::string text;
  std::int64_t limit;
  std::string cleaned;
};

TEST(PathSanitizer, CleansToOneSafeComponent) {
  const Case cases[] = {
      {"Model X 2", 64, "Model_X_2"},
      {"  AB-1 C  ", 64, "AB-1_C"},
      {"a__b", 64, "a_b"},
      {"a._b", 64, "a_b"},
      {"a / b", 64, "a_b"},
      {"_-a-_", 64, "a"},
      {"a-_-b", 64, "a-_-b"},
      {"Caf\xC3\xA9", 64, "Caf"},
      {"Cafe\xCC\x81", 64, "Caf"},  // e with a combining mark is one character, replaced whole
      {"\xC3\xA9\xC3\xA8", 64, ""},
      {"../etc", 64, "etc"},
      {"...", 64, ""},
      {"abc_def", 4, "abc_"},
      {"ab-----", 4, "ab"},
      {"a\r\nb\tc", 64, "a_b_c"},
      {std::string("a\0b", 3), 64, "a_b"},
      {"a\xFF\xFE"
       "b",
       64, "a_b"},
      {"abc", 0, ""},
      {std::string(100000, '-') + "x", 8, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 32));
    EXPECT_EQ(PathSanitizer::sanitize(c.text, c.limit), c.cleaned);
  }
}

// ASCII text is cleaned without segmenting it into user-perceived characters; an accented
// letter after it sends the same text through the segmentation and, being replaced at the end,
// cannot change the result.
TEST(PathSanitizer, ASCIITextCleansAsThroughSegmentation) {
  std::mt19937 random(5);
  const std::string alphabet = std::string("aZ9-_.\r\n\t /") + std::string(1, '\0');
  for (int i = 0; i < 500; ++i) {
    std::string text;
    for (std::size_t length = random() % 20; length > 0; --length) text += alphabet[random() % alphabet.size()];
    for (std::int64_t limit : {0, 1, 3, 64}) {
      EXPECT_EQ(PathSanitizer::sanitize(text, limit), PathSanitizer::sanitize(text + "\xC3\xA9", limit))
          << ::testing::PrintToString(text) << " limit " << limit;
    }
  }
}

TEST(PathSanitizer, ComponentFallsBackAndIsNeverEmpty) {
  EXPECT_EQ(PathSanitizer::component("Canon EOS R5", "Unknown Camera", 64), "Canon_EOS_R5");
  EXPECT_EQ(PathSanitizer::component("...", "Unknown Camera", 64), "Unknown_Camera");
  EXPECT_EQ(PathSanitizer::component("\xC3\xA9", "", 64), "Recovered");
  EXPECT_EQ(PathSanitizer::component("", "", 0), "R");
  EXPECT_EQ(PathSanitizer::component("", "", -5), "R");
  EXPECT_EQ(PathSanitizer::component("", "", 4), "Reco");
  EXPECT_EQ(PathSanitizer::component("abcdef", "x", 0), "a");
}

}  // namespace
}  // namespace kestrune
