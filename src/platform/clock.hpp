#pragma once
// The time source for anything that schedules against the monotonic clock, so that tests
// can move time by hand instead of waiting for it.

#include <chrono>
#include <mutex>

namespace kestrune {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class LiveClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to. It never goes backwards, as a steady clock may not:
// a test that tries is wrong, and aborts.
class FakeClock final : public Clock {
 public:
  // Starts an hour after the clock's epoch, so that a default time_point (often used as
  // "never") is never mistaken for the present.
  explicit FakeClock(
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point(std::chrono::hours(1)));

  std::chrono::steady_clock::time_point now() const override;
  void set(std::chrono::steady_clock::time_point to);
  void advance(std::chrono::steady_clock::duration by);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
};

}  // namespace kestrune
