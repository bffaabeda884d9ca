/*
 * Sets up the two process-wide limits that every connection draws on. One concurrent queue bounds
 * how many submitted tasks run at once. A counting semaphore bounds how many of those tasks may
 * hold a staged copy at the same time.
 */
#include "decode_service/decode_service_executor.hpp"

#include <algorithm>

namespace kestrune {

// The bound is clamped before it sizes the queue. For example, 0 becomes 1 and 100 becomes 16.
DecodeServiceExecutor::DecodeServiceExecutor(std::int64_t maximumConcurrentOperations)
    : maximum_(std::clamp<std::int64_t>(maximumConcurrentOperations, 1, kMaximumConcurrentOperations)),
      queue_(std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.decode.operations",
                                               QualityOfService::userInitiated, static_cast<int>(maximum_))) {}

const std::shared_ptr<DecodeServiceExecutor>& DecodeServiceExecutor::shared() {
  // The function-local static is built once, on the first call, and then shared by every later
  // caller.
  static const auto executor = std::make_shared<DecodeServiceExecutor>(kMaximumConcurrentOperations);
  return executor;
}

void DecodeServiceExecutor::submit(std::function<void()> work) { queue_->async(std::move(work)); }

DecodeStagingBudget::DecodeStagingBudget(std::int64_t slots) : slots_(slots), semaphore_(slots) {}

const std::shared_ptr<DecodeStagingBudget>& DecodeStagingBudget::shared() {
  static const auto budget = std::make_shared<DecodeStagingBudget>(kSharedSlots);
  return budget;
}

// True only when a slot was taken within the timeout.
bool DecodeStagingBudget::wait(Duration timeout) { return semaphore_.waitFor(timeout); }

void DecodeStagingBudget::signal() { semaphore_.signal(); }

}  // namespace kestrune
