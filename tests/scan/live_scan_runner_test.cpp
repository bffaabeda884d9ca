/*
 * Runs LiveScanRunner over images with no filesystem, holding only 1 KiB JPEGs at fixed strides,
 * and checks how found files are batched, how progress checkpoints trail them, how a cancelled run
 * resumes, and how read failures end a run. RunLog records every callback in arrival order, so a
 * test can compare event order, batch sizes and device offsets against the layout it built. Time
 * is driven from the progress callback, either by advancing a FakeClock or by cancelling, so each
 * chunk boundary is a fixed point where the test can act.
 */
#include "scan/live_scan_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "carving/carving_fixtures.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::jpegFile;
using testing::MemoryReader;
using testing::place;
using testing::ScriptedReader;

// A 64 KiB chunk size for the carver, so tests can place photos at known chunk boundaries.
constexpr std::uint64_t kSmallChunk = 65'536;

// `count` JPEGs of 1 KiB, one every `stride` bytes, in an image with no filesystem.
Bytes photoImage(std::size_t count, std::uint64_t stride) {
  // The image is count * stride bytes, zero everywhere but the photos; for example 300 * 4096 =
  // 1,228,800 bytes with a photo starting every 4096.
  Bytes image(count * stride, 0);
  for (std::size_t i = 0; i < count; ++i) place(image, i * stride, jpegFile(1024));
  return image;
}

// The default chunk size is ScanSettings::kChunkSize; the listing uses a UTC zone, and the given
// clock decides when a time-based batch is due.
LiveScanRunner::Parts partsWith(std::shared_ptr<const Clock> clock, std::int64_t chunkSize = ScanSettings::kChunkSize) {
  LiveScanRunner::Parts parts;
  parts.carverOptions.chunkSize = chunkSize;
  parts.listFilesystem = LiveScanRunner::walkFilesystem(FixedTimeZone::make(0));
  parts.clock = std::move(clock);
  return parts;
}

// Everything a run handed on, in order.
struct RunLog {
  std::vector<std::string> events;
  std::vector<ScanListing> listings;
  std::vector<std::vector<SharedRecoveredFile>> batches;
  std::vector<ScanProgress> progress;
  std::vector<std::size_t> filesBeforeProgress;  // files handed on when each progress came

  // Called after each report is recorded, so a test can advance the clock or cancel the runner
  // part way through a run.
  std::function<void(ScanProgress)> onProgress;

  ScanRunner::Callbacks callbacks() {
    return ScanRunner::Callbacks{
        .listed =
            [this](const ScanListing& listing) {
              events.push_back("listed");
              listings.push_back(listing);
            },
        .found =
            [this](std::vector<SharedRecoveredFile> batch) {
              events.push_back("found");
              batches.push_back(std::move(batch));
            },
        .progress =
            [this](const ScanProgress& report) {
              events.push_back("progress");
              // How many files were handed on before this report; expectCheckpointsNeverSkipAPhoto
              // checks this report's checkpoint only against files handed on later.
              filesBeforeProgress.push_back(files().size());
              progress.push_back(report);
              if (onProgress) onProgress(report);
            },
    };
  }

  // Flattens the batches in the order they arrived, which is the discovery order the tests compare
  // against.
  std::vector<SharedRecoveredFile> files() const {
    std::vector<SharedRecoveredFile> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
  std::vector<std::uint64_t> offsets() const {
    std::vector<std::uint64_t> out;
    for (const auto& file : files()) out.push_back(file->deviceOffset);
    return out;
  }
  std::vector<std::size_t> batchSizes() const {
    std::vector<std::size_t> out;
    for (const auto& batch : batches) out.push_back(batch.size());
    return out;
  }

  // No checkpoint passes a photo that had not been handed on when it was reported.
  void expectCheckpointsNeverSkipAPhoto() const {
    const auto all = files();
    for (std::size_t i = 0; i < progress.size(); ++i) {
      // A checkpoint never runs ahead of the bytes already scanned.
      EXPECT_LE(progress[i].checkpoint, progress[i].scanned) << "report " << i;
      // Files from filesBeforeProgress[i] onward were still waiting when report i came, so the
      // checkpoint must not pass any of them.
      for (std::size_t f = filesBeforeProgress[i]; f < all.size(); ++f) {
        EXPECT_LE(progress[i].checkpoint, all[f]->deviceOffset) << "report " << i << ", photo " << f;
      }
    }
  }
};

// Expected offsets 0, stride, 2 * stride, and so on, for count photos.
std::vector<std::uint64_t> offsetsEvery(std::uint64_t stride, std::size_t count) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(i * stride);
  return out;
}

TEST(LiveScanRunner, ABurstOfPhotosArrivesInBatchesOf256InDiscoveryOrder) {
  const Bytes image = photoImage(300, 4096);
  auto clock = std::make_shared<FakeClock>();  // never moves: only the count and the end flush
  auto runner = LiveScanRunner::make(
      MemoryReader::make(image), [] { return true; }, partsWith(clock));
  RunLog log;
  const auto reached = runner->run({}, log.callbacks());

  ASSERT_TRUE(reached.has_value()) << reached.error().description();
  EXPECT_EQ(*reached, image.size());
  EXPECT_EQ(log.events.front(), "listed");
  EXPECT_THAT(log.listings, ElementsAre(ScanListing{FilesystemScanner::Outcome::Case::unsupported, std::nullopt}));
  // With the clock still, only the count flushes: 256 go out at once and the remaining 44 go out
  // when the pass ends.
  EXPECT_THAT(log.batchSizes(), ElementsAre(256u, 44u));
  EXPECT_THAT(log.offsets(), ElementsAreArray(offsetsEvery(4096, 300)));
  const auto files = log.files();
  // A run started from the default position numbers its files from 1.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]->index, static_cast<std::int64_t>(i + 1));

  // The end of the pass is reported while the last 44 still wait, so its checkpoint stays
  // at the first of them.
  ASSERT_FALSE(log.progress.empty());
  // Fields are scanned, total and checkpoint; the checkpoint 256 * 4096 = 1,048,576 is the offset
  // of the 257th photo.
  EXPECT_EQ(log.progress.back(), (ScanProgress{image.size(), image.size(), 256 * 4096}));
  // The final flush of 44 comes after the last progress report.
  EXPECT_EQ(log.events.back(), "found");
  log.expectCheckpointsNeverSkipAPhoto();
  EXPECT_FALSE(runner->isCancelled());
  EXPECT_FALSE(runner->catalogLimitReached());
}

TEST(LiveScanRunner, PhotosFoundSlowlyGoOutOnceTheIntervalHasPassed) {
  // One photo at the start of each 64 KiB chunk, and 60 ms pass with every chunk: a batch
  // goes out with the first photo found 100 ms or more after the last batch.
  const Bytes image = photoImage(8, kSmallChunk);
  auto clock = std::make_shared<FakeClock>();
  auto runner = LiveScanRunner::make(
      MemoryReader::make(image), [] { return true; }, partsWith(clock, kSmallChunk));
  RunLog log;
  // Photo k is found at 60k ms: photos at 0, 60 and 120 ms make the first batch at 120, then 180
  // and 240, then 300 and 360, and the photo at 420 ms goes out with the end flush.
  log.onProgress = [&](const ScanProgress&) { clock->advance(60ms); };
  ASSERT_TRUE(runner->run({}, log.callbacks()).has_value());

  EXPECT_THAT(log.batchSizes(), ElementsAre(3u, 2u, 2u, 1u));
  EXPECT_THAT(log.offsets(), ElementsAreArray(offsetsEvery(kSmallChunk, 8)));
  // After the first chunk the photo at 0 still waits: the checkpoint holds at 0.
  ASSERT_GE(log.progress.size(), 2u);
  EXPECT_EQ(log.progress[0], (ScanProgress{kSmallChunk, image.size(), 0}));
  EXPECT_EQ(log.progress[1], (ScanProgress{2 * kSmallChunk, image.size(), 0}));
  log.expectCheckpointsNeverSkipAPhoto();
}

TEST(LiveScanRunner, APausedScanResumesFromWhereItStoppedWithoutLosingOrRepeatingAPhoto) {
  const Bytes image = photoImage(40, 16'384);  // four photos per 64 KiB chunk
  auto reader = MemoryReader::make(image);

  // A full uninterrupted run gives the reference list of offsets that the two halves must add up
  // to.
  RunLog whole;
  ASSERT_TRUE(LiveScanRunner::make(
                  reader, [] { return true; }, partsWith(std::make_shared<LiveClock>(), kSmallChunk))
                  ->run({}, whole.callbacks())
                  .has_value());
  ASSERT_EQ(whole.files().size(), 40u);

  auto first = LiveScanRunner::make(
      reader, [] { return true; }, partsWith(std::make_shared<FakeClock>(), kSmallChunk));
  RunLog before;
  before.onProgress = [&](const ScanProgress& report) {
    // Cancels once three chunks are scanned; the runner stops at a later point, not inside this
    // callback.
    if (report.scanned >= 3 * kSmallChunk) first->cancel();
  };
  const auto stopped = first->run({}, before.callbacks());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(first->isCancelled());
  EXPECT_LT(*stopped, image.size());
  const auto handedOn = before.files();
  ASSERT_FALSE(handedOn.empty());  // the photos still waiting went out before run() returned
  // The stop offset lies past every photo already handed on, so resuming there cannot repeat one.
  EXPECT_GT(*stopped, handedOn.back()->deviceOffset);

  auto second = LiveScanRunner::make(
      reader, [] { return true; }, partsWith(std::make_shared<FakeClock>(), kSmallChunk));
  RunLog after;
  // Resumes at the returned offset, numbering from one past the last index handed on.
  ASSERT_TRUE(second->run({*stopped, handedOn.back()->index + 1}, after.callbacks()).has_value());

  std::vector<std::uint64_t> joined = before.offsets();
  const auto rest = after.offsets();
  joined.insert(joined.end(), rest.begin(), rest.end());
  // Together the two runs give exactly the offsets of the whole run, none lost and none repeated.
  EXPECT_EQ(joined, whole.offsets());
  const auto more = after.files();
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more.front()->index, handedOn.back()->index + 1);
}

TEST(LiveScanRunner, AScanStoppedBeforeItBeginsListsAndCarvesNothing) {
  const Bytes image = photoImage(4, 4096);
  struct Row {
    const char* name;
    bool cancel;
    bool valid;
  };
  // A runner cancelled before it starts, and one whose validity check returns false, must both
  // report a cancelled listing; only the first counts as cancelled.
  for (const Row row : {Row{"paused", true, true}, Row{"operation withdrawn", false, false}}) {
    SCOPED_TRACE(row.name);
    auto scripted = ScriptedReader::make(MemoryReader::make(image));
    auto runner = LiveScanRunner::make(
        scripted, [&] { return row.valid; }, partsWith(std::make_shared<FakeClock>()));
    if (row.cancel) runner->cancel();
    RunLog log;
    // The run reports its starting offset 8192 as reached, and the zero call count shows the
    // device was never read.
    const auto reached = runner->run({.offset = 8192, .index = 7}, log.callbacks());
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(*reached, 8192u);
    EXPECT_THAT(log.listings, ElementsAre(ScanListing{FilesystemScanner::Outcome::Case::cancelled, std::nullopt}));
    EXPECT_THAT(log.batches, IsEmpty());
    EXPECT_THAT(log.progress, IsEmpty());
    EXPECT_EQ(scripted->callCount(), 0u);
    EXPECT_EQ(runner->isCancelled(), row.cancel);
  }
}

TEST(LiveScanRunner, AReadFailureWhileListingEndsTheScanBeforeAnyCarving) {
  auto scripted = ScriptedReader::make(MemoryReader::make(photoImage(4, 4096)));
  const BlockReaderError error = BlockReaderError::readFailed("Input/output error");
  // Every read fails, so the listing fails before carving starts and the error keeps the starting
  // offset 4096 as where to resume.
  scripted->onEveryCall(ScriptedReader::Fail{error});
  auto runner = LiveScanRunner::make(
      scripted, [] { return true; }, partsWith(std::make_shared<FakeClock>()));
  RunLog log;
  const auto reached = runner->run({.offset = 4096, .index = 2}, log.callbacks());

  ASSERT_FALSE(reached.has_value());
  EXPECT_EQ(reached.error(), ScanRunError(ScanRunError::ListingFailed{error, 4096}));
  EXPECT_EQ(reached.error().resumeOffset(), 4096u);
  EXPECT_EQ(reached.error().description(), error.description());
  // A listing failure fires no callback at all, not even listed.
  EXPECT_THAT(log.events, IsEmpty());
}

TEST(LiveScanRunner, AReadFailureWhileCarvingHandsOnEveryPhotoFoundAndSaysWhereToGoOn) {
  // Photos in the first three chunks, the failure in the sixth, out of reach of the reads
  // that size the photos.
  Bytes image = photoImage(12, 16'384);
  // Twelve photos at a 16 KiB stride fill the first 196,608 bytes, three chunks; padding to ten
  // chunks puts the failing byte in zero-filled space.
  image.resize(10 * kSmallChunk, 0);
  auto scripted = ScriptedReader::make(MemoryReader::make(image));
  const BlockReaderError error = BlockReaderError::readTimedOut();
  // Only the single byte at 5 * 64 KiB + 100 fails, in the sixth chunk.
  scripted->onRange(5 * kSmallChunk + 100, 5 * kSmallChunk + 101, ScriptedReader::Fail{error});
  auto runner = LiveScanRunner::make(
      scripted, [] { return true; }, partsWith(std::make_shared<FakeClock>(), kSmallChunk));
  RunLog log;
  const auto reached = runner->run({}, log.callbacks());

  ASSERT_FALSE(reached.has_value());
  const auto* carving = reached.error().getIf<ScanRunError::CarvingFailed>();
  ASSERT_NE(carving, nullptr);
  EXPECT_EQ(carving->failure.error, (std::variant<Carver::ScanError, BlockReaderError>{error}));
  EXPECT_EQ(reached.error().resumeOffset(), carving->failure.resumeOffset);
  EXPECT_EQ(reached.error().description(), error.description());
  // All twelve went out, though the clock never allowed a batch.
  EXPECT_THAT(log.offsets(), ElementsAreArray(offsetsEvery(16'384, 12)));
  // The resume offset lies past the last photo handed on, so carving on from it repeats none of
  // them.
  EXPECT_GT(reached.error().resumeOffset(), log.offsets().back());
  EXPECT_FALSE(runner->isCancelled());
}

}  // namespace
}  // namespace kestrune
