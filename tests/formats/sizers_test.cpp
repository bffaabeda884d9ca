#include "formats/sizers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "formats/file_signature.hpp"
#include "formats/forward_stream.hpp"
#include "formats/header_watcher.hpp"
#include "formats/photo_builders.hpp"
#include "platform/byte_order.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::append;
using testing::appendBE;
using testing::asciiBytes;
using testing::box;
using testing::ftyp;
using testing::jpegSegment;
using testing::MemoryReader;
using testing::pngChunk;
using testing::pngSignature;
using testing::ScriptedReader;
using testing::simpleJpeg;
using testing::simplePng;

constexpr std::uint64_t kNoCap = 256ull << 20;
const Bytes kPngMagic = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A long JPEG made up on the fly: header, then zeros of compressed data, then end-of-image
// as the last two bytes of a source of `length` bytes.
class LongJpegReader final : public BlockReader {
 public:
  explicit LongJpegReader(std::uint64_t length) : length_(length), head_(simpleJpeg({})) {
    head_.resize(head_.size() - 2);  // drop the end-of-image
  }
  std::uint64_t length() const override { return length_; }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    if (count <= 0 || at >= length_) return Bytes{};
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), length_ - at);
    Bytes out(static_cast<std::size_t>(n), 0);
    for (std::uint64_t p = at; p < head_.size() && p < at + n; ++p) out[p - at] = head_[p];
    for (std::uint64_t p = std::max(at, length_ - 2); p < at + n; ++p) out[p - at] = p == length_ - 2 ? 0xFF : 0xD9;
    return out;
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  std::uint64_t length_;
  Bytes head_;
};

std::optional<std::uint64_t> jpegSize(const Bytes& bytes, std::uint64_t start = 0, std::uint64_t maxSize = kNoCap) {
  MemoryReader reader(bytes);
  const auto result = Sizers::jpeg(reader, start, maxSize);
  if (!result) return std::nullopt;
  EXPECT_TRUE(result->structuralClean);
  EXPECT_FALSE(result->needsFallback);
  EXPECT_FALSE(result->refinedExt);
  return result->size;
}

Bytes withTrailer(Bytes file, std::size_t extra = 700) {
  file.resize(file.size() + extra, 0x77);
  return file;
}

// Scan data of `length` bytes that holds no 0xFF and no signature.
Bytes quietScanData(std::size_t length) { return Bytes(length, 0x11); }

TEST(JpegSizer, MeasuresWellFormedFramings) {
  Bytes stuffed = simpleJpeg({0x01, 0xFF, 0x00, 0x02, 0xFF, 0xD0, 0x03, 0xFF, 0xD7, 0x04});
  Bytes fillBytes = {0xFF, 0xD8};
  append(fillBytes, jpegSegment(0xDA, Bytes(4, 0)));
  append(fillBytes, Bytes{0x33, 0xFF, 0xFF, 0xFF, 0xD9});
  Bytes withTem = {0xFF, 0xD8, 0xFF, 0x01};
  append(withTem, simpleJpeg());
  withTem.erase(withTem.begin() + 4, withTem.begin() + 6);  // drop the inner start-of-image
  Bytes progressive = {0xFF, 0xD8};
  append(progressive, jpegSegment(0xDA, Bytes(6, 0)));
  append(progressive, quietScanData(100));
  append(progressive, jpegSegment(0xC4, Bytes(20, 0)));  // tables between scans
  append(progressive, jpegSegment(0xDA, Bytes(6, 0)));
  append(progressive, quietScanData(100));
  append(progressive, Bytes{0xFF, 0xD9});
  Bytes thumbnailInside = {0xFF, 0xD8};
  append(thumbnailInside, jpegSegment(0xE1, simpleJpeg()));  // a whole JPEG inside APP1
  append(thumbnailInside, jpegSegment(0xDA, Bytes(4, 0)));
  append(thumbnailInside, Bytes{0x10, 0xFF, 0xD9});

  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"smallest", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"simple", simpleJpeg()},
      {"stuffed zeros and restart markers", stuffed},
      {"fill bytes before end-of-image", fillBytes},
      {"temporary marker", withTem},
      {"progressive", progressive},
      {"thumbnail inside APP1", thumbnailInside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpegSize(withTrailer(c.file)), c.file.size()) << c.name;
  }
}

TEST(JpegSizer, RefusesMalformedFramings) {
  Bytes secondStart = {0xFF, 0xD8};
  append(secondStart, simpleJpeg());
  Bytes shortLength = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9};
  Bytes shortScanLength = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x00, 0xFF, 0xD9};
  Bytes truncated = simpleJpeg();
  truncated.resize(truncated.size() - 1);
  Bytes segmentPastEnd = {0xFF, 0xD8, 0xFF, 0xE0, 0x20, 0x00, 0xFF, 0xD9};
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"no start-of-image", {0xFF, 0xD9, 0xFF, 0xD9}},
      {"start-of-image without marker", {0xFF, 0xD8}},
      {"second start-of-image", secondStart},
      {"segment length below 2", shortLength},
      {"scan length below 2", shortScanLength},
      {"no end-of-image", truncated},
      {"segment that runs past the end", segmentPastEnd},
      {"empty", {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(jpegSize(c.file)) << c.name;
}

// Before the first scan every segment meets the next marker at once; anything else means a
// header cut short, whose segment lengths run into whatever was written after it.
TEST(JpegSizer, HeaderSegmentsMustMeetTheNextMarkerAtOnce) {
  const auto header = [](std::initializer_list<Bytes> parts) {
    Bytes file = {0xFF, 0xD8};
    for (const Bytes& part : parts) append(file, part);
    append(file, jpegSegment(0xDA, Bytes(4, 0)));
    append(file, Bytes{0x10, 0xFF, 0xD9});
    return file;
  };
  const Bytes app0 = jpegSegment(0xE0, asciiBytes("JFIF"));
  const Bytes tables = jpegSegment(0xDB, Bytes(65, 0x01));
  EXPECT_TRUE(jpegSize(header({app0, Bytes{0xFF, 0xFF}, tables}))) << "fill bytes before a marker";
  EXPECT_FALSE(jpegSize(header({app0, Bytes{0x00}, tables}))) << "a stray byte between segments";
  EXPECT_FALSE(jpegSize(header({app0, Bytes{0xFF, 0x00}, tables}))) << "a stuffed zero before the scan";
  Bytes stray = {0xFF, 0xD8, 0x12};
  append(stray, simpleJpeg());
  stray.erase(stray.begin() + 3, stray.begin() + 5);
  EXPECT_FALSE(jpegSize(stray)) << "a stray byte after the start-of-image";

  // The remnant of a camera JPEG cut inside its Exif segment, followed on the next sector by
  // another photo: the segment's length runs into that photo's compressed data, whose
  // end-of-image the walk must not take for its own.
  Bytes remnant = {0xFF, 0xD8};
  append(remnant, jpegSegment(0xE1, Bytes(9000, 0x45)));
  remnant.resize(512);
  Bytes next = {0xFF, 0xD8};
  append(next, jpegSegment(0xDA, Bytes(4, 0)));
  append(next, quietScanData(20000));
  append(next, Bytes{0xFF, 0xD9});
  append(remnant, next);
  EXPECT_FALSE(jpegSize(remnant));
}

TEST(JpegSizer, SignatureOnASectorStartInsideTablesBeforeTheScanRefusesTheFile) {
  // Tables before the scan never hold a file; application segments may (a thumbnail).
  const auto withMagicIn = [](std::uint8_t code, const Bytes& magic) {
    Bytes file = {0xFF, 0xD8};
    Bytes payload(1000, 0x01);
    std::copy(magic.begin(), magic.end(), payload.begin() + 512 - 6);
    append(file, jpegSegment(code, payload));
    append(file, jpegSegment(0xDA, Bytes(4, 0)));
    append(file, Bytes{0x10, 0xFF, 0xD9});
    return file;
  };
  const Bytes jpegMagic = {0xFF, 0xD8, 0xFF, 0xE0};
  for (const std::uint8_t code : {0xDB, 0xC4, 0xC0, 0xFE}) {
    EXPECT_FALSE(jpegSize(withMagicIn(code, kPngMagic))) << int{code};
    EXPECT_FALSE(jpegSize(withMagicIn(code, jpegMagic))) << int{code};
  }
  EXPECT_TRUE(jpegSize(withMagicIn(0xE1, jpegMagic)));
  EXPECT_TRUE(jpegSize(withMagicIn(0xE2, kPngMagic)));
  // Off a sector start the same bytes are only table values.
  Bytes offSector = withMagicIn(0xDB, kPngMagic);
  offSector.insert(offSector.begin() + 10, 0x01);
  offSector[5] += 1;  // the segment length grows with it
  EXPECT_TRUE(jpegSize(offSector));
}

// A header segment cut two bytes before its end and overwritten by a photo from that sector
// on ends on the newcomer's second marker, its Exif or JFIF segment; whole files end their
// segments otherwise.
TEST(JpegSizer, AHeaderSegmentEndingOnTheSecondMarkerOfAPhotoOnASectorStartRefusesTheFile) {
  // SOI, then a segment of `code` whose last two bytes are `tail`, ending 2 bytes past 1024,
  // then a segment of `next`, a scan and the end of image.
  const auto endingIn = [](std::uint8_t code, Bytes tail, std::uint8_t next = 0xE0) {
    Bytes file = {0xFF, 0xD8};
    Bytes payload(1024 + 2 - 2 - 4, 0x01);
    std::copy(tail.begin(), tail.end(), payload.end() - 2);
    append(file, jpegSegment(code, payload));
    append(file, jpegSegment(next, asciiBytes("JFIF")));
    append(file, jpegSegment(0xDA, Bytes(4, 0)));
    append(file, Bytes{0x10, 0xFF, 0xD9});
    return file;
  };
  for (const std::uint8_t code : {0xE1, 0xE2, 0xDB, 0xFE}) {
    SCOPED_TRACE(int{code});
    EXPECT_FALSE(jpegSize(endingIn(code, {0xFF, 0xD8})));
    EXPECT_FALSE(jpegSize(endingIn(code, {0xFF, 0xD8}, 0xE1)));
    // A thumbnail's end of image, or anything else, is the segment's own.
    const Bytes thumbnailEnd = endingIn(code, {0xFF, 0xD9});
    EXPECT_EQ(jpegSize(thumbnailEnd), thumbnailEnd.size());
    const Bytes other = endingIn(code, {0x01, 0x01});
    EXPECT_EQ(jpegSize(other), other.size());
    // Tables after it are read on as this file's, as in a sample of a damaged file whose Exif
    // segment ends so.
    const Bytes tables = endingIn(code, {0xFF, 0xD8}, 0xDB);
    EXPECT_EQ(jpegSize(tables), tables.size());
  }
  // Off a sector start the same bytes are only the segment's values.
  Bytes offSector = endingIn(0xE1, {0xFF, 0xD8});
  offSector.insert(offSector.begin() + 10, 0x01);
  offSector[5] += 1;  // the segment length grows with it
  EXPECT_EQ(jpegSize(offSector), offSector.size());
}

TEST(JpegSizer, CountsMarkersUpToTheFirstScan) {
  const auto withMarkers = [](int before) {
    Bytes file = {0xFF, 0xD8};
    for (int i = 0; i < before; ++i) append(file, jpegSegment(0xFE, {}));
    append(file, jpegSegment(0xDA, Bytes(4, 0)));
    append(file, Bytes{0x01, 0xFF, 0xD9});
    return file;
  };
  EXPECT_TRUE(jpegSize(withMarkers(1023)));
  EXPECT_FALSE(jpegSize(withMarkers(1024)));  // the scan is then the 1025th marker
}

TEST(JpegSizer, HeaderPartMayNotExceedSixteenMebibytes) {
  const auto withSegments = [](int count) {
    Bytes file = {0xFF, 0xD8};
    const Bytes full = jpegSegment(0xE2, Bytes(65533, 0x01));
    for (int i = 0; i < count; ++i) append(file, full);
    append(file, jpegSegment(0xDA, Bytes(4, 0)));
    append(file, Bytes{0x01, 0xFF, 0xD9});
    return file;
  };
  // 255 full segments take 16,711,425 bytes; 257 would pass 16 MiB.
  EXPECT_TRUE(jpegSize(withSegments(255)));
  EXPECT_FALSE(jpegSize(withSegments(257)));
}

TEST(JpegSizer, SizeIsCappedByMaxSizeAndStart) {
  Bytes source(3000, 0x00);
  const Bytes file = simpleJpeg();
  std::copy(file.begin(), file.end(), source.begin() + 1024);
  EXPECT_EQ(jpegSize(source, 1024), file.size());
  EXPECT_EQ(jpegSize(source, 1024, file.size()), file.size());
  EXPECT_FALSE(jpegSize(source, 1024, file.size() - 1));
  EXPECT_FALSE(jpegSize(source, 5000));
}

TEST(JpegSizer, AnotherFilesSignatureOnASectorStartInsideTheScanRefusesTheFile) {
  const auto jpegWithMagicAt = [](std::uint64_t start, std::uint64_t absoluteMagic, std::size_t scanLength) {
    Bytes source(static_cast<std::size_t>(start), 0);
    append(source, simpleJpeg(quietScanData(scanLength)));
    source.resize(source.size() + 2000, 0);
    if (absoluteMagic != 0) {
      std::copy(kPngMagic.begin(), kPngMagic.end(), source.begin() + static_cast<std::ptrdiff_t>(absoluteMagic));
    }
    return source;
  };
  const std::size_t jpegLength = simpleJpeg(quietScanData(3000)).size();
  // Sector offsets are counted from the start of the source, not of the file.
  EXPECT_EQ(jpegSize(jpegWithMagicAt(1000, 0, 3000), 1000), jpegLength);
  EXPECT_FALSE(jpegSize(jpegWithMagicAt(1000, 2048, 3000), 1000));
  EXPECT_EQ(jpegSize(jpegWithMagicAt(1000, 2000, 3000), 1000), jpegLength);
  // A signature after the end-of-image is the next file, not damage.
  EXPECT_EQ(jpegSize(jpegWithMagicAt(0, 4096, 3000), 0), jpegLength);

  // A signature that straddles two reading windows is still seen: the window after the
  // first ends at 520 + 65536 = 66056, between the magic's 8th and 9th byte.
  const std::size_t longScan = 80000;
  EXPECT_FALSE(jpegSize(jpegWithMagicAt(520, 66048, longScan), 520));
  EXPECT_EQ(jpegSize(jpegWithMagicAt(520, 0, longScan), 520), simpleJpeg(quietScanData(longScan)).size());
}

TEST(JpegSizer, SignaturesInSkippedHeaderSegmentsAreNotWatched) {
  // Before the first scan nothing is watched: an EXIF block may hold anything.
  Bytes file = {0xFF, 0xD8};
  Bytes payload(2000, 0);
  std::copy(kPngMagic.begin(), kPngMagic.end(), payload.begin() + 1024 - 6);
  append(file, jpegSegment(0xE1, payload));
  append(file, jpegSegment(0xDA, Bytes(4, 0)));
  append(file, Bytes{0x01, 0xFF, 0xD9});
  EXPECT_EQ(jpegSize(file), file.size());
}

TEST(JpegSizer, ReadsInLargeWindowsAndGivesUpOnAReadFailure) {
  const Bytes file = simpleJpeg(quietScanData(1 << 20));
  auto whole = ScriptedReader::make(MemoryReader::make(file));
  ASSERT_EQ(Sizers::jpeg(*whole, 0, kNoCap)->size, file.size());
  EXPECT_LE(whole->callCount(), 20u);  // 1 MiB in 64 KiB windows, never a read per byte

  auto failing = ScriptedReader::failingFrom(file, 200'000, BlockReaderError::readTimedOut());
  EXPECT_FALSE(Sizers::jpeg(*failing, 0, kNoCap));
}

TEST(JpegSizer, NoJpegLongerThan128MebibytesIsMeasured) {
  LongJpegReader fits(Sizers::kJpegStreamLimit);
  const auto measured = Sizers::jpeg(fits, 0, kNoCap);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->size, Sizers::kJpegStreamLimit);

  // Its end-of-image lies one byte past the stream limit.
  LongJpegReader tooLong(Sizers::kJpegStreamLimit + 1);
  EXPECT_FALSE(Sizers::jpeg(tooLong, 0, kNoCap));
}

std::optional<std::uint64_t> pngSize(const Bytes& bytes, std::uint64_t maxSize = kNoCap) {
  MemoryReader reader(bytes);
  const auto result = Sizers::png(reader, 0, maxSize);
  if (!result) return std::nullopt;
  EXPECT_TRUE(result->structuralClean);
  EXPECT_FALSE(result->needsFallback);
  return result->size;
}

TEST(PngSizer, MeasuresToTheEndChunk) {
  const Bytes file = simplePng();
  EXPECT_EQ(pngSize(withTrailer(file)), file.size());
  EXPECT_EQ(pngSize(file, file.size()), file.size());
  // Chunk data is never read, so its content does not matter.
  Bytes odd = pngSignature();
  append(odd, pngChunk("tEXt", asciiBytes("IEND\xFF\xFF")));
  append(odd, pngChunk("IEND", {}));
  EXPECT_EQ(pngSize(odd), odd.size());
}

TEST(PngSizer, RefusesBrokenChains) {
  Bytes digitType = pngSignature();
  append(digitType, pngChunk("IHD1", Bytes(13, 0)));
  append(digitType, pngChunk("IEND", {}));
  Bytes nonAscii = pngSignature();
  append(nonAscii, pngChunk("\xC3\xA9\xC3\xA9", Bytes(4, 0)));
  append(nonAscii, pngChunk("IEND", {}));
  Bytes longEnd = pngSignature();
  append(longEnd, pngChunk("IHDR", Bytes(13, 0)));
  Bytes end = {0x00, 0x10, 0x00, 0x00, 'I', 'E', 'N', 'D'};  // declares 1 MiB of data
  append(longEnd, end);
  Bytes noEnd = simplePng();
  noEnd.resize(noEnd.size() - 12);
  Bytes hugeChunk = pngSignature();
  append(hugeChunk, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'});
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"digit in a chunk type", digitType},    {"non-letter chunk type", nonAscii},
      {"end chunk past the maximum", longEnd}, {"no end chunk", noEnd},
      {"chunk past the end", hugeChunk},       {"signature only", pngSignature()},
  };
  for (const Case& c : cases) EXPECT_FALSE(pngSize(c.file, 4096)) << c.name;
  EXPECT_FALSE(pngSize(simplePng(), simplePng().size() - 1));
}

TEST(PngSizer, ReadsEachChunkHeaderInOneRead) {
  // Past the carver's chunk every read reaches the card: one per chunk, not one per field.
  const Bytes file = simplePng();
  const auto reader = ScriptedReader::make(std::make_shared<MemoryReader>(withTrailer(file)));
  ASSERT_EQ(Sizers::png(*reader, 0, kNoCap)->size, file.size());
  std::uint64_t chunks = 0;
  for (std::uint64_t at = 8; at < file.size(); ++chunks) at += 12 + readBE32(file.data() + at);
  EXPECT_EQ(reader->callCount(), chunks);
  for (const auto& call : reader->calls()) EXPECT_EQ(call.count, 8) << call.at;
}

TEST(PngSizer, GivesUpOnAReadFailure) {
  const Bytes file = simplePng();
  auto failing = ScriptedReader::failingFrom(file, 40, BlockReaderError::readTimedOut());
  EXPECT_FALSE(Sizers::png(*failing, 0, kNoCap));
}

// Callers pass at most the bytes left in the source, as the walk itself never asks the
// reader for its length.
std::optional<std::uint64_t> isoSize(const Bytes& bytes, std::optional<std::uint64_t> maxSize = std::nullopt) {
  MemoryReader reader(bytes);
  const auto result = Sizers::isoBmff(reader, 0, maxSize.value_or(bytes.size()));
  if (!result) return std::nullopt;
  EXPECT_TRUE(result->structuralClean);
  EXPECT_FALSE(result->needsFallback);
  return result->size;
}

TEST(IsoBmffSizer, MeasuresTopLevelBoxes) {
  Bytes heic = ftyp("heic");
  // Version and flags, then one handler box: 50 bytes that read in sequence.
  Bytes meta(4, 0);
  append(meta, box("hdlr", Bytes(38, 0)));
  append(heic, box("meta", meta));
  append(heic, box("mdat", Bytes(200, 2)));
  const std::size_t heicLength = heic.size();

  Bytes followed = heic;
  append(followed, ftyp("heic"));  // the next file starts here
  append(followed, box("mdat", Bytes(100, 3)));

  Bytes stopsAtSmallBox = heic;
  append(stopsAtSmallBox, Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e', 0, 0, 0, 0});

  Bytes stopsAtUnprintable = heic;
  append(stopsAtUnprintable, Bytes{0, 0, 0, 16, 'm', 0x01, 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0});

  Bytes wide = ftyp("mif1");
  Bytes wideMdat = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
  appendBE(wideMdat, 16 + 64, 8);
  append(wideMdat, Bytes(64, 4));
  append(wide, wideMdat);

  Bytes cutWideSize = heic;
  append(cutWideSize, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0});  // 64-bit size cut short

  struct Case {
    const char* name;
    Bytes file;
    std::size_t expected;
  };
  const Case cases[] = {
      {"ftyp meta mdat", heic, heicLength},
      {"second ftyp ends the file", followed, heicLength},
      {"box of size 4 ends the walk", stopsAtSmallBox, heicLength},
      {"unprintable type ends the walk", stopsAtUnprintable, heicLength},
      {"64-bit box size", wide, wide.size()},
      {"unreadable 64-bit size ends the walk", cutWideSize, heicLength},
      {"cr3", testing::simpleCr3(), testing::simpleCr3().size()},
  };
  for (const Case& c : cases) EXPECT_EQ(isoSize(c.file), c.expected) << c.name;
}

TEST(IsoBmffSizer, RefusesFilesWithoutMediaOrWithImpossibleBoxes) {
  Bytes noMedia = ftyp("heic");
  append(noMedia, box("free", Bytes(30, 0)));
  Bytes zeroSize = ftyp("heic");
  append(zeroSize, box("meta", Bytes(8, 0)));
  append(zeroSize, Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3, 4});
  Bytes tooLong = ftyp("heic");
  append(tooLong, box("meta", Bytes(8, 0)));
  append(tooLong, Bytes{0, 0, 1, 0, 'm', 'd', 'a', 't', 1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {{"ftyp and free only", noMedia},
                        {"box that runs to the end of the file", zeroSize},
                        {"box past the end", tooLong},
                        {"empty", {}}};
  for (const Case& c : cases) EXPECT_FALSE(isoSize(c.file)) << c.name;

  Bytes heic = ftyp("heic");
  append(heic, box("mdat", Bytes(100, 0)));
  EXPECT_FALSE(isoSize(heic, heic.size() - 1));
  auto failing = ScriptedReader::failingFrom(heic, 30, BlockReaderError::readTimedOut());
  EXPECT_FALSE(Sizers::isoBmff(*failing, 0, kNoCap));
}

TEST(JpegSizer, StuffedZerosRestartsAndFillAreSteppedOverAcrossWindowEdges) {
  // Each escape sequence is put so that it straddles the stream's window edge at every
  // split, and the first real marker after the scan must still end the file.
  const Bytes sequences[] = {{0xFF, 0x00}, {0xFF, 0xD3}, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF, 0xD7}};
  for (const Bytes& sequence : sequences) {
    for (std::size_t shift = 0; shift < sequence.size() + 2; ++shift) {
      const Bytes head = simpleJpeg(Bytes{});
      const std::size_t scanStart = head.size() - 2;
      // The edge of the first window lies kChunk bytes after the start.
      const std::size_t edge = static_cast<std::size_t>(ForwardStream::kChunk);
      Bytes scan(edge - scanStart - shift, 0x5A);
      append(scan, sequence);
      scan.resize(scan.size() + 70'000, 0x21);
      append(scan, Bytes{0xFF, 0x00, 0xFF, 0xD0});
      Bytes file = simpleJpeg(scan);
      Bytes card = file;
      card.resize(file.size() + 100'000, 0x33);
      MemoryReader reader(card);
      const auto result = Sizers::jpeg(reader, 0, card.size());
      ASSERT_TRUE(result) << shift;
      EXPECT_EQ(result->size, file.size()) << shift;
    }
  }
  // A marker code that is neither stuffing nor a restart ends the scan walk: here a second
  // start of image, which refuses the file, just after a window edge.
  Bytes scan(static_cast<std::size_t>(ForwardStream::kChunk), 0x5A);
  append(scan, Bytes{0xFF, 0xD8});
  MemoryReader reader(simpleJpeg(scan));
  EXPECT_FALSE(Sizers::jpeg(reader, 0, reader.length()));
}

TEST(HeaderWatcher, SeesEachCandidateOnceWhateverTheFeedSizes) {
  // Signatures at sector starts 1536 and 3072, and one off a sector start at 600.
  Bytes data(5000, 0x33);
  std::copy(kPngMagic.begin(), kPngMagic.end(), data.begin() + 600);
  const Bytes fuji = asciiBytes("FUJIFILMCCD-RAW");
  std::copy(fuji.begin(), fuji.end(), data.begin() + 1536);
  std::copy(kPngMagic.begin(), kPngMagic.end(), data.begin() + 3072);
  // Data index i is absolute offset i; feeding starts at 700, so 600 is never seen and the
  // first sector start examined is 1024.
  const std::uint64_t base = 700;

  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    HeaderWatcher watcher;
    std::size_t pos = 0;
    while (pos < data.size() - base) {
      const std::size_t piece = std::min<std::size_t>(1 + random() % 40, data.size() - base - pos);
      watcher.feed(ByteView(data).subspan(base + pos, piece), base + pos);
      pos += piece;
    }
    ASSERT_EQ(watcher.hit(), 1536u) << "round " << round;
  }

  // A jump in the stream drops the carry: a magic split across the jump is not seen.
  HeaderWatcher jumped;
  jumped.feed(ByteView(fuji).first(7), 1536);
  jumped.feed(ByteView(fuji).subspan(7), 9000);
  EXPECT_FALSE(jumped.hit());
  HeaderWatcher contiguous;
  contiguous.feed(ByteView(fuji).first(7), 1536);
  contiguous.feed(ByteView(fuji).subspan(7), 1543);
  EXPECT_EQ(contiguous.hit(), 1536u);
}

}  // namespace
}  // namespace kestrune
