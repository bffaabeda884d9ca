/*
 * Unit tests of the Thumbnailer request path on the harness: requests while unbound, answers from
 * memory and from disk, the viewport ranking of the queue, the limit on heavy decodes,
 * cancellation, and results dropped after rebinding, unbinding or clearing. Other tests cover when
 * the card lease is released, failures, the worker-limit table and how bitmaps are validated, and
 * one more checks ThumbnailMemoryCache eviction. The requests in most tests run only when pump()
 * is called, so a test can examine state between the steps.
 */
#include "thumbnails/thumbnailer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/gate.hpp"
#include "thumbnailer_fixtures.hpp"
#include "thumbnails/thumbnail_memory_cache.hpp"

namespace kestrune {
namespace {

using testing::Gate;
using testing::photo;
using testing::ThumbnailerHarness;

// Upper bound for the pumpUntil waits in tests whose workers run on real threads.
constexpr auto kSafety = std::chrono::seconds(10);

// Publishes ids 0 to count − 1 in order, with the given range visible.
void showItems(ResultsViewport& viewport, std::int64_t count, ViewportRange visible) {
  DisplayedIDList ids;
  for (std::int64_t i = 0; i < count; ++i) ids.append(testing::fileID(i));
  viewport.publish(ids.view(), visible, 1);
}

TEST(ThumbnailerTest, UnboundRequestsCompleteAtOnceWithNothing) {
  ThumbnailerHarness h;
  bool called = false;
  ThumbnailImagePtr image = std::make_shared<ThumbnailImage>();
  auto handle = h.thumbnailer->thumbnail(photo(1), 128, [&](ThumbnailImagePtr received) {
    called = true;
    image = received;
  });
  // Unbound, no handle is returned and the completion has already run with a null image, without
  // any decode.
  EXPECT_FALSE(handle);
  EXPECT_TRUE(called);
  EXPECT_FALSE(image);
  EXPECT_TRUE(h.decode.calls().empty());
}

TEST(ThumbnailerTest, RendersAtTwiceThePointSizeAndAnswersTheNextRequestFromMemoryAsynchronously) {
  ThumbnailerHarness h;
  h.bind();
  EXPECT_TRUE(h.thumbnailer->thumbnail(photo(3), 128, h.deliveries.to(3)));
  EXPECT_TRUE(h.thumbnailer->hasOutstandingWork());
  h.pump();
  ASSERT_EQ(h.deliveries.count(), 1u);
  ASSERT_TRUE(h.deliveries.received[0].second);
  EXPECT_EQ(h.deliveries.received[0].second->width, 2);
  // A 128-point request asks the decoder for 256 pixels.
  EXPECT_EQ(h.decode.lastMaxPixel(), 256);
  EXPECT_FALSE(h.thumbnailer->hasOutstandingWork());
  EXPECT_TRUE(h.disk->contains(testing::fileID(3)));

  bool ranInside = true;
  ThumbnailImagePtr cached;
  bool inCall = true;
  // This request is answered from memory: no handle, and the completion is posted instead of being
  // called inside thumbnail().
  auto handle = h.thumbnailer->thumbnail(photo(3), 128, [&](ThumbnailImagePtr image) {
    ranInside = inCall;
    cached = image;
  });
  inCall = false;
  EXPECT_FALSE(handle);
  EXPECT_FALSE(cached);
  h.main->runPending();
  EXPECT_FALSE(ranInside);
  // The very same image object is delivered again, and no second decode takes place.
  EXPECT_EQ(cached, h.deliveries.received[0].second);
  EXPECT_EQ(h.decode.calls().size(), 1u);
}

TEST(ThumbnailerTest, DiskRecordServesAfterTheMemoryCacheWasEmptied) {
  ThumbnailerHarness h;
  h.bind();
  h.thumbnailer->thumbnail(photo(4), 128, h.deliveries.to(4));
  h.pump();
  h.thumbnailer->cancelAllPending();  // empties memory and unbinds
  h.bind();
  // The memory cache is empty, so the disk record answers and the decode count stays at 1.
  h.thumbnailer->thumbnail(photo(4), 128, h.deliveries.to(4));
  h.pump();
  ASSERT_EQ(h.deliveries.count(), 2u);
  ASSERT_TRUE(h.deliveries.received[1].second);
  EXPECT_EQ(h.deliveries.received[1].second->pixels, h.deliveries.received[0].second->pixels);
  EXPECT_EQ(h.decode.calls().size(), 1u);
}

TEST(ThumbnailerTest, QueuedRequestsAreServedInViewportRankOrder) {
  ThumbnailerHarness h({.maxWorkers = 1});
  h.bind();
  showItems(*h.thumbnailer->viewport(), 100, {5, 10});
  // 501 and 500 are not displayed and wait behind every displayed file, the older one first.
  // Rank of 1 (above the range) is 12, of 20 (below it) 25.
  for (std::int64_t n : {501, 12, 20, 1, 500, 7, 5}) h.thumbnailer->thumbnail(photo(n), 128, h.deliveries.to(n));
  h.pump();
  // With one worker, decode order and delivery order are the same, so both are checked against
  // this list.
  const std::vector<std::int64_t> expected{5, 7, 12, 1, 20, 501, 500};
  EXPECT_EQ(h.decode.calls(), expected);
  EXPECT_EQ(h.deliveries.order(), expected);
}

TEST(ThumbnailerTest, AFourthHeavyDecodeWaitsWhileDirectOnesBehindItAreServed) {
  // Six workers on the thumbnailer's own queue, with no disk cache.
  ThumbnailerHarness h({.maxWorkers = 6, .diskCache = false, .manualWorkQueue = false});
  h.bind();
  auto gate = Gate::make();
  // These hooks block at the gate, keeping three RAW decodes in flight.
  for (std::int64_t n : {1, 2, 3}) h.decode.onDecode(n, [gate](std::int64_t) { gate->pass(); });
  for (std::int64_t n : {1, 2, 3, 4}) h.thumbnailer->thumbnail(photo(n, "CR2"), 128, h.deliveries.to(n));
  ASSERT_TRUE(gate->waitForWaiting(3));
  // These JPEG requests come after the fourth RAW request, yet they can still use free workers.
  for (std::int64_t n : {10, 11}) h.thumbnailer->thumbnail(photo(n, "JPG"), 128, h.deliveries.to(n));

  ASSERT_TRUE(h.main->pumpUntil([&] { return h.deliveries.count() == 2; }, kSafety));
  // Both JPEGs were served while the fourth RAW waited; with several workers they may finish
  // in either order.
  auto served = h.deliveries.order();
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::int64_t>{10, 11}));
  const auto calls = h.decode.calls();
  // The fourth heavy decode has not started while three are in flight.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 4), 0);

  // Opening the gate lets the three blocked decodes finish, and file 4 then gets its turn.
  gate->open();
  ASSERT_TRUE(h.main->pumpUntil([&] { return h.deliveries.count() == 6; }, kSafety));
  ASSERT_TRUE(h.main->pumpUntil([&] { return !h.thumbnailer->hasOutstandingWork(); }, kSafety));
}

TEST(ThumbnailerTest, CancelledRequestsNeverComplete) {
  ThumbnailerHarness h;
  h.bind();
  auto early = h.thumbnailer->thumbnail(photo(1), 128, h.deliveries.to(1));
  // Cancelled before any pump, file 1 is never decoded.
  early->cancel();
  auto late = h.thumbnailer->thumbnail(photo(2), 128, h.deliveries.to(2));
  // Cancelled inside its own decode, file 2 is decoded but its completion never runs.
  h.decode.onDecode(2, [&](std::int64_t) { late->cancel(); });
  h.pump();
  EXPECT_EQ(h.deliveries.count(), 0u);
  EXPECT_EQ(h.decode.calls(), (std::vector<std::int64_t>{2}));
  EXPECT_FALSE(h.thumbnailer->hasOutstandingWork());
}

TEST(ThumbnailerTest, RebindingUnbindingOrClearingDuringADecodeDropsTheResult) {
  struct Case {
    const char* name;
    std::function<void(ThumbnailerHarness&)> during;
  };
  const std::vector<Case> cases{
      {"configure", [](ThumbnailerHarness& h) { h.bind(); }},
      {"cancelAllPending", [](ThumbnailerHarness& h) { h.thumbnailer->cancelAllPending(); }},
      {"clearDiskCache", [](ThumbnailerHarness& h) { EXPECT_TRUE(h.thumbnailer->clearDiskCache()); }},
  };
  for (const auto& c : cases) {
    ThumbnailerHarness h;
    h.bind();
    // Each case runs its action while file 7 is being decoded.
    h.decode.onDecode(7, [&](std::int64_t) { c.during(h); });
    h.thumbnailer->thumbnail(photo(7), 128, h.deliveries.to(7));
    h.pump();
    EXPECT_EQ(h.deliveries.count(), 0u) << c.name;
    EXPECT_FALSE(h.disk->contains(testing::fileID(7))) << c.name;

    // Nothing reached the memory cache either: a new request decodes again.
    h.decode.onDecode(7, {});
    h.bind();
    h.thumbnailer->thumbnail(photo(7), 128, h.deliveries.to(7));
    h.pump();
    EXPECT_EQ(h.decode.calls().size(), 2u) << c.name;
    EXPECT_EQ(h.deliveries.count(), 1u) << c.name;
  }
}

TEST(ThumbnailerTest, TheLeaseIsReleasedOnlyWhenTheDrainTurnsTerminal) {
  ThumbnailerHarness h;
  h.bind();
  auto drain = DecodeRequestDrain::make({});
  // From now on every decode returns this open drain.
  h.decode.holdDrain(drain);
  h.thumbnailer->thumbnail(photo(9), 128, h.deliveries.to(9));
  h.pump();
  ASSERT_EQ(h.deliveries.count(), 1u);
  EXPECT_TRUE(h.deliveries.received[0].second);
  // The image has been delivered, yet the lease stays held while the drain is open.
  EXPECT_EQ(h.media->leases(), 1);
  drain->markServiceTerminal();
  EXPECT_EQ(h.media->leases(), 0);
}

TEST(ThumbnailerTest, NoLeaseOrAFailedDecodeAnswersWithNothing) {
  ThumbnailerHarness h;
  h.bind();
  h.media->setGranting(false);
  // The lease is refused, so the completion gets null and no decode happens.
  h.thumbnailer->thumbnail(photo(1), 128, h.deliveries.to(1));
  h.pump();
  h.media->setGranting(true);
  // File 2's single decode fails, and the completion again gets null.
  h.decode.failTimes(2, 1);
  h.thumbnailer->thumbnail(photo(2), 128, h.deliveries.to(2));
  h.pump();
  ASSERT_EQ(h.deliveries.count(), 2u);
  EXPECT_FALSE(h.deliveries.received[0].second);
  EXPECT_FALSE(h.deliveries.received[1].second);
  EXPECT_EQ(h.decode.calls(), (std::vector<std::int64_t>{2}));
}

TEST(ThumbnailerTest, AFailedClearLeavesLaterResultsInMemoryOnly) {
  ThumbnailerHarness h({.diskCache = false});
  h.bind();
  // Without a disk cache, clearing reports false and there is no status.
  EXPECT_FALSE(h.thumbnailer->clearDiskCache());
  EXPECT_FALSE(h.thumbnailer->diskCacheStatus());
  h.bind();
  h.thumbnailer->thumbnail(photo(5), 128, h.deliveries.to(5));
  h.pump();
  ASSERT_EQ(h.deliveries.count(), 1u);
  EXPECT_TRUE(h.deliveries.received[0].second);
}

TEST(ThumbnailerTest, WorkerLimitFollowsTheProcessorCount) {
  // The rows match processors minus two, held between 4 and 8: 8 gives 6, 10 gives 8, 4 gives 4.
  const std::vector<std::pair<std::int64_t, std::int64_t>> table{{1, 4}, {4, 4}, {6, 4}, {8, 6}, {10, 8}, {64, 8}};
  for (const auto& [processors, workers] : table) {
    EXPECT_EQ(Thumbnailer::defaultWorkerLimit(processors), workers) << processors;
  }
  // Case does not matter: CR2 above and nef here both count as heavy, while JPEG does not.
  EXPECT_FALSE(Thumbnailer::isHeavyDecode("JPEG"));
  EXPECT_TRUE(Thumbnailer::isHeavyDecode("nef"));
}

TEST(ThumbnailerTest, ImagesAreBuiltOnlyFromExactBitmaps) {
  // A 2 × 2 bitmap with stride 8 needs exactly 16 bytes, so 15 is rejected.
  EXPECT_TRUE(Thumbnailer::image(Bytes(16), 2, 2, 8));
  EXPECT_FALSE(Thumbnailer::image(Bytes(15), 2, 2, 8));
  // Stride 10 is rejected even though 20 bytes matches it, so the stride must be exactly width ×
  // 4.
  EXPECT_FALSE(Thumbnailer::image(Bytes(20), 2, 2, 10));
  // A width of 4097 is rejected even with an exact buffer.
  EXPECT_FALSE(Thumbnailer::image(Bytes(4 * 4097), 4097, 1, 4 * 4097));
  EXPECT_FALSE(Thumbnailer::image(Bytes(), 0, 0, 0));
}

TEST(ThumbnailMemoryCacheTest, EvictsLeastRecentlyUsedByCountAndCost) {
  // Limits of 3 entries and total cost 100.
  ThumbnailMemoryCache cache(3, 100);
  auto image = std::make_shared<const ThumbnailImage>();
  for (std::uint8_t n = 1; n <= 3; ++n) cache.setObject(testing::fileID(n), image, 10);
  EXPECT_TRUE(cache.object(testing::fileID(1)));  // 2 is now the oldest
  // A fourth entry exceeds the count limit and evicts 2, the least recently used.
  cache.setObject(testing::fileID(4), image, 10);
  EXPECT_FALSE(cache.object(testing::fileID(2)));
  // Starting from 3, 1 and 4 at a total of 30, adding 85 gives 115; evicting 3 gives 105 and
  // evicting 1 gives 95.
  cache.setObject(testing::fileID(5), image, 85);  // over cost: the oldest go until it fits
  EXPECT_EQ(cache.totalCost(), 95);
  EXPECT_TRUE(cache.object(testing::fileID(5)));
  // A cost above the whole limit is not stored at all.
  cache.setObject(testing::fileID(6), image, 101);
  EXPECT_FALSE(cache.object(testing::fileID(6)));
}

}  // namespace
}  // namespace kestrune
