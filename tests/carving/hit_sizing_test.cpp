/*
 * Tests how the carver decides the size of each signature hit. The static helpers round an end up
 * to a sector or advance an offset, both clamped to a limit. When a hit's own structure cannot
 * size it, the end falls at the next signature, the source end or the size limit. A lower bound
 * can come from the file's structure, a structural work budget applies, and a read failure inside
 * a structural walk ends the pass. Each test builds an in-memory image, places fixture files at
 * chosen offsets, runs one scan and compares the Carved records. As the budget rows show, the last
 * field is true for sizes found by walking the structure and false for searched ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "carving/carver.hpp"
#include "carving/carving_fixtures.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::applicationOptions;
using testing::Carved;
using testing::carved;
using ::testing::ElementsAre;
using testing::MemoryReader;
using testing::place;
using testing::putLE16;
using testing::putLE32;
using testing::ScanLog;
using testing::ScriptedReader;

// Runs one scan over the image with a validity check that always answers true, and returns the
// files the found callback logged, as Carved records; a failed scan is flagged but the logged
// files are still returned.
std::vector<Carved> scanAll(const Bytes& image, Carver::Options options = applicationOptions()) {
  ScanLog log;
  auto carver = Carver::make(MemoryReader::make(image), options, [] { return true; });
  const auto result = carver->scan(0, 1, log.progressCallback(), log.foundCallback());
  EXPECT_TRUE(result.has_value());
  return carved(log.files);
}

TEST(HitSizing, OffsetHelpersRefuseOverflowAndClampToTheLimit) {
  // 1000 rounded up to the next 512-byte boundary is 1024, which the limit 1024 still allows.
  EXPECT_EQ(Carver::roundUpToSector(1000, 512, 1024), 1024u);
  // The rounded end 1024 passes the limit 1010, so the result is clamped to 1010.
  EXPECT_EQ(Carver::roundUpToSector(1000, 512, 1010), 1010u);
  EXPECT_EQ(Carver::roundUpToSector(1024, 512, 4096), 1024u);
  // A start already past the limit gives no value rather than a clamped one.
  EXPECT_FALSE(Carver::roundUpToSector(1024, 512, 1000).has_value());
  EXPECT_FALSE(Carver::roundUpToSector(10, 0, 1000).has_value());
  // Rounding UINT64_MAX - 1 up to a multiple of 512 would wrap past the type's range, so the
  // result is the limit itself.
  EXPECT_EQ(Carver::roundUpToSector(UINT64_MAX - 1, 512, UINT64_MAX), UINT64_MAX);

  // A step of zero is refused, so an offset can never stay where it is.
  EXPECT_FALSE(Carver::advancing(100, 0, 200).has_value());
  // 100 + 500 = 600 is past the limit 200, so the result is clamped to 200.
  EXPECT_EQ(Carver::advancing(100, 500, 200), 200u);
  EXPECT_EQ(Carver::advancing(100, 50, 200), 150u);
  EXPECT_FALSE(Carver::advancing(300, 1, 200).has_value());
  // The sum would overflow 64 bits; it is clamped to the limit instead of wrapping.
  EXPECT_EQ(Carver::advancing(UINT64_MAX - 10, UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(HitSizing, FallbackEndsAtTheNextSignatureOrTheAvailableRange) {
  struct Row {
    const char* name;
    std::uint64_t imageSize;
    std::uint64_t nextAt;  // 0: no further signature
    std::uint64_t maxFileSize;
    std::uint64_t expectedSize;
  };
  // In the last row nothing follows in a 1 MiB image, so the 65,536-byte size limit ends the JPEG
  // before the source end.
  const Row rows[] = {
      {"next signature at 2048", 16'384, 2048, 268'435'456, 2048},
      // The hit's own sector is never searched: the next candidate is one sector on.
      {"next signature at 512", 16'384, 512, 268'435'456, 512},
      // Past the first small window and through several doubled ones.
      {"next signature far on", 1'048'576, 700'416, 268'435'456, 700'416},
      {"nothing follows: source end", 100'000, 0, 268'435'456, 100'000},
      {"nothing follows: size limit", 1'048'576, 0, 65'536, 65'536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes image(row.imageSize, 0);
    // A broken JPEG at offset 0 gives a hit whose own structure cannot size it, so the fallback
    // decides its end.
    place(image, 0, testing::brokenJpeg(300));
    if (row.nextAt != 0) place(image, row.nextAt, testing::pngFile(100));
    Carver::Options options = applicationOptions();
    options.maxFileSize = row.maxFileSize;
    const auto files = scanAll(image, options);
    ASSERT_FALSE(files.empty());
    // Only the first file is checked: the JPEG at 0, ending at the PNG's offset or at the range's
    // end, and not structurally sized.
    EXPECT_EQ(files.front(), (Carved{1, "jpg", 0, row.expectedSize, false}));
  }
}

TEST(HitSizing, HitCloseToTheSourceEndTakesWhatIsLeft) {
  Bytes image(10'240 + 300, 0);
  place(image, 10'240, testing::brokenJpeg(300));
  // Only 300 bytes follow the hit at 10,240, so the carved size is exactly those 300 bytes.
  EXPECT_THAT(scanAll(image), ElementsAre(Carved{1, "jpg", 10'240, 300, false}));
}

// A Panasonic raw header: the directory ends the visible structure at 1500 bytes, but the raw
// data goes on, so the end is searched for from there.
Bytes rw2Header() {
  // A little-endian TIFF-style header whose first directory sits at byte 8 and holds two entries.
  Bytes out{'I', 'I', 0x55, 0x00};
  putLE32(out, 8);
  putLE16(out, 2);
  // Each 12-byte entry is tag, type 4 (a 32-bit value), count 1 and the value; a data offset of
  // 1000 plus a length of 500 gives the 1500-byte bound.
  for (const auto& [tag, value] : {std::pair<std::uint16_t, std::uint32_t>{0x0111, 1000}, {0x0117, 500}}) {
    putLE16(out, tag);
    putLE16(out, 4);
    putLE32(out, 1);
    putLE32(out, value);
  }
  // A next-directory offset of 0 ends the chain after this one directory.
  putLE32(out, 0);
  return out;
}

// With the bound at 1500, the PNG at 1024 is skipped, and the first candidate past it, the JPEG at
// 2048, ends the raw file at 2048.
TEST(HitSizing, LowerBoundFromTheStructureStartsTheSearchPastIt) {
  Bytes image(16'384, 0);
  place(image, 0, rw2Header());
  place(image, 1024, testing::pngFile(100));  // inside what the directory claims: ignored
  place(image, 2048, testing::jpegFile(1000));
  EXPECT_THAT(scanAll(image), ElementsAre(Carved{1, "rw2", 0, 2048, false}, Carved{2, "jpg", 2048, 1000, true}));
}

TEST(HitSizing, ExhaustedStructuralBudgetFallsBackToTheSearch) {
  struct Row {
    const char* name;
    std::uint64_t allowance;
    std::uint64_t multiplier;
    Carved expectedFirst;
    Carved expectedSecond;
  };
  // Without a walk, the JPEG at 4096 is searched to the image end: 16,384 − 4096 = 12,288 bytes;
  // walked, it ends after its 1000 bytes.
  const Carved searchedJpeg{2, "jpg", 4096, 12'288, false};
  const Carved walkedJpeg{2, "jpg", 4096, 1000, true};
  // With earned budget, the PNG hit at 0 has scanned nothing and so gets 0; the JPEG at 4096 has
  // earned 8 × 4096 = 32,768.
  const Row rows[] = {
      {"budget spent before the hit", 0, 0, {1, "png", 0, 4096, false}, searchedJpeg},
      // The PNG walk reads two fields per chunk, each charged 4096: the third read is refused,
      // and nothing is left for the next hit either.
      {"budget runs out during the walk", 8192, 0, {1, "png", 0, 4096, false}, searchedJpeg},
      // Scanning earns budget: 8 bytes per byte scanned since the start of the pass.
      {"budget earned by scanning", 0, 8, {1, "png", 0, 4096, false}, walkedJpeg},
      {"enough budget", 1 << 20, 0, {1, "png", 0, 3000, true}, walkedJpeg},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes image(16'384, 0);
    // The 3000-byte PNG, when it cannot be walked, is searched forward and ends at the JPEG at
    // 4096.
    place(image, 0, testing::pngFile(3000));
    place(image, 4096, testing::jpegFile(1000));
    Carver::Options options = applicationOptions();
    options.structuralWorkAllowance = row.allowance;
    options.structuralWorkMultiplier = row.multiplier;
    const auto files = scanAll(image, options);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.front(), row.expectedFirst);
    EXPECT_EQ(files.back(), row.expectedSecond);
  }
}

TEST(HitSizing, ReadFailureInsideAStructuralWalkEndsThePassInsteadOfFallingBack) {
  Bytes image(32'768, 0);
  place(image, 0, testing::pngFile(20'000));
  auto source = ScriptedReader::make(MemoryReader::make(image));
  // The PNG's IEND header lies past the first chunk: reading it times out.
  source->onRange(19'988, 19'996, ScriptedReader::Fail{BlockReaderError::readTimedOut()});
  Carver::Options options = applicationOptions();
  // A chunk size of 8192 places the failing range past the first chunk read.
  options.chunkSize = 8192;
  ScanLog log;
  const auto result =
      Carver::make(source, options, [] { return true; })->scan(0, 1, log.progressCallback(), log.foundCallback());
  // The read error ends the scan with the reader's own error rather than letting the hit fall back
  // to a search.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error,
            (std::variant<Carver::ScanError, BlockReaderError>(BlockReaderError::readTimedOut())));
  // The pass reports 512 as its resume offset, one sector past the hit at 0, and no file is
  // reported.
  EXPECT_EQ(result.error().resumeOffset, 512u);
  EXPECT_TRUE(log.files.empty());
  // The scan error's description is the reader error's own description.
  EXPECT_EQ(result.error().description(), BlockReaderError::readTimedOut().description());
}

}  // namespace
}  // namespace kestrune
