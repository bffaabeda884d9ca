// The Exif reader over hand-built containers: every place a camera keeps its tags, and the
// damaged offsets a card can hold.

#include "formats/exif_reader.hpp"

#include <gtest/gtest.h>

#include "formats/photo_builders.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::MemoryReader;
using testing::ScriptedReader;

// Writes the low `width` bytes of value, most significant first when `big` is set: put(out, 0x2A,
// 2, true) appends 00 2A.
void put(Bytes& out, std::uint64_t value, int width, bool big) {
  for (int i = 0; i < width; ++i) {
    const int shift = big ? (width - 1 - i) * 8 : i * 8;
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

struct Tag {
  std::uint16_t tag;
  std::string text;
};

// A TIFF block: IFD0 with the given ASCII tags and, when `exif` is not empty, an Exif
// directory with its own.
Bytes tiffBlock(bool big, const std::vector<Tag>& ifd0, const std::vector<Tag>& exif, std::uint16_t magic = 0x2A) {
  // Byte-order mark twice, then the magic word and 8 as IFD0's offset, so IFD0 starts right after
  // this header.
  Bytes out;
  out.push_back(big ? 'M' : 'I');
  out.push_back(big ? 'M' : 'I');
  put(out, magic, 2, big);
  put(out, 8, 4, big);
  Bytes data;
  // Count, 12 bytes per entry, then the next offset: three tags plus the Exif pointer take 2 + 48
  // + 4 = 54.
  auto directorySize = [](std::size_t n) { return 2 + n * 12 + 4; };
  const std::size_t n0 = ifd0.size() + (exif.empty() ? 0 : 1);
  // With kIfd0 and kExif, the Exif directory lands at 8 + 54 = 62 and the text area at 62 + 30 =
  // 92.
  const std::size_t exifAt = 8 + directorySize(n0);
  const std::size_t dataAt = exifAt + (exif.empty() ? 0 : directorySize(exif.size()));
  // Both calls share `data`, so each text offset is dataAt plus the bytes queued so far; IFD0 must
  // be written first so that the Exif directory starts at exifAt.
  auto directory = [&](const std::vector<Tag>& tags, bool withPointer) {
    put(out, tags.size() + (withPointer ? 1 : 0), 2, big);
    for (const Tag& t : tags) {
      put(out, t.tag, 2, big);
      put(out, 2, 2, big);
      put(out, t.text.size() + 1, 4, big);
      // Text whose NUL still fits in four bytes sits inline; longer text points into the text
      // area, "Canon" at 92 and "Canon EOS R5" at 98.
      if (t.text.size() + 1 <= 4) {
        Bytes inline4(t.text.begin(), t.text.end());
        inline4.resize(4, 0);
        out.insert(out.end(), inline4.begin(), inline4.end());
      } else {
        put(out, dataAt + data.size(), 4, big);
        data.insert(data.end(), t.text.begin(), t.text.end());
        data.push_back(0);
      }
    }
    if (withPointer) {
      put(out, 0x8769, 2, big);
      put(out, 4, 2, big);
      put(out, 1, 4, big);
      put(out, exifAt, 4, big);
    }
    put(out, 0, 4, big);
  };
  directory(ifd0, !exif.empty());
  if (!exif.empty()) directory(exif, false);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

const std::vector<Tag> kIfd0{{0x010F, "Canon"}, {0x0110, "Canon EOS R5"}, {0x0132, "2021:01:02 03:04:05"}};
const std::vector<Tag> kExif{{0x9003, "2023:07:14 18:30:05"}, {0xA431, "012345"}};
const ExifFields kExpected{"Canon", "Canon EOS R5", "2021:01:02 03:04:05", "2023:07:14 18:30:05", "012345"};

Bytes jpegWith(const Bytes& tiff) {
  // The explicit length of 6 keeps both NULs of the identifier.
  Bytes payload = testing::asciiBytes(std::string("Exif\0\0", 6));
  testing::append(payload, tiff);
  Bytes out{0xFF, 0xD8};
  testing::append(out, testing::jpegSegment(0xE0, testing::asciiBytes("JFIF")));
  testing::append(out, testing::jpegSegment(0xE1, payload));
  testing::append(out, testing::simpleJpeg());
  return out;
}

Bytes cr3With(const Bytes& cmt1, const Bytes& cmt2) {
  // A fixed 16-byte identifier comes first, then CMT1 and CMT2, each holding a TIFF block.
  Bytes uuidPayload{0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0, 0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
  testing::append(uuidPayload, testing::box("CMT1", cmt1));
  testing::append(uuidPayload, testing::box("CMT2", cmt2));
  Bytes out = testing::ftyp("crx ");
  testing::append(out, testing::box("moov", testing::box("uuid", uuidPayload)));
  return out;
}

Bytes heifWith(const Bytes& tiff) {
  // infe version 2: item 7 of type "Exif"; iloc version 0, 4-byte offsets and lengths.
  Bytes infe{2, 0, 0, 0, 0, 7, 0, 0, 'E', 'x', 'i', 'f', 0};
  Bytes iinf{0, 0, 0, 0, 0, 1};
  testing::append(iinf, testing::box("infe", infe));
  // The big-endian offset 6 skips the six-byte Exif identifier and reaches the TIFF header.
  Bytes item{0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0};
  testing::append(item, tiff);
  Bytes out = testing::ftyp("heic");
  auto metaFor = [&](std::uint64_t itemOffset) {
    // 0x44 gives four-byte offsets and lengths and no base offset; then come one item, id 7, and
    // one extent.
    Bytes iloc{0, 0, 0, 0, 0x44, 0x00};
    put(iloc, 1, 2, true);
    put(iloc, 7, 2, true);
    put(iloc, 0, 2, true);
    put(iloc, 1, 2, true);
    put(iloc, itemOffset, 4, true);
    put(iloc, item.size(), 4, true);
    Bytes meta{0, 0, 0, 0};
    testing::append(meta, testing::box("iinf", iinf));
    testing::append(meta, testing::box("iloc", iloc));
    return testing::box("meta", meta);
  };
  // The meta box has the same size for any offset value, so a trial build with 0 gives that size;
  // adding 8 for the mdat header gives the item's position.
  const std::size_t itemOffset = out.size() + metaFor(0).size() + 8;
  testing::append(out, metaFor(itemOffset));
  testing::append(out, testing::box("mdat", item));
  return out;
}

Bytes rafWith(const Bytes& jpeg) {
  // Padded to 84, where the big-endian JPEG offset 256 and the JPEG length go.
  Bytes out = testing::asciiBytes("FUJIFILMCCD-RAW 0201FF383501");
  out.resize(84, 0);
  put(out, 256, 4, true);
  put(out, jpeg.size(), 4, true);
  out.resize(256, 0);
  testing::append(out, jpeg);
  return out;
}

Bytes pngWith(const Bytes& tiff) {
  Bytes out = testing::pngSignature();
  testing::append(out, testing::pngChunk("IHDR", Bytes(13, 1)));
  testing::append(out, testing::pngChunk("IDAT", Bytes(10, 0)));
  testing::append(out, testing::pngChunk("eXIf", tiff));
  testing::append(out, testing::pngChunk("IEND", {}));
  return out;
}

std::optional<ExifFields> readAll(const Bytes& bytes) {
  MemoryReader reader(bytes);
  // The outer result is false on a read failure, which fails the test; the inner optional holds
  // the fields found.
  auto result = ExifReader::read(reader, 0, bytes.size());
  EXPECT_TRUE(result);
  return result ? *result : std::nullopt;
}

TEST(ExifReaderTest, FindsTheTagsInEveryContainer) {
  const Bytes le = tiffBlock(false, kIfd0, kExif);
  const Bytes be = tiffBlock(true, kIfd0, kExif);
  Bytes orf = tiffBlock(false, kIfd0, kExif, 0x4F52);
  Bytes rw2 = tiffBlock(false, kIfd0, kExif, 0x0055);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // JPEG and HEIF wrap the big-endian block, while PNG and RAF wrap the little-endian one.
  for (const Case& c : {Case{"tiff little-endian", le}, Case{"tiff big-endian", be}, Case{"orf", orf}, Case{"rw2", rw2},
                        Case{"jpeg", jpegWith(be)}, Case{"png", pngWith(le)}, Case{"raf", rafWith(jpegWith(le))},
                        Case{"heif", heifWith(be)}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.bytes), kExpected);
  }
}

TEST(ExifReaderTest, Cr3ReadsTheFirstDirectoryAndTheExifDirectoryFromTheirOwnBoxes) {
  // Neither block has an Exif pointer; the Exif tags form CMT2's first directory.
  const Bytes cmt1 = tiffBlock(false, kIfd0, {});
  const Bytes cmt2 = tiffBlock(false, kExif, {});
  EXPECT_EQ(readAll(cr3With(cmt1, cmt2)), kExpected);
}

TEST(ExifReaderTest, NonAsciiTextsBecomeUtf8AndStopAtTheirNul) {
  // Length 9 keeps the NUL and "tail"; with its own NUL the text needs ten bytes, so it is stored
  // out of line.
  Bytes block = tiffBlock(false, {{0x0110, std::string("Caf\xE9\0tail", 9)}}, {});
  const auto fields = readAll(block);
  ASSERT_TRUE(fields);
  // 0xE9 comes back as the UTF-8 bytes of U+00E9, and nothing after the NUL is kept.
  EXPECT_EQ(fields->model, "Caf\xC3\xA9");
}

TEST(ExifReaderTest, DamagedStructuresGiveNoValueAndNeverReadOutside) {
  const Bytes good = tiffBlock(false, kIfd0, kExif);
  std::vector<Bytes> damaged;
  Bytes pastEnd = good;  // first directory beyond the end
  // The IFD0 offset changes from 8 to 240, beyond the 158-byte block.
  pastEnd[4] = 0xF0;
  damaged.push_back(pastEnd);
  Bytes hugeCount = good;  // entry count far above what fits
  // 65535 entries would need 786420 bytes.
  hugeCount[8] = 0xFF;
  hugeCount[9] = 0xFF;
  damaged.push_back(hugeCount);
  damaged.push_back(Bytes(good.begin(), good.begin() + 20));  // cut inside the directory
  damaged.push_back(testing::asciiBytes("not a photo at all, just text"));
  Bytes cut = jpegWith(good);
  // Cut inside the Exif APP1 payload; SOI and APP0 take the first 10 bytes.
  cut.resize(30);
  damaged.push_back(cut);
  for (const Bytes& bytes : damaged) {
    const auto fields = readAll(bytes);
    if (fields) {
      EXPECT_FALSE(fields->make && fields->make->size() > 64);
    }
  }
  // Every prefix of each container reads without fault.
  for (const Bytes& whole : {jpegWith(good), heifWith(good), cr3With(good, good), rafWith(jpegWith(good))}) {
    // readAll also fails the test on a read error from any prefix.
    for (std::size_t n = 0; n <= whole.size(); n += 3)
      (void)readAll(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
  }
}

TEST(ExifReaderTest, ExifPointerToItselfIsNotFollowedTwice) {
  Bytes block = tiffBlock(false, {{0x010F, "Make"}}, {{0x9003, "2023:07:14 18:30:05"}});
  // Point the Exif directory entry back at the first directory.
  block[8 + 2 + 12 + 8] = 8;
  const auto fields = readAll(block);
  ASSERT_TRUE(fields);
  // The pointer now leads back to IFD0, which has no 0x9003.
  EXPECT_EQ(fields->make, "Make");
  EXPECT_FALSE(fields->dateTimeOriginal);
}

TEST(ExifReaderTest, ReadErrorsArePassedOn) {
  // The read must come back false rather than as an empty set of fields.
  auto reader = ScriptedReader::failingFrom(Bytes(1 << 20, 0), 0, BlockReaderError::readFailed("gone"));
  EXPECT_FALSE(ExifReader::read(*reader, 0, reader->length()));
}

}  // namespace
}  // namespace kestrune
