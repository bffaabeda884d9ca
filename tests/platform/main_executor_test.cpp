/*
 * Tests FakeClock and ManualMainExecutor, a main loop the test drives by hand. Posted tasks run
 * only when the test pumps with runPending, advance or pumpUntil, and delayed and repeating tasks
 * fire only as advance moves the executor's fake clock. Every pump is bounded, so a task that
 * keeps reposting itself cannot hang a test. runOnMain runs a task inline on the thread that made
 * the executor and posts it from anywhere else, and pumping from another thread aborts.
 */
#include "platform/main_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock;
  const TimePoint start = clock.now();
  // The fake clock starts at a non-default time point and stays there until advance or set moves
  // it.
  EXPECT_NE(start, TimePoint{});
  EXPECT_EQ(clock.now(), start);
  clock.advance(5s);
  EXPECT_EQ(clock.now(), start + 5s);
  clock.set(start + 1h);
  EXPECT_EQ(clock.now(), start + 1h);
}

TEST(FakeClockDeathTest, RefusesToGoBackwards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeClock clock;
  // Setting an earlier time must abort with a message containing "backwards".
  EXPECT_DEATH(clock.set(clock.now() - 1s), "backwards");
}

TEST(ManualMainExecutorTest, PostedTasksRunOnlyWhenPumpedIncludingTheirFollowUps) {
  ManualMainExecutor main;
  EXPECT_TRUE(main.onMainThread());
  std::vector<std::string> log;
  main.post([&] {
    log.push_back("first");
    main.post([&] { log.push_back("follow-up"); });
  });
  main.post([&] { log.push_back("second"); });
  EXPECT_TRUE(log.empty());
  // One pump runs the queued tasks and then what they posted: "first", "second", then "follow-up",
  // 3 in all.
  EXPECT_EQ(main.runPending(), 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "follow-up"}));
  EXPECT_EQ(main.runPending(), 0u);
}

TEST(ManualMainExecutorTest, ATaskThatRepostsItselfCannotHangThePump) {
  ManualMainExecutor main;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    main.post(again);
  };
  main.post(again);
  // runPending stops at the given limit even though the queue never empties, leaving one rerun
  // pending.
  EXPECT_EQ(main.runPending(100), 100u);
  EXPECT_EQ(runs, 100);
  EXPECT_EQ(main.pendingCount(), 1u);
  // advance pumps too, bounded by defaultPumpLimit, and a self-reposting task uses the whole
  // bound.
  EXPECT_EQ(main.advance(1s), ManualMainExecutor::defaultPumpLimit);
}

TEST(ManualMainExecutorTest, RunOnMainRunsAtOnceOnMainAndPostsFromElsewhere) {
  ManualMainExecutor main;
  bool ranInline = false;
  // On the main thread, runOnMain runs the task before returning.
  main.runOnMain([&] { ranInline = true; });
  EXPECT_TRUE(ranInline);

  std::atomic<bool> otherOnMain{true};
  std::atomic<bool> ranFromOther{false};
  std::thread other([&] {
    otherOnMain = main.onMainThread();
    // From another thread the task is only queued; it runs on the main thread at the next pump.
    main.runOnMain([&] { ranFromOther = main.onMainThread(); });
  });
  other.join();
  EXPECT_FALSE(otherOnMain);
  EXPECT_FALSE(ranFromOther);
  EXPECT_EQ(main.runPending(), 1u);
  EXPECT_TRUE(ranFromOther);
}

TEST(ManualMainExecutorTest, DelayedAndRepeatingTasksFireOnlyOnAdvanceInDueOrder) {
  ManualMainExecutor main;
  const TimePoint start = main.clock().now();
  std::vector<std::pair<std::string, Duration>> log;
  const auto record = [&](std::string what) {
    return [&, what = std::move(what)] { log.emplace_back(what, main.clock().now() - start); };
  };
  // Tasks are registered out of due order. On a tie the task registered earlier runs first, so
  // "after 100" precedes the first "tick" at 100 ms.
  main.postAfter(250ms, record("after 250"));
  main.postAfter(100ms, record("after 100"));
  auto tick = main.every(100ms, record("tick"));
  main.post(record("now"));

  // Only the immediate task runs; moving 99 ms fires nothing timed.
  main.runPending();
  ASSERT_EQ(log.size(), 1u);
  main.advance(99ms);
  EXPECT_EQ(log.size(), 1u) << "nothing is due before 100 ms of virtual time";

  // Going from 99 ms to 350 ms passes every due time, and each task sees the clock at its own due
  // time, as the logged offsets show.
  main.advance(251ms);  // to 350 ms
  const std::vector<std::pair<std::string, Duration>> expected = {
      {"now", 0ms}, {"after 100", 100ms}, {"tick", 100ms}, {"tick", 200ms}, {"after 250", 250ms}, {"tick", 300ms},
  };
  EXPECT_EQ(log, expected);
  EXPECT_EQ(main.clock().now(), start + 350ms);

  // Cancelling the WorkItem stops later repeats and removes it from the pending count.
  tick->cancel();
  main.advance(1s);
  EXPECT_EQ(log.size(), expected.size()) << "a cancelled repeat fired again";
  EXPECT_EQ(main.pendingCount(), 0u);
}

TEST(ManualMainExecutorTest, ARepeatCanCancelItselfFromInside) {
  ManualMainExecutor main;
  int runs = 0;
  std::shared_ptr<WorkItem> tick;
  tick = main.every(1s, [&] {
    // Cancelling from inside its own run stops the repeat after 3 of the 10 possible runs.
    if (++runs == 3) tick->cancel();
  });
  main.advance(10s);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(main.pendingCount(), 0u);
}

TEST(ManualMainExecutorTest, PumpUntilRunsWorkPostedFromAnotherThread) {
  ManualMainExecutor main;
  std::atomic<int> delivered{0};
  std::atomic<bool> allOnMain{true};
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      main.post([&] {
        if (!main.onMainThread()) allOnMain = false;
        ++delivered;
      });
    }
  });
  // pumpUntil runs the worker's tasks on this thread until the predicate holds or 10 s of real
  // time pass.
  EXPECT_TRUE(main.pumpUntil([&] { return delivered.load() == 5; }, 10s));
  worker.join();
  EXPECT_TRUE(allOnMain);
}

TEST(ManualMainExecutorTest, PumpUntilGivesUpAfterItsTimeoutWithoutMovingVirtualTime) {
  ManualMainExecutor main;
  const TimePoint start = main.clock().now();
  bool ran = false;
  main.postAfter(1ms, [&] { ran = true; });
  // The 30 ms limit is real time. pumpUntil does not move the fake clock, so the 1 ms delayed task
  // never becomes due.
  EXPECT_FALSE(main.pumpUntil([&] { return ran; }, 30ms));
  EXPECT_EQ(main.clock().now(), start);
  EXPECT_FALSE(ran);
}

TEST(ManualMainExecutorDeathTest, PumpingOffTheMainThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Pumping on a thread other than the one that made the executor aborts with "off its main
  // thread".
  EXPECT_DEATH(
      {
        ManualMainExecutor main;
        std::thread other([&] { main.runPending(); });
        other.join();
      },
      "off its main thread");
}

}  // namespace
}  // namespace kestrune
