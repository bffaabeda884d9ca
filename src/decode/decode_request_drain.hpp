#pragma once
// The two small synchronisation objects of every exchange with the decode service: a reply box
// that takes the first of a reply, a transport error or a time-out against a monotonic deadline,
// and a per-request barrier that stays open until the service is known to be done with the
// request. Neither knows anything of connections or of the service.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/dispatch.hpp"
#include "shared/decode_reply_memory.hpp"

namespace kestrune {

// The first result of one message: the service's reply, a transport error reported by the
// connection, or no reply before the deadline (a reply at or after it counts as none).
template <class T>
struct DecodeReplyResult {
  struct Reply {
    T value;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct TransportError {
    friend bool operator==(const TransportError&, const TransportError&) = default;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  std::variant<Reply, TransportError, TimedOut> value;

  static DecodeReplyResult reply(T v) { return {Reply{std::move(v)}}; }
  static DecodeReplyResult transportError() { return {TransportError{}}; }
  static DecodeReplyResult timedOut() { return {TimedOut{}}; }

  bool isReply() const noexcept { return std::holds_alternative<Reply>(value); }
  bool isTransportError() const noexcept { return std::holds_alternative<TransportError>(value); }
  bool isTimedOut() const noexcept { return std::holds_alternative<TimedOut>(value); }
  const T* replyValue() const noexcept {
    const auto* r = std::get_if<Reply>(&value);
    return r ? &r->value : nullptr;
  }

  friend bool operator==(const DecodeReplyResult&, const DecodeReplyResult&) = default;
};

// Monotonic nanoseconds since an arbitrary start.
using DecodeNanosecondClock = std::function<std::uint64_t()>;
std::uint64_t decodeUptimeNanoseconds();

namespace decode_detail {
// Seconds to nanoseconds, saturating: +infinity and anything too large give the maximum; NaN,
// −infinity and anything not above zero give 0.
std::uint64_t nanoseconds(double seconds) noexcept;
}  // namespace decode_detail

// One message's reply box. Costs no thread: a semaphore and a deadline on a monotonic clock.
template <class T>
class OneShotDecodeReply {
 public:
  explicit OneShotDecodeReply(DecodeNanosecondClock clock = decodeUptimeNanoseconds) : clock_(std::move(clock)) {}
  OneShotDecodeReply(const OneShotDecodeReply&) = delete;
  OneShotDecodeReply& operator=(const OneShotDecodeReply&) = delete;

  // Sets the deadline once; false when a result or a deadline already exists.
  bool armTimeout(double after) {
    const std::uint64_t now = clock_();
    std::lock_guard lock(lock_);
    if (storedResult_ || deadlineNanoseconds_) return false;
    deadlineNanoseconds_ = saturatingAdd(now, decode_detail::nanoseconds(after));
    return true;
  }

  // True when this result was stored as offered. The first result wins; a reply at or after the
  // deadline is stored as a time-out.
  bool resolve(DecodeReplyResult<T> result) {
    const std::uint64_t now = clock_();
    {
      std::lock_guard lock(lock_);
      if (storedResult_) return false;
      if (!result.isTimedOut() && deadlineNanoseconds_ && now >= *deadlineNanoseconds_) {
        storedResult_ = DecodeReplyResult<T>::timedOut();
        semaphore_.signal();
        return false;
      }
      storedResult_ = std::move(result);
    }
    semaphore_.signal();
    return true;
  }

  // The result stored by the deadline (armed here with the same time-out when not armed yet).
  DecodeReplyResult<T> wait(double timeout) {
    (void)armTimeout(timeout);
    std::uint64_t deadline = 0;
    {
      std::lock_guard lock(lock_);
      if (storedResult_) return *storedResult_;
      deadline = deadlineNanoseconds_ ? *deadlineNanoseconds_ : clock_();
    }
    const std::uint64_t now = clock_();
    const std::uint64_t remaining = deadline > now ? deadline - now : 0;
    // Capped so that the conversion to the semaphore's duration cannot overflow; a box armed
    // for ever still wakes when its result comes.
    constexpr std::uint64_t kLongest = std::uint64_t{100} * 365 * 24 * 3600 * 1'000'000'000;
    const bool signalled = semaphore_.waitFor(
        std::chrono::nanoseconds(static_cast<std::int64_t>(remaining < kLongest ? remaining : kLongest)));
    if (!signalled) {
      std::lock_guard lock(lock_);
      if (!storedResult_) storedResult_ = DecodeReplyResult<T>::timedOut();
      semaphore_.signal();  // a second waiter wakes too
    }
    std::lock_guard lock(lock_);
    if (storedResult_) return *storedResult_;
    return DecodeReplyResult<T>::timedOut();
  }

 private:
  static std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  std::mutex lock_;
  Semaphore semaphore_{0};
  DecodeNanosecondClock clock_;
  std::optional<DecodeReplyResult<T>> storedResult_;
  std::optional<std::uint64_t> deadlineNanoseconds_;
};

// The barrier of one request: open until the service is known to be done with it (it replied,
// or its process is verified gone), keeping the reply memory mapped until then, because a
// service that is still working may still write into it.
class DecodeRequestDrain {
 public:
  using Action = std::function<void()>;

  // Enters the group once.
  explicit DecodeRequestDrain(Action terminalAction);
  static std::shared_ptr<DecodeRequestDrain> make(Action terminalAction);
  // A drain that is terminal from the start: for refusals before anything reached the service.
  static std::shared_ptr<DecodeRequestDrain> alreadyTerminal();

  DecodeRequestDrain(const DecodeRequestDrain&) = delete;
  DecodeRequestDrain& operator=(const DecodeRequestDrain&) = delete;

  // Turns the drain terminal: runs the terminal action, then the registered actions in order,
  // leaves the group and drops the retained memory. True on the first call only. Never call it
  // while holding a lock that the terminal action takes.
  bool markServiceTerminal();
  // Keeps the memory alive until terminal; ignored once terminal or when memory is retained.
  void retainReplyMemoryThroughServiceTerminal(std::shared_ptr<HostDecodeReplyMemory> memory);
  // Runs the action when the drain turns terminal, or at once on this thread when it already is.
  void whenServiceTerminal(Action action);

  bool isTerminal() const;
  // Waits for the service to be done; false when the time-out passed first.
  bool wait(std::optional<Duration> timeout = std::nullopt) const;
  // The group entered at creation and left when terminal.
  const DispatchGroup& group() const noexcept { return group_; }

 private:
  mutable std::mutex lock_;
  mutable DispatchGroup group_;
  Action terminalAction_;
  bool terminal_ = false;
  std::vector<Action> actions_;
  std::shared_ptr<HostDecodeReplyMemory> retainedReplyMemory_;
};

}  // namespace kestrune
