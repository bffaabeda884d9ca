/*
 * Tests a serial queue that counts outstanding work. The count rises when a closure is submitted
 * and falls only after that closure has returned. Semaphores hold items mid-run so the count can
 * be read while work is running or waiting. Other tests check that items run one at a time in
 * order and that sync hands back values, references and exceptions unchanged. They also check that
 * items can submit more work, and that a sync from inside the queue's own item aborts instead of
 * hanging.
 */
#include "platform/tracked_work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Upper bound for every wait here, so a broken queue fails a test instead of hanging it.
constexpr Duration patience = 10s;

// The count falls on the queue's thread just after the last closure returns; nothing
// announces it, so the test watches for it, with a safety-net deadline.
bool becomesIdle(const TrackedWorkQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (queue.hasOutstandingWork()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct CardError {
  int code;
  std::string detail;
};

TEST(TrackedWorkQueueTest, NewQueueHasNoOutstandingWork) {
  TrackedWorkQueue queue(queue_labels::meta, QualityOfService::utility);
  EXPECT_FALSE(queue.hasOutstandingWork());
  EXPECT_EQ(queue.label(), "com.ambervale.thekestrune.meta");
}

TEST(TrackedWorkQueueTest, CountsWorkFromSubmissionUntilItsClosureHasReturned) {
  TrackedWorkQueue queue(queue_labels::scan, QualityOfService::utility);
  Semaphore gate;
  Semaphore firstStarted;
  std::atomic<bool> seenInsideLast{false};

  queue.async([&] {
    firstStarted.signal();
    gate.wait();
  });
  // This is read right after async returns, possibly before the item has started, so the count
  // must include work from the moment of submission.
  EXPECT_TRUE(queue.hasOutstandingWork()) << "counted only once it started";
  // Reads the count from inside the last item. True there means the count has not dropped while a
  // closure is still running.
  queue.async([&] { seenInsideLast = queue.hasOutstandingWork(); });

  // Waiting for the start guarantees the next check sees one item blocked on gate and the second
  // still queued.
  ASSERT_TRUE(firstStarted.waitFor(patience));
  EXPECT_TRUE(queue.hasOutstandingWork());  // one running, one waiting behind it
  gate.signal();
  EXPECT_TRUE(becomesIdle(queue));
  EXPECT_TRUE(seenInsideLast) << "the count fell before the last closure returned";
}

TEST(TrackedWorkQueueTest, RunsItemsInOrderNeverTogether) {
  TrackedWorkQueue queue(queue_labels::recover, QualityOfService::utility);
  // Only queue items and the later sync touch this vector, so the serial queue orders the access
  // without a lock.
  std::vector<int> order;  // queue thread only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      // fetch_add returns the previous value, so anything but zero means another item was running
      // at the same moment. The yield widens that window.
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // Because the queue is serial, this sync runs after all 50 items, which makes it both a barrier
  // and the place to read order.
  const std::size_t seen = queue.sync([&] { return order.size(); });
  EXPECT_EQ(seen, 50u);
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(TrackedWorkQueueTest, SyncReturnsTheResultAndCountsWhileItRuns) {
  TrackedWorkQueue queue(queue_labels::preview, QualityOfService::userInitiated);
  const bool countedInside = queue.sync([&] { return queue.hasOutstandingWork(); });
  EXPECT_TRUE(countedInside);
  EXPECT_FALSE(queue.hasOutstandingWork());

  int calls = 0;
  queue.sync([&] { ++calls; });
  EXPECT_EQ(calls, 1);

  std::string kept = "kept";
  // The closure returns a reference, so sync must pass the same object back rather than a copy.
  std::string& ref = queue.sync([&]() -> std::string& { return kept; });
  EXPECT_EQ(&ref, &kept);
  EXPECT_FALSE(queue.hasOutstandingWork());
}

TEST(TrackedWorkQueueTest, ThrowingSyncLowersTheCountBeforeTheErrorArrivesUnchanged) {
  TrackedWorkQueue queue(queue_labels::meta, QualityOfService::utility);
  bool caught = false;
  try {
    // The int return type gives sync a result type to deduce. The thrown CardError must reach the
    // caller as that type, with its fields intact.
    queue.sync([]() -> int { throw CardError{5, "I/O error"}; });
  } catch (const CardError& error) {
    caught = true;
    EXPECT_FALSE(queue.hasOutstandingWork());
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.detail, "I/O error");
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(queue.sync([] { return 11; }), 11);  // still serving
}

TEST(TrackedWorkQueueTest, AnItemMaySubmitMoreWorkAndReadTheCount) {
  TrackedWorkQueue queue(queue_labels::scan, QualityOfService::utility);
  TrackedWorkQueue other(queue_labels::recover, QualityOfService::utility);
  Semaphore done;
  queue.async([&] {
    EXPECT_TRUE(queue.hasOutstandingWork());
    // The chain crosses to a second queue and back. done fires only from the last item, after
    // which both queues must drain.
    other.async([&] { queue.async([&] { done.signal(); }); });
  });
  ASSERT_TRUE(done.waitFor(patience));
  EXPECT_TRUE(becomesIdle(queue));
  EXPECT_TRUE(becomesIdle(other));
}

TEST(TrackedWorkQueueDeathTest, SyncFromItsOwnItemAborts) {
  // The threadsafe style re-executes the test binary for the death check, which matters because
  // the queue runs its own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner sync would wait for an item that can only start after the current one returns. The
  // queue must abort with this message instead of deadlocking.
  EXPECT_DEATH(
      {
        TrackedWorkQueue queue(queue_labels::meta, QualityOfService::utility);
        queue.sync([&] { queue.sync([] {}); });
      },
      "would wait for itself");
}

}  // namespace
}  // namespace kestrune
