#pragma once
// Bounds every read in time, so a card that stops answering cannot hang a scan. The reads
// run on worker loops this reader keeps on a concurrent queue while the caller waits with
// a time-out. A worker serves one read after another for as long as reads keep coming, so
// a scan making thousands of reads hands each to a thread that is already running instead
// of waking or starting a thread per read; and, reading on one thread, it allocates every
// result in that thread's malloc arena, which the freed buffers return to and the next
// read reuses, instead of spreading chunk-sized buffers over the arenas of many threads.
//
// A read that times out is not cancelled (a system call stuck on a dying card cannot be):
// it is left stranded in its worker, keeping the inner reader, and so its descriptor,
// alive until the call returns; the next read gets a worker of its own. Each read fills a
// result of its own, shared only by its caller and its worker, so a stranded read that
// comes back late never writes into anything a later read uses. Stranded reads are capped
// per reader so that a dead card cannot pile up blocked threads without end.
//
// Bytes the inner reader holds already (readWithoutWaiting: pages in the system's cache) are
// read on the caller's thread: such a read cannot wait on the card, so it needs no time limit,
// and the bytes stay in the caches of the processor about to use them. Only what must come
// from the card goes to a worker.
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
  // Idle workers leave at once; stranded ones when their read returns. Never waits.
  ~WatchdogReader() override;
  WatchdogReader(const WatchdogReader&) = delete;
  WatchdogReader& operator=(const WatchdogReader&) = delete;

  std::uint64_t length() const override;
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  // A stranded read keeps the buffer it was handed with its box, so a late return never
  // writes into memory the caller uses again.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count, Bytes reuse) override;
  std::optional<int> fileDescriptor() const override;
  std::int64_t readAlignment() const override;

  // The reader it guards, for questions about the source itself (a protective copy's map)
  // rather than about its bytes.
  const std::shared_ptr<BlockReader>& inner() const { return inner_; }

  // For diagnostics: reads that timed out and whose inner read has not returned yet, and
  // the reads refused so far because the cap was reached.
  std::int64_t strandedReads() const;
  std::uint64_t refusedAtStrandedCap() const;
  // For tests and diagnostics: worker loops alive, serving or waiting for reads.
  int workerCount() const;

  struct State;

 private:
  const std::shared_ptr<BlockReader> inner_;
  const Duration timeout_;
  const std::shared_ptr<DispatchQueue> queue_;
  // Shared with the workers: a stranded worker settles its count, and keeps the inner
  // reader, even after the reader is gone.
  const std::shared_ptr<State> state_;
};

}  // namespace kestrune
