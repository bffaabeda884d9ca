/*
 * Unit tests for Carver::scan over in-memory images. Synthetic JPEG, PNG and HEIC files are placed
 * at chosen offsets and checked through ScanLog, which records progress pairs of scanned and total
 * bytes and the RecoveredFile records delivered. A ScriptedReader wraps the source to count reads,
 * record them, and inject failures or short reads at given ranges or calls. Together the tests pin
 * down the contract of a pass: configuration is checked first, hits are numbered from a start
 * index in offset order, and the returned offset, or the error's resumeOffset, is where a later
 * pass can resume to reproduce an uninterrupted scan.
 */
#include "carving/carver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "carving/carving_fixtures.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::applicationOptions;
using testing::Carved;
using testing::carved;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MemoryReader;
using ::testing::Pair;
using testing::place;
using testing::ScanLog;
using testing::ScriptedReader;

// Builds a carver whose validity callback always returns true, so only cancellation, errors, the
// catalog limit or the end of the source stop a pass.
std::shared_ptr<Carver> carverFor(std::shared_ptr<BlockReader> reader, Carver::Options options = applicationOptions()) {
  return Carver::make(std::move(reader), options, [] { return true; });
}

// Each row breaks one option or passes a bad start index, and expects that exact ScanError. It
// also expects no read of the source and no progress callback.
TEST(CarverScan, ConfigurationIsCheckedBeforeAnyReadOrCallback) {
  using Case = Carver::ScanError;
  struct Row {
    const char* name;
    void (*change)(Carver::Options&);
    std::int64_t startIndex;
    Case expected;
  };
  // The rows fix these bounds. The sector size must be positive and at most 1 MiB. The chunk size
  // must be at least the sector size and at least a span below which 10 falls, and at most 64 MiB.
  // The maximum file size and the catalog limit must be nonzero. The start index must be at least
  // 1 and below the int64 maximum.
  const Row rows[] = {
      {"sector 0", [](Carver::Options& o) { o.sectorSize = 0; }, 1, Case::invalidSectorSize},
      {"sector 1 MiB + 1", [](Carver::Options& o) { o.sectorSize = 1'048'577; }, 1, Case::invalidSectorSize},
      {"sector negative", [](Carver::Options& o) { o.sectorSize = -512; }, 1, Case::invalidSectorSize},
      {"chunk below span",
       [](Carver::Options& o) {
         // With a sector of 1, a chunk of 10 passes the sector check, so only the separate minimum
         // span can reject it.
         o.chunkSize = 10;
         o.sectorSize = 1;
       },
       1, Case::invalidChunkSize},
      {"chunk below sector", [](Carver::Options& o) { o.chunkSize = 256; }, 1, Case::invalidChunkSize},
      {"chunk 64 MiB + 1", [](Carver::Options& o) { o.chunkSize = 67'108'865; }, 1, Case::invalidChunkSize},
      {"max file size 0", [](Carver::Options& o) { o.maxFileSize = 0; }, 1, Case::invalidMaximumFileSize},
      {"catalog limit 0", [](Carver::Options& o) { o.maxCatalogFiles = 0; }, 1, Case::invalidCatalogLimit},
      {"start index 0", [](Carver::Options&) {}, 0, Case::invalidStartIndex},
      {"start index max", [](Carver::Options&) {}, std::numeric_limits<std::int64_t>::max(), Case::invalidStartIndex},
      // Two candidate positions cannot both get an index below the maximum.
      {"index capacity", [](Carver::Options&) {}, std::numeric_limits<std::int64_t>::max() - 1,
       Case::indexCapacityExceeded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = ScriptedReader::make(MemoryReader::make(Bytes(4096, 0)));
    Carver::Options options = applicationOptions();
    row.change(options);
    ScanLog log;
    const auto result =
        carverFor(source, options)->scan(0, row.startIndex, log.progressCallback(), log.foundCallback());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error,
              (std::variant<Carver::ScanError, BlockReaderError>(Carver::ScanError(row.expected))));
    // Zero calls on the scripted reader is what proves the check runs before any read.
    EXPECT_EQ(source->callCount(), 0u);
    EXPECT_THAT(log.progress, IsEmpty());
  }
  // Neither a power of two nor a divisor of the chunk size is required.
  Carver::Options odd = applicationOptions();
  // Accepted: 1000 is not a power of two, and 4500 is not a multiple of 1000.
  odd.sectorSize = 1000;
  odd.chunkSize = 4500;
  ScanLog log;
  EXPECT_TRUE(
      carverFor(MemoryReader::make(Bytes(10'000, 0)), odd)->scan(0, 1, log.progressCallback(), log.foundCallback()));
}

TEST(CarverScan, ErrorTextsAreTheFixedOnes) {
  EXPECT_EQ(description(Carver::ScanError::invalidFileExtent),
            "The scan rejected a file extent outside the reported media bounds.");
  EXPECT_EQ(description(Carver::ScanError::arithmeticOverflow),
            "The scan stopped because its media offset could not be represented safely.");
}

// An empty source returns 0 and never touches the reader or the callbacks.
TEST(CarverScan, EmptySourceReturnsZeroWithoutCallbacks) {
  auto source = ScriptedReader::make(MemoryReader::make({}));
  ScanLog log;
  EXPECT_EQ(carverFor(source)->scan(0, 1, log.progressCallback(), log.foundCallback()), 0u);
  EXPECT_THAT(log.progress, IsEmpty());
  EXPECT_EQ(source->callCount(), 0u);
}

// Starting at 1000 rounds down to 512, so the JPEG at 0 is skipped and the one at 512 takes index
// 1. Progress is reported twice, both times at 4096 of 4096.
TEST(CarverScan, StartIsRoundedDownToASector) {
  Bytes image(4096, 0);
  place(image, 0, testing::jpegFile(400));
  place(image, 512, testing::jpegFile(600));
  ScanLog log;
  EXPECT_EQ(carverFor(MemoryReader::make(image))->scan(1000, 1, log.progressCallback(), log.foundCallback()), 4096u);
  EXPECT_THAT(carved(log.files), ElementsAre(Carved{1, "jpg", 512, 600, true}));
  EXPECT_THAT(log.progress, ElementsAre(Pair(4096, 4096), Pair(4096, 4096)));
}

// 1636 is 3 × 512 + 100, so the 100-byte tail holding the JPEG is never examined. The pass returns
// 1536, the end of the last whole sector, but its final progress still reports the full 1636.
TEST(CarverScan, TailShorterThanASectorIsNotExaminedButTheEndIsReported) {
  Bytes image(1636, 0);
  place(image, 1536, testing::jpegFile(100));
  Carver::Options options = applicationOptions();
  options.chunkSize = 512;
  ScanLog log;
  EXPECT_EQ(carverFor(MemoryReader::make(image), options)->scan(0, 1, log.progressCallback(), log.foundCallback()),
            1536u);
  EXPECT_THAT(log.files, IsEmpty());
  EXPECT_THAT(log.progress, ElementsAre(Pair(512, 1636), Pair(1024, 1636), Pair(1536, 1636), Pair(1636, 1636)));
}

// After a hit, the pass resumes at the next sector past the file's size, so a PNG signature inside
// the JPEG is not a hit. For example, the JPEG ends at 10,000 and the next candidate is 10,240.
// Indices run on from the start index 7.
TEST(CarverScan, SkipsEachSizedFileAsAWholeAndNumbersHitsInOrder) {
  Bytes image(64 * 1024, 0);
  // A PNG signature inside the first file's metadata, on a sector start: not a photo of its own.
  Bytes inner(2000, 0x55);
  const Bytes png = testing::pngFile(100);
  std::copy(png.begin(), png.end(), inner.begin() + (1024 - 6));
  place(image, 0, testing::jpegFile(10'000, inner));
  place(image, 10'240, testing::pngFile(3000));
  place(image, 13'312, testing::heicFile(5000));
  place(image, 20'480, testing::heicFile(700, "mif1"));
  ScanLog log;
  EXPECT_EQ(carverFor(MemoryReader::make(image))->scan(0, 7, log.progressCallback(), log.foundCallback()),
            image.size());
  EXPECT_THAT(carved(log.files),
              ElementsAre(Carved{7, "jpg", 0, 10'000, true}, Carved{8, "png", 10'240, 3000, true},
                          Carved{9, "heic", 13'312, 5000, true}, Carved{10, "heic", 20'480, 700, true}));
  const RecoveredFile& first = log.files.front();
  EXPECT_EQ(first.label, "JPEG photo");
  EXPECT_EQ(first.origin, RecoveredFileOrigin::carved);
  // Carved records carry no file-system metadata: no original name, folder, listed date or
  // extents.
  EXPECT_FALSE(first.originalName || first.originalFolder || first.listedDate || first.extents);
  EXPECT_EQ(log.files[3].label, "HEIF photo");
  EXPECT_NE(log.files[0].id, log.files[1].id);
}

// Files every 40,960 bytes while at + 40,000 stays below 1 MiB give k = 0 to 24, which is 25
// files. The single recorded call shows that sizing each file reuses the chunk already in memory
// instead of reading the source again.
TEST(CarverScan, SizerReadsInsideTheChunkNeverReachTheSource) {
  Bytes image(1024 * 1024, 0);
  for (std::uint64_t at = 0; at + 40'000 < image.size(); at += 40'960) {
    place(image, at, (at / 40'960) % 2 == 0 ? testing::jpegFile(30'000) : testing::pngFile(30'000));
  }
  auto source = ScriptedReader::make(MemoryReader::make(image));
  ScanLog log;
  ASSERT_TRUE(carverFor(source)->scan(0, 1, log.progressCallback(), log.foundCallback()));
  EXPECT_EQ(log.files.size(), 25u);
  EXPECT_THAT(source->calls(), ElementsAre(ScriptedReader::Call{1, 0, 1024 * 1024}));
}

// 40,000 is 78 × 512 + 64, which gives the 39,936 returned. The JPEG at 3072 ends at 8072 and
// straddles the 4100-byte chunk edge, yet it is still sized exactly.
TEST(CarverScan, FilesAcrossChunkBoundariesAreSizedExactlyAndMagicsAcrossThemSeen) {
  // Small chunks that are not a multiple of the sector: files and one magic straddle them.
  Bytes image(40'000, 0);
  place(image, 3072, testing::jpegFile(5000));
  place(image, 8192, testing::pngFile(9000));
  // At 21,504 the magic is past the third chunk's last whole candidate: the fourth sees it.
  place(image, 21'504, testing::heicFile(6000));
  Carver::Options options = applicationOptions();
  options.chunkSize = 4100;
  ScanLog log;
  EXPECT_EQ(carverFor(MemoryReader::make(image), options)->scan(0, 1, log.progressCallback(), log.foundCallback()),
            39'936u);  // the last 64 bytes are a tail shorter than a sector
  EXPECT_THAT(carved(log.files), ElementsAre(Carved{1, "jpg", 3072, 5000, true}, Carved{2, "png", 8192, 9000, true},
                                             Carved{3, "heic", 21'504, 6000, true}));
}

TEST(CarverScan, LongJpegPastTheChunkIsWalkedInFewReadsAndAFailureBeyondItStaysTheChunkReads) {
  // A JPEG that starts near the end of a 1 MiB chunk and runs 2.5 MB past it.
  constexpr std::uint64_t kChunk = 1'048'576;
  constexpr std::uint64_t kStart = 1'024'000;
  const Bytes jpeg = testing::jpegFile(3'500'000);
  const std::uint64_t jpegEnd = kStart + jpeg.size();
  // The JPEG ends at 1,024,000 + 3,500,000 = 4,524,000. Rounded up to a sector that is 4,524,032,
  // where the chunk read after the walk begins.
  const std::uint64_t nextChunk = (jpegEnd + 511) / 512 * 512;
  Bytes image(8 * kChunk, 0);
  place(image, kStart, jpeg);
  Carver::Options options = applicationOptions();
  options.chunkSize = static_cast<std::int64_t>(kChunk);

  {
    auto source = ScriptedReader::make(MemoryReader::make(image));
    ScanLog log;
    ASSERT_TRUE(carverFor(source, options)->scan(0, 1, log.progressCallback(), log.foundCallback()));
    EXPECT_THAT(carved(log.files), ElementsAre(Carved{1, "jpg", kStart, jpeg.size(), true}));
    std::size_t walkReads = 0;
    for (const auto& call : source->calls()) {
      // Only reads past the first chunk and before the next chunk start can belong to the walk of
      // the long JPEG.
      if (call.at >= kChunk && call.at < nextChunk) ++walkReads;
    }
    // One read per 64 KiB walk window would be about forty.
    EXPECT_LE(walkReads, 8u);
  }
  {
    // A bad sector past the JPEG's last walk window but inside what could be read ahead:
    // the walk still ends cleanly, and the failure is met by the chunk read after it.
    auto source = ScriptedReader::make(MemoryReader::make(image));
    // The failure lies at about 4,824,000, inside the chunk read that starts at nextChunk. That
    // chunk runs to nextChunk + kChunk, so the resume offset skips the whole failed chunk.
    source->onRange(jpegEnd + 300'000, jpegEnd + 300'512,
                    ScriptedReader::Fail{BlockReaderError::readFailed("bad sector")});
    ScanLog log;
    const auto result = carverFor(source, options)->scan(0, 1, log.progressCallback(), log.foundCallback());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().resumeOffset, nextChunk + kChunk);
    EXPECT_THAT(carved(log.files), ElementsAre(Carved{1, "jpg", kStart, jpeg.size(), true}));
  }
}

// The third JPEG at 4096 would be the third catalog entry. The pass stops there and returns 4096,
// its offset, so a later pass can start on it. Only one progress report is made.
TEST(CarverScan, CatalogLimitStopsAtTheFirstHitBeyondIt) {
  Bytes image(16 * 1024, 0);
  place(image, 0, testing::jpegFile(1000));
  place(image, 2048, testing::jpegFile(1000));
  place(image, 4096, testing::jpegFile(1000));
  Carver::Options options = applicationOptions();
  options.maxCatalogFiles = 2;
  auto carver = carverFor(MemoryReader::make(image), options);
  ScanLog log;
  EXPECT_EQ(carver->scan(0, 1, log.progressCallback(), log.foundCallback()), 4096u);
  EXPECT_EQ(log.files.size(), 2u);
  EXPECT_THAT(log.progress, ElementsAre(Pair(4096, image.size())));
  EXPECT_TRUE(carver->catalogLimitReached());
  EXPECT_FALSE(carver->isCancelled());

  // Resuming at the hit with the next index stops there again.
  auto again = carverFor(MemoryReader::make(image), options);
  ScanLog second;
  EXPECT_EQ(again->scan(4096, 3, second.progressCallback(), second.foundCallback()), 4096u);
  EXPECT_THAT(second.files, IsEmpty());
}

// Cancelling from the first progress report ends the pass at the next chunk start. A file at 512
// ends at 1512, within the chunk, so the pass returns 4096. A file at 3584 ends at 4584, which
// rounds up to the sector at 4608, so the pass returns 4608.
TEST(CarverScan, CancelFromProgressReturnsTheNextChunkStartOrTheFileEndBeyondIt) {
  struct Row {
    const char* name;
    std::uint64_t fileAt;
    std::uint64_t expected;
  };
  // The first chunk holds 4096 bytes; a file that runs past it moves the next chunk start.
  const Row rows[] = {{"file inside the chunk", 512, 4096}, {"file past the chunk", 3584, 4608}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes image(16 * 1024, 0);
    place(image, row.fileAt, testing::jpegFile(1000));
    place(image, 8192, testing::jpegFile(1000));
    Carver::Options options = applicationOptions();
    options.chunkSize = 4096;
    auto carver = carverFor(MemoryReader::make(image), options);
    ScanLog log;
    const auto result = carver->scan(
        0, 1,
        [&](std::uint64_t scanned, std::uint64_t total) {
          log.progress.emplace_back(scanned, total);
          carver->cancel();
        },
        log.foundCallback());
    EXPECT_EQ(result, row.expected);
    EXPECT_THAT(carved(log.files), ElementsAre(Carved{1, "jpg", row.fileAt, 1000, true}));
    EXPECT_THAT(log.progress, ElementsAre(Pair(row.expected, image.size())));
    EXPECT_TRUE(carver->isCancelled());
  }
}

// The validity callback returns true for its first two calls and false from the third on. The pass
// then returns 0 with no files and no progress, and it is not treated as a cancel.
TEST(CarverScan, InvalidatedOperationEndsThePassNormally) {
  Bytes image(16 * 1024, 0);
  place(image, 0, testing::jpegFile(1000));
  int checks = 0;
  auto carver = Carver::make(MemoryReader::make(image), applicationOptions(), [&] { return ++checks < 3; });
  ScanLog log;
  EXPECT_EQ(carver->scan(0, 1, log.progressCallback(), log.foundCallback()), 0u);
  EXPECT_THAT(log.files, IsEmpty());
  EXPECT_FALSE(carver->isCancelled());
}

// For each possible cut, cancelling from the found callback after k files must give a resume
// offset at or past the end of each delivered file. A second pass from there, with the next index,
// must complete the same six records as the uninterrupted pass, including the broken JPEG.
TEST(CarverScan, CancelledAndResumedPassesGiveTheSameRecords) {
  Bytes image(96 * 1024, 0);
  place(image, 0, testing::jpegFile(7000));
  place(image, 7168, testing::pngFile(12'000));
  place(image, 19'456, testing::brokenJpeg(3000));
  place(image, 22'528, testing::heicFile(20'000));
  place(image, 43'008, testing::jpegFile(30'000));
  place(image, 80'896, testing::pngFile(1000));
  Carver::Options options = applicationOptions();
  options.chunkSize = 8192;

  ScanLog whole;
  ASSERT_EQ(carverFor(MemoryReader::make(image), options)->scan(0, 1, whole.progressCallback(), whole.foundCallback()),
            image.size());
  ASSERT_EQ(whole.files.size(), 6u);

  for (std::size_t stopAfter = 1; stopAfter <= whole.files.size(); ++stopAfter) {
    SCOPED_TRACE(stopAfter);
    std::vector<RecoveredFile> files;
    auto first = carverFor(MemoryReader::make(image), options);
    const auto resume = first->scan(
        0, 1, [](std::uint64_t, std::uint64_t) {},
        [&](RecoveredFile file) {
          files.push_back(std::move(file));
          if (files.size() == stopAfter) first->cancel();
        });
    ASSERT_TRUE(resume.has_value());
    ASSERT_EQ(files.size(), stopAfter);
    for (const RecoveredFile& file : files) EXPECT_LE(file.deviceOffset + file.size, *resume);

    auto second = carverFor(MemoryReader::make(image), options);
    ASSERT_EQ(second->scan(
                  *resume, files.back().index + 1, [](std::uint64_t, std::uint64_t) {},
                  [&](RecoveredFile file) { files.push_back(std::move(file)); }),
              image.size());
    EXPECT_EQ(carved(files), carved(whole.files));
  }
}

// When a read fails, the pass returns the error with a resume offset. Every file delivered before
// the failure ends at or before that offset, and no progress report reaches it.
TEST(CarverScan, ReadErrorsEndThePassWithAResumeOffsetPastTheFailure) {
  struct Row {
    const char* name;
    std::uint64_t failFrom, failTo;
    std::uint64_t expectedResume;
    std::size_t delivered;
  };
  // Chunks of 4096: PNGs at 0 and at 3584 (which runs into the second chunk), a JPEG at 9216.
  // The PNG walk reads only chunk headers, so which read touches which range is plain.
  const Row rows[] = {
      // The second PNG's IEND header at 5572 lies past the first chunk: that read fails.
      {"while sizing", 5000, 5600, 4096, 1},
      // The second chunk, read from the end of the second PNG, fails: resume past it.
      {"chunk read", 9000, 9100, 9728, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes image(16 * 1024, 0);
    place(image, 0, testing::pngFile(1000));
    place(image, 3584, testing::pngFile(2000));
    place(image, 9216, testing::jpegFile(1000));
    auto source = ScriptedReader::make(MemoryReader::make(image));
    source->onRange(row.failFrom, row.failTo, ScriptedReader::Fail{BlockReaderError::readFailed("bad sector")});
    Carver::Options options = applicationOptions();
    options.chunkSize = 4096;
    ScanLog log;
    const auto result = carverFor(source, options)->scan(0, 1, log.progressCallback(), log.foundCallback());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error,
              (std::variant<Carver::ScanError, BlockReaderError>(BlockReaderError::readFailed("bad sector"))));
    EXPECT_EQ(result.error().resumeOffset, row.expectedResume);
    ASSERT_EQ(log.files.size(), row.delivered);
    for (const RecoveredFile& file : log.files) EXPECT_LE(file.deviceOffset + file.size, row.expectedResume);
    // No progress after the error.
    if (!log.progress.empty()) {
      EXPECT_LT(log.progress.back().first, row.expectedResume);
    }
  }
}

// The second read, the chunk from 8192, returns 100 bytes instead of 8192. This is an
// unexpectedReadCount error, not the end of the source, with resume offset 16,384 just past that
// chunk. The PNG in the first chunk was already delivered.
TEST(CarverScan, ShortSourceReadIsAnErrorNotAnEnd) {
  Bytes image(16 * 1024, 0);
  place(image, 0, testing::pngFile(1000));
  auto source = ScriptedReader::make(MemoryReader::make(image));
  source->onCall(2, ScriptedReader::ShortRead{100});
  Carver::Options options = applicationOptions();
  options.chunkSize = 8192;
  ScanLog log;
  const auto result = carverFor(source, options)->scan(0, 1, log.progressCallback(), log.foundCallback());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().error,
      (std::variant<Carver::ScanError, BlockReaderError>(BlockReaderError::unexpectedReadCount(8192, 8192, 100))));
  EXPECT_EQ(result.error().resumeOffset, image.size());
  EXPECT_EQ(log.files.size(), 1u);
}

// The next sector's PNG signature ends the JPEG at 1536: it is delivered as a 1536-byte JPEG that
// is not structurally clean, rather than being run on to its stale end at 6000.
TEST(CarverScan, OverwrittenJpegIsNotFusedWithThePngThatOverwroteIt) {
  // A JPEG of 6000 bytes whose sectors from 1536 on were reused by a PNG of 2000 bytes: the
  // old end-of-image at 6000 survives behind the PNG.
  Bytes image(16 * 1024, 0);
  place(image, 0, testing::jpegFile(6000));
  place(image, 1536, testing::pngFile(2000));
  ScanLog log;
  EXPECT_EQ(carverFor(MemoryReader::make(image))->scan(0, 1, log.progressCallback(), log.foundCallback()),
            image.size());
  EXPECT_THAT(carved(log.files), ElementsAre(Carved{1, "jpg", 0, 1536, false}, Carved{2, "png", 1536, 2000, true}));
}

}  // namespace
}  // namespace kestrune
