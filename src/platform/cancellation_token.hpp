#pragma once
#include <mutex>

namespace kestrune {

// A token that only ever goes from not cancelled to cancelled: the one who started a piece of
// work cancels it, and the work reads it at its own tests from any thread.
class CancellationToken {
 public:
  void cancel() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
  }
  bool isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
  }

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

}  // namespace kestrune
