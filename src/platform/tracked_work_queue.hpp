#pragma once
// A serial background queue that also knows whether it holds work queued or running, so
// that its owner can tell whether background work is still going on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch.hpp"

namespace kestrune {

namespace queue_labels {
inline constexpr const char* meta = "com.ambervale.thekestrune.meta";        // utility
inline constexpr const char* scan = "com.ambervale.thekestrune.scan";        // utility
inline constexpr const char* recover = "com.ambervale.thekestrune.recover";  // utility
inline constexpr const char* preview = "com.ambervale.thekestrune.preview";  // user-initiated
inline constexpr const char* readWatchdog = "com.ambervale.thekestrune.readwatchdog";
inline constexpr const char* copyWatchdog = "com.ambervale.thekestrune.copywatchdog";
}  // namespace queue_labels

class TrackedWorkQueue {
 public:
  TrackedWorkQueue(std::string label, QualityOfService qos);
  TrackedWorkQueue(const TrackedWorkQueue&) = delete;
  TrackedWorkQueue& operator=(const TrackedWorkQueue&) = delete;

  // Counted before it is queued, so a reader after this returns sees it outstanding.
  void async(Task work);

  // Runs `work` on the queue and waits; returns its result or rethrows its exception
  // unchanged, in both cases after the count has been lowered. Must not be called from a
  // task of this same queue (that aborts).
  template <class F>
  auto sync(F&& work) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    counter_->increment();
    const Lowering lowering{*counter_};
    if constexpr (std::is_void_v<Result>) {
      queue_.sync([&] { work(); });
    } else if constexpr (std::is_reference_v<Result>) {
      std::remove_reference_t<Result>* out = nullptr;
      queue_.sync([&] { out = &work(); });
      return static_cast<Result>(*out);
    } else {
      std::optional<Result> out;
      queue_.sync([&] { out.emplace(work()); });
      return std::move(*out);
    }
  }

  bool hasOutstandingWork() const;
  const std::string& label() const { return queue_.label(); }

 private:
  // Shared with the queued blocks, so that the count stays valid for a block that is still
  // to finish when the queue object is destroyed from inside one of its own tasks.
  struct Counter {
    void increment();
    void decrement();
    bool positive() const;

    mutable std::mutex lock;
    std::int64_t outstanding = 0;
  };
  struct Lowering {
    Counter& counter;
    ~Lowering() { counter.decrement(); }
  };

  std::shared_ptr<Counter> counter_;
  SerialQueue queue_;
};

}  // namespace kestrune
