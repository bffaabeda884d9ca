#pragma once
// "The main thread" as the application model sees it: the one thread on which its state is
// published. The application's implementation sits on the Qt event loop; tests use
// ManualMainExecutor, which runs nothing until the test pumps it and keeps virtual time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clock.hpp"
#include "platform/dispatch.hpp"

namespace kestrune {

class MainExecutor {
 public:
  virtual ~MainExecutor() = default;
  // All of these may be called from any thread.
  virtual void post(Task task) = 0;
  virtual void postAfter(Duration delay, Task task) = 0;
  // Runs the task every `interval` (first after one interval) until the returned item is
  // cancelled. The item is a handle only: performing it does nothing.
  virtual std::shared_ptr<WorkItem> every(Duration interval, Task task) = 0;
  virtual bool onMainThread() const = 0;
  // At once when already on the main thread, else posted.
  void runOnMain(Task task) {
    if (onMainThread()) {
      task();
    } else {
      post(std::move(task));
    }
  }
};

// The thread that creates it is its main thread, and only that thread may pump it.
class ManualMainExecutor final : public MainExecutor {
 public:
  // A task that keeps posting itself stops a pump after this many tasks instead of hanging it.
  static constexpr std::size_t defaultPumpLimit = 10'000;

  ManualMainExecutor();
  ManualMainExecutor(const ManualMainExecutor&) = delete;
  ManualMainExecutor& operator=(const ManualMainExecutor&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  std::shared_ptr<WorkItem> every(Duration interval, Task task) override;
  bool onMainThread() const override;

  // Runs every task due at the current virtual time, in due order, including tasks those
  // tasks post, up to `limit` tasks. Returns how many ran.
  std::size_t runPending(std::size_t limit = defaultPumpLimit);
  // Pumps until `done` holds or `timeout` of real time has passed, sleeping on the arrival of
  // work from other threads in between. Virtual time does not move. Returns `done()`.
  bool pumpUntil(const std::function<bool()>& done, Duration timeout);
  // Moves virtual time forward by `by`, running what falls due on the way in due order, with
  // the clock set to each task's due time while it runs. Returns how many tasks ran.
  std::size_t advance(Duration by);

  // Tasks waiting, due now or later (repeating ones count once).
  std::size_t pendingCount() const;
  FakeClock& clock() { return clock_; }
  const FakeClock& clock() const { return clock_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Key = std::pair<TimePoint, std::uint64_t>;
  struct Entry {
    Task task;
    std::shared_ptr<WorkItem> repeat;  // set for repeating tasks
    Duration interval{};
  };

  void schedule(TimePoint due, Entry entry);
  void requireMainThread(const char* what) const;
  enum class Outcome { ran, dropped, nothingDue };
  // Runs the earliest entry if it is due by `until`.
  Outcome runOne(TimePoint until);

  const std::thread::id mainThread_;
  FakeClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<Key, Entry> entries_;
  std::uint64_t nextSeq_ = 0;
};

}  // namespace kestrune
