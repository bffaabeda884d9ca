#pragma once
// Large HEIF photos (a camera's 45 MP picture costs several processor-seconds, nearly all of it
// in the HEVC decoder) take turns. One such decode already keeps every processor busy through
// the tile threads, so decoding many of them at once only makes all of them end late: with
// enough in flight, past the call's watchdog, which then ends the service with every request
// it holds. Taking turns in order of arrival, the first ones end early; a call whose turn does
// not come within its start window, or comes too late for the decode to end in time at the
// pace the last one took, gives up with no thumbnail, its reply well inside the watchdog. A
// decode that hangs on its turn still runs into the watchdog.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

// Seconds on the monotonic clock.
using MonotonicSeconds = std::function<double()>;
MonotonicSeconds monotonicSeconds();

// How long after a thumbnail call arrives a heavy decode may still start.
inline constexpr double kHeavyDecodeStartWindowSeconds = 10.0;
// When a heavy decode that had to wait for its turn must be expected to end, counted from the
// call's arrival: inside the call's 17 s with room for a misjudged pace, and before the
// application stops waiting for the reply (15 s).
inline constexpr double kHeavyDecodeEndSeconds = 13.0;

// The time one thumbnail call has to start heavy work. It closes once and stays closed.
class DecodeStartWindow {
 public:
  // Without an arrival time, only closing the window limits the wait.
  explicit DecodeStartWindow(std::optional<double> arrivalSeconds = std::nullopt) : arrival_(arrivalSeconds) {}
  DecodeStartWindow(const DecodeStartWindow&) = delete;
  DecodeStartWindow& operator=(const DecodeStartWindow&) = delete;

  // Wakes a call that is waiting for its turn.
  void close();
  bool isOpen() const;
  // Whether a heavy decode of this call gave up for lack of time: no other attempt at the
  // photo could start one either.
  bool turnedAway() const;

 private:
  friend class HeavyDecodeGate;
  const std::optional<double> arrival_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool turnedAway_ = false;
  std::function<void()> wake_;  // set while the call waits at a gate
};

class HeavyDecodeGate {
 public:
  // Photos of more pixels than this take turns (a 12 MP phone photo does; a 4 MP one and the
  // service's own samples do not).
  static constexpr std::int64_t kHeavyPixels = 4'194'304;

  // One heavy decode's turn; ends when destroyed. Empty for a photo that needs none.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn() { end(); }
    // Lets the next one in before the decode's own clean-up is done.
    void end();

   private:
    friend class HeavyDecodeGate;
    explicit Turn(HeavyDecodeGate* gate) : gate_(gate) {}
    HeavyDecodeGate* gate_ = nullptr;
  };

  explicit HeavyDecodeGate(MonotonicSeconds clock = monotonicSeconds()) : clock_(std::move(clock)) {}
  HeavyDecodeGate(const HeavyDecodeGate&) = delete;
  HeavyDecodeGate& operator=(const HeavyDecodeGate&) = delete;

  static HeavyDecodeGate& shared();

  // For a photo of `pixels` pixels: an empty turn at once when it is not heavy; at once too
  // when no heavy decode runs or waits. Otherwise the turn when it comes, after every heavy
  // decode that asked before it, unless the window closes first or, by then, the decode would
  // be expected to end past kHeavyDecodeEndSeconds after the call's arrival at the pace of the
  // last turn (per pixel). No value when the call gives up (also when its window was closed
  // already); the window then says so.
  std::optional<Turn> enter(std::int64_t pixels, DecodeStartWindow& window);

  // Calls waiting for a turn (for tests).
  std::size_t waiting() const;

 private:
  struct Waiter {};
  void leave();

  MonotonicSeconds clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  std::list<const Waiter*> queue_;  // in order of arrival
  std::int64_t turnPixels_ = 0;     // of the turn being taken
  double turnStart_ = 0;
  std::optional<double> secondsPerPixel_;  // of the last turn taken
};

}  // namespace kestrune
