#include "shared/watchdog_reader.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

namespace kestrune {

struct WatchdogReader::Counters {
  std::mutex mutex;
  std::int64_t stranded = 0;
  std::uint64_t refused = 0;
};

namespace {

// Shared by the waiting caller and the queued read. The stranded count changes only under
// the box's lock (then the counters' lock, always in that order), so a read is counted
// as stranded and released exactly once.
struct WatchdogReadBox {
  explicit WatchdogReadBox(std::shared_ptr<BlockReader> reader, std::shared_ptr<WatchdogReader::Counters> counts)
      : inner(std::move(reader)), counters(std::move(counts)) {}

  const std::shared_ptr<BlockReader> inner;
  const std::shared_ptr<WatchdogReader::Counters> counters;
  Semaphore done{0};

  std::mutex mutex;
  std::optional<BlockReadResult<Bytes>> result;
  bool abandoned = false;  // the caller gave up waiting
};

Duration durationFromSeconds(double seconds) {
  // Guard the conversion: a negative, NaN or absurdly large time-out would overflow it.
  constexpr double kLongest = 1.0e9;  // about 31 years: "forever" for a read
  if (!(seconds > 0)) return Duration::zero();
  if (seconds > kLongest) seconds = kLongest;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<ConcurrentQueue> makeReadWatchdogQueue() {
  return std::make_shared<ConcurrentQueue>(std::string(kReadWatchdogQueueLabel), QualityOfService::unspecified);
}

WatchdogReader::WatchdogReader(std::shared_ptr<BlockReader> inner, double timeoutSeconds,
                               std::shared_ptr<DispatchQueue> queue)
    : inner_(std::move(inner)),
      timeout_(durationFromSeconds(timeoutSeconds)),
      queue_(std::move(queue)),
      counters_(std::make_shared<Counters>()) {}

// Never waits for stranded reads: their tasks own everything they touch.
WatchdogReader::~WatchdogReader() = default;

std::uint64_t WatchdogReader::length() const { return inner_->length(); }
std::optional<int> WatchdogReader::fileDescriptor() const { return inner_->fileDescriptor(); }
std::int64_t WatchdogReader::readAlignment() const { return inner_->readAlignment(); }

std::int64_t WatchdogReader::strandedReads() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->stranded;
}

std::uint64_t WatchdogReader::refusedAtStrandedCap() const {
  std::lock_guard lock(counters_->mutex);
  return counters_->refused;
}

BlockReadResult<Bytes> WatchdogReader::read(std::uint64_t at, std::int64_t count) {
  {
    std::lock_guard lock(counters_->mutex);
    if (counters_->stranded >= kMaxStrandedReads) {
      ++counters_->refused;
      return std::unexpected(BlockReaderError::readTimedOut());
    }
  }

  auto box = std::make_shared<WatchdogReadBox>(inner_, counters_);
  queue_->async([box, at, count] {
    auto result = box->inner->read(at, count);
    {
      std::lock_guard lock(box->mutex);
      box->result.emplace(std::move(result));
      if (box->abandoned) {
        std::lock_guard countersLock(box->counters->mutex);
        --box->counters->stranded;
      }
    }
    box->done.signal();
  });

  if (!box->done.waitFor(timeout_)) {
    // A read that finished just after the time-out is not stranded, but the caller has
    // already been kept waiting the full time, so it still gets the time-out.
    std::lock_guard lock(box->mutex);
    if (!box->result) {
      box->abandoned = true;
      std::lock_guard countersLock(counters_->mutex);
      ++counters_->stranded;
    }
    return std::unexpected(BlockReaderError::readTimedOut());
  }

  std::lock_guard lock(box->mutex);
  if (!box->result) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kNoResultText));
  }
  return std::move(*box->result);
}

}  // namespace kestrune
