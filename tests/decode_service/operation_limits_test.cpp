/*
 * Exercises three limits of the decode service: the per-operation watchdog, the executor's bound
 * on concurrent work and the staging budget. Most watchdog tests hand `make` a scheduler that only
 * captures the WorkItem and a terminate callback that only counts, so the test decides when the
 * timer "fires" by calling `perform` itself. The death test instead uses the one-argument `make`,
 * lets a real 0.05 s timer run and expects exit status 124. The executor test holds each running
 * job at a gate to measure peak concurrency.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "decode_service/decode_service_executor.hpp"
#include "decode_service/decode_service_operation_watchdog.hpp"
#include "support/gate.hpp"

namespace kestrune {
namespace {

// Timeouts are clamped to the range 0.05…60 and non-finite values fall back to 17; for example 120
// becomes 60 and NaN becomes 17. `make` must pass that same clamped value to the scheduler.
TEST(DecodeServiceOperationWatchdogTest, TimeOutIsClamped) {
  const struct {
    double given;
    double effective;
  } cases[] = {{0.0, 0.05},
               {-3.0, 0.05},
               {0.05, 0.05},
               {17.0, 17.0},
               {60.0, 60.0},
               {120.0, 60.0},
               {std::numeric_limits<double>::quiet_NaN(), 17.0},
               {std::numeric_limits<double>::infinity(), 17.0},
               {-std::numeric_limits<double>::infinity(), 17.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_DOUBLE_EQ(DecodeServiceOperationWatchdog::effectiveTimeout(c.given), c.effective);
    double scheduled = -1;
    auto watchdog = DecodeServiceOperationWatchdog::make(
        c.given, [&](double seconds, std::shared_ptr<WorkItem>) { scheduled = seconds; }, [] {});
    EXPECT_DOUBLE_EQ(scheduled, c.effective);
  }
}

// First case: a second `complete` is harmless and cancels the item, so performing it and calling
// `fire` afterwards never terminates. Second case: the item runs before completion, so terminate
// is counted once and a later `complete` and `fire` add nothing.
TEST(DecodeServiceOperationWatchdogTest, CompletedWatchdogNeverFiresAndFiredOneIgnoresCompletion) {
  std::shared_ptr<WorkItem> item;
  int terminated = 0;
  auto watchdog = DecodeServiceOperationWatchdog::make(
      17, [&](double, std::shared_ptr<WorkItem> scheduled) { item = std::move(scheduled); }, [&] { ++terminated; });
  watchdog->complete();
  watchdog->complete();
  EXPECT_TRUE(item->isCancelled());
  item->perform();
  watchdog->fire();
  EXPECT_EQ(terminated, 0);

  auto second = DecodeServiceOperationWatchdog::make(
      17, [&](double, std::shared_ptr<WorkItem> scheduled) { item = std::move(scheduled); }, [&] { ++terminated; });
  item->perform();
  second->complete();
  second->fire();
  EXPECT_EQ(terminated, 1);
}

// The test still holds the item through its shared_ptr after the watchdog is destroyed; running it
// then must not reach terminate.
TEST(DecodeServiceOperationWatchdogTest, ReleasedWatchdogDoesNothingWhenItsTimeComes) {
  std::shared_ptr<WorkItem> item;
  int terminated = 0;
  {
    auto watchdog = DecodeServiceOperationWatchdog::make(
        17, [&](double, std::shared_ptr<WorkItem> scheduled) { item = std::move(scheduled); }, [&] { ++terminated; });
  }
  item->perform();
  EXPECT_EQ(terminated, 0);
}

// Races `complete` against `perform` on another thread 500 times; the spin on `go` starts both at
// nearly the same moment.
TEST(DecodeServiceOperationWatchdogTest, ExactlyOneOfCompletionAndFiringWins) {
  for (int run = 0; run < 500; ++run) {
    std::shared_ptr<WorkItem> item;
    std::atomic<int> terminated{0};
    auto watchdog = DecodeServiceOperationWatchdog::make(
        17, [&](double, std::shared_ptr<WorkItem> scheduled) { item = std::move(scheduled); },
        [&] { terminated.fetch_add(1); });
    std::atomic<bool> go{false};
    std::thread firing([&] {
      while (!go.load()) {
      }
      item->perform();
    });
    go.store(true);
    watchdog->complete();
    firing.join();
    // Completion won exactly when it cancelled the item before it ran.
    const int completionWon = item->isCancelled() && terminated.load() == 0 ? 1 : 0;
    ASSERT_EQ(terminated.load() + completionWon, 1) << "run " << run;
  }
}

// The "threadsafe" style re-runs the test binary for the death test, so the watchdog's timer runs
// in a fresh process. The endless sleep loop can only end through the watchdog.
TEST(DecodeServiceOperationWatchdogDeathTest, FiringEndsTheProcessWithStatus124) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto watchdog = DecodeServiceOperationWatchdog::make(0.05);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(124), "");
}

// The shared executor uses the upper bound, 16.
TEST(DecodeServiceExecutorTest, BoundIsClampedToOneToSixteen) {
  EXPECT_EQ(DecodeServiceExecutor(0).maximumConcurrentOperations(), 1);
  EXPECT_EQ(DecodeServiceExecutor(-5).maximumConcurrentOperations(), 1);
  EXPECT_EQ(DecodeServiceExecutor(100).maximumConcurrentOperations(), 16);
  EXPECT_EQ(DecodeServiceExecutor::shared()->maximumConcurrentOperations(), 16);
}

// For each bound, submits bound + 24 jobs that block at the gate. Seeing exactly `bound` jobs
// waiting, and no more arrivals, shows that no extra job started; after the gate opens, the peak
// must equal the bound.
TEST(DecodeServiceExecutorTest, NeverRunsMoreThanItsBound) {
  for (std::int64_t bound : {std::int64_t{1}, std::int64_t{16}}) {
    SCOPED_TRACE(bound);
    DecodeServiceExecutor executor(bound);
    auto gate = testing::Gate::make();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    const int total = static_cast<int>(bound) + 24;
    for (int i = 0; i < total; ++i) {
      executor.submit([&] {
        const int now = running.fetch_add(1) + 1;
        int seen = most.load();
        // On failure compare_exchange_weak reloads `seen`, so the loop ends once `most` is at
        // least `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate->pass();
        running.fetch_sub(1);
        finished.fetch_add(1);
      });
    }
    ASSERT_TRUE(gate->waitForWaiting(static_cast<std::size_t>(bound)));
    EXPECT_EQ(gate->arrivals(), static_cast<std::size_t>(bound));
    gate->open();
    while (finished.load() < total) std::this_thread::yield();
    EXPECT_EQ(most.load(), bound);
  }
}

// The budget behaves like a counting semaphore: with two slots, two zero-wait takes succeed, a
// third times out after 1 ms, and one `signal` frees a slot again.
TEST(DecodeStagingBudgetTest, SharedBudgetHasFourSlots) {
  EXPECT_EQ(DecodeStagingBudget::shared()->slots(), 4);
  DecodeStagingBudget budget(2);
  EXPECT_TRUE(budget.wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(budget.wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(budget.wait(std::chrono::milliseconds(1)));
  budget.signal();
  EXPECT_TRUE(budget.wait(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kestrune
