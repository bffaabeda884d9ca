/*
 * Tests a TIFF-family inspector. Given a reader, a start, a size limit and an extension, it walks
 * the directory tree and reports the size the file must have, a refined extension, and whether the
 * structure was clean or the byte search must take over. Files are built in memory with
 * TiffBuilder and read through MemoryReader, or through ScriptedReader where a read must fail. The
 * inspect helper measures from offset 0 with the whole buffer as the limit unless one is given, so
 * passing a smaller limit checks that anything reaching past it is refused. Later cases cover the
 * RAF header and RW2 directories through the same entry point.
 */
#include "formats/tiff_inspector.hpp"

#include <gtest/gtest.h>

#include <string>

#include "formats/photo_builders.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::asciiBytes;
using testing::kLong;
using testing::kShort;
using testing::MemoryReader;
using testing::ScriptedReader;
using testing::TiffBuilder;
using testing::TiffEntry;

constexpr std::uint16_t kASCII = 2;
constexpr std::uint16_t kMake = 0x010F;
constexpr std::uint16_t kModel = 0x0110;
constexpr std::uint16_t kStripOffsets = 0x0111;
constexpr std::uint16_t kStripByteCounts = 0x0117;
constexpr std::uint16_t kTileOffsets = 0x0144;
constexpr std::uint16_t kTileByteCounts = 0x0145;
constexpr std::uint16_t kSubIFDs = 0x014A;
constexpr std::uint16_t kThumbStart = 0x0201;
constexpr std::uint16_t kThumbLength = 0x0202;
constexpr std::uint16_t kExif = 0x8769;
constexpr std::uint16_t kDNGVersion = 0xC612;

// Wraps the inspector for a buffer starting at offset 0. Without maxSize the limit is the buffer's
// own length, so a file is accepted only when everything it names fits inside it.
std::optional<SizeResult> inspect(const Bytes& bytes, std::string_view ext = "tiff",
                                  std::optional<std::uint64_t> maxSize = std::nullopt) {
  MemoryReader reader(bytes);
  return TIFFInspector::inspect(reader, 0, maxSize.value_or(bytes.size()), ext);
}

// One directory at 8 with a strip of 500 bytes at 1000 and a make text at 200.
TiffBuilder stripFile(std::string_view make, bool bigEndian = false, std::uint16_t magic = 0x2A,
                      std::vector<TiffEntry> extra = {}) {
  TiffBuilder b(bigEndian, magic);
  b.putText(200, make);
  // The make count includes the terminating NUL, so "Canon" is stored with count 6. The strip
  // sizes the file at 1000 + 500 = 1500 bytes, and resizing to 1600 leaves 100 bytes after it that
  // the result must not count.
  std::vector<TiffEntry> entries = {{kMake, kASCII, static_cast<std::uint32_t>(make.size() + 1), 200},
                                    {kStripOffsets, kLong, 1, 1000},
                                    {kStripByteCounts, kShort, 1, 500}};
  // Extra entries go after the three fixed ones, so a case can add a tag such as the DNG version
  // without rebuilding the rest.
  entries.insert(entries.end(), extra.begin(), extra.end());
  b.ifd(8, entries);
  b.resize(1600);
  return b;
}

TEST(TIFFInspector, SizesToTheFurthestStripAndRefinesTheExtension) {
  struct Case {
    const char* name;
    Bytes file;
    std::string_view ext;
    const char* refined;
    bool fallback;
  };
  // Every case shares the 1500-byte strip, so only the extension and the flags differ, and
  // structuralClean is expected to be the opposite of needsFallback in each. Headers with 0x4F52
  // and 0x0055 are accepted alongside 0x2A, and the 0x0055 header asks for the search even with a
  // Canon make.
  const Case cases[] = {
      {"nikon", stripFile("NIKON CORPORATION").bytes(), "tiff", "nef", false},
      {"nikon, big-endian", stripFile("NIKON CORPORATION", true).bytes(), "tiff", "nef", false},
      {"canon keeps the row's extension", stripFile("Canon").bytes(), "cr2", "cr2", false},
      {"olympus header", stripFile("OLYMPUS IMAGING CORP.", false, 0x4F52).bytes(), "orf", "orf", false},
      {"olympus big-endian header", stripFile("OLYMPUS", true, 0x4F52).bytes(), "orf", "orf", false},
      {"unknown maker", stripFile("Kestrune Test").bytes(), "tiff", "tiff", false},
      {"leica tiff needs the search", stripFile("LEICA CAMERA AG").bytes(), "tiff", "rw2", true},
      {"panasonic header always needs the search", stripFile("Canon", false, 0x0055).bytes(), "rw2", "rw2", true},
      {"dng wins over the maker", stripFile("Panasonic", false, 0x2A, {{kDNGVersion, 1, 4, 0x01040000}}).bytes(),
       "tiff", "dng", false},
  };
  for (const Case& c : cases) {
    const auto result = inspect(c.file, c.ext);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->size, 1500u) << c.name;
    EXPECT_EQ(result->refinedExt, c.refined) << c.name;
    EXPECT_EQ(result->needsFallback, c.fallback) << c.name;
    EXPECT_EQ(result->structuralClean, !c.fallback) << c.name;
  }
}

TEST(TIFFInspector, FollowsChainedAndChildDirectories) {
  TiffBuilder b;
  // IFD0 -> next IFD1 (thumbnail); IFD0 -> SubIFDs {A, B}; A -> Exif IFD with tiles.
  b.ifd(8, {{kSubIFDs, kLong, 2, 100}, {kMake, kASCII, 6, 300}}, 60);
  b.putText(300, "SONY");
  b.ifd(60, {{kThumbStart, kLong, 1, 2000}, {kThumbLength, kLong, 1, 700}});
  b.put32(100, 120);
  b.put32(104, 160);
  b.ifd(120, {{kExif, kLong, 1, 200}});
  b.ifd(160, {{kStripOffsets, kShort, 1, 400}, {kStripByteCounts, kShort, 1, 100}});
  b.ifd(200, {{kTileOffsets, kLong, 2, 240}, {kTileByteCounts, kLong, 2, 248}});
  // Tile offsets at 240 and 244 pair by index with byte counts at 248 and 252, so tile one spans
  // 3000 to 3100 and tile two spans 5000 to 6234.
  b.put32(240, 3000);
  b.put32(244, 5000);
  b.put32(248, 100);
  b.put32(252, 1234);
  b.resize(8000);
  const auto result = inspect(b.bytes());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size, 6234u);
  EXPECT_EQ(result->refinedExt, "arw");

  // The same file measured with less room than its furthest tile: refused.
  EXPECT_FALSE(inspect(b.bytes(), "tiff", 6233));
}

// A thumbnail named on a sector start is passed over only when what lies there is the photo the
// directory names, at its length; a shorter one was written there after the file was cut off.
TEST(TIFFInspector, ANamedThumbnailIsPassedOverOnlyAtItsNamedLength) {
  // Length of a JPEG with no padding, used so the first case pads the photo to exactly the 1024
  // bytes the directory names.
  const std::size_t bare = testing::simpleJpeg({}).size();
  struct Case {
    const char* name;
    Bytes photo;
    std::uint64_t size;
    bool clean;
  };
  const Case cases[] = {
      {"the named length", testing::simpleJpeg(Bytes(1024 - bare, 0x12)), 4096, true},
      {"a shorter photo", testing::simpleJpeg(), 1024, false},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    b.ifd(8, {{kThumbStart, kLong, 1, 1024},
              {kThumbLength, kLong, 1, 1024},
              {kStripOffsets, kLong, 1, 2048},
              {kStripByteCounts, kLong, 1, 2048}});
    // Filler under the whole named thumbnail range comes first, so a shorter photo written at its
    // start leaves the rest of the range holding 0x5A rather than zeros.
    b.putBytes(1024, Bytes(1024, 0x5A));
    b.putBytes(1024, c.photo);
    b.resize(4096);
    const auto result = inspect(b.bytes());
    ASSERT_TRUE(result) << c.name;
    // With the photo at its named length the strip end 2048 + 2048 = 4096 counts. With a shorter
    // photo the size stops at the thumbnail's start, 1024, and the result is not clean.
    EXPECT_EQ(result->size, c.size) << c.name;
    EXPECT_EQ(result->structuralClean, c.clean) << c.name;
  }
}

TEST(TIFFInspector, ValuesStoredOutsideTheDirectoryCountTowardsTheSize) {
  TiffBuilder b;
  // Type 7 has size 1, so 100 values take 100 bytes and cannot sit in the 4-byte value field. The
  // size becomes 4000 + 100 = 4100, and a limit of 4099 refuses the file.
  b.ifd(8, {{0x9999, 7, 100, 4000}});  // an ignored tag whose 100 bytes lie at 4000
  b.resize(5000);
  EXPECT_EQ(inspect(b.bytes())->size, 4100u);
  EXPECT_FALSE(inspect(b.bytes(), "tiff", 4099));
}

TEST(TIFFInspector, RefusesMalformedDirectories) {
  // Each helper puts the first directory at 8 in a little-endian 0x2A file. withEntries also
  // writes a NIKON make at 400 for entries that point there and pads to 3000 bytes, so offsets
  // near 3000 probe the end.
  const auto withEntries = [](std::vector<TiffEntry> entries, std::uint32_t next = 0) {
    TiffBuilder b;
    b.putText(400, "NIKON CORPORATION");
    b.ifd(8, entries, next);
    b.resize(3000);
    return b.bytes();
  };
  // Only the header's first-directory offset varies; the directory itself stays at 8 in a 100-byte
  // file.
  const auto firstIFDAt = [](std::uint32_t offset) {
    TiffBuilder b(false, 0x2A, offset);
    b.ifd(8, {});
    b.resize(100);
    return b.bytes();
  };
  // No resize here: the file ends with its directory, whose entries all carry the same ignored
  // tag.
  const auto manyEntries = [](std::size_t count) {
    TiffBuilder b;
    b.ifd(8, std::vector<TiffEntry>(count, TiffEntry{0x9000, 1, 1, 0}));
    return b.bytes();
  };
  // Both IFD0 and its next directory at 100 name the same child at 200, which must be refused even
  // though no link points back at its own directory.
  const auto sharedChild = [] {
    TiffBuilder b;
    b.ifd(8, {{kSubIFDs, kLong, 1, 200}}, 100);
    b.ifd(100, {{kSubIFDs, kLong, 1, 200}});
    b.ifd(200, {});
    b.resize(400);
    return b.bytes();
  };
  // A Fujifilm header, which the RAF tests below read with the raf extension, is refused when read
  // as tiff.
  Bytes fujifilm = asciiBytes("FUJIFILMCCD-RAW 0201FF383501");
  fujifilm.resize(400);
  // Seven bytes: one short of the 8-byte header.
  Bytes shortFile = {'I', 'I', 0x2A, 0, 8, 0, 0};

  struct Case {
    const char* name;
    Bytes file;
  };
  // Starts at 4 and 7 fall inside the 8-byte header, and 95 leaves only 5 bytes of the 100-byte
  // file. The strip at 2900 of 101 bytes ends at 3001, past the 3000-byte file, as does the
  // thumbnail at 2000 of 1001. The Exif pointer at 2996 leaves only 4 bytes for a child directory.
  const Case cases[] = {
      {"first directory at 4", firstIFDAt(4)},
      {"first directory at 7", firstIFDAt(7)},
      {"first directory too near the end", firstIFDAt(95)},
      {"next pointer back at itself", withEntries({}, 8)},
      {"two parents share a child", sharedChild()},
      {"4097 entries", manyEntries(4097)},
      {"type 0 in an ignored tag", withEntries({{0x9000, 0, 1, 0}})},
      {"type 14 in an ignored tag", withEntries({{0x9000, 14, 1, 0}})},
      {"strip offsets without byte counts", withEntries({{kStripOffsets, kLong, 1, 1000}})},
      {"byte counts without strip offsets", withEntries({{kStripByteCounts, kLong, 1, 1000}})},
      {"strip counts differ", withEntries({{kStripOffsets, kLong, 2, 500}, {kStripByteCounts, kLong, 1, 10}})},
      {"zero strip length", withEntries({{kStripOffsets, kLong, 1, 1000}, {kStripByteCounts, kLong, 1, 0}})},
      {"strip past the end", withEntries({{kStripOffsets, kLong, 1, 2900}, {kStripByteCounts, kLong, 1, 101}})},
      {"make of type undefined", withEntries({{kMake, 7, 18, 400}})},
      {"model of type short", withEntries({{kModel, kShort, 1, 0}})},
      {"thumbnail start alone", withEntries({{kThumbStart, kLong, 1, 100}})},
      {"thumbnail past the end", withEntries({{kThumbStart, kLong, 1, 2000}, {kThumbLength, kLong, 1, 1001}})},
      {"thumbnail with two values", withEntries({{kThumbStart, kLong, 2, 100}, {kThumbLength, kLong, 1, 10}})},
      {"second strip offsets",
       withEntries({{kStripOffsets, kLong, 1, 100}, {kStripOffsets, kLong, 1, 100}, {kStripByteCounts, kLong, 1, 10}})},
      {"second exif pointer", withEntries({{kExif, kLong, 1, 200}, {kExif, kLong, 1, 300}})},
      {"zero exif pointer", withEntries({{kExif, kLong, 1, 0}})},
      {"exif pointer of type short", withEntries({{kExif, kShort, 1, 200}})},
      {"dng version of the wrong count", withEntries({{kDNGVersion, 1, 3, 0}})},
      {"value past the end", withEntries({{0x9000, 7, 100, 2950}})},
      {"child directory out of range", withEntries({{kExif, kLong, 1, 2996}})},
      {"fujifilm header", fujifilm},
      {"shorter than a header", shortFile},
  };
  for (const Case& c : cases) EXPECT_FALSE(inspect(c.file)) << c.name;

  // The entry limit is 4096, since one more is refused above. Unlike strip offsets or Exif
  // pointers, a repeated make is accepted.
  EXPECT_TRUE(inspect(manyEntries(4096)));
  EXPECT_TRUE(inspect(withEntries({{kMake, kASCII, 18, 400}, {kMake, kASCII, 6, 400}})));
}

TEST(TIFFInspector, WalksAtMost256Directories) {
  // Each empty directory takes 6 bytes, a 2-byte count and a 4-byte next pointer, so spacing them
  // 8 apart chains them without overlap. The last one has a next pointer of 0.
  const auto chain = [](std::uint32_t directories) {
    TiffBuilder b;
    for (std::uint32_t i = 0; i < directories; ++i) {
      const std::uint32_t at = 8 + 8 * i;
      b.ifd(at, {}, i + 1 < directories ? at + 8 : 0);
    }
    return b.bytes();
  };
  EXPECT_TRUE(inspect(chain(256)));
  EXPECT_FALSE(inspect(chain(257)));
}

TEST(TIFFInspector, ReadsTextAsTrimmedUTF8UpTo128Bytes) {
  TiffBuilder b;
  // The leading tab and space and the trailing spaces and no-break space are trimmed. The stray
  // 0xFF and the 0xC3 followed by a space each become U+FFFD.
  b.putText(100, "\t NIKON\xC3\xA9 \xFF\xC3 CORP \xC2\xA0 ");
  b.putText(200, "line\n");
  b.putText(300, std::string(100, 'a') + std::string(40, 'b'));
  b.putBytes(500, asciiBytes("AB\0CD"));
  b.resize(1000);
  MemoryReader reader(b.bytes());
  // The Ctx fields here are, in order: reader, base, big-endian flag and limit.
  const TIFFInspector::Ctx ctx{reader, 0, false, 1000};
  // readASCII's result is unwrapped once; the value inside is empty for a zero count or for a
  // range past the limit.
  const auto text = [&](std::uint64_t at, std::uint64_t count) { return *TIFFInspector::readASCII(ctx, at, count); };

  EXPECT_EQ(text(100, 40), "NIKON\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD CORP");
  // The count includes the NUL, and the trailing newline is kept where trailing spaces are not.
  EXPECT_EQ(text(200, 6), "line\n");
  // 140 letters and a NUL are cut to 128 bytes: 100 a's and 28 b's.
  EXPECT_EQ(text(300, 141), std::string(100, 'a') + std::string(28, 'b'));
  // Text stops at the first NUL inside the count.
  EXPECT_EQ(text(500, 5), "AB");
  EXPECT_EQ(text(500, 0), std::nullopt);
  // 990 + 20 passes the 1000-byte limit.
  EXPECT_EQ(text(990, 20), std::nullopt);

  // A long make still refines from its first 128 bytes.
  TiffBuilder longMake;
  // The first 128 bytes are PENTAX and spaces, which trim to PENTAX, so the NIKON at the end never
  // decides. The count is 6 + 200 + 5 + 1 for the NUL = 212.
  longMake.putText(100, "PENTAX" + std::string(200, ' ') + "NIKON");
  longMake.ifd(8, {{kMake, kASCII, 212, 100}});
  EXPECT_EQ(inspect(longMake.bytes())->refinedExt, "pef");
}

TEST(TIFFInspector, ChoosesExtensionsFromTheMakeInTableOrder) {
  struct Case {
    const char* make;
    const char* ext;
  };
  // Matching ignores case, and SONY NIKON gives nef, so the Nikon row is checked before the Sony
  // row. Canon and an empty make leave the passed cr2 unchanged.
  const Case cases[] = {{"nikon", "nef"},       {"Sony", "arw"},       {"PENTAX", "pef"},  {"RICOH IMAGING", "pef"},
                        {"Panasonic", "rw2"},   {"Leica", "rw2"},      {"SAMSUNG", "srw"}, {"EASTMAN KODAK", "dcr"},
                        {"SEIKO EPSON", "erf"}, {"SONY NIKON", "nef"}, {"Canon", "cr2"},   {"", "cr2"}};
  for (const Case& c : cases) {
    EXPECT_EQ(TIFFInspector::refineExtension("cr2", c.make, "Model", false), c.ext) << c.make;
  }
  // The DNG flag decides the extension even with a NIKON make.
  EXPECT_EQ(TIFFInspector::refineExtension("tiff", "NIKON", "", true), "dng");
}

TEST(TIFFInspector, TypeSizesAndFieldReadsStayInsideTheLimit) {
  // Sizes by type number 0 to 18. Types 0, 14, 15 and 18 give 0, as does any type past the table.
  const std::uint64_t expected[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 0};
  for (std::uint16_t type = 0; type < 19; ++type) EXPECT_EQ(TIFFInspector::typeSize(type), expected[type]) << type;
  EXPECT_EQ(TIFFInspector::typeSize(0xFFFF), 0u);

  MemoryReader reader(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  const TIFFInspector::Ctx little{reader, 0, false, 6};
  const TIFFInspector::Ctx big{reader, 0, true, 8};
  // Bytes 1 and 2 read little-endian give 0x0201.
  EXPECT_EQ(*TIFFInspector::u16(little, 0), 0x0201);
  EXPECT_EQ(*TIFFInspector::u32(big, 4), 0x05060708u);
  EXPECT_EQ(*TIFFInspector::u32(little, 4), std::nullopt);  // would pass the limit
  const TIFFInspector::Ctx nearTop{reader, UINT64_MAX - 2, false, 100};
  EXPECT_EQ(*TIFFInspector::u32(nearTop, 4), std::nullopt);  // base + offset overflows
  // Three big-endian shorts from bytes 1 to 6 are widened to 64 bits. A zero count and type 1 both
  // give an empty value.
  EXPECT_EQ(*TIFFInspector::readLongs(big, kShort, 0, 3), (std::vector<std::uint64_t>{0x0102, 0x0304, 0x0506}));
  EXPECT_EQ(*TIFFInspector::readLongs(big, kShort, 0, 0), std::nullopt);
  EXPECT_EQ(*TIFFInspector::readLongs(big, 1, 0, 1), std::nullopt);
}

TEST(TIFFInspector, GivesUpOnAReadFailureAndOnAStartPastTheEnd) {
  const Bytes file = stripFile("NIKON CORPORATION").bytes();
  // The reader fails from byte 210 on, inside the make text at 200, and the inspection then gives
  // no result rather than a partial one.
  auto failing = ScriptedReader::failingFrom(file, 210);  // the make text
  EXPECT_FALSE(TIFFInspector::inspect(*failing, 0, file.size(), "tiff"));
  MemoryReader reader(file);
  // A start one past the buffer and a 7-byte limit, short of the 8-byte header, are both refused.
  EXPECT_FALSE(TIFFInspector::inspect(reader, file.size() + 1, 100, "tiff"));
  EXPECT_FALSE(TIFFInspector::inspect(reader, 0, 7, "tiff"));
}

// A JPEG of `size` bytes: start-of-image, one scan, end-of-image.
Bytes smallJpeg(std::size_t size = 400) {
  // The 28 subtracted is what simpleJpeg adds around its payload, so the result is size bytes
  // long.
  Bytes out = testing::simpleJpeg(Bytes(size - 28, 0x11));
  return out;
}

// Writes value big-endian, the byte order the RAF header fields use here; at + 4 must not exceed
// the buffer's size.
void put32be(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

TEST(RafDirectory, FileEndsWhereTheFurthestBlockOfItsHeaderEnds) {
  const Bytes single = testing::rafFile(smallJpeg(), 300, 5000);
  const Bytes dual = testing::rafFile(smallJpeg(), 300, 5000, true);
  Bytes withoutSensorBlock = single;
  put32be(withoutSensorBlock, 100, 0);  // a camera that writes no such block leaves both zero
  put32be(withoutSensorBlock, 104, 0);
  // With the block's offset and length both zero the size falls by exactly its 5000 bytes, so that
  // block is what ends the single-shot file.
  for (const auto& [name, file, size] :
       {std::tuple{"single shot", single, single.size()}, std::tuple{"dual shot", dual, dual.size()},
        std::tuple{"empty block", withoutSensorBlock, single.size() - 5000}}) {
    const auto result = inspect(file, "raf");
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(result->size, size) << name;
    EXPECT_EQ(result->refinedExt, "raf") << name;
    EXPECT_TRUE(result->structuralClean) << name;
    EXPECT_FALSE(result->needsFallback) << name;
  }
  // On a card the next file's bytes follow; the size stays the file's own.
  Bytes card = dual;
  card.resize(card.size() + 4096, 0x77);
  EXPECT_EQ(inspect(card, "raf")->size, dual.size());
}

TEST(RafDirectory, CutOrImpossibleHeadersGiveNoSize) {
  // A dual-shot file in which changed overwrites one big-endian header field. Going by the case
  // names, 84 holds the JPEG's offset, 88 its length, 100 and 104 a block's offset and length, and
  // 128 another block's offset.
  const Bytes whole = testing::rafFile(smallJpeg(), 300, 5000, true);
  const auto changed = [&whole](std::size_t at, std::uint32_t value) {
    Bytes out = whole;
    put32be(out, at, value);
    return out;
  };
  Bytes notJpeg = whole;
  // Byte 148 lies in the JPEG block, going by this case's name, so the block no longer reads as a
  // JPEG.
  notJpeg[148] = 0x00;
  struct Case {
    const char* name;
    Bytes file;
  };
  // A header naming bytes beyond the end, or inside itself, gives no size at all rather than a
  // guess.
  const Case cases[] = {
      {"cut by one byte", Bytes(whole.begin(), whole.end() - 1)},
      {"cut inside the header", Bytes(whole.begin(), whole.begin() + 100)},
      {"cut inside the JPEG", Bytes(whole.begin(), whole.begin() + 300)},
      {"JPEG inside the header", changed(84, 60)},
      {"no JPEG", changed(88, 0)},
      {"block inside the header", changed(100, 100)},
      {"block past the end", changed(128, 0xFFFFFFF0)},
      {"length past the end", changed(104, 0xFFFFFFFF)},
      {"JPEG block that is no JPEG", notJpeg},
  };
  for (const Case& c : cases) EXPECT_FALSE(inspect(c.file, "raf")) << c.name;
}

TEST(Rw2Directories, RawDataRunsToTheEndAndAWholeFileHoldsWhatTheSensorNeeds) {
  const Bytes jpeg = smallJpeg();
  // raw is where the 256 bytes of raw data start, which makes them the file's last 256 bytes.
  const Bytes whole = testing::rw2File(jpeg, 28, 8);  // 224 pixels: 256 bytes of raw data
  const std::size_t raw = whole.size() - 256;

  const auto result = inspect(whole, "rw2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->refinedExt, "rw2");
  // The directories end with the embedded JPEG; the raw data is left to the search.
  EXPECT_EQ(result->size, 256 + jpeg.size());
  EXPECT_TRUE(result->needsFallback);
  EXPECT_FALSE(result->structuralClean);
  // wholeAtLeast is the least length the whole file must have to hold the sensor data, which for
  // this file is its exact length.
  EXPECT_EQ(result->wholeAtLeast, whole.size());

  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t wholeAtLeast;
  };
  // An entry of type and count 0 stands for leaving a tag out, going by the case names. A
  // fixed-rate format (4) still yields the full length. A lossless one (8) or a missing sensor
  // size asks only for one raw byte, raw + 1. With no raw data offset no least length is known, so
  // the result is 0.
  const Case cases[] = {
      {"strip offset instead of RawDataOffset",
       testing::rw2File(jpeg, 28, 8, {{0x0111, kLong, 1, static_cast<std::uint32_t>(raw)}, {0x0118, 0, 0, 0}}),
       whole.size()},
      {"fixed-rate raw format", testing::rw2File(jpeg, 28, 8, {{0x002D, kShort, 1, 4}}), whole.size()},
      // Lossless raw data has no least size: one byte of it is all that can be asked.
      {"lossless raw format", testing::rw2File(jpeg, 28, 8, {{0x002D, kShort, 1, 8}}), raw + 1},
      {"no sensor size", testing::rw2File(jpeg, 28, 8, {{0x0002, 0, 0, 0}}), raw + 1},
      {"no raw data offset", testing::rw2File(jpeg, 28, 8, {{0x0118, 0, 0, 0}}), 0},
  };
  for (const Case& c : cases) {
    const auto r = inspect(c.file, "rw2");
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->needsFallback) << c.name;
    EXPECT_EQ(r->wholeAtLeast, c.wholeAtLeast) << c.name;
  }

  // Cut inside the raw data, the directories still read; the file is shorter than it must be.
  const Bytes cut(whole.begin(), whole.end() - 100);
  ASSERT_TRUE(inspect(cut, "rw2"));
  EXPECT_GT(inspect(cut, "rw2")->wholeAtLeast, cut.size());
  // Cut inside the embedded JPEG, the directory points past the end.
  EXPECT_FALSE(inspect(Bytes(whole.begin(), whole.begin() + 300), "rw2"));
}

TEST(Rw2Directories, OnlyAPanasonicHeaderPassesOverTheMakersStripValues) {
  // The same directory under a plain TIFF header: a strip at 0xFFFFFFFF is damage there.
  Bytes tiff = testing::rw2File(smallJpeg(), 28, 8);
  // Rewrites the header's magic so the same directories are read as plain TIFF.
  tiff[2] = 0x2A;
  EXPECT_FALSE(inspect(tiff, "tiff"));
}

}  // namespace
}  // namespace kestrune
