/*
 * A test executor that keeps scheduled work in a map keyed by due time and then by sequence
 * number, and runs it only when the creating thread pumps it. Any thread may post, post after a
 * delay or schedule a repeating task; each of these inserts under the mutex and wakes the
 * condition variable. The pumps (runPending, pumpUntil and advance) all go through runOne. runOne
 * removes the earliest due entry, moves the virtual clock forward to its due time, runs it outside
 * the lock and reschedules it if it repeats and is not cancelled.
 */
#include "platform/main_executor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/blocking_rule.hpp"

namespace kestrune {

ManualMainExecutor::ManualMainExecutor() : mainThread_(std::this_thread::get_id()) {}

void ManualMainExecutor::schedule(TimePoint due, Entry entry) {
  // Notified under the lock: the main thread may destroy the executor as soon as it has run
  // this task, while this (other) thread would still be inside notify.
  std::lock_guard lock(mutex_);
  // The sequence number breaks ties between equal due times, so two posts at time t get keys (t,0)
  // and (t,1) and run in the order they were scheduled.
  entries_.emplace(Key{due, nextSeq_++}, std::move(entry));
  arrived_.notify_all();
}

void ManualMainExecutor::post(Task task) { schedule(clock_.now(), Entry{std::move(task), nullptr, {}}); }

void ManualMainExecutor::postAfter(Duration delay, Task task) {
  // Without the clamp, a negative delay would sort ahead of tasks that are already due earlier.
  schedule(clock_.now() + std::max(delay, Duration::zero()), Entry{std::move(task), nullptr, {}});
}

std::shared_ptr<WorkItem> ManualMainExecutor::every(Duration interval, Task task) {
  if (interval <= Duration::zero()) {
    std::fputs("kestrune ManualMainExecutor::every: the interval must be positive\n", stderr);
    std::abort();
  }
  // The handle's own task is empty: runOne only asks whether it is cancelled.
  auto handle = std::make_shared<WorkItem>(Task{});
  schedule(clock_.now() + interval, Entry{std::move(task), handle, interval});
  return handle;
}

bool ManualMainExecutor::onMainThread() const { return std::this_thread::get_id() == mainThread_; }

void ManualMainExecutor::requireMainThread(const char* what) const {
  if (onMainThread()) return;
  std::fprintf(stderr, "kestrune ManualMainExecutor::%s called off its main thread\n", what);
  std::abort();
}

ManualMainExecutor::Outcome ManualMainExecutor::runOne(TimePoint until) {
  TimePoint due;
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    const auto first = entries_.begin();
    if (first == entries_.end() || first->first.first > until) return Outcome::nothingDue;
    due = first->first.first;
    entry = std::move(first->second);
    // The entry is removed and the lock released before it runs, so the task can post or schedule,
    // which take mutex_ again, without deadlock.
    entries_.erase(first);
  }
  // The clock only moves forward; an overdue task runs with the clock left where it is.
  if (due > clock_.now()) clock_.set(due);
  // Its tasks are the main thread's work, held to the main thread's rules.
  const blocking_rule::MainThreadScope mainThread;
  if (entry.repeat) {
    if (entry.repeat->isCancelled()) return Outcome::dropped;
    entry.task();
    // The next due time is counted from this due time, not from the clock: with interval 5s and
    // due 10s it becomes 15s. The new sequence puts it behind other tasks due at that instant, and
    // a cancel made inside the task stops the reschedule.
    if (!entry.repeat->isCancelled()) schedule(due + entry.interval, std::move(entry));
    return Outcome::ran;
  }
  entry.task();
  return Outcome::ran;
}

std::size_t ManualMainExecutor::runPending(std::size_t limit) {
  requireMainThread("runPending");
  std::size_t ran = 0;
  while (ran < limit) {
    // Each pass reads the clock again, so tasks posted at the current time by a running task are
    // picked up in the same call; dropped entries are not counted against the limit.
    const Outcome outcome = runOne(clock_.now());
    if (outcome == Outcome::nothingDue) break;
    if (outcome == Outcome::ran) ++ran;
  }
  return ran;
}

bool ManualMainExecutor::pumpUntil(const std::function<bool()>& done, Duration timeout) {
  requireMainThread("pumpUntil");
  // A condition can turn true without any post (an atomic set by a worker), so the wait is
  // also cut into short slices.
  constexpr Duration slice = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // The sequence is read before pumping, so a post that arrives during runPending or done()
      // makes the wait below return at once instead of sleeping a slice.
      seen = nextSeq_;
    }
    runPending();
    if (done()) return true;
    const auto realNow = std::chrono::steady_clock::now();
    if (realNow >= deadline) return false;
    const auto wakeAt = std::min(deadline, realNow + slice);
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, wakeAt, [&] { return nextSeq_ != seen; });
  }
}

std::size_t ManualMainExecutor::advance(Duration by) {
  requireMainThread("advance");
  const TimePoint target = clock_.now() + std::max(by, Duration::zero());
  std::size_t ran = 0;
  std::size_t atThisInstant = 0;
  TimePoint instant = clock_.now();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const auto first = entries_.begin();
      if (first == entries_.end() || first->first.first > target) break;
      // A task that keeps re-posting itself stays at the same instant, so it is stopped after
      // defaultPumpLimit tasks there; the count restarts when the earliest due time moves later.
      if (first->first.first > instant) {
        instant = first->first.first;
        atThisInstant = 0;
      }
    }
    if (atThisInstant >= defaultPumpLimit) break;  // something re-posts itself without end
    const Outcome outcome = runOne(target);
    if (outcome == Outcome::nothingDue) break;
    if (outcome == Outcome::ran) ++ran;
    ++atThisInstant;
  }
  // The clock ends at the target even when nothing fell due.
  if (target > clock_.now()) clock_.set(target);
  return ran;
}

std::size_t ManualMainExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kestrune
