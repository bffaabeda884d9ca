/*
 * Bounds one decode call with a deadline on a single process-wide timer thread. make() builds a
 * cancellable work item that holds the watchdog weakly, keeps it in workItem_ and hands it to the
 * schedule. complete() or fire(), whichever takes mutex_ first, sets completed_ and wins. The
 * winning complete() cancels the item, and the winning fire() runs terminate_. The timer thread
 * starts on the first schedule() and never stops.
 */
#include "decode_service/decode_service_operation_watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <queue>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

// One thread for every watchdog of the process. It never ends; the process does.
class WatchdogTimer {
 public:
  // Allocated with new, so the detached thread never sees it destroyed.
  static WatchdogTimer& shared() {
    static WatchdogTimer* timer = new WatchdogTimer();  // never destroyed: its thread outlives exit
    return *timer;
  }

  void schedule(std::chrono::steady_clock::time_point due, std::shared_ptr<WorkItem> item) {
    {
      std::lock_guard lock(mutex_);
      // The thread starts lazily under the same lock, so racing first calls start only one thread.
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      entries_.push(Entry{due, std::move(item)});
    }
    // Wakes run() so a new, earlier deadline replaces the wait it was sleeping on.
    changed_.notify_one();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<WorkItem> item;
    // Together with std::greater in entries_, this makes the queue a min-heap whose top is the
    // earliest deadline.
    bool operator>(const Entry& other) const { return due > other.due; }
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto due = entries_.top().due;
      // A wait may end spuriously or because of a new entry, so each wake re-reads the top rather
      // than assuming it is due.
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      auto item = entries_.top().item;
      entries_.pop();
      // The lock is dropped before perform(), because perform() may call fire() and terminate the
      // process. It also lets schedule() go on meanwhile.
      lock.unlock();
      item->perform();  // a cancelled item does nothing
      // Drops this thread's reference before it takes the lock again.
      item.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
};

}  // namespace

// A NaN or infinite value gives 17 s; 0.01 becomes 0.05, and 120 becomes 60.
double DecodeServiceOperationWatchdog::effectiveTimeout(double timeoutSeconds) noexcept {
  if (!std::isfinite(timeoutSeconds)) return kDecodeServiceCallTimeoutSeconds;
  return std::min(std::max(timeoutSeconds, 0.05), 60.0);
}

DecodeServiceOperationWatchdog::Schedule DecodeServiceOperationWatchdog::defaultSchedule() {
  return [](double seconds, std::shared_ptr<WorkItem> item) {
    const auto delay =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    WatchdogTimer::shared().schedule(std::chrono::steady_clock::now() + delay, std::move(item));
  };
}

DecodeServiceOperationWatchdog::Terminate DecodeServiceOperationWatchdog::defaultTerminate() {
  return [] { ::_exit(kDecodeServiceWatchdogExitStatus); };
}

DecodeServiceOperationWatchdog::DecodeServiceOperationWatchdog(Terminate terminate)
    : terminate_(std::move(terminate)) {}

std::shared_ptr<DecodeServiceOperationWatchdog> DecodeServiceOperationWatchdog::make(double timeoutSeconds,
                                                                                     Schedule schedule,
                                                                                     Terminate terminate) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<DecodeServiceOperationWatchdog> watchdog(new DecodeServiceOperationWatchdog(std::move(terminate)));
  // The item holds the watchdog weakly: a watchdog nobody holds any more has nothing to guard.
  std::weak_ptr<DecodeServiceOperationWatchdog> weak = watchdog;
  auto item = std::make_shared<WorkItem>([weak] {
    if (auto strong = weak.lock()) strong->fire();
  });
  {
    // The item is stored before it is scheduled, so a short delay that fires at once still finds a
    // consistent watchdog.
    std::lock_guard lock(watchdog->mutex_);
    watchdog->workItem_ = item;
  }
  // With an empty schedule, nothing is armed and the watchdog can only end through complete().
  if (schedule) schedule(effectiveTimeout(timeoutSeconds), std::move(item));
  return watchdog;
}

void DecodeServiceOperationWatchdog::complete() {
  std::shared_ptr<WorkItem> item;
  {
    std::lock_guard lock(mutex_);
    // A second call, or a call after fire(), does nothing.
    if (completed_) return;
    completed_ = true;
    item = std::move(workItem_);
    workItem_.reset();
  }
  // Cancelling outside mutex_ keeps this lock out of the work item's own synchronisation.
  if (item) item->cancel();
}

void DecodeServiceOperationWatchdog::fire() {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    completed_ = true;
    workItem_.reset();
  }
  // Runs outside the lock; only the first of fire() and complete() reaches this line.
  if (terminate_) terminate_();
}

}  // namespace kestrune
