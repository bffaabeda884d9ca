#include "ui/base/qt_main_executor.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::pump;
using testing::pumpUntil;

TEST(QtMainExecutor, RunsPostsInOrderOnTheEventLoopFromAnyThread) {
  QtMainExecutor executor;
  EXPECT_TRUE(executor.onMainThread());
  std::vector<int> order;
  executor.post([&] { order.push_back(1); });
  std::atomic<bool> offMain{false};
  std::thread worker([&] {
    offMain = !executor.onMainThread();
    executor.post([&] {
      EXPECT_TRUE(executor.onMainThread());
      order.push_back(2);
    });
  });
  worker.join();
  EXPECT_TRUE(offMain);
  // Queued, never run inside post().
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtMainExecutor, DelaysRepeatsUntilCancelledAndDropsWorkOnceGone) {
  int delayed = 0;
  int repeated = 0;
  int dropped = 0;
  {
    QtMainExecutor executor;
    executor.postAfter(20ms, [&] { ++delayed; });
    executor.postAfter(-5s, [&] { ++delayed; });
    auto handle = executor.every(10ms, [&] { ++repeated; });
    ASSERT_TRUE(pumpUntil([&] { return delayed == 2 && repeated >= 3; }));
    handle->cancel();
    pump(30);
    const int afterCancel = repeated;
    pump(60);
    EXPECT_LE(repeated, afterCancel + 1);
    executor.post([&] { ++dropped; });
    executor.postAfter(1ms, [&] { ++dropped; });
  }
  pump(30);
  EXPECT_EQ(dropped, 0);
}

}  // namespace
}  // namespace kestrune
