// The walk that finds a camera file's JPEG previews when its raw data cannot be decoded: which
// preview it picks, what it turns away, and that hostile structures end the walk quietly.

#include "formats/embedded_preview_finder.hpp"

#include <gtest/gtest.h>

#include "formats/photo_builders.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::appendBE;
using testing::box;
using testing::jpegSegment;
using testing::kLong;
using testing::kShort;
using testing::TiffBuilder;
using testing::TiffEntry;

constexpr std::uint16_t kUndefined = 7;

// A JPEG header up to its frame: enough for the finder, which never decodes. `frame` is the
// start-of-frame code (0xC0 baseline, 0xC2 progressive, 0xC3 lossless).
Bytes jpegWithFrame(std::uint16_t width, std::uint16_t height, std::uint8_t frame = 0xC0,
                    std::optional<std::uint16_t> orientation = std::nullopt) {
  Bytes out{0xFF, 0xD8};
  if (orientation) {
    // APP1 with a big-endian TIFF holding one directory with the orientation.
    Bytes exif = testing::asciiBytes(std::string_view("Exif\0\0", 6));
    const Bytes tiff{'M',
                     'M',
                     0,
                     42,
                     0,
                     0,
                     0,
                     8,
                     0,
                     1,
                     0x01,
                     0x12,
                     0,
                     3,
                     0,
                     0,
                     0,
                     1,
                     static_cast<std::uint8_t>(*orientation >> 8),
                     static_cast<std::uint8_t>(*orientation),
                     0,
                     0,
                     0,
                     0,
                     0,
                     0};
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    const Bytes app1 = jpegSegment(0xE1, exif);
    out.insert(out.end(), app1.begin(), app1.end());
  }
  Bytes sof{8};
  appendBE(sof, height, 2);
  appendBE(sof, width, 2);
  sof.insert(sof.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  const Bytes segment = jpegSegment(frame, sof);
  out.insert(out.end(), segment.begin(), segment.end());
  const Bytes scan{0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34, 0xFF, 0xD9};
  out.insert(out.end(), scan.begin(), scan.end());
  return out;
}

BlockReadResult<std::optional<EmbeddedJpeg>> find(const Bytes& bytes) {
  testing::MemoryReader reader(bytes);
  return EmbeddedPreviewFinder::largestJpeg(reader, bytes.size());
}

// A TIFF raw file: the first directory carries the orientation, a small thumbnail and the raw
// strip (past the end of the file, as when the card was overwritten there); a SubIFD holds the
// full-size preview.
struct RawLayout {
  Bytes bytes;
  std::uint32_t smallAt = 0, largeAt = 0;
};

RawLayout tiffRaw(const Bytes& small, const Bytes& large, std::uint16_t orientation = 6) {
  TiffBuilder t;
  RawLayout layout;
  layout.smallAt = 400;
  layout.largeAt = static_cast<std::uint32_t>(layout.smallAt + small.size() + 16);
  t.ifd(8, {{0x0111, kLong, 1, 0x7FFF0000},
            {0x0112, kShort, 1, orientation},
            {0x0117, kLong, 1, 5'000'000},
            {0x014A, kLong, 1, 200},
            {0x0201, kLong, 1, layout.smallAt},
            {0x0202, kLong, 1, static_cast<std::uint32_t>(small.size())}});
  t.ifd(200, {{0x00FE, kLong, 1, 1},
              {0x0103, kShort, 1, 6},
              {0x0201, kLong, 1, layout.largeAt},
              {0x0202, kLong, 1, static_cast<std::uint32_t>(large.size())}});
  t.putBytes(layout.smallAt, small);
  t.putBytes(layout.largeAt, large);
  layout.bytes = t.bytes();
  return layout;
}

TEST(EmbeddedPreviewFinderTest, LargestWholePreviewWinsAndCarriesTheFilesOrientation) {
  const Bytes small = jpegWithFrame(160, 120);
  const Bytes large = jpegWithFrame(4000, 3000, 0xC2);
  const RawLayout raw = tiffRaw(small, large);
  const auto found = find(raw.bytes);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, (EmbeddedJpeg{raw.largeAt, large.size(), 4000, 3000, true, 6}));

  // Cut inside the large one: the whole small one comes first.
  const Bytes cut(raw.bytes.begin(), raw.bytes.begin() + raw.largeAt + 30);
  const auto fromCut = find(cut);
  ASSERT_TRUE(fromCut && *fromCut);
  EXPECT_EQ((*fromCut)->offset, raw.smallAt);
  EXPECT_TRUE((*fromCut)->whole);

  // Only the large one, and it is cut: taken, with the bytes there are.
  RawLayout lone = tiffRaw(Bytes{0, 0, 0, 0, 0, 0}, large);
  const Bytes loneCut(lone.bytes.begin(), lone.bytes.begin() + lone.largeAt + large.size() - 3);
  const auto partial = find(loneCut);
  ASSERT_TRUE(partial && *partial);
  EXPECT_EQ((*partial)->offset, lone.largeAt);
  EXPECT_EQ((*partial)->length, large.size() - 3);
  EXPECT_FALSE((*partial)->whole);
}

TEST(EmbeddedPreviewFinderTest, RawDataAndNonJpegBytesAreNeverTakenForAPreview) {
  struct Case {
    const char* name;
    Bytes large;
  };
  for (const Case& c :
       {Case{"lossless (raw data)", jpegWithFrame(4000, 3000, 0xC3)}, Case{"zero width", jpegWithFrame(0, 3000)},
        Case{"no image", Bytes(64, 0x5C)}, Case{"header only", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}}}) {
    SCOPED_TRACE(c.name);
    const auto found = find(tiffRaw(Bytes{1, 2, 3, 4, 5}, c.large).bytes);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
}

TEST(EmbeddedPreviewFinderTest, EachLayoutCameraMakersUseIsFound) {
  const Bytes jpeg = jpegWithFrame(1620, 1080, 0xC0, 3);

  // Panasonic RW2: the JPEG as an undefined-type value of tag 0x2E in the first directory.
  TiffBuilder rw2(false, 0x55);
  rw2.ifd(8, {{0x002E, kUndefined, static_cast<std::uint32_t>(jpeg.size()), 100}, {0x0111, kLong, 1, 0x7FFF0000}});
  rw2.putBytes(100, jpeg);

  // Olympus ORF: the camera-settings directory of the maker note, offsets from the note's start.
  TiffBuilder orf(false, 0x4F52);
  orf.ifd(8, {{0x0112, kShort, 1, 8}, {0x8769, kLong, 1, 100}});
  orf.ifd(100, {{0x927C, kUndefined, 2000, 200}});
  orf.putBytes(200, testing::asciiBytes(std::string_view("OLYMPUS\0II\x03\0", 12)));
  orf.put16(212, 1);
  orf.put16(214, 0x2020);
  orf.put16(216, 13);
  orf.put32(218, 1);
  orf.put32(222, 40);  // relative to the note
  orf.put32(226, 0);
  orf.ifd(240, {{0x0101, kLong, 1, 300}, {0x0102, kLong, 1, static_cast<std::uint32_t>(jpeg.size())}});
  orf.putBytes(500, jpeg);

  // Fujifilm RAF: the JPEG's offset and length in the header.
  Bytes raf = testing::asciiBytes("FUJIFILMCCD-RAW 0201FF383501");
  raf.resize(84);
  appendBE(raf, 200, 4);
  appendBE(raf, jpeg.size(), 4);
  raf.resize(200);
  raf.insert(raf.end(), jpeg.begin(), jpeg.end());

  // Canon CR3: the preview box inside its own uuid box, the orientation from the first TIFF
  // block of the metadata box.
  auto uuidBox = [](const std::uint8_t(&id)[16], const Bytes& rest) {
    Bytes payload(id, id + 16);
    payload.insert(payload.end(), rest.begin(), rest.end());
    return box("uuid", payload);
  };
  static constexpr std::uint8_t kCanon[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                              0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
  static constexpr std::uint8_t kPreview[16] = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                                0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};
  TiffBuilder cmt1;
  cmt1.ifd(8, {{0x0112, kShort, 1, 6}});
  Bytes prvw(16, 0);
  prvw.insert(prvw.end(), jpeg.begin(), jpeg.end());
  Bytes preview(8, 0);
  const Bytes prvwBox = box("PRVW", prvw);
  preview.insert(preview.end(), prvwBox.begin(), prvwBox.end());
  Bytes cr3 = testing::ftyp("crx ");
  testing::append(cr3, box("moov", uuidBox(kCanon, box("CMT1", cmt1.bytes()))));
  const std::size_t jpegAt = cr3.size() + 8 + 16 + 8 + 8 + 16;
  testing::append(cr3, uuidBox(kPreview, preview));
  // The media data that followed is gone: its box claims far more than there is.
  appendBE(cr3, 0x7FFFFFFF, 4);
  testing::append(cr3, testing::asciiBytes("mdat"));

  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t offset;
    std::uint16_t orientation;
  };
  for (const Case& c : {Case{"rw2", rw2.bytes(), 100, 3}, Case{"orf", orf.bytes(), 500, 8}, Case{"raf", raf, 200, 3},
                        Case{"cr3", cr3, jpegAt, 6}}) {
    SCOPED_TRACE(c.name);
    const auto found = find(c.file);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ(**found, (EmbeddedJpeg{c.offset, jpeg.size(), 1620, 1080, true, c.orientation}));
  }
}

TEST(EmbeddedPreviewFinderTest, HostileStructuresEndTheWalkQuietly) {
  const Bytes jpeg = jpegWithFrame(640, 480);
  std::vector<std::pair<const char*, Bytes>> files;
  {
    TiffBuilder loop;  // directories that point at each other and at themselves
    loop.ifd(8, {{0x014A, kLong, 1, 8}}, 100);
    loop.ifd(100, {{0x8769, kLong, 1, 100}}, 8);
    files.emplace_back("loop", loop.bytes());
  }
  {
    TiffBuilder counts;  // a SubIFD list far longer than the file, entry counts past the end
    counts.ifd(8, {{0x014A, kLong, 0xFFFFFFFF, 20}, {0x0201, kLong, 1, 0xFFFFFFF0}, {0x0202, kLong, 1, 0xFFFF}}, 60);
    counts.put16(60, 0xFFFF);
    files.emplace_back("counts", counts.bytes());
  }
  {
    TiffBuilder offsets;  // a preview that starts past the end, one whose length wraps
    offsets.ifd(8,
                {{0x0201, kLong, 1, 0xFFFFFFFF}, {0x0202, kLong, 1, 0xFFFFFFFF}, {0x002E, kUndefined, 0xFFFFFFFF, 50}});
    files.emplace_back("offsets", offsets.bytes());
  }
  {
    Bytes boxes = testing::ftyp("crx ");  // boxes of length 0, 1 with a huge large size, and 7
    appendBE(boxes, 1, 4);
    testing::append(boxes, testing::asciiBytes("moov"));
    appendBE(boxes, ~std::uint64_t{0}, 8);
    files.emplace_back("boxes", boxes);
    Bytes nested = testing::ftyp("crx ");
    Bytes inner = box("stbl", Bytes(3, 0));
    for (int depth = 0; depth < 50; ++depth) inner = box("moov", inner);
    testing::append(nested, inner);
    files.emplace_back("nested", nested);
  }
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const auto found = find(file);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
}

TEST(EmbeddedPreviewFinderTest, ReadFailureIsPassedOn) {
  const RawLayout raw = tiffRaw(jpegWithFrame(160, 120), jpegWithFrame(640, 480));
  auto inner = testing::MemoryReader::make(raw.bytes);
  testing::ScriptedReader reader(inner);
  reader.onRange(raw.largeAt, raw.largeAt + 1,
                 testing::ScriptedReader::Fail{BlockReaderError::readFailed("device read failed")});
  const auto found = EmbeddedPreviewFinder::largestJpeg(reader, raw.bytes.size());
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace kestrune
