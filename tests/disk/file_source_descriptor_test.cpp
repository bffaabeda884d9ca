/*
 * Tests how raw disk images and file source descriptors become identity text, and how descriptors
 * compare and hash. A raw image's session identity is "image-", then its sanitized name cut to 48
 * characters, a dash, the payload length, a dash, and 12 characters that change with the full
 * path. A protective copy's identity is "copy-" followed by its UUID text. Equality and hashing
 * also cover the finished flag and the copy summary.
 */
#include "disk/file_source_descriptor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace kestrune {
namespace {

// Sets payload length and file size to the same value; the identity tests read it back as the
// length field, 1000 by default and 4096 where given.
RawImageSource image(const std::string& path, std::uint64_t length = 1000) {
  RawImageSource source;
  source.url = path;
  source.payloadLength = length;
  source.fileSize = length;
  return source;
}

TEST(RawImageSourceTest, SanitizeKeepsAsciiNameCharactersAndReplacesEachOtherCharacter) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The rule counts characters, not bytes: "日本" is six UTF-8 bytes but gives two underscores, and
  // a base letter with a combining accent gives one. Empty input becomes "image", and 60
  // characters are cut to 48.
  const Case cases[] = {
      {"card_2024-01", "card_2024-01"},
      {"my card", "my_card"},
      {"a  b", "a__b"},
      {"...", "___"},
      {"", "image"},
      {"日本", "__"},
      {"e\xCC\x81x", "_x"},  // e with a combining accent is one character
      {"\xFF\xFE", "__"},    // two stray bytes are two characters
      {std::string(60, '%'), std::string(48, '_')},
  };
  // Streaming the input names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(RawImageSource::sanitize(c.name), c.expected) << c.name;
}

TEST(RawImageSourceTest, SessionIdentityTakesFirst48CharactersWithSpacesReplaced) {
  const std::string name = "Holiday pictures from the summer in the mountains";  // 49 characters
  std::string longName = name + " extra words";                                  // 61 characters
  const auto identity = image("/images/" + longName + ".img", 4096).sessionIdentity();
  // The name is cut to 48 characters before spaces are replaced, and each space becomes an
  // underscore rather than being dropped.
  std::string expectedName = longName.substr(0, 48);
  for (auto& c : expectedName)
    if (c == ' ') c = '_';
  EXPECT_EQ(identity.substr(0, 6 + 48 + 6), "image-" + expectedName + "-4096-");
  // 6 for "image-", 48 for the name, 1 for the dash, 4 for "4096", 1 for the dash and 12 for the
  // digest: 72 in all.
  EXPECT_EQ(identity.size(), 6 + 48 + 1 + 4 + 1 + 12);
}

TEST(RawImageSourceTest, SessionIdentityDigestsThePath) {
  const auto a = image("/a/card.img").sessionIdentity();
  const auto b = image("/b/card.img").sessionIdentity();
  const auto renamed = image("/a/card2.img").sessionIdentity();
  EXPECT_NE(a, b);
  EXPECT_NE(a, renamed);
  // An rfind at position 0 is a starts-with check; the name part is "card", without the directory
  // or the ".img" extension.
  EXPECT_EQ(a.rfind("image-card-1000-", 0), 0u);
  // The first six bytes of the SHA-256 of "/a/card.img", as sha256sum gives them.
  EXPECT_EQ(a, "image-card-1000-9d73db5b922a");
}

// Two descriptors that share a URL and an identity still differ when the finished flag or a
// summary count differs.
TEST(FileSourceDescriptorTest, EqualityAndHashCoverKindAndIdentity) {
  FileSourceDescriptor copy;
  copy.url = "/copies/card.kestrunecopy";
  const auto id = Uuid::parse("0A1B2C3D-0000-4000-8000-000000000001").value();
  copy.kind = FileSourceDescriptor::ProtectiveCopy{id, "Card", {}};
  copy.copyIsFinished = false;
  EXPECT_EQ(copy.identityText(), "copy-0A1B2C3D-0000-4000-8000-000000000001");

  auto finished = copy;
  finished.copyIsFinished = true;
  EXPECT_NE(copy, finished);

  auto otherSummary = copy;
  std::get<FileSourceDescriptor::ProtectiveCopy>(otherSummary.kind).summary.unreadableRangeCount = 1;
  EXPECT_NE(copy, otherSummary);

  FileSourceDescriptor raw;
  raw.url = "/a/card.img";
  raw.kind = FileSourceDescriptor::RawImage{image("/a/card.img")};
  EXPECT_EQ(raw.identityText(), image("/a/card.img").sessionIdentity());

  // Three unequal descriptors give three entries, so the hash and equality agree with each other.
  std::unordered_set<FileSourceDescriptor> set{copy, finished, raw};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(raw));
}

}  // namespace
}  // namespace kestrune
