#pragma once
// The process-wide limits on decode work: at most 16 requests decode at once, whatever the
// number of connections, and at most 4 of them hold a staged copy of a photo.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch.hpp"

namespace kestrune {

class DecodeServiceExecutor {
 public:
  static constexpr std::int64_t kMaximumConcurrentOperations = 16;

  // The bound is clamped to 1…16.
  explicit DecodeServiceExecutor(std::int64_t maximumConcurrentOperations);

  static const std::shared_ptr<DecodeServiceExecutor>& shared();

  std::int64_t maximumConcurrentOperations() const noexcept { return maximum_; }
  // Runs the work once, in submission order as slots free up; nothing is cancelled.
  void submit(std::function<void()> work);

 private:
  std::int64_t maximum_;
  std::shared_ptr<ConcurrentQueue> queue_;
};

class DecodeStagingBudget {
 public:
  static constexpr std::int64_t kSharedSlots = 4;
  // How long a request waits for a slot before it gives the staged attempt up.
  static constexpr std::chrono::milliseconds kSlotWait{5000};

  explicit DecodeStagingBudget(std::int64_t slots);

  static const std::shared_ptr<DecodeStagingBudget>& shared();

  std::int64_t slots() const noexcept { return slots_; }
  // False when no slot came free in time; the caller then must not signal.
  bool wait(Duration timeout);
  // Gives back a slot taken by a successful wait, exactly once.
  void signal();

 private:
  std::int64_t slots_;
  Semaphore semaphore_;
};

}  // namespace kestrune
