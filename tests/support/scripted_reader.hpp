#pragma once
// Wraps another reader and misbehaves on cue: fails a read with a given error, returns
// fewer bytes than asked, or blocks a read at a gate until the test opens it. Rules pick
// calls by their number or by the byte range they touch. Every call is logged.
// Thread-safe: reads may come from any number of threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "shared/block_reader.hpp"
#include "support/gate.hpp"

namespace kestrune::testing {

class ScriptedReader final : public BlockReader {
 public:
  // Fail the read with this error, without reading through.
  struct Fail {
    BlockReaderError error;
  };
  // Read through, but return at most this many bytes.
  struct ShortRead {
    std::int64_t bytes = 0;
  };
  // Wait until the gate opens, then read through.
  struct Block {
    std::shared_ptr<Gate> gate;
  };
  using Action = std::variant<Fail, ShortRead, Block>;

  struct Call {
    std::uint64_t number = 0;  // 1 for the first call
    std::uint64_t at = 0;
    std::int64_t count = 0;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit ScriptedReader(std::shared_ptr<BlockReader> inner);
  static std::shared_ptr<ScriptedReader> make(std::shared_ptr<BlockReader> inner) {
    return std::make_shared<ScriptedReader>(std::move(inner));
  }
  // Serves `data` from memory and fails, with `error`, every read that reaches `failFrom`.
  static std::shared_ptr<ScriptedReader> failingFrom(Bytes data, std::uint64_t failFrom,
                                                     BlockReaderError error = BlockReaderError::readFailed("test"));

  // Rules are tried in the order they were added; the first one that matches decides the
  // call. A call that no rule matches reads straight through.
  ScriptedReader& onCall(std::uint64_t number, Action action);                      // the number-th call, from 1
  ScriptedReader& onCalls(std::uint64_t first, std::uint64_t last, Action action);  // inclusive
  // Reads whose byte range [at, at + max(count, 1)) overlaps [from, to).
  ScriptedReader& onRange(std::uint64_t from, std::uint64_t to, Action action);
  ScriptedReader& onEveryCall(Action action);
  void clearRules();

  std::uint64_t callCount() const;
  std::vector<Call> calls() const;

  std::uint64_t length() const override { return inner_->length(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override { return inner_->fileDescriptor(); }
  std::int64_t readAlignment() const override { return inner_->readAlignment(); }

 private:
  struct Rule {
    std::uint64_t firstCall = 1;
    std::uint64_t lastCall = UINT64_MAX;
    std::uint64_t from = 0;
    std::uint64_t to = UINT64_MAX;
    Action action;
  };

  ScriptedReader& add(Rule rule);

  const std::shared_ptr<BlockReader> inner_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
};

}  // namespace kestrune::testing
