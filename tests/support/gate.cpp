/*
 * Gate keeps its flag and both counters under one mutex and one condition variable, and each
 * change to any of them notifies all waiters, so threads blocked in pass and a test blocked in
 * waitForWaiting both wake.
 */
#include "support/gate.hpp"

namespace kestrune::testing {

void Gate::pass() {
  std::unique_lock lock(mutex_);
  if (open_) return;
  ++waiting_;
  ++arrivals_;
  // Wakes a test blocked in waitForWaiting so it sees the raised count before this thread goes to
  // sleep.
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  --waiting_;
  changed_.notify_all();
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t Gate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

bool Gate::waitForWaiting(std::size_t count, std::chrono::milliseconds safety) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safety, [&] { return waiting_ >= count; });
}

}  // namespace kestrune::testing
