/*
 * Tests the thumbnail cache record: a 96-byte header holding the magic text, version, header
 * length, key, width, height, bytes per row, pixel format and payload length, followed by raw BGRA
 * pixels. A SHA-256 digest at bytes 64..95 covers everything else. The cases check the layout byte
 * by byte and the size limits, and they check that any tampered record, or one read under another
 * key, decodes to nothing. resign restores the digest so that the field check being tested is the
 * one that refuses.
 */
#include "thumbnails/thumbnail_cache_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"

namespace kestrune {
namespace {

namespace Record = ThumbnailCacheRecord;

// The two keys differ only in their last byte.
const Uuid kKey = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-9485A6B7C8D9");
const Uuid kOtherKey = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-9485A6B7C8DA");

// Gives width x height x 4 bytes in a varying pattern, so a shifted or swapped payload byte
// changes the result.
Bytes pixelsFor(std::int64_t width, std::int64_t height) {
  Bytes pixels(static_cast<std::size_t>(width * height * 4));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return pixels;
}

// The default 3 x 2 bitmap gives 24 pixel bytes, which makes a 120-byte record.
Bytes validRecord(std::int64_t width = 3, std::int64_t height = 2) {
  auto record = Record::encode(pixelsFor(width, height), width, height, 4 * width, kKey);
  EXPECT_TRUE(record.has_value());
  return record.value_or(Bytes{});
}

// Writes little-endian, as the integer readers read: 0x08070605 written at 4 becomes bytes 05 06
// 07 08.
void put32(Bytes& record, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(Bytes& record, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Makes the digest match again, so that the check under test is the one that refuses.
void resign(Bytes& record) {
  // The digest covers bytes 0..63 and everything from byte 96 on. It is stored in the 32 bytes
  // between, so those are skipped.
  Sha256 hasher;
  hasher.update(ByteView(record).first(64));
  hasher.update(ByteView(record).subspan(96));
  const auto digest = hasher.finalize();
  std::copy(digest.begin(), digest.end(), record.begin() + 64);
}

TEST(ThumbnailCacheRecordTest, EncodesTheDocumentedLayoutAndDecodesItBack) {
  const Bytes pixels = pixelsFor(3, 2);
  const auto record = Record::encode(pixels, 3, 2, 12, kKey);
  ASSERT_TRUE(record);
  // The 96-byte header plus 3 x 2 x 4 = 24 pixel bytes.
  ASSERT_EQ(record->size(), 96U + 24U);
  EXPECT_EQ(std::string(record->begin(), record->begin() + 8), "KSTHBGRA");
  EXPECT_EQ(Record::readUInt16(*record, 8), 1);
  EXPECT_EQ(Record::readUInt16(*record, 10), 96);
  EXPECT_EQ((*record)[16], 0x0A);  // the key in the order its text is written
  EXPECT_EQ((*record)[31], 0xD9);
  EXPECT_EQ(Record::readUInt32(*record, 32), 3U);
  EXPECT_EQ(Record::readUInt32(*record, 36), 2U);
  EXPECT_EQ(Record::readUInt32(*record, 40), 12U);
  // Pixel format 1, payload length 24 (12 bytes per row x 2 rows), and a zero reserved field at
  // 56.
  EXPECT_EQ(Record::readUInt32(*record, 44), 1U);
  EXPECT_EQ(Record::readUInt64(*record, 48), 24U);
  EXPECT_EQ(Record::readUInt64(*record, 56), 0U);

  const auto decoded = Record::decode(*record, kKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, pixels);
  EXPECT_EQ(decoded->width, 3);
  EXPECT_EQ(decoded->height, 2);
  EXPECT_EQ(decoded->bytesPerRow, 12);

  // Deterministic: the same pixels and key always give the same bytes.
  EXPECT_EQ(Record::encode(pixels, 3, 2, 12, kKey), record);
}

TEST(ThumbnailCacheRecordTest, LargestThumbnailRoundTrips) {
  const Bytes pixels(4096U * 4096U * 4U, 0x5A);
  const auto record = Record::encode(pixels, 4096, 4096, 4 * 4096, kKey);
  ASSERT_TRUE(record);
  // 96 + 4096 x 4096 x 4 = 96 + 67,108,864.
  EXPECT_EQ(record->size(), 67'108'960U);
  const auto decoded = Record::decode(*record, kKey);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels.size(), pixels.size());
}

TEST(ThumbnailCacheRecordTest, EncodeRefusesBitmapsThatAreNotUnpaddedBGRA) {
  struct Case {
    const char* what;
    std::int64_t width, height, bytesPerRow, pixelBytes;
  };
  // Each case breaks one rule: each dimension must be 1 to 4096, bytesPerRow must be exactly 4 x
  // width, and there must be exactly bytesPerRow x height pixel bytes. For example, padded rows
  // give width 3 sixteen bytes per row instead of 12.
  const std::vector<Case> cases{
      {"zero width", 0, 2, 0, 0},
      {"zero height", 2, 0, 8, 0},
      {"width 4097", 4097, 1, 4 * 4097, 4 * 4097},
      {"height 4097", 1, 4097, 4, 4 * 4097},
      {"padded rows", 3, 2, 16, 32},
      {"too few pixel bytes", 3, 2, 12, 23},
      {"too many pixel bytes", 3, 2, 12, 25},
      {"negative width", -3, 2, -12, 24},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(
        Record::encode(Bytes(static_cast<std::size_t>(c.pixelBytes), 1), c.width, c.height, c.bytesPerRow, kKey))
        << c.what;
  }
}

TEST(ThumbnailCacheRecordTest, EveryTamperedRecordDecodesToNothing) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> tamper;
  };
  const std::vector<Case> cases{
      {"shorter than a header", [](Bytes& r) { r.resize(95); }},
      {"one byte missing", [](Bytes& r) { r.pop_back(); }},
      {"one byte extra", [](Bytes& r) { r.push_back(0); }},
      {"one byte extra, resigned",
       [](Bytes& r) {
         r.push_back(0);
         resign(r);
       }},
      {"digest byte changed", [](Bytes& r) { r[95] ^= 0x01; }},
      {"pixel bit flipped", [](Bytes& r) { r.back() ^= 0x80; }},
      {"version 2",
       [](Bytes& r) {
         r[8] = 2;
         resign(r);
       }},
      {"header length 128",
       [](Bytes& r) {
         r[10] = 128;
         resign(r);
       }},
      {"reserved 32-bit field",
       [](Bytes& r) {
         // Byte 12 lies in the reserved 32-bit field after the header length.
         r[12] = 1;
         resign(r);
       }},
      {"reserved 64-bit field",
       [](Bytes& r) {
         // Byte 63 is the top byte of the reserved 64-bit field at 56.
         r[63] = 1;
         resign(r);
       }},
      {"pixel format 2",
       [](Bytes& r) {
         put32(r, 44, 2);
         resign(r);
       }},
      {"width 0",
       [](Bytes& r) {
         // Width 0 made otherwise consistent: row bytes and payload are 0 and the record is cut to
         // the header, so only the width range check can refuse it.
         put32(r, 32, 0);
         put32(r, 40, 0);
         put64(r, 48, 0);
         r.resize(96);
         resign(r);
       }},
      {"width 4097",
       [](Bytes& r) {
         // Width 4097 at height 2, with rows of 16,388 bytes and a 32,776-byte payload of matching
         // length, so only the width limit is broken.
         put32(r, 32, 4097);
         put32(r, 40, 4 * 4097);
         put64(r, 48, 4 * 4097 * 2);
         r.resize(96 + 4 * 4097 * 2);
         resign(r);
       }},
      {"padded rows claimed",
       [](Bytes& r) {
         // Width 3 claims 16-byte rows and a 32-byte payload, and the record length matches.
         put32(r, 40, 16);
         put64(r, 48, 32);
         r.resize(96 + 32);
         resign(r);
       }},
      {"payload length not rows x height",
       [](Bytes& r) {
         // The length 23 matches the record cut by one byte, so only the rows x height check (12 x
         // 2 = 24) can refuse it.
         put64(r, 48, 23);
         r.pop_back();
         resign(r);
       }},
      {"negative payload length",
       [](Bytes& r) {
         // All bits set: read as a signed length, this is -1.
         put64(r, 48, ~std::uint64_t{0});
         resign(r);
       }},
  };
  for (const auto& c : cases) {
    // Each case tampers with a fresh valid record, so no case affects another.
    Bytes record = validRecord();
    c.tamper(record);
    EXPECT_FALSE(Record::decode(record, kKey)) << c.what;
  }

  // Any single bit of the digested header bytes.
  const Bytes good = validRecord();
  // Flips each of the 512 bits in bytes 0..63 without resigning, and each must fail. ASSERT stops
  // at the first one that decodes.
  for (std::size_t byte = 0; byte < 64; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes record = good;
      record[byte] = static_cast<std::uint8_t>(record[byte] ^ (1U << bit));
      ASSERT_FALSE(Record::decode(record, kKey)) << "byte " << byte << " bit " << bit;
    }
  }
  // A sound record stored under another identifier is not this photo's thumbnail.
  EXPECT_FALSE(Record::decode(good, kOtherKey));
  EXPECT_TRUE(Record::decode(good, kKey));
}

TEST(ThumbnailCacheRecordTest, IntegerReadersStayInsideTheBuffer) {
  const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(Record::readUInt16(bytes, 0), 0x0201);
  EXPECT_EQ(Record::readUInt32(bytes, 4), 0x08070605U);
  EXPECT_EQ(Record::readUInt64(bytes, 0), 0x0807060504030201ULL);
  // A start of -1 is refused, and so is every start whose value would run past the 8-byte end: 7 +
  // 2, 5 + 4 and 1 + 8 all exceed 8.
  EXPECT_FALSE(Record::readUInt16(bytes, -1));
  EXPECT_FALSE(Record::readUInt16(bytes, 7));
  EXPECT_FALSE(Record::readUInt32(bytes, 5));
  EXPECT_FALSE(Record::readUInt64(bytes, 1));
  // A start of INT64_MAX, far past the end, is also refused.
  EXPECT_FALSE(Record::readUInt64(bytes, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace kestrune
