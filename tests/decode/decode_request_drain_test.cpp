/*
 * Exercises OneShotDecodeReply, a single-use slot whose first resolve or expired timeout fixes
 * what wait returns. Also exercises DecodeRequestDrain, which turns terminal once, runs its queued
 * actions in order, and holds reply memory only until it turns terminal. ManualClock supplies the
 * nanosecond readings, so a test moves time by adding to now instead of sleeping.
 */
#include "decode/decode_request_drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// Clock the test advances by hand. The returned lambda captures this, so the clock must outlive
// every box built from it.
struct ManualClock {
  std::atomic<std::uint64_t> now{1'000};
  DecodeNanosecondClock function() {
    return [this] { return now.load(); };
  }
};

TEST(OneShotDecodeReplyTest, FirstResultWinsAndALateReplyIsATimeOut) {
  ManualClock clock;
  OneShotDecodeReply<int> box(clock.function());
  // Only the first armTimeout takes effect, and the second is refused.
  EXPECT_TRUE(box.armTimeout(15.0));
  EXPECT_FALSE(box.armTimeout(1.0));
  clock.now += 15'100'000'000;  // 15.1 s later
  // The armed 15 s deadline has passed, so both late replies are refused and wait reports the
  // timeout instead of either value.
  EXPECT_FALSE(box.resolve(DecodeReplyResult<int>::reply(7)));
  EXPECT_FALSE(box.resolve(DecodeReplyResult<int>::reply(8)));
  EXPECT_EQ(box.wait(15.0), DecodeReplyResult<int>::timedOut());

  OneShotDecodeReply<int> answered(clock.function());
  EXPECT_TRUE(answered.resolve(DecodeReplyResult<int>::reply(3)));
  // Once answered, neither a second result nor a timeout can replace the reply, and wait returns
  // it even with a zero timeout.
  EXPECT_FALSE(answered.resolve(DecodeReplyResult<int>::transportError()));
  EXPECT_FALSE(answered.armTimeout(1.0));
  EXPECT_EQ(answered.wait(0.0), DecodeReplyResult<int>::reply(3));
}

TEST(OneShotDecodeReplyTest, PassedDeadlineReturnsAtOnceEvenWithNothingOffered) {
  // Zero, negative and NaN timeouts all count as already past, so wait returns timedOut at once
  // without blocking.
  for (double timeout : {0.0, -1.0, std::nan("")}) {
    OneShotDecodeReply<int> box;
    EXPECT_EQ(box.wait(timeout), DecodeReplyResult<int>::timedOut());
  }
  OneShotDecodeReply<int> forever;
  std::thread replier([&] { (void)forever.resolve(DecodeReplyResult<int>::reply(1)); });
  // An infinite timeout waits with no deadline until the other thread resolves, and then returns
  // its value.
  EXPECT_EQ(forever.wait(std::numeric_limits<double>::infinity()), DecodeReplyResult<int>::reply(1));
  replier.join();
}

TEST(DecodeRequestDrainTest, TurnsTerminalOnceAndRunsActionsInOrder) {
  std::vector<int> order;
  // The action given to make runs first, ahead of those added later with whenServiceTerminal.
  auto drain = DecodeRequestDrain::make([&] { order.push_back(0); });
  drain->whenServiceTerminal([&] { order.push_back(1); });
  drain->whenServiceTerminal([&] { order.push_back(2); });
  // A drain that is not yet terminal reports false from wait.
  EXPECT_FALSE(drain->wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(drain->markServiceTerminal());
  // markServiceTerminal returns true only for the call that makes the change.
  EXPECT_FALSE(drain->markServiceTerminal());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // An action added after the drain is terminal is not queued; it runs immediately.
  drain->whenServiceTerminal([&] { order.push_back(3); });  // at once, on this thread
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(drain->wait(std::chrono::milliseconds(0)));
}

TEST(DecodeRequestDrainTest, KeepsReplyMemoryUntilTerminalOnly) {
  auto drain = DecodeRequestDrain::make({});
  std::weak_ptr<HostDecodeReplyMemory> kept;
  {
    auto memory = *HostDecodeReplyMemory::make(4096);
    kept = memory;
    drain->retainReplyMemoryThroughServiceTerminal(memory);
  }
  // The drain's reference keeps the memory alive after the local shared_ptr is gone, until
  // markServiceTerminal releases it.
  EXPECT_FALSE(kept.expired());
  (void)drain->markServiceTerminal();
  EXPECT_TRUE(kept.expired());

  std::weak_ptr<HostDecodeReplyMemory> late;
  {
    auto memory = *HostDecodeReplyMemory::make(4096);
    late = memory;
    drain->retainReplyMemoryThroughServiceTerminal(memory);
  }
  // Once terminal, the drain keeps nothing, so the memory dies with its last local reference.
  EXPECT_TRUE(late.expired());
}

}  // namespace
}  // namespace kestrune
