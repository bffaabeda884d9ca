/*
 * Checks how FilesystemNames turns raw FAT directory bytes into UTF-8 names: short names with case
 * flags and a replaced first byte, cleaning with a byte cap, volume labels, the short-name
 * character set, code page 437 and UTF-16.
 */
#include "filesystem/filesystem_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

Bytes raw(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(FilesystemNamesTest, ShortNames) {
  struct Case {
    std::string bytes;
    std::optional<std::uint8_t> firstByte;
    std::uint8_t caseFlags;
    std::string name;
  };
  // The three FOO rows show case flag 0x08 lowercasing the base name and 0x10 the extension. A
  // given firstByte replaces a leading 0xE5, a control byte becomes an underscore, and fewer than
  // 11 bytes give an empty name.
  const Case cases[] = {
      {"FOO     JPG", std::nullopt, 0x00, "FOO.JPG"},
      {"FOO     JPG", std::nullopt, 0x18, "foo.jpg"},
      {"FOO     JPG", std::nullopt, 0x08, "foo.JPG"},
      {"FOO        ", std::nullopt, 0x00, "FOO"},
      {"\x05"
       "ABC    JPG",
       std::nullopt, 0x00, "\u03C3ABC.JPG"},  // 0x05 stands for 0xE5
      {"\xE5MG_0001JPG", 'I', 0x00, "IMG_0001.JPG"},
      {"A\x01"
       "B     TXT",
       std::nullopt, 0x00, "A_B.TXT"},
      {"CAF\x90    JPG", std::nullopt, 0x00, "CAF\u00C9.JPG"},
      {"SHORT", std::nullopt, 0x00, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilesystemNames::shortName(raw(c.bytes), c.firstByte, c.caseFlags, 255), c.name) << c.bytes;
  }
}

TEST(FilesystemNamesTest, CleaningReplacesForbiddenCharactersAndCutsAtCharacterBoundaries) {
  EXPECT_EQ(FilesystemNames::clean("a/b\x7F"
                                   "c\td",
                                   255),
            "a_b_c_d");
  EXPECT_EQ(FilesystemNames::clean(" .:\\ ", 255), " .:\\ ");
  EXPECT_EQ(FilesystemNames::clean(std::string(300, 'x'), 255), std::string(255, 'x'));
  // 254 x's plus the two-byte é make 256 bytes; the cap of 255 drops the whole é rather than half
  // of it.
  EXPECT_EQ(FilesystemNames::clean(std::string(254, 'x') + "\u00E9", 255), std::string(254, 'x'));
  // Each of these characters is three bytes, so a cap of 5 keeps only the first.
  EXPECT_EQ(FilesystemNames::clean("\u65E5\u672C", 5), "\u65E5");
  EXPECT_EQ(FilesystemNames::clean("", 255), "");
}

TEST(FilesystemNamesTest, LabelsAndCharacters) {
  EXPECT_EQ(FilesystemNames::volumeLabel(raw("NO NAME    "), 255), "NO NAME");
  EXPECT_EQ(FilesystemNames::volumeLabel(raw("\xE9"), 255), "\u0398");
  EXPECT_EQ(FilesystemNames::volumeLabel(raw("           "), 255), "");
  // Only the first 11 bytes count, and spaces are trimmed at both ends.
  EXPECT_EQ(FilesystemNames::volumeLabel(raw("  CARD     EXTRA"), 255), "CARD");
  for (const char c : std::string("AZ09!#$%&'()-@^_`{}~")) {
    EXPECT_TRUE(FilesystemNames::isShortNameCharacter(static_cast<std::uint8_t>(c))) << c;
  }
  for (const char c : std::string(" az.+,;=[]*?\"")) {
    EXPECT_FALSE(FilesystemNames::isShortNameCharacter(static_cast<std::uint8_t>(c))) << c;
  }
  EXPECT_TRUE(FilesystemNames::isShortNameCharacter(0x80));
  EXPECT_EQ(FilesystemNames::codePage437(0xFF), U'\u00A0');
}

TEST(FilesystemNamesTest, Utf16RepairsUnpairedSurrogates) {
  const std::uint16_t pair[] = {0xD83D, 0xDCF7, 0x0041};
  EXPECT_EQ(FilesystemNames::utf16(pair), "\U0001F4F7A");
  const std::uint16_t lone[] = {0xD83D, 0x0041, 0xDC00};
  // A high surrogate not followed by a low one, and a low one with nothing before it, each become
  // U+FFFD while the A between them survives.
  EXPECT_EQ(FilesystemNames::utf16(lone), "\uFFFDA\uFFFD");
}

}  // namespace
}  // namespace kestrune
