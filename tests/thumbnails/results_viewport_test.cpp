/*
 * Tests how thumbnail work is ordered by the viewport. ResultsViewport holds the published ids,
 * the visible range and a version, and its snapshot serves as the priority. ViewportOrderedSweep
 * hands out each distinct file once in priority order. The expected orders follow one rule: the
 * visible items first, then outward one step at a time (the item above before the item below),
 * then the remaining displayed items, then files that are not displayed, in their given order. A
 * dispenser shares one sweep among worker threads and can be stopped.
 */
#include "thumbnails/results_viewport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/numbered_id.hpp"

namespace kestrune {
namespace {

// fileNumber sets index to the same number as the id, so a drained order reads directly as item
// numbers.
Uuid idNumber(std::int64_t n) { return testing::numberedID(n, 0xCD); }

RecoveredFile fileNumber(std::int64_t n) {
  RecoveredFile file;
  file.id = idNumber(n);
  file.index = n;
  file.ext = "jpg";
  return file;
}

// Gives a half-open range: from is included and to is not.
std::vector<RecoveredFile> files(std::int64_t from, std::int64_t to) {
  std::vector<RecoveredFile> out;
  for (std::int64_t n = from; n < to; ++n) out.push_back(fileNumber(n));
  return out;
}

// Publishes files 0..<count as the displayed items, item i showing file i.
void show(ResultsViewport& viewport, std::int64_t count, ViewportRange visible, std::uint64_t catalogVersion = 1) {
  DisplayedIDList ids;
  for (std::int64_t i = 0; i < count; ++i) ids.append(idNumber(i));
  // publish is given a view, and the earlier test shows views outliving their list, so ids can go
  // out of scope here.
  viewport.publish(ids.view(), visible, catalogVersion);
}

// Pulls files until next gives nothing and records each index. With a fixed priority, the result
// is the whole remaining order.
std::vector<std::int64_t> drain(ViewportOrderedSweep& sweep, const ViewportPriority& priority) {
  std::vector<std::int64_t> order;
  while (auto file = sweep.next(priority)) order.push_back(file->index);
  return order;
}

TEST(ResultsViewportTest, OutwardWalkOfTenToTwentyOutOfAHundredThenCatalogueOrder) {
  ResultsViewport viewport;
  show(viewport, 100, {10, 20});
  // The pass holds files 0..<100 plus five that are not displayed, placed first in catalogue order.
  auto all = files(200, 205);
  for (auto& file : files(0, 100)) all.push_back(file);
  ViewportOrderedSweep sweep(all);

  // The expected order is the visible items 10..19, then each step d takes 20+d above before 9-d
  // below, up to 29 and down to 0, then the other displayed items 30..99, then the undisplayed
  // files 200..204.
  std::vector<std::int64_t> expected;
  for (std::int64_t i = 10; i < 20; ++i) expected.push_back(i);
  for (std::int64_t d = 0; d < 10; ++d) {
    expected.push_back(20 + d);
    expected.push_back(9 - d);
  }
  for (std::int64_t i = 30; i < 100; ++i) expected.push_back(i);
  for (std::int64_t i = 200; i < 205; ++i) expected.push_back(i);
  EXPECT_EQ(drain(sweep, viewport.snapshot()), expected);
}

TEST(ResultsViewportTest, EdgeViewportsAndDuplicates) {
  struct Case {
    const char* name;
    std::int64_t displayed;
    ViewportRange visible;
    std::int64_t files;
    std::vector<std::int64_t> expected;
  };
  // An empty range at 0 still anchors the walk, which then climbs. A range past the count is cut
  // to the displayed items, giving 1, 2 and then 0. A range at the end has nothing above it, so
  // the walk only goes down.
  const std::vector<Case> cases{
      {"empty range at 0", 4, {0, 0}, 4, {0, 1, 2, 3}},
      {"no displayed items", 0, {0, 0}, 3, {0, 1, 2}},
      {"range past the count", 3, {1, 9}, 3, {1, 2, 0}},
      {"range at the end", 5, {3, 5}, 5, {3, 4, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    ResultsViewport viewport;
    show(viewport, c.displayed, c.visible);
    ViewportOrderedSweep sweep(files(0, c.files));
    EXPECT_EQ(drain(sweep, viewport.snapshot()), c.expected) << c.name;
  }

  auto a = fileNumber(1);
  auto b = fileNumber(2);
  auto laterA = fileNumber(1);
  laterA.label = "second";
  ViewportOrderedSweep sweep({a, b, laterA});
  // Files 1, 2 and a second file 1 share ids, so only two remain. The first copy, with the empty
  // label, is the one handed out.
  EXPECT_EQ(sweep.remainingCount(), 2u);
  const auto first = sweep.next(ViewportPriority::empty());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "");  // the first occurrence wins
  EXPECT_EQ(drain(sweep, ViewportPriority::empty()), (std::vector<std::int64_t>{2}));
}

TEST(ResultsViewportTest, PublishRaisesTheVersionOnlyOnChange) {
  ResultsViewport viewport;
  EXPECT_EQ(viewport.snapshot().version, 0u);
  show(viewport, 10, {0, 5}, 1);
  EXPECT_EQ(viewport.snapshot().version, 1u);
  // The ids, range and catalogue version are all unchanged, so the version stays at 1.
  show(viewport, 10, {0, 5}, 1);
  EXPECT_EQ(viewport.snapshot().version, 1u);
  // Only the range changes, and that alone raises the version.
  show(viewport, 10, {1, 5}, 1);
  EXPECT_EQ(viewport.snapshot().version, 2u);
  // Only the catalogue version changes, and that alone also raises it.
  show(viewport, 10, {1, 5}, 2);
  EXPECT_EQ(viewport.snapshot().version, 3u);
}

TEST(ResultsViewportTest, NewVersionRestartsTheWalkWithoutReofferingFiles) {
  ResultsViewport viewport;
  show(viewport, 10, {0, 2});
  ViewportOrderedSweep sweep(files(0, 10));
  EXPECT_EQ(sweep.next(viewport.snapshot())->index, 0);
  EXPECT_EQ(sweep.next(viewport.snapshot())->index, 1);
  show(viewport, 10, {0, 3});  // 0 and 1 are gone already
  EXPECT_EQ(sweep.next(viewport.snapshot())->index, 2);
  show(viewport, 10, {6, 8});
  // With 0..2 gone, the new range restarts the walk: 6 and 7 are visible, then come 8 above and 5
  // below, then 9 and 4, and then 3 (there is no 10 above it).
  EXPECT_EQ(drain(sweep, viewport.snapshot()), (std::vector<std::int64_t>{6, 7, 8, 5, 9, 4, 3}));
}

TEST(ResultsViewportTest, DeferredFilesComeFirstAtTheNextCallAndVanishOnceHandedOut) {
  ResultsViewport viewport;
  show(viewport, 5, {0, 5});
  ViewportOrderedSweep sweep(files(0, 5));
  const auto priority = viewport.snapshot();
  std::set<std::int64_t> blocked{1, 3};
  // A file that canStart refuses is set aside, not dropped. The next call offers set-aside files
  // first, before the walk goes on.
  const auto canStart = [&](const RecoveredFile& file) { return !blocked.contains(file.index); };
  EXPECT_EQ(sweep.next(priority, canStart)->index, 0);
  EXPECT_EQ(sweep.next(priority, canStart)->index, 2);  // 1 deferred
  EXPECT_EQ(sweep.next(priority, canStart)->index, 4);  // 3 deferred
  // Only 1 and 3 remain, and both are refused, so the sweep gives nothing for now.
  EXPECT_FALSE(sweep.next(priority, canStart));
  blocked = {1};
  // 1 is still blocked, but 3 may now start and comes ahead of the walk.
  EXPECT_EQ(sweep.next(priority, canStart)->index, 3);
  blocked.clear();
  EXPECT_EQ(sweep.next(priority, canStart)->index, 1);
  EXPECT_FALSE(sweep.next(priority, canStart));
}

TEST(ResultsViewportTest, DispenserHandsEachFileToExactlyOneWorkerAndStops) {
  auto viewport = std::make_shared<ResultsViewport>();
  show(*viewport, 500, {100, 150});
  ViewportSweepDispenser dispenser(files(0, 500), viewport);
  std::mutex mutex;
  std::multiset<std::int64_t> seen;
  std::thread([&] {
    // Running runWorkers on its own joined thread makes the test wait for every body. The multiset
    // exposes a file handed out twice, because the distinct count would then fall below 500.
    ViewportSweepDispenser::runWorkers(4, QualityOfService::userInitiated, [&] {
      while (auto file = dispenser.next()) {
        std::lock_guard guard(mutex);
        seen.insert(file->index);
      }
    });
  }).join();
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(std::set<std::int64_t>(seen.begin(), seen.end()).size(), 500u);

  ViewportSweepDispenser stopped(files(0, 5), viewport);
  // A stopped dispenser gives nothing, even though it still holds five files.
  stopped.stop();
  EXPECT_FALSE(stopped.next());

  std::atomic<int> bodies{0};
  // Asking for zero workers still runs the body once.
  std::thread([&] { ViewportSweepDispenser::runWorkers(0, QualityOfService::utility, [&] { ++bodies; }); }).join();
  EXPECT_EQ(bodies.load(), 1);
}

}  // namespace
}  // namespace kestrune
