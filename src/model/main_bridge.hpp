#pragma once
// The few answers that work on the model's queues needs from main-thread state (may media work
// start, is this generation still current) are asked on the main thread while the worker waits.
// That is safe only under one rule, checked where the blocking rule is (platform/blocking_rule):
// the main thread never waits on a model queue or group, and no worker waits on the main thread
// while it holds a lock that the main thread takes. Break either half and the two threads can
// wait on each other for ever.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/blocking_rule.hpp"
#include "platform/main_executor.hpp"

namespace kestrune {

namespace deadlock_rule {

// The two main-thread rules are switched on and off together.
using blocking_rule::kChecked;

// Prints what broke the rule and stops the process.
[[noreturn]] void violated(std::string_view what);

// Model locks held by the calling thread (counted only where the rule is checked).
int modelLocksHeld() noexcept;

// When checked: stops the process when the calling thread is the main thread.
void requireOffMain(const MainExecutor& main, std::string_view what);

}  // namespace deadlock_rule

// A lock of the model's own state that the main thread also takes (the preview lock, the copy
// control). It counts itself as held on its thread where the rule is checked, so that a worker
// that tries to wait on the main thread while holding one is caught. Use with std::lock_guard.
class ModelMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mutex_;
};

class MainBridge {
 public:
  explicit MainBridge(std::shared_ptr<MainExecutor> main);
  MainBridge(const MainBridge&) = delete;
  MainBridge& operator=(const MainBridge&) = delete;

  const std::shared_ptr<MainExecutor>& main() const { return main_; }
  bool onMainThread() const { return main_->onMainThread(); }

  // Runs the body on the main thread and gives its result: at once when already there, else
  // posted while the caller waits. Nothing when the bridge was closed before the body ran: the
  // model is going away and its state may no longer be read. A worker must not call this
  // while holding a ModelMutex.
  template <class Body>
  auto sync(Body&& body) -> std::optional<std::invoke_result_t<Body&>> {
    using Result = std::invoke_result_t<Body&>;
    static_assert(!std::is_void_v<Result> && !std::is_reference_v<Result>);
    if (main_->onMainThread()) return body();
    if (deadlock_rule::kChecked && deadlock_rule::modelLocksHeld() > 0) {
      deadlock_rule::violated("a worker waited on the main thread while holding a model lock");
    }
    // Held here too: the bridge object itself may go while this thread still waits.
    const std::shared_ptr<State> state = state_;
    auto answer = std::make_shared<std::optional<Result>>();
    main_->post([state, answer, body = std::forward<Body>(body)]() mutable {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) return;
      }
      // Closing happens on this same thread, so the model is alive for the whole body.
      Result value = body();
      std::lock_guard lock(state->mutex);
      *answer = std::move(value);
      state->changed.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return answer->has_value() || state->closed; });
    return std::move(*answer);
  }

  // Main thread, as the model goes away: every waiting worker gets nothing, at once, and no
  // body still posted will run.
  void close();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
  };

  const std::shared_ptr<MainExecutor> main_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrune
