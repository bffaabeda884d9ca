/*
 * Tests the background sweep that decodes a list of recovered files into the disk cache, judged by
 * its progress record: the phase, then the ready count, the failure count and the total. Each test
 * binds a harness to the fake card, starts a sweep and pumps the manual work queue and the main
 * executor. Hooks on the fake decode run inside one chosen file's decode, which lets a test stop
 * the sweep or clear the caches at an exact point. Restarting with the same list resumes and keeps
 * the earlier counts, while clearing the disk cache resets progress to the default value.
 */
#include <gtest/gtest.h>

#include "thumbnailer_fixtures.hpp"

namespace kestrune {
namespace {

using Phase = ThumbnailSweepProgress::Phase;
using testing::photo;
using testing::ThumbnailerHarness;

// Keeps the numbers in order and keeps duplicates, so a list can name one file twice.
std::vector<RecoveredFile> photos(std::initializer_list<std::int64_t> numbers) {
  std::vector<RecoveredFile> out;
  for (auto n : numbers) out.push_back(photo(n));
  return out;
}

TEST(ThumbnailSweepTest, RunningPausedRunningCompleteCarriesTheCountsOver) {
  ThumbnailerHarness h;
  h.bind();
  // File 1 appears twice but the total is 4, so duplicates of an id are counted once and decoded
  // once.
  const auto files = photos({1, 2, 3, 4, 1});
  ThumbnailSweepProgress duringThird;
  // The hook runs on the worker during file 3's decode and snapshots progress before stopping, so
  // only files 1 and 2 have been counted at that point.
  h.decode.onDecode(3, [&](std::int64_t) {
    duringThird = h.thumbnailer->currentSweepProgress();
    h.thumbnailer->stopBackgroundSweep();
  });
  h.thumbnailer->startBackgroundSweep(files, 128);
  // Starting sets the phase and total at once, before any worker has run.
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::running, 0, 0, 4}));
  h.pump();
  EXPECT_EQ(duringThird, (ThumbnailSweepProgress{Phase::running, 2, 0, 4}));
  // The file rendered during the stop is cached but not counted.
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::paused, 2, 0, 4}));
  // The stop arrives mid-decode, yet file 3's bitmap still reaches the disk.
  EXPECT_TRUE(h.disk->contains(testing::fileID(3)));

  // An empty hook replaces the stopping one, so the second run goes to the end.
  h.decode.onDecode(3, {});
  // Restarting with the same list resumes at 2 ready instead of starting from zero.
  h.thumbnailer->startBackgroundSweep(files, 128);
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::running, 2, 0, 4}));
  h.pump();
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 4, 0, 4}));
  // Settled files are never handed out again; 3 was already on disk and cost no decode.
  EXPECT_EQ(h.decode.calls(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(h.thumbnailer->hasOutstandingWork());
}

TEST(ThumbnailSweepTest, AFileThatFailsIsRetriedAfterTheOthersAndCountedOnTheSecondFailure) {
  ThumbnailerHarness h;
  h.bind();
  // File 1 fails once and file 2 fails twice; file 3 never fails.
  h.decode.failTimes(1, 1);
  h.decode.failTimes(2, 2);
  h.thumbnailer->startBackgroundSweep(photos({1, 2, 3}), 128);
  h.pump();
  // First pass 1 fails, 2 fails, 3 succeeds; the retry pass comes after all others, where 1
  // succeeds and 2 fails again, so it is counted failed.
  EXPECT_EQ(h.decode.calls(), (std::vector<std::int64_t>{1, 2, 3, 1, 2}));
  // Ready is 2 (files 3 and 1), failed is 1 (file 2), total 3.
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 2, 1, 3}));
}

TEST(ThumbnailSweepTest, AFileTheSweepGaveUpOnThatIsShownLaterCountsAsReady) {
  // The service ended during the sweep's two tries of file 2; the grid asked for it afterwards
  // and got it. The progress line must not call a thumbnail on screen a failure.
  ThumbnailerHarness h;
  h.bind();
  h.decode.failTimes(2, 2);
  h.thumbnailer->startBackgroundSweep(photos({1, 2, 3}), 128);
  h.pump();
  ASSERT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 2, 1, 3}));

  // Both failures are used up, so this visible request decodes successfully.
  h.thumbnailer->thumbnail(photo(2), 256, h.deliveries.to(2));
  h.pump();
  EXPECT_TRUE(h.disk->contains(testing::fileID(2)));
  // The failure moves to ready: 3 ready, 0 failed.
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 3, 0, 3}));
  // Shown again, it is not counted twice.
  h.thumbnailer->thumbnail(photo(2), 128, h.deliveries.to(2));
  h.pump();
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 3, 0, 3}));
}

TEST(ThumbnailSweepTest, VisibleRequestsGoBeforeSweepFiles) {
  // With a single worker, decode order is exactly the order in which work is picked.
  ThumbnailerHarness h({.maxWorkers = 1});
  h.bind();
  h.thumbnailer->startBackgroundSweep(photos({1, 2}), 128);
  // The visible request is made after the sweep started but is still decoded first.
  h.thumbnailer->thumbnail(photo(9), 128, h.deliveries.to(9));
  h.pump();
  EXPECT_EQ(h.decode.calls(), (std::vector<std::int64_t>{9, 1, 2}));
}

TEST(ThumbnailSweepTest, StartsThatCannotRun) {
  {
    ThumbnailerHarness h;  // not bound: nothing changes
    h.thumbnailer->startBackgroundSweep(photos({1}), 128);
    h.pump();
    // An unbound thumbnailer leaves progress at its default value.
    EXPECT_EQ(h.thumbnailer->currentSweepProgress(), ThumbnailSweepProgress{});
  }
  {
    // Without a disk cache the sweep reports cacheUnavailable with the total filled in and decodes
    // nothing.
    ThumbnailerHarness h({.diskCache = false});
    h.bind();
    h.thumbnailer->startBackgroundSweep(photos({1, 2}), 128);
    h.pump();
    EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::cacheUnavailable, 0, 0, 2}));
    EXPECT_TRUE(h.decode.calls().empty());
  }
  {
    ThumbnailerHarness h;  // the card is in exclusive use
    h.bind();
    // Refused leases leave the sweep paused before any file is decoded.
    h.media->setGranting(false);
    h.thumbnailer->startBackgroundSweep(photos({1, 2}), 128);
    h.pump();
    EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::paused, 0, 0, 2}));
  }
  {
    ThumbnailerHarness h;
    h.bind();
    // An empty list completes at once with every count zero.
    h.thumbnailer->startBackgroundSweep(std::vector<RecoveredFile>{}, 128);
    h.pump();
    EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 0, 0, 0}));
  }
}

TEST(ThumbnailSweepTest, AFullDiskCacheStopsTheSweepUntilTheCachesAreCleared) {
  // Room for one record of a 2 × 2 thumbnail, not two.
  ThumbnailerHarness h({.diskCap = 150});
  h.bind();
  h.thumbnailer->startBackgroundSweep(photos({1, 2, 3}), 128);
  h.pump();
  // Only the first file fits, so the sweep halts at capacityReached with 1 ready.
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::capacityReached, 1, 0, 3}));
  // Starting again while the cache is full keeps the capacityReached phase.
  h.thumbnailer->startBackgroundSweep(photos({1, 2, 3}), 128);
  EXPECT_EQ(h.thumbnailer->currentSweepProgress().phase, Phase::capacityReached);

  // Clearing succeeds and returns progress to its default, which allows a fresh sweep.
  EXPECT_TRUE(h.thumbnailer->clearDiskCache());
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), ThumbnailSweepProgress{});
  h.thumbnailer->startBackgroundSweep(photos({1}), 128);
  h.pump();
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), (ThumbnailSweepProgress{Phase::complete, 1, 0, 1}));
}

TEST(ThumbnailSweepTest, AResultInFlightDuringAClearIsNeitherKeptNorCounted) {
  ThumbnailerHarness h;
  h.bind();
  // The clear runs while file 2 is decoding, after file 1 has already been stored.
  h.decode.onDecode(2, [&](std::int64_t) { EXPECT_TRUE(h.thumbnailer->clearDiskCache()); });
  h.thumbnailer->startBackgroundSweep(photos({1, 2}), 128);
  h.pump();
  // Progress is reset, file 1 is removed by the clear, and file 2's late result is discarded.
  EXPECT_EQ(h.thumbnailer->currentSweepProgress(), ThumbnailSweepProgress{});
  EXPECT_FALSE(h.disk->contains(testing::fileID(1)));
  EXPECT_FALSE(h.disk->contains(testing::fileID(2)));
}

}  // namespace
}  // namespace kestrune
