#include "ui/base/qt_main_executor.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>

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

// Counts Qt's complaint about a timer stopped or destroyed off its thread, for as long as it lives.
class TimerThreadWarnings {
 public:
  TimerThreadWarnings() { previous_ = qInstallMessageHandler(&TimerThreadWarnings::handle); }
  ~TimerThreadWarnings() { qInstallMessageHandler(previous_); }
  static int count() { return count_.load(); }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("Timers cannot be stopped from another thread"))) {
      ++count_;
      return;
    }
    if (previous_ != nullptr) previous_(type, context, message);
  }
  static inline QtMessageHandler previous_ = nullptr;
  static inline std::atomic<int> count_{0};
};

// At the end of the program a worker can still run a task that holds the executor (the update
// engine's schedule keeps a repeating timer on it): letting go of it there must neither touch the
// timers from that thread nor let anything it timed or queued run afterwards.
TEST(QtMainExecutor, LetGoOfOnAWorkerItsTimersEndOnTheirOwnThread) {
  const TimerThreadWarnings warnings;
  const int before = TimerThreadWarnings::count();
  int repeated = 0;
  int dropped = 0;
  auto executor = std::make_shared<QtMainExecutor>();
  auto handle = executor->every(5ms, [&] { ++repeated; });
  executor->postAfter(2s, [&] { ++dropped; });
  ASSERT_TRUE(pumpUntil([&] { return repeated >= 2; }));
  executor->post([&] { ++dropped; });
  std::thread worker([held = std::move(executor)]() mutable { held.reset(); });
  worker.join();
  EXPECT_EQ(TimerThreadWarnings::count(), before);
  const int atRelease = repeated;
  pump(60);
  EXPECT_EQ(repeated, atRelease);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(TimerThreadWarnings::count(), before);
}

}  // namespace
}  // namespace kestrune
