#include "shared/watchdog_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace kestrune {

namespace {

// How long a worker waits for the next read before it leaves. A scan reads without
// pause, so its worker lives as long as the scan; a reader left idle holds no thread.
constexpr Duration kWorkerIdleLifetime = std::chrono::seconds(5);

// One read: shared by the waiting caller and the worker that performs it, and by nothing
// else, so a read that returns after its caller gave up fills only its own result.
struct WatchdogReadBox {
  WatchdogReadBox(std::uint64_t offset, std::int64_t length, Bytes buffer)
      : at(offset), count(length), reuse(std::move(buffer)) {}

  const std::uint64_t at;
  const std::int64_t count;
  Bytes reuse;  // the caller's buffer, handed to the worker's read with the rest of the box
  Semaphore done{0};

  // Guarded by the state's mutex.
  bool started = false;    // a worker took it; until then it can be withdrawn
  bool finished = false;   // the inner read returned
  bool abandoned = false;  // the caller gave up waiting after it started
  std::optional<BlockReadResult<Bytes>> result;
};

Duration durationFromSeconds(double seconds) {
  // Guard the conversion: a negative, NaN or absurdly large time-out would overflow it.
  constexpr double kLongest = 1.0e9;  // about 31 years: "forever" for a read
  if (!(seconds > 0)) return Duration::zero();
  if (seconds > kLongest) seconds = kLongest;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Every field but `inner` is guarded by `mutex`. A read is counted as stranded, and
// released, exactly once: both happen under the mutex, and only for a read a worker took.
struct WatchdogReader::State {
  explicit State(std::shared_ptr<BlockReader> reader) : inner(std::move(reader)) {}

  const std::shared_ptr<BlockReader> inner;

  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::shared_ptr<WatchdogReadBox>> pending;
  int workers = 0;      // loops started and not yet ended
  int busy = 0;         // loops inside an inner read (stranded ones included)
  bool closed = false;  // the reader is gone
  std::int64_t stranded = 0;
  std::uint64_t refused = 0;

  // A worker: takes reads until none comes for a while or the reader is gone. It marks
  // itself free in the same step as it stores a result, so a caller that asks again at
  // once finds it counted as free and needs no second worker.
  static void serve(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->pending.empty()) {
        const std::shared_ptr<WatchdogReadBox> box = std::move(self->pending.front());
        self->pending.pop_front();
        box->started = true;
        ++self->busy;
        lock.unlock();
        auto result = self->inner->read(box->at, box->count, std::move(box->reuse));
        lock.lock();
        --self->busy;
        box->result.emplace(std::move(result));
        box->finished = true;
        if (box->abandoned) --self->stranded;
        lock.unlock();
        box->done.signal();
        lock.lock();
        continue;
      }
      if (self->closed) break;
      if (!self->work.wait_for(lock, kWorkerIdleLifetime, [&] { return !self->pending.empty() || self->closed; })) {
        break;  // idle too long
      }
    }
    --self->workers;
  }
};

std::shared_ptr<ConcurrentQueue> makeReadWatchdogQueue() {
  return std::make_shared<ConcurrentQueue>(std::string(kReadWatchdogQueueLabel), QualityOfService::unspecified);
}

WatchdogReader::WatchdogReader(std::shared_ptr<BlockReader> inner, double timeoutSeconds,
                               std::shared_ptr<DispatchQueue> queue)
    : inner_(std::move(inner)),
      timeout_(durationFromSeconds(timeoutSeconds)),
      queue_(std::move(queue)),
      state_(std::make_shared<State>(inner_)) {}

WatchdogReader::~WatchdogReader() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->work.notify_all();
}

std::uint64_t WatchdogReader::length() const { return inner_->length(); }
std::optional<int> WatchdogReader::fileDescriptor() const { return inner_->fileDescriptor(); }
std::int64_t WatchdogReader::readAlignment() const { return inner_->readAlignment(); }

std::int64_t WatchdogReader::strandedReads() const {
  std::lock_guard lock(state_->mutex);
  return state_->stranded;
}

std::uint64_t WatchdogReader::refusedAtStrandedCap() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

int WatchdogReader::workerCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

BlockReadResult<Bytes> WatchdogReader::read(std::uint64_t at, std::int64_t count) { return read(at, count, Bytes()); }

BlockReadResult<Bytes> WatchdogReader::read(std::uint64_t at, std::int64_t count, Bytes reuse) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stranded >= kMaxStrandedReads) {
      ++state_->refused;
      return std::unexpected(BlockReaderError::readTimedOut());
    }
  }
  // Bytes the system holds already come back without a wait on the device, so they need no
  // time limit: read here, they skip the hand-over to a worker and back, and the bytes stay in
  // the caches of the processor that is about to use them.
  if (auto resident = inner_->readWithoutWaiting(at, count, reuse)) return std::move(*resident);

  const auto box = std::make_shared<WatchdogReadBox>(at, count, std::move(reuse));
  bool startWorker = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stranded >= kMaxStrandedReads) {
      ++state_->refused;
      return std::unexpected(BlockReaderError::readTimedOut());
    }
    state_->pending.push_back(box);
    // Every worker not inside a read takes a pending read before it waits again; only
    // reads beyond those need a new worker (the first read, concurrent callers, or a
    // worker stuck in a stranded read).
    const auto free = static_cast<std::size_t>(state_->workers - state_->busy);
    if (state_->pending.size() > free) {
      ++state_->workers;
      startWorker = true;
    }
  }
  if (startWorker) {
    queue_->async([state = state_] { State::serve(state); });
  } else {
    state_->work.notify_one();
  }

  if (!box->done.waitFor(timeout_)) {
    std::lock_guard lock(state_->mutex);
    if (!box->started) {
      // No worker reached it in time: withdraw it, so it never reaches the card.
      const auto it = std::find(state_->pending.begin(), state_->pending.end(), box);
      if (it != state_->pending.end()) state_->pending.erase(it);
    } else if (!box->finished) {
      box->abandoned = true;
      ++state_->stranded;
    }
    // A read that finished just after the time-out is not stranded, but the caller has
    // already been kept waiting the full time, so it still gets the time-out.
    return std::unexpected(BlockReaderError::readTimedOut());
  }

  std::lock_guard lock(state_->mutex);
  if (!box->result) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kNoResultText));
  }
  return std::move(*box->result);
}

}  // namespace kestrune
