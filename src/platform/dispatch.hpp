#pragma once
// Work queues in the manner the system was designed around: serial queues with one
// thread each, concurrent queues that grow a thread per blocked task, groups, cancellable
// work items, delayed work and a counting semaphore.
//
// Every queue keeps its state in shared ownership with its threads, so a queue object may
// be destroyed while a task is still blocked inside it (a read stuck on a dying card):
// the destructor never joins such a thread, and the thread exits on its own once the
// task returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace kestrune {

// Quality of service is carried for the record only: Linux threads here all run at the
// default priority, and nothing in the system depends on the ordering it would give.
enum class QualityOfService { unspecified, background, utility, userInitiated, userInteractive };

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// A counting semaphore whose wait can time out.
class Semaphore {
 public:
  explicit Semaphore(std::int64_t initial = 0);
  void signal();
  void wait();
  // Returns false when the time-out passed before a signal could be taken.
  bool waitFor(Duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t count_;
};

// A block of work that can be cancelled before it runs. Cancelling does not stop a
// running block; the block may poll isCancelled().
class WorkItem {
 public:
  explicit WorkItem(Task work);
  void perform();  // runs the work unless cancelled; at most once
  void cancel();
  bool isCancelled() const;

 private:
  mutable std::mutex mutex_;
  Task work_;
  bool cancelled_ = false;
  bool performed_ = false;
};

// asyncAfter on either kind of queue waits on one process-wide timer thread. A delayed task
// whose queue is destroyed before it falls due is dropped (and its captures released at
// once): the object that owned the queue is usually gone too, and running its work then
// would touch freed memory. A task submitted with async that lets an exception escape ends
// the process with a message naming its queue.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(Task task) = 0;
  // Runs the task after the delay; returns at once.
  virtual void asyncAfter(Duration delay, Task task) = 0;
  // Convenience: submit a cancellable item.
  void async(const std::shared_ptr<WorkItem>& item) {
    async([item] { item->perform(); });
  }
};

// One thread, tasks in submission order, never two at once.
class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label, QualityOfService qos = QualityOfService::unspecified);
  // Lets the queued tasks finish and joins the thread, unless called from the queue's own
  // thread, in which case the thread is left to finish on its own.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const override;
  void async(Task task) override;
  using DispatchQueue::async;
  void asyncAfter(Duration delay, Task task) override;
  // Runs the task on the queue and waits for it; an exception the task throws is rethrown
  // here, unchanged. Calling it from the queue's own thread is a programming error (it
  // would wait for itself) and aborts.
  void sync(const Task& task);
  template <class F>
  auto syncResult(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    if constexpr (std::is_void_v<Result>) {
      sync([&] { f(); });
    } else if constexpr (std::is_reference_v<Result>) {
      std::remove_reference_t<Result>* out = nullptr;
      sync([&] { out = &f(); });
      return static_cast<Result>(*out);
    } else {
      std::optional<Result> out;
      sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }
  // True on the queue's own thread, that is, inside one of its tasks.
  bool isCurrent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs tasks at once on as many threads as there are tasks waiting, up to maxThreads;
// idle threads retire after a while. A task that blocks costs one thread, never the queue.
class ConcurrentQueue final : public DispatchQueue {
 public:
  explicit ConcurrentQueue(std::string label, QualityOfService qos = QualityOfService::unspecified,
                           int maxThreads = 64);
  ~ConcurrentQueue() override;  // never joins: blocked tasks keep their thread to themselves
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  const std::string& label() const override;
  void async(Task task) override;
  using DispatchQueue::async;
  void asyncAfter(Duration delay, Task task) override;
  // Threads currently alive (busy or idle); for tests and diagnostics.
  int threadCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Counts outstanding work; wait blocks until it is zero, notify runs a task then.
class DispatchGroup {
 public:
  DispatchGroup();
  void enter();
  void leave();  // a leave without a matching enter aborts, as it is a programming error
  // Returns false when the time-out passed with work still outstanding.
  bool wait(std::optional<Duration> timeout = std::nullopt);
  // Runs the task on the queue once the count is zero (at once if it is zero now).
  void notify(std::shared_ptr<DispatchQueue> queue, Task task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
