/*
 * Implements the hand-moved test clock: every read and move takes the mutex, and a request that
 * would move time backwards prints a message and aborts instead of taking effect.
 */
#include "platform/clock.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrune {

namespace {
[[noreturn]] void backwards() {
  std::fputs("kestrune FakeClock: a steady clock cannot go backwards\n", stderr);
  std::abort();
}
}  // namespace

FakeClock::FakeClock(std::chrono::steady_clock::time_point start) : now_(start) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::set(std::chrono::steady_clock::time_point to) {
  std::lock_guard lock(mutex_);
  if (to < now_) backwards();
  now_ = to;
}

// A negative step is refused; a zero step is allowed and changes nothing.
void FakeClock::advance(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(mutex_);
  if (by < std::chrono::steady_clock::duration::zero()) backwards();
  now_ += by;
}

}  // namespace kestrune
