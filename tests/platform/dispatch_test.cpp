/*
 * Exercises the dispatch primitives: Semaphore counts and timed waits, WorkItem cancelling and
 * running once, SerialQueue ordering, sync results, exceptions, thread names and destruction,
 * asyncAfter timing and dropping, ConcurrentQueue growth, limits, retiring and destruction, and
 * DispatchGroup wait and notify. Most tests park a task on a Semaphore to force a known
 * interleaving, then release it. Every wait that could hang is bounded by patience.
 */
#include "platform/dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Generous: only a safety net so that a broken queue fails instead of hanging the run.
constexpr Duration patience = 10s;

// The count of 1 is one signal available at once, so the first zero wait succeeds and the 10ms
// wait then fails. Two signals and one wait leave one count: the next zero wait takes it, the last
// finds none.
TEST(SemaphoreTest, WaitForTimesOutWithoutSignalAndTakesOneSignalEach) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.waitFor(0s));
  EXPECT_FALSE(semaphore.waitFor(10ms));
  semaphore.signal();
  semaphore.signal();
  semaphore.wait();
  EXPECT_TRUE(semaphore.waitFor(0s));
  EXPECT_FALSE(semaphore.waitFor(0s));
}

// Cancelling drops the closure, so the token it captured is freed at once and the later perform
// finds nothing to run.
TEST(WorkItemTest, CancelBeforePerformKeepsTheWorkFromRunningAndReleasesIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  int runs = 0;
  WorkItem item([&runs, token = std::move(token)] { ++runs; });
  EXPECT_FALSE(item.isCancelled());
  item.cancel();
  EXPECT_TRUE(item.isCancelled());
  EXPECT_TRUE(watch.expired());
  item.perform();
  EXPECT_EQ(runs, 0);
}

TEST(WorkItemTest, PerformsAtMostOnce) {
  int runs = 0;
  WorkItem item([&] { ++runs; });
  item.perform();
  item.perform();
  EXPECT_EQ(runs, 1);
}

// The first task holds the serial queue's only thread on gate, so the item is still queued when
// cancelled. The empty sync after the gate opens returns only once the item's turn has passed.
TEST(WorkItemTest, ItemCancelledWhileQueuedDoesNotRun) {
  SerialQueue queue("test.workitem");
  Semaphore gate;
  std::atomic<bool> ran{false};
  queue.async([&] { gate.wait(); });
  auto item = std::make_shared<WorkItem>([&] { ran = true; });
  queue.async(item);
  item->cancel();
  gate.signal();
  queue.sync([] {});
  EXPECT_FALSE(ran);
}

TEST(SerialQueueTest, RunsTasksInSubmissionOrderOneAtATime) {
  SerialQueue queue("test.serial.order");
  // No lock is needed because a serial queue runs one task at a time; running catches any task
  // that starts while another is inside.
  std::vector<int> order;  // touched only on the queue's thread
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int count = 200;
  for (int i = 0; i < count; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (i % 16 == 0) std::this_thread::yield();  // widen the window for an overlap
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueTest, SyncRunsOnTheQueueAndHandsBackResultsAndExceptions) {
  SerialQueue queue("test.serial.sync");
  EXPECT_FALSE(queue.isCurrent());
  bool currentInside = false;
  queue.sync([&] { currentInside = queue.isCurrent(); });
  EXPECT_TRUE(currentInside);

  EXPECT_EQ(queue.syncResult([] { return std::string("seven"); }), "seven");
  int stored = 1;
  // syncResult hands back a reference as a reference: the address is that of stored itself.
  int& ref = queue.syncResult([&]() -> int& { return stored; });
  EXPECT_EQ(&ref, &stored);

  // The exception thrown inside the task comes out of sync in the calling thread.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("card gone"); }), std::runtime_error);
  // the queue is still usable after a task threw into sync
  EXPECT_EQ(queue.syncResult([] { return 3; }), 3);
}

TEST(SerialQueueTest, ThreadIsNamedAfterTheLastPartOfTheLabel) {
  SerialQueue scan("com.ambervale.thekestrune.scan");
  SerialQueue longWord("averyveryverylongwordindeed");
  const auto nameOf = [](SerialQueue& queue) {
    return queue.syncResult([] {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      return std::string(name);
    });
  };
  // The thread name is the label's text after its last dot.
  EXPECT_EQ(nameOf(scan), "scan");
  // A label without dots is cut to its first fifteen characters.
  EXPECT_EQ(nameOf(longWord), "averyveryverylo");
  EXPECT_EQ(scan.label(), "com.ambervale.thekestrune.scan");
}

// The first task holds the queue's thread until a thread started just before the scope ends opens
// gate. The destructor therefore begins with ten tasks still waiting and must run them before it
// joins.
TEST(SerialQueueTest, DestructorLetsQueuedTasksFinish) {
  std::atomic<int> finished{0};
  Semaphore gate;
  std::thread opener;
  {
    SerialQueue queue("test.serial.drain");
    queue.async([&] { gate.wait(); });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++finished; });
    opener = std::thread([&] { gate.signal(); });
  }  // joins only after all eleven tasks ran
  EXPECT_EQ(finished.load(), 10);
  opener.join();
}

TEST(SerialQueueTest, DestroyedFromItsOwnTaskFinishesItsWorkAlone) {
  auto queue = std::make_shared<SerialQueue>("test.serial.self");
  SerialQueue* raw = queue.get();
  Semaphore gate;
  Semaphore done;
  std::atomic<bool> destroyedOnOwnThread{false};
  // Gate keeps the thread busy until all three tasks are queued, so the self-destroying task is
  // not the last one waiting.
  raw->async([&] { gate.wait(); });
  // This task holds the last owner of its own queue. The destructor must then run on the queue's
  // thread, which cannot join itself, and still run the third task, whose signal proves it.
  raw->async([&, queue = std::move(queue)]() mutable {
    const bool current = queue->isCurrent();
    queue.reset();  // the last owner: the destructor runs here, on the queue's own thread
    destroyedOnOwnThread = current;
  });
  raw->async([&] { done.signal(); });
  gate.signal();  // from here on `raw` may be gone
  ASSERT_TRUE(done.waitFor(patience));
  EXPECT_TRUE(destroyedOnOwnThread);
}

TEST(SerialQueueDeathTest, SyncFromItsOwnThreadAborts) {
  // The queue's thread already runs in this process, so the death test re-executes itself rather
  // than forking a threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("test.serial.deadlock");
        queue.sync([&] { queue.sync([] {}); });
      },
      "would wait for itself");
}

// The tasks are submitted against their due order: 300ms, then 50ms, then at once. The order 0, 1,
// 2 shows that delayed tasks run by due time.
TEST(AsyncAfterTest, DelayedTasksRunInDueOrderAfterTheirDelay) {
  SerialQueue queue("test.after.order");
  std::vector<int> order;  // queue thread only
  Semaphore done;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lateRan{};
  queue.asyncAfter(300ms, [&] {
    lateRan = std::chrono::steady_clock::now();
    order.push_back(2);
    done.signal();
  });
  queue.asyncAfter(50ms, [&] { order.push_back(1); });
  queue.async([&] { order.push_back(0); });
  ASSERT_TRUE(done.waitFor(patience));
  // The sync makes the last task's push visible before order is read.
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(lateRan - start, 300ms);
}

TEST(AsyncAfterTest, ConcurrentQueueRunsDelayedTasks) {
  ConcurrentQueue queue("test.after.concurrent");
  Semaphore done;
  queue.asyncAfter(10ms, [&] { done.signal(); });
  EXPECT_TRUE(done.waitFor(patience));
}

TEST(AsyncAfterTest, DelayedTaskOfADestroyedQueueIsDroppedAndReleased) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> serialRan{false};
  std::atomic<bool> concurrentRan{false};
  {
    SerialQueue serial("test.after.gone.serial");
    ConcurrentQueue concurrent("test.after.gone.concurrent");
    // Due well after the queues are gone, even on a loaded machine or in a sanitizer's build.
    serial.asyncAfter(1s, [&] { serialRan = true; });
    concurrent.asyncAfter(1s, [&] { concurrentRan = true; });
    serial.asyncAfter(24h, [token] {});
    concurrent.asyncAfter(24h, [token = std::move(token)] {});
  }
  EXPECT_TRUE(watch.expired()) << "a pending delayed task kept its destroyed queue's work alive";

  // One timer thread fires in due order, so once a later marker has run the dropped tasks
  // have had their turn.
  SerialQueue marker("test.after.marker");
  Semaphore markerRan;
  marker.asyncAfter(1100ms, [&] { markerRan.signal(); });
  ASSERT_TRUE(markerRan.waitFor(patience));
  EXPECT_FALSE(serialRan);
  EXPECT_FALSE(concurrentRan);
}

// A blocked first task does not hold up the second: the queue starts another thread for it.
TEST(ConcurrentQueueTest, RunsASecondTaskWhileTheFirstIsBlocked) {
  ConcurrentQueue queue("test.concurrent.blocked");
  Semaphore gate;
  Semaphore firstDone;
  Semaphore secondDone;
  queue.async([&] {
    gate.wait();
    firstDone.signal();
  });
  queue.async([&] { secondDone.signal(); });
  EXPECT_TRUE(secondDone.waitFor(patience));
  gate.signal();
  EXPECT_TRUE(firstDone.waitFor(patience));
}

// Each task signals, then blocks, so once all eight have started, eight threads run at the same
// moment. threadCount must equal count, with no thread reused.
TEST(ConcurrentQueueTest, GrowsOneThreadPerBlockedTask) {
  ConcurrentQueue queue("test.concurrent.grow");
  constexpr int count = 8;
  Semaphore started;
  Semaphore gate;
  Semaphore finished;
  for (int i = 0; i < count; ++i) {
    queue.async([&] {
      started.signal();
      gate.wait();
      finished.signal();
    });
  }
  for (int i = 0; i < count; ++i) ASSERT_TRUE(started.waitFor(patience));
  EXPECT_EQ(queue.threadCount(), count);
  for (int i = 0; i < count; ++i) gate.signal();
  for (int i = 0; i < count; ++i) ASSERT_TRUE(finished.waitFor(patience));
}

TEST(ConcurrentQueueTest, TasksBeyondMaxThreadsWaitForAFreeThread) {
  // The last argument allows one thread, so the second task must wait for the first to finish. It
  // reads firstFinished to prove that order.
  ConcurrentQueue queue("test.concurrent.max", QualityOfService::utility, 1);
  Semaphore gate;
  Semaphore secondDone;
  std::atomic<bool> firstFinished{false};
  std::atomic<bool> secondSawFirstFinished{false};
  queue.async([&] {
    gate.wait();
    firstFinished = true;
  });
  queue.async([&] {
    secondSawFirstFinished = firstFinished.load();
    secondDone.signal();
  });
  EXPECT_FALSE(secondDone.waitFor(50ms));  // gives a queue that ignores the limit its chance
  EXPECT_EQ(queue.threadCount(), 1);
  gate.signal();
  ASSERT_TRUE(secondDone.waitFor(patience));
  EXPECT_TRUE(secondSawFirstFinished);
}

TEST(ConcurrentQueueTest, IdleThreadsRetire) {
  ConcurrentQueue queue("test.concurrent.retire");
  Semaphore done;
  queue.async([&] { done.signal(); });
  queue.async([&] { done.signal(); });
  ASSERT_TRUE(done.waitFor(patience));
  ASSERT_TRUE(done.waitFor(patience));
  // Idle threads leave on their own; the loop polls every 20ms, up to patience, for the count to
  // reach zero.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (queue.threadCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(queue.threadCount(), 0);
  // and a retired queue still takes work
  queue.async([&] { done.signal(); });
  EXPECT_TRUE(done.waitFor(patience));
}

TEST(ConcurrentQueueTest, DestroyingTheQueueNeverWaitsForABlockedTask) {
  auto queue = std::make_unique<ConcurrentQueue>("test.concurrent.destroy", QualityOfService::utility, 1);
  Semaphore started;
  Semaphore gate;
  Semaphore firstDone;
  Semaphore queuedDone;
  queue->async([&] {
    started.signal();
    gate.wait();  // a read stuck on a dying card
    firstDone.signal();
  });
  queue->async([&] { queuedDone.signal(); });  // waits behind it: only one thread allowed
  ASSERT_TRUE(started.waitFor(patience));

  Semaphore destroyed;
  // The reset runs on its own thread, so a destructor that waited on the stuck task shows as a
  // timeout instead of hanging the test. The queued task must still run once the gate frees the
  // one thread.
  std::thread destroyer([&] {
    queue.reset();
    destroyed.signal();
  });
  EXPECT_TRUE(destroyed.waitFor(patience)) << "the destructor waited for a blocked task";
  gate.signal();
  EXPECT_TRUE(firstDone.waitFor(patience));
  EXPECT_TRUE(queuedDone.waitFor(patience)) << "work queued before destruction was lost";
  destroyer.join();
}

TEST(DispatchGroupTest, WaitTimesOutWhileWorkIsOutstanding) {
  DispatchGroup group;
  // An empty group's wait succeeds at once; two enters then need two leaves, one per gate signal.
  EXPECT_TRUE(group.wait(0s));
  ConcurrentQueue queue("test.group.wait");
  Semaphore gate;
  group.enter();
  group.enter();
  for (int i = 0; i < 2; ++i) {
    queue.async([&] {
      gate.wait();
      group.leave();
    });
  }
  EXPECT_FALSE(group.wait(20ms));
  gate.signal();
  EXPECT_FALSE(group.wait(20ms)) << "one leave must not empty a group entered twice";
  gate.signal();
  EXPECT_TRUE(group.wait(patience));
  // The group is empty, so a wait without a duration returns as well.
  EXPECT_TRUE(group.wait());
}

// The notify is registered while one enter is outstanding. Setting left just before leave lets the
// block tell whether it ran early, and onQueue whether it ran on the given queue.
TEST(DispatchGroupTest, NotifyRunsOnTheQueueOnceTheGroupIsEmpty) {
  DispatchGroup group;
  auto queue = std::make_shared<SerialQueue>("test.group.notify");
  Semaphore notified;
  std::atomic<bool> onQueue{false};
  std::atomic<bool> early{true};
  std::atomic<bool> left{false};

  group.enter();
  group.notify(queue, [&] {
    early = !left.load();
    onQueue = queue->isCurrent();
    notified.signal();
  });
  EXPECT_FALSE(notified.waitFor(20ms));
  left = true;
  group.leave();
  ASSERT_TRUE(notified.waitFor(patience));
  EXPECT_FALSE(early);
  EXPECT_TRUE(onQueue);

  // an empty group notifies at once
  group.notify(queue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.waitFor(patience));
}

// A leave with no enter outstanding aborts with this message.
TEST(DispatchGroupDeathTest, LeaveWithoutEnterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DispatchGroup group;
        group.leave();
      },
      "without a matching enter");
}

}  // namespace
}  // namespace kestrune
