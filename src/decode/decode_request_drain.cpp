/*
 * Holds the clock helpers and the per-request barrier of decode exchanges. The drain enters its
 * dispatch group once when built and leaves it once in markServiceTerminal, so wait() blocks until
 * that first call. Actions registered before then are queued and run by that call; actions
 * registered later run at once in whenServiceTerminal.
 */
#include "decode/decode_request_drain.hpp"

namespace kestrune {

std::uint64_t decodeUptimeNanoseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

namespace decode_detail {

std::uint64_t nanoseconds(double seconds) noexcept {
  // The negated comparison also catches zero, negatives and −infinity; 1.5 seconds gives
  // 1,500,000,000.
  if (std::isnan(seconds) || !(seconds > 0.0)) return 0;
  if (std::isinf(seconds)) return std::numeric_limits<std::uint64_t>::max();
  const double product = seconds * 1'000'000'000.0;
  // 2^64 as a double: anything at or above it saturates.
  if (product >= 18'446'744'073'709'551'616.0) return std::numeric_limits<std::uint64_t>::max();
  // Truncates toward zero, so 0.1 nanoseconds gives 0.
  return static_cast<std::uint64_t>(product);
}

}  // namespace decode_detail

DecodeRequestDrain::DecodeRequestDrain(Action terminalAction) : terminalAction_(std::move(terminalAction)) {
  group_.enter();
}

std::shared_ptr<DecodeRequestDrain> DecodeRequestDrain::make(Action terminalAction) {
  return std::make_shared<DecodeRequestDrain>(std::move(terminalAction));
}

std::shared_ptr<DecodeRequestDrain> DecodeRequestDrain::alreadyTerminal() {
  auto drain = make([] {});
  (void)drain->markServiceTerminal();
  return drain;
}

bool DecodeRequestDrain::markServiceTerminal() {
  std::vector<Action> actions;
  std::shared_ptr<HostDecodeReplyMemory> memory;
  Action terminalAction;
  {
    std::lock_guard lock(lock_);
    if (terminal_) return false;
    terminal_ = true;
    // Everything is taken out under the lock and run after it is released, so an action may call
    // whenServiceTerminal, which then runs its action at once instead of blocking on the lock.
    actions.swap(actions_);
    memory = std::move(retainedReplyMemory_);
    terminalAction = std::move(terminalAction_);
  }
  if (terminalAction) terminalAction();
  for (auto& action : actions) {
    if (action) action();
  }
  // Released before the group is left, so that a waiter that wakes finds the memory gone
  // (unless it holds a reference itself).
  memory.reset();
  group_.leave();
  return true;
}

void DecodeRequestDrain::retainReplyMemoryThroughServiceTerminal(std::shared_ptr<HostDecodeReplyMemory> memory) {
  std::lock_guard lock(lock_);
  // Only the first memory is kept; a later one, or one offered after terminal, is not kept past
  // this call.
  if (terminal_ || retainedReplyMemory_) return;
  retainedReplyMemory_ = std::move(memory);
}

void DecodeRequestDrain::whenServiceTerminal(Action action) {
  {
    std::lock_guard lock(lock_);
    if (!terminal_) {
      actions_.push_back(std::move(action));
      return;
    }
  }
  if (action) action();
}

bool DecodeRequestDrain::isTerminal() const {
  std::lock_guard lock(lock_);
  return terminal_;
}

bool DecodeRequestDrain::wait(std::optional<Duration> timeout) const { return group_.wait(timeout); }

}  // namespace kestrune
