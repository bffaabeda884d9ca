// Heavy decodes take turns: light photos never wait, heavy ones go in order of arrival, and a
// call whose start window closes first gives up. Through the service, with decodes that end
// when the test says and a clock the test moves: many heavy requests at once all reply before
// any watchdog falls due, and a decode that hangs still has its watchdog end the service.

#include "decode_service/heavy_decode_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "decode_service/decode_service_impl.hpp"
#include "decode_service_fixtures.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kCamera = 8640 * 5760;
constexpr auto kSafety = 30s;  // only ever reached when the code under test is broken

// Waits until the condition holds; false only when the safety time passed first.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HeavyDecodeGateTest, LightPhotosNeverWaitEvenWithTheirWindowClosed) {
  HeavyDecodeGate gate;
  DecodeStartWindow window;
  auto held = gate.enter(kCamera, window);
  ASSERT_TRUE(held);
  DecodeStartWindow closed;
  closed.close();
  for (std::int64_t pixels : {std::int64_t{1}, std::int64_t{4032 * 1000}, HeavyDecodeGate::kHeavyPixels}) {
    EXPECT_TRUE(gate.enter(pixels, closed)) << pixels;
  }
  EXPECT_FALSE(closed.turnedAway());
}

TEST(HeavyDecodeGateTest, HeavyDecodesTakeTurnsInOrderOfArrival) {
  HeavyDecodeGate gate;
  DecodeStartWindow first;
  auto held = gate.enter(4032 * 3024, first);
  ASSERT_TRUE(held);

  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::future<void>> callers;
  std::vector<std::unique_ptr<DecodeStartWindow>> windows;
  for (int i = 0; i < 5; ++i) {
    windows.push_back(std::make_unique<DecodeStartWindow>());
    callers.push_back(std::async(std::launch::async, [&, i, window = windows.back().get()] {
      auto turn = gate.enter(kCamera, *window);
      ASSERT_TRUE(turn);
      const int now = inside.fetch_add(1) + 1;
      most.store(std::max(most.load(), now));
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      inside.fetch_sub(1);
    }));
    // The next one arrives only once this one waits.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->end();
  held->end();  // ending twice lets nobody extra in
  for (auto& caller : callers) caller.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(HeavyDecodeGateTest, ClosedWindowTurnsTheCallAwayAndTheOthersKeepTheirPlaces) {
  HeavyDecodeGate gate;
  DecodeStartWindow holding;
  auto held = gate.enter(kCamera, holding);
  ASSERT_TRUE(held);

  DecodeStartWindow early, late;
  auto earlyCaller = std::async(std::launch::async, [&] { return gate.enter(kCamera, early).has_value(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  auto lateCaller = std::async(std::launch::async, [&] { return gate.enter(kCamera, late).has_value(); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));

  // The first in the queue runs out of time: it leaves, and the one behind it moves up.
  early.close();
  EXPECT_FALSE(earlyCaller.get());
  EXPECT_TRUE(early.turnedAway());
  EXPECT_EQ(gate.waiting(), 1u);
  // A window closing while its call holds the turn changes nothing.
  holding.close();
  EXPECT_FALSE(holding.turnedAway());
  held.reset();
  EXPECT_TRUE(lateCaller.get());
  EXPECT_FALSE(late.turnedAway());

  // A window that closed before the call came to the gate: no heavy decode starts, even
  // with the gate free.
  DecodeStartWindow spent;
  spent.close();
  EXPECT_FALSE(gate.enter(kCamera, spent));
  EXPECT_TRUE(spent.turnedAway());
  DecodeStartWindow fresh;
  EXPECT_TRUE(gate.enter(kCamera, fresh));
}

// ---- Through the service ----

// Work items scheduled on a clock that only the test moves.
class TestClock {
 public:
  DecodeServiceOperationWatchdog::Schedule schedule() {
    return [this](double seconds, std::shared_ptr<WorkItem> item) {
      std::lock_guard lock(mutex_);
      due_.emplace(now_ + seconds, std::move(item));
    };
  }
  MonotonicSeconds reading() {
    return [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
  }
  // Runs every item due by then, in order, on the calling thread.
  void advanceTo(double time) {
    for (;;) {
      std::shared_ptr<WorkItem> item;
      {
        std::lock_guard lock(mutex_);
        if (due_.empty() || due_.begin()->first > time) {
          now_ = time;
          return;
        }
        now_ = due_.begin()->first;
        item = std::move(due_.begin()->second);
        due_.erase(due_.begin());
      }
      item->perform();
    }
  }

 private:
  std::mutex mutex_;
  double now_ = 0;
  std::multimap<double, std::shared_ptr<WorkItem>> due_;
};

// A camera HEIF: the decode takes its turn at the gate, then runs until the test ends it.
class HeavyDecoder final : public ThumbnailDecoding {
 public:
  explicit HeavyDecoder(MonotonicSeconds clock) : gate(std::move(clock)) {}
  HeavyDecodeGate gate;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> stagedCalls{0};

  void warmUp() override {}
  ThumbnailAttempt decodeDirect(const std::shared_ptr<FDRegion>&, std::string_view, std::int64_t,
                                DecodeStartWindow& window) override {
    auto turn = gate.enter(kCamera, window);
    if (!turn) return {};
    const int mine = started.fetch_add(1);
    {
      std::unique_lock lock(mutex_);
      endable_.wait(lock, [&] { return allowed_ > mine; });
    }
    ended.fetch_add(1);
    return {DecodedThumbnail{Bytes(16 * 16 * 4, 0x33), 16, 16, 64}, std::nullopt};
  }
  ThumbnailAttempt decodeStaged(const UnlinkedDecodeTemporaryFile&, std::string_view, std::int64_t,
                                DecodeStartWindow&) override {
    stagedCalls.fetch_add(1);
    return {};
  }
  // Lets the decodes up to the count-th (from 1) end.
  void allowEnds(int count) {
    {
      std::lock_guard lock(mutex_);
      allowed_ = count;
    }
    endable_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable endable_;
  int allowed_ = 0;
};

class HeavyRequestsThroughTheServiceTest : public ::testing::Test {
 protected:
  HeavyRequestsThroughTheServiceTest() : card_(64 * 1024) {
    DecodeServiceImpl::Collaborators collaborators;
    collaborators.thumbnailDecoder = decoder_;
    collaborators.executor = std::make_shared<DecodeServiceExecutor>(16);
    collaborators.stagingBudget = std::make_shared<DecodeStagingBudget>(4);
    collaborators.startWindowSchedule = clock_.schedule();
    collaborators.clock = clock_.reading();
    collaborators.watchdogFactory = [this](double seconds) {
      auto watchdog =
          DecodeServiceOperationWatchdog::make(seconds, clock_.schedule(), [this] { terminated_.fetch_add(1); });
      std::lock_guard lock(mutex_);
      watchdogs_.push_back(watchdog);
      return watchdog;
    };
    service_ = DecodeServiceImpl::make(std::move(collaborators));
    std::promise<bool> accepted;
    service_->setDevice(card_.readOnly(), 512, card_.size(), 1, [&](bool ok) { accepted.set_value(ok); });
    EXPECT_TRUE(accepted.get_future().get());
  }

  ~HeavyRequestsThroughTheServiceTest() override {
    // Nothing may still be decoding when the decoder goes.
    decoder_->allowEnds(1000);
    for (auto& reply : replies_) {
      if (reply.valid()) reply.wait_for(kSafety);
    }
  }

  // Sends `count` thumbnail requests at once; they arrive at the clock's present time.
  void ask(int count) {
    for (int i = 0; i < count; ++i) {
      auto memory = *HostDecodeReplyMemory::make(128 * 128 * 4);
      auto promise = std::make_shared<std::promise<std::int64_t>>();
      replies_.push_back(promise->get_future());
      service_->decodeThumbnail(1, 0, 4096, "heic", 128, {}, testing::sendable(memory), 128 * 128 * 4,
                                [promise, memory](std::int64_t width, std::int64_t, std::int64_t, double, bool) {
                                  promise->set_value(width);
                                });
    }
  }
  // The decode that holds the turn is the count-th (from 1) to start.
  bool started(int count) {
    return eventually([&] { return decoder_->started.load() == count; });
  }
  // Calls not yet done with: a call lets its watchdog go once it has completed it, just after
  // its reply.
  std::size_t callsInProgress() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& watchdog : watchdogs_) n += watchdog.expired() ? 0 : 1;
    return n;
  }
  // How many of the replies (all of them in) brought a thumbnail; forgets them.
  int thumbnails() {
    int n = 0;
    for (auto& reply : replies_) n += reply.get() == 16 ? 1 : 0;
    replies_.clear();
    return n;
  }
  std::size_t ready() {
    std::size_t n = 0;
    for (auto& reply : replies_) n += reply.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
  }

  testing::CardImage card_;
  TestClock clock_;
  std::atomic<int> terminated_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<DecodeServiceOperationWatchdog>> watchdogs_;
  std::shared_ptr<HeavyDecoder> decoder_ = std::make_shared<HeavyDecoder>(clock_.reading());
  std::shared_ptr<DecodeServiceImpl> service_;
  std::vector<std::future<std::int64_t>> replies_;
};

TEST_F(HeavyRequestsThroughTheServiceTest, SixteenAtOnceAllReplyBeforeAnyWatchdogFallsDue) {
  ask(16);
  // Each decode takes 1.5 s with the processors to itself. One after another, seven start
  // before the start windows close at 10 s (the last at 9 s, expected to end at 10.5 s).
  ASSERT_TRUE(started(1));
  ASSERT_TRUE(eventually([&] { return decoder_->gate.waiting() == 15; }));
  double now = 0;
  for (int decode = 1; decode <= 7; ++decode) {
    now += 1.5;
    clock_.advanceTo(now);
    decoder_->allowEnds(decode);
    if (decode < 7) {
      ASSERT_TRUE(started(decode + 1));
    }
  }
  // Every call has replied by 10.5 s: seven with their thumbnail, nine turned away at 10 s
  // without trying a staged copy.
  ASSERT_TRUE(eventually([&] { return ready() == 16; }))
      << ready() << " replied, " << decoder_->started.load() << " started, " << decoder_->gate.waiting() << " waiting";
  EXPECT_EQ(thumbnails(), 7);
  EXPECT_EQ(decoder_->started.load(), 7);
  EXPECT_EQ(decoder_->stagedCalls.load(), 0);
  // Every watchdog was done with in time: none ends the service when its moment comes.
  ASSERT_TRUE(eventually([&] { return callsInProgress() == 0; }));
  clock_.advanceTo(60);
  EXPECT_EQ(terminated_.load(), 0);
}

TEST_F(HeavyRequestsThroughTheServiceTest, OnASlowMachineNoDecodeStartsThatWouldEndTooLate) {
  ask(4);
  // The first decode takes 8 s (a loaded machine): at that pace none of the others, whose
  // turn comes at 8 s, could end by 13 s; they give up at once instead of running until 16 s.
  ASSERT_TRUE(started(1));
  ASSERT_TRUE(eventually([&] { return decoder_->gate.waiting() == 3; }));
  clock_.advanceTo(8);
  decoder_->allowEnds(1);
  ASSERT_TRUE(eventually([&] { return ready() == 4 && callsInProgress() == 0; }));
  EXPECT_EQ(decoder_->started.load(), 1);
  EXPECT_EQ(thumbnails(), 1);
  clock_.advanceTo(60);
  EXPECT_EQ(terminated_.load(), 0);

  // The pace is what the last turn took: after a quick one, a call that waited starts again.
  ask(1);
  ASSERT_TRUE(started(2));
  clock_.advanceTo(60.5);
  ask(1);
  ASSERT_TRUE(eventually([&] { return decoder_->gate.waiting() == 1; }));
  decoder_->allowEnds(2);  // 0.5 s after it started, a photo of the same size
  ASSERT_TRUE(started(3));
  decoder_->allowEnds(3);
  ASSERT_TRUE(eventually([&] { return ready() == 2 && callsInProgress() == 0; }));
  EXPECT_EQ(thumbnails(), 2);
}

TEST_F(HeavyRequestsThroughTheServiceTest, DecodeThatHangsStillHasItsWatchdogEndTheService) {
  ask(4);
  ASSERT_TRUE(started(1));
  ASSERT_TRUE(eventually([&] { return decoder_->gate.waiting() == 3; }));
  // The first decode never ends: the three behind it give up when their windows close...
  clock_.advanceTo(9.9);
  EXPECT_EQ(ready(), 0u);
  clock_.advanceTo(10);
  ASSERT_TRUE(eventually([&] { return ready() == 3 && callsInProgress() == 1; }));
  EXPECT_EQ(terminated_.load(), 0);
  // ...and the watchdog of the hung one ends the service, the others' do nothing.
  clock_.advanceTo(17);
  EXPECT_EQ(terminated_.load(), 1);
  clock_.advanceTo(60);
  EXPECT_EQ(terminated_.load(), 1);
  EXPECT_EQ(decoder_->started.load(), 1);
}

}  // namespace
}  // namespace kestrune
