#include "platform/dispatch.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle workers of a concurrent queue retire after this long without work.
constexpr Duration idleWorkerLifetime = std::chrono::seconds(2);

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "kestrune dispatch: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Linux keeps 15 characters of a thread name. Reverse-DNS labels share their leading
// components, so the leading ones are dropped first: "com.example.app.scan" names its
// thread "scan", which is what one wants to see in a debugger.
std::string threadNameFor(const std::string& label) {
  constexpr std::size_t limit = 15;
  std::string name = label;
  while (name.size() > limit) {
    const auto dot = name.find('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) break;
    name.erase(0, dot + 1);
  }
  if (name.size() > limit) name.resize(limit);
  return name;
}

void nameCurrentThread(const std::string& label) {
  const std::string name = threadNameFor(label);
  if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
}

// A task escaping with an exception would otherwise end in std::terminate with no word of
// which queue it came from.
void runTask(const std::string& label, Task& task) {
  try {
    task();
  } catch (const std::exception& error) {
    fatal("a task on queue \"" + label + "\" threw: " + error.what());
  } catch (...) {
    fatal("a task on queue \"" + label + "\" threw a non-standard exception");
  }
}

// One shared timer thread for all delayed work. It is started on first use and never
// stopped: it is leaked on purpose so that no static destructor has to join it at exit.
class Timer {
 public:
  static Timer& shared() {
    static Timer* const timer = new Timer();
    return *timer;
  }

  // `fire` runs on the timer thread once `due` has passed, unless the owner's entries were
  // cancelled first. It must be quick: it only hands work on to a queue.
  void schedule(SteadyClock::time_point due, const void* owner, Task fire) {
    std::lock_guard lock(mutex_);
    ensureStartedLocked();
    entries_.emplace(Key{due, nextSeq_++}, Entry{owner, std::move(fire)});
    cv_.notify_one();
  }

  // Drops the owner's pending entries; their tasks are destroyed on the calling thread.
  void cancel(const void* owner) {
    std::vector<Task> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.owner == owner) {
          dropped.push_back(std::move(it->second.fire));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  using Key = std::pair<SteadyClock::time_point, std::uint64_t>;
  struct Entry {
    const void* owner;
    Task fire;
  };

  Timer() = default;

  void ensureStartedLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    nameCurrentThread("dispatch.timer");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = entries_.begin();
      // A copy: the entry may be cancelled, and its key freed, while we wait.
      const SteadyClock::time_point due = first->first.first;
      if (due > SteadyClock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      Task fire = std::move(first->second.fire);
      entries_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  std::uint64_t nextSeq_ = 0;
  bool started_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Semaphore

Semaphore::Semaphore(std::int64_t initial) : count_(initial) {}

// Notified under the lock: a waiter that returns may destroy the semaphore at once, so
// signal must not touch it after releasing the mutex.
void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(Duration timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

// ---------------------------------------------------------------------------------------
// WorkItem

WorkItem::WorkItem(Task work) : work_(std::move(work)) {}

void WorkItem::perform() {
  Task work;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || performed_) return;
    performed_ = true;
    work = std::move(work_);
    work_ = nullptr;
  }
  if (work) work();
}

void WorkItem::cancel() {
  Task released;  // the captures go when this returns, outside the lock
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  released = std::move(work_);
  work_ = nullptr;
}

bool WorkItem::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// ---------------------------------------------------------------------------------------
// SerialQueue

struct SerialQueue::State {
  State(std::string l, QualityOfService q) : label(std::move(l)), qos(q) {}

  const std::string label;
  const QualityOfService qos;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  bool stopping = false;
  std::thread thread;
  std::thread::id threadId;

  // Delayed work is refused once the queue is going away; direct submissions are still
  // taken so that a task running during the drain may queue its follow-up.
  bool enqueue(Task task, bool delayed) {
    {
      std::lock_guard lock(mutex);
      if (delayed && stopping) return false;
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
    return true;
  }

  static void run(const std::shared_ptr<State>& self) {
    nameCurrentThread(self->label);
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->cv.wait(lock, [&] { return self->stopping || !self->tasks.empty(); });
      if (self->tasks.empty()) return;  // stopping and drained
      Task task = std::move(self->tasks.front());
      self->tasks.pop_front();
      lock.unlock();
      runTask(self->label, task);
      task = nullptr;
      lock.lock();
    }
  }
};

SerialQueue::SerialQueue(std::string label, QualityOfService qos)
    : state_(std::make_shared<State>(std::move(label), qos)) {
  std::lock_guard lock(state_->mutex);
  state_->thread = std::thread([self = state_] { State::run(self); });
  state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
  Timer::shared().cancel(state_.get());
  std::thread thread;
  bool own;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
    own = state_->threadId == std::this_thread::get_id();
  }
  state_->cv.notify_all();
  if (own) {
    thread.detach();  // we are inside one of its tasks; it drains and ends on its own
  } else if (thread.joinable()) {
    thread.join();
  }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::async(Task task) { state_->enqueue(std::move(task), false); }

void SerialQueue::asyncAfter(Duration delay, Task task) {
  std::weak_ptr<State> weak = state_;
  Timer::shared().schedule(SteadyClock::now() + delay, state_.get(), [weak, task = std::move(task)]() mutable {
    if (auto state = weak.lock()) state->enqueue(std::move(task), true);
  });
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    fatal("SerialQueue::sync called from a task of queue \"" + state_->label + "\": the queue would wait for itself");
  }
  Semaphore done;
  std::exception_ptr error;
  async([&] {
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    done.signal();
  });
  done.wait();
  if (error) std::rethrow_exception(error);
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->threadId == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------------------
// ConcurrentQueue

struct ConcurrentQueue::State {
  State(std::string l, QualityOfService q, int max) : label(std::move(l)), qos(q), maxThreads(max) {}

  const std::string label;
  const QualityOfService qos;
  const int maxThreads;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  int threads = 0;      // alive, busy or idle
  int idle = 0;         // waiting for work and not yet claimed by a submission
  int wakeTokens = 0;   // idle workers claimed by a submission but not yet awake
  bool closed = false;  // the queue object is gone

  // Every submission either claims an idle worker, starts a new one, or (at the limit)
  // waits for a busy worker to come back for it; so no task can sit behind idle threads.
  static bool enqueue(const std::shared_ptr<State>& self, Task task, bool delayed) {
    std::unique_lock lock(self->mutex);
    if (delayed && self->closed) return false;
    self->tasks.push_back(std::move(task));
    if (self->idle > 0) {
      --self->idle;
      ++self->wakeTokens;
      lock.unlock();
      self->cv.notify_one();
      return true;
    }
    if (self->threads >= self->maxThreads) return true;
    ++self->threads;
    try {
      std::thread([self] { run(self); }).detach();
    } catch (const std::system_error& error) {
      --self->threads;
      if (self->threads == 0) {
        fatal("queue \"" + self->label + "\" cannot start a thread: " + error.what());
      }
      // a busy worker picks the task up when it is free
    }
    return true;
  }

  static void run(const std::shared_ptr<State>& self) {
    nameCurrentThread(self->label);
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->tasks.empty()) {
        Task task = std::move(self->tasks.front());
        self->tasks.pop_front();
        lock.unlock();
        runTask(self->label, task);
        task = nullptr;
        lock.lock();
        continue;
      }
      if (self->closed) break;
      ++self->idle;
      const bool woken =
          self->cv.wait_for(lock, idleWorkerLifetime, [&] { return self->wakeTokens > 0 || self->closed; });
      if (self->wakeTokens > 0) {
        --self->wakeTokens;  // our idle slot was already given up by the submitter
        continue;
      }
      --self->idle;
      if (!woken) break;  // idle too long
      // closed: loop once more to drain anything left, then leave
    }
    --self->threads;
  }
};

ConcurrentQueue::ConcurrentQueue(std::string label, QualityOfService qos, int maxThreads)
    : state_(std::make_shared<State>(std::move(label), qos, maxThreads < 1 ? 1 : maxThreads)) {}

ConcurrentQueue::~ConcurrentQueue() {
  Timer::shared().cancel(state_.get());
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();  // idle workers leave now; busy ones after their queued work
}

const std::string& ConcurrentQueue::label() const { return state_->label; }

void ConcurrentQueue::async(Task task) { State::enqueue(state_, std::move(task), false); }

void ConcurrentQueue::asyncAfter(Duration delay, Task task) {
  std::weak_ptr<State> weak = state_;
  Timer::shared().schedule(SteadyClock::now() + delay, state_.get(), [weak, task = std::move(task)]() mutable {
    if (auto state = weak.lock()) State::enqueue(state, std::move(task), true);
  });
}

int ConcurrentQueue::threadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

// ---------------------------------------------------------------------------------------
// DispatchGroup

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::int64_t count = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() {
  // A waiter may destroy the group as soon as the count is zero; the state is ours to keep.
  const std::shared_ptr<State> state = state_;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, Task>> due;
  {
    std::lock_guard lock(state->mutex);
    if (state->count <= 0) fatal("DispatchGroup::leave without a matching enter");
    if (--state->count > 0) return;
    due.swap(state->notifications);
    state->cv.notify_all();
  }
  for (auto& [queue, task] : due) queue->async(std::move(task));
}

bool DispatchGroup::wait(std::optional<Duration> timeout) {
  std::unique_lock lock(state_->mutex);
  const auto empty = [&] { return state_->count == 0; };
  if (!timeout) {
    state_->cv.wait(lock, empty);
    return true;
  }
  return state_->cv.wait_for(lock, *timeout, empty);
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(std::move(queue), std::move(task));
      return;
    }
  }
  queue->async(std::move(task));
}

}  // namespace kestrune
