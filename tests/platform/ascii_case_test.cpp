#include "platform/ascii_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(ASCIICase, ChangesOnlyTheASCIILetters) {
  EXPECT_EQ(asciiLowercased("IMG_0001.JPG"), "img_0001.jpg");
  EXPECT_EQ(asciiUppercased("img_0001.jpg"), "IMG_0001.JPG");
  // The bytes around the letters ('@' and '[' below 'A' and after 'Z', '`' and '{' around 'a'
  // to 'z') and every byte of UTF-8 text stay as they are.
  EXPECT_EQ(asciiLowercased("@AZ[`az{"), "@az[`az{");
  EXPECT_EQ(asciiUppercased("@AZ[`az{"), "@AZ[`AZ{");
  EXPECT_EQ(asciiLowercased("CAF\xC3\x89 \xC4\xB0"), "caf\xC3\x89 \xC4\xB0");
  EXPECT_EQ(asciiUppercased("caf\xC3\xA9 \xC4\xB1"), "CAF\xC3\xA9 \xC4\xB1");
  EXPECT_EQ(asciiLowercased(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(asciiLowercased(""), "");
  static_assert(asciiLowercase('Q') == 'q' && asciiUppercase('q') == 'Q' && asciiLowercase('1') == '1');
}

TEST(ASCIICase, ComparesIgnoringCase) {
  EXPECT_TRUE(equalsIgnoringASCIICase("Jpeg", "jPEG"));
  EXPECT_TRUE(equalsIgnoringASCIICase("", ""));
  EXPECT_FALSE(equalsIgnoringASCIICase("jpg", "jpeg"));
  EXPECT_FALSE(equalsIgnoringASCIICase("[", "{"));                // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(equalsIgnoringASCIICase("\xC3\xA9", "\xC3\x89"));  // é and É are not ASCII
}

}  // namespace
}  // namespace kestrune
