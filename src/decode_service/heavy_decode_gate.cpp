#include "decode_service/heavy_decode_gate.hpp"

#include <algorithm>
#include <chrono>

namespace kestrune {

MonotonicSeconds monotonicSeconds() {
  return [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

void DecodeStartWindow::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wake = wake_;
  }
  // Outside the window's lock: the gate takes its own lock first, then the window's.
  if (wake) wake();
}

bool DecodeStartWindow::isOpen() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

bool DecodeStartWindow::turnedAway() const {
  std::lock_guard lock(mutex_);
  return turnedAway_;
}

HeavyDecodeGate& HeavyDecodeGate::shared() {
  static HeavyDecodeGate* gate = new HeavyDecodeGate();  // never destroyed: decodes may outlive exit
  return *gate;
}

std::optional<HeavyDecodeGate::Turn> HeavyDecodeGate::enter(std::int64_t pixels, DecodeStartWindow& window) {
  if (pixels <= kHeavyPixels) return Turn();
  const Waiter self;
  std::unique_lock lock(mutex_);
  const auto setWake = [&window](std::function<void()> wake) {
    std::lock_guard windowLock(window.mutex_);
    window.wake_ = std::move(wake);
  };
  const auto turnAway = [&window] {
    std::lock_guard windowLock(window.mutex_);
    window.turnedAway_ = true;
  };
  const auto take = [&] {
    busy_ = true;
    turnPixels_ = pixels;
    turnStart_ = clock_();
    return Turn(this);
  };
  if (!window.isOpen()) {
    turnAway();
    return std::nullopt;
  }
  // Nothing to wait for: starting now is the soonest this photo can be done.
  if (!busy_ && queue_.empty()) return take();

  queue_.push_back(&self);
  setWake([this] {
    std::lock_guard gateLock(mutex_);
    changed_.notify_all();
  });
  const auto leaveQueue = [&] {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
    setWake(nullptr);
    changed_.notify_all();  // the one behind may be first now
  };
  for (;;) {
    // Checked first: once the window has closed, no heavy decode of the call starts.
    if (!window.isOpen()) {
      leaveQueue();
      turnAway();
      return std::nullopt;
    }
    if (!busy_ && queue_.front() == &self) {
      if (window.arrival_ && secondsPerPixel_) {
        const double end = clock_() + *secondsPerPixel_ * static_cast<double>(pixels);
        if (end - *window.arrival_ > kHeavyDecodeEndSeconds) {
          leaveQueue();
          turnAway();
          return std::nullopt;
        }
      }
      queue_.pop_front();
      setWake(nullptr);
      return take();
    }
    changed_.wait(lock);
  }
}

std::size_t HeavyDecodeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void HeavyDecodeGate::leave() {
  std::lock_guard lock(mutex_);
  busy_ = false;
  const double took = clock_() - turnStart_;
  if (took >= 0 && turnPixels_ > 0) secondsPerPixel_ = took / static_cast<double>(turnPixels_);
  changed_.notify_all();
}

void HeavyDecodeGate::Turn::end() {
  if (gate_ == nullptr) return;
  std::exchange(gate_, nullptr)->leave();
}

}  // namespace kestrune
