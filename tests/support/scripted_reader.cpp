/*
 * Implements the scripted reader. The rule builders append to one list under the mutex. Each read
 * takes a number, logs itself and picks the first matching rule under that same lock, then acts on
 * the rule after the lock is released. Reads that match no rule, blocked reads once their gate
 * passes, and short reads all end in the inner reader. The log and the rules share the mutex, so
 * callCount and calls see a consistent log while reads run.
 */
#include "support/scripted_reader.hpp"

#include <algorithm>
#include <limits>

#include "support/memory_reader.hpp"

namespace kestrune::testing {

ScriptedReader::ScriptedReader(std::shared_ptr<BlockReader> inner) : inner_(std::move(inner)) {}

std::shared_ptr<ScriptedReader> ScriptedReader::failingFrom(Bytes data, std::uint64_t failFrom,
                                                            BlockReaderError error) {
  auto reader = make(MemoryReader::make(std::move(data)));
  // UINT64_MAX as the end leaves the range open, so any read touching failFrom or a later byte
  // matches.
  reader->onRange(failFrom, UINT64_MAX, Fail{std::move(error)});
  return reader;
}

// Returns *this so that rule calls can be chained on one reader.
ScriptedReader& ScriptedReader::add(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
  return *this;
}

ScriptedReader& ScriptedReader::onCall(std::uint64_t number, Action action) {
  return add(Rule{.firstCall = number, .lastCall = number, .action = std::move(action)});
}

ScriptedReader& ScriptedReader::onCalls(std::uint64_t first, std::uint64_t last, Action action) {
  return add(Rule{.firstCall = first, .lastCall = last, .action = std::move(action)});
}

ScriptedReader& ScriptedReader::onRange(std::uint64_t from, std::uint64_t to, Action action) {
  return add(Rule{.from = from, .to = to, .action = std::move(action)});
}

// A Rule's default fields cover every call number and every byte, so this rule matches any call.
// Rules added before it still win.
ScriptedReader& ScriptedReader::onEveryCall(Action action) { return add(Rule{.action = std::move(action)}); }

void ScriptedReader::clearRules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::uint64_t ScriptedReader::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::vector<ScriptedReader::Call> ScriptedReader::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

BlockReadResult<Bytes> ScriptedReader::read(std::uint64_t at, std::int64_t count) {
  std::optional<Action> action;
  {
    std::lock_guard lock(mutex_);
    // The number comes from the log's size under the lock, so concurrent reads get distinct,
    // consecutive numbers starting at 1.
    const std::uint64_t number = calls_.size() + 1;
    calls_.push_back(Call{number, at, count});
    // A zero or negative count still touches one byte at `at`, so such reads can match range
    // rules. The end is clamped rather than wrapped. Example: at 10 with count 0 gives [10, 11),
    // which overlaps a rule on [10, 20).
    const std::uint64_t span = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1));
    const std::uint64_t end =
        span > std::numeric_limits<std::uint64_t>::max() - at ? std::numeric_limits<std::uint64_t>::max() : at + span;
    for (const Rule& rule : rules_) {
      if (number < rule.firstCall || number > rule.lastCall) continue;
      // This is a half-open overlap test: [at, end) misses [from, to) when it ends at or before
      // from, or starts at or after to.
      if (end <= rule.from || at >= rule.to) continue;
      // The action is copied out so it stays usable after the lock is dropped and rules_ may
      // change.
      action = rule.action;
      break;
    }
  }
  // The lock is released: a blocked read must not stop other threads' reads.
  if (!action) return inner_->read(at, count);

  // A failing rule never reaches the inner reader.
  if (const auto* fail = std::get_if<Fail>(&*action)) return std::unexpected(fail->error);
  if (const auto* block = std::get_if<Block>(&*action)) {
    // A Block with no gate reads through at once.
    if (block->gate) block->gate->pass();
    return inner_->read(at, count);
  }
  const auto& shortRead = std::get<ShortRead>(*action);
  // Asks the inner reader for at most the limit and trims anything longer. Example: count 100 with
  // ShortRead{40} asks for 40 bytes. A successful read under a negative limit is trimmed to empty.
  auto bytes = inner_->read(at, std::min(count, shortRead.bytes));
  if (bytes && static_cast<std::int64_t>(bytes->size()) > shortRead.bytes) {
    bytes->resize(static_cast<std::size_t>(std::max<std::int64_t>(shortRead.bytes, 0)));
  }
  return bytes;
}

}  // namespace kestrune::testing
