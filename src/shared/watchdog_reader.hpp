#pragma once
// Bounds every read in time, so a card that stops answering cannot hang a scan. Each read
// runs as its own task on a concurrent queue while the caller waits with a time-out. A
// read that times out is not cancelled (a system call stuck on a dying card cannot be):
// it is left stranded, keeping the inner reader, and so its descriptor, alive until the
// call returns. Stranded reads are capped per reader so that a dead card cannot pile up
// blocked threads without end.
//
// At the cap a read fails at once rather than waiting: the caller learns straight away that
// the card has stopped answering (a scan ends there, with the place to resume from). The
// protective copy keeps a watchdog of its own (BoundedWatchdog) because it must answer the
// other way, waiting at the cap, and because it reads ahead, which a BlockReader cannot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/dispatch.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

inline constexpr std::string_view kReadWatchdogQueueLabel = "com.ambervale.thekestrune.readwatchdog";
inline constexpr double kReadWatchdogTimeoutSeconds = 15.0;

// A new concurrent queue for the reads of one opened source.
std::shared_ptr<ConcurrentQueue> makeReadWatchdogQueue();

class WatchdogReader final : public BlockReader {
 public:
  // Once this many reads are stranded, further reads fail at once with readTimedOut
  // without reaching the card, until some stranded read returns.
  static constexpr std::int64_t kMaxStrandedReads = 8;

  // `queue` must be a concurrent queue (a serial one would let one stuck read stall every
  // later read) and not null. A time-out of 0 or below, or NaN, lets no read wait at all.
  WatchdogReader(std::shared_ptr<BlockReader> inner, double timeoutSeconds, std::shared_ptr<DispatchQueue> queue);
  ~WatchdogReader() override;
  WatchdogReader(const WatchdogReader&) = delete;
  WatchdogReader& operator=(const WatchdogReader&) = delete;

  std::uint64_t length() const override;
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override;
  std::int64_t readAlignment() const override;

  // The reader it guards, for questions about the source itself (a protective copy's map)
  // rather than about its bytes.
  const std::shared_ptr<BlockReader>& inner() const { return inner_; }

  // For diagnostics: reads that timed out and whose inner read has not returned yet, and
  // the reads refused so far because the cap was reached.
  std::int64_t strandedReads() const;
  std::uint64_t refusedAtStrandedCap() const;

  struct Counters;

 private:
  const std::shared_ptr<BlockReader> inner_;
  const Duration timeout_;
  const std::shared_ptr<DispatchQueue> queue_;
  // Shared with the queued tasks: a stranded task settles its count even after the
  // reader is gone.
  const std::shared_ptr<Counters> counters_;
};

}  // namespace kestrune
