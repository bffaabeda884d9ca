#include "recovery/protective_copy_engine.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include "platform/posix.hpp"
#include "recovery/protective_copy_files.hpp"

namespace kestrune {

namespace {

namespace files = protective_copy_files;
using Error = ProtectiveCopyError;
using State = ProtectiveCopyRegionState;

constexpr double kStoreIntervalSeconds = 5.0;
constexpr double kReportIntervalSeconds = 0.1;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
constexpr std::int64_t kResumeSampleBytes = 65'536;
constexpr std::int64_t kResumeMaxStranded = 8;
constexpr double kResumeWaitLimitSeconds = 10.0;
constexpr std::uint64_t kExportPieceBytes = 4 * 1024 * 1024;

Duration durationFromSeconds(double seconds) {
  // A negative, NaN or absurdly large time-out would overflow the conversion.
  constexpr double kLongest = 1.0e9;
  if (!(seconds > 0)) return Duration::zero();
  if (seconds > kLongest) seconds = kLongest;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(nanoseconds) / 1'000'000'000.0;
}

std::string text(int code) { return posix::errorText(code); }

std::expected<UniqueFd, Error> openPayload(const ProtectiveCopyPackage& package, int flags) {
  auto folder = package.openFolder();
  if (!folder) return std::unexpected(Error::PayloadMissing{});
  auto payload =
      files::openRegular(package.operations(), folder->get(), std::string(kProtectiveCopyPayloadName), flags);
  if (!payload && payload.error().stage == posix::RegularFileRefusal::Stage::open)
    return std::unexpected(Error::PayloadMissing{});
  if (!payload) return std::unexpected(Error::PayloadNotRegularFile{});
  const struct stat& info = payload->status;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != package.manifest().sourceSizeBytes)
    return std::unexpected(Error::PayloadSizeMismatch{});
  return std::move(payload->fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bounded watchdog

struct BoundedWatchdog::Shared {
  std::mutex mutex;
  std::condition_variable condition;
  std::int64_t stranded = 0;
};

std::shared_ptr<ConcurrentQueue> makeCopyWatchdogQueue() {
  return std::make_shared<ConcurrentQueue>(std::string(kCopyWatchdogQueueLabel), QualityOfService::unspecified);
}

BoundedWatchdog::BoundedWatchdog(std::shared_ptr<BlockReader> inner, double timeoutSeconds, std::int64_t maxStranded,
                                 double waitLimitSeconds, std::shared_ptr<DispatchQueue> queue)
    : inner_(std::move(inner)),
      timeout_(durationFromSeconds(timeoutSeconds)),
      maxStranded_(std::max<std::int64_t>(maxStranded, 1)),
      waitLimit_(durationFromSeconds(waitLimitSeconds)),
      queue_(std::move(queue)),
      shared_(std::make_shared<Shared>()) {}

std::int64_t BoundedWatchdog::strandedReads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stranded;
}

struct BoundedWatchdog::Box {
  Semaphore done{0};
  // Guarded by the watchdog's shared mutex.
  std::optional<BlockReadResult<Bytes>> result;
  bool abandoned = false;
};

BoundedWatchdog::PendingRead::PendingRead(std::shared_ptr<Box> box, std::chrono::steady_clock::time_point deadline,
                                          std::uint64_t at, std::int64_t count)
    : box_(std::move(box)), deadline_(deadline), at_(at), count_(count) {}

std::expected<Bytes, BoundedWatchdog::ReadError> BoundedWatchdog::read(std::uint64_t at, std::int64_t count) {
  {
    std::unique_lock lock(shared_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + waitLimit_;
    while (shared_->stranded >= maxStranded_) {
      if (shared_->condition.wait_until(lock, deadline) == std::cv_status::timeout && shared_->stranded >= maxStranded_)
        return std::unexpected(ReadError(Error::SourceStalled{}));
    }
  }
  return finish(submit(at, count));
}

std::optional<BoundedWatchdog::PendingRead> BoundedWatchdog::startIfUnblocked(std::uint64_t at, std::int64_t count) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stranded >= maxStranded_) return std::nullopt;
  }
  return submit(at, count);
}

BoundedWatchdog::PendingRead BoundedWatchdog::submit(std::uint64_t at, std::int64_t count) {
  // The task holds the reader, the box and the shared count itself: an abandoned read may
  // return long after this watchdog and its engine are gone, and nothing waits for it.
  auto box = std::make_shared<Box>();
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  queue_->async([inner = inner_, box, shared = shared_, at, count] {
    auto result = inner->read(at, count);
    {
      std::lock_guard lock(shared->mutex);
      box->result.emplace(std::move(result));
      if (box->abandoned) {
        --shared->stranded;
        shared->condition.notify_all();
      }
    }
    box->done.signal();
  });
  return PendingRead(std::move(box), deadline, at, count);
}

std::expected<Bytes, BoundedWatchdog::ReadError> BoundedWatchdog::finish(PendingRead pending) {
  const auto& box = pending.box_;
  const auto left = pending.deadline_ - std::chrono::steady_clock::now();
  const bool signalled = box->done.waitFor(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(left)));
  std::lock_guard lock(shared_->mutex);
  if (!signalled && !box->result) {
    box->abandoned = true;
    ++shared_->stranded;
    return std::unexpected(ReadError(BlockReaderError::readTimedOut()));
  }
  if (!box->result) return std::unexpected(ReadError(BlockReaderError::readFailed(BlockReaderError::kNoResultText)));
  auto result = std::move(*box->result);
  if (!result) return std::unexpected(ReadError(std::move(result.error())));
  return std::move(*result);
}

// ---------------------------------------------------------------------------------------------
// Exact positioned reads and writes

namespace {

std::expected<void, Error> preadInto(const ProtectiveCopyOperations& operations, int fd, std::span<std::uint8_t> data,
                                     std::uint64_t offset) {
  if (offset > kMaxOffset || data.size() > kMaxOffset - offset)
    return std::unexpected(Error::WriteFailed{"offset out of range"});
  std::size_t done = 0;
  while (done < data.size()) {
    errno = 0;
    const ssize_t got = posix::retryEINTR([&] {
      return operations.pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    });
    if (got < 0) return std::unexpected(Error::WriteFailed{text(errno != 0 ? errno : EIO)});
    if (got == 0) return std::unexpected(Error::WriteFailed{"unexpected end of copy"});
    // A call that claims more than was asked cannot be trusted to have filled the buffer.
    done += std::min(static_cast<std::size_t>(got), data.size() - done);
  }
  return {};
}

}  // namespace

std::expected<Bytes, ProtectiveCopyError> ProtectiveCopyEngine::preadExact(const ProtectiveCopyOperations& operations,
                                                                           int fd, std::int64_t count,
                                                                           std::uint64_t offset) {
  if (count < 0 || offset > kMaxOffset || static_cast<std::uint64_t>(count) > kMaxOffset - offset)
    return std::unexpected(Error::WriteFailed{"offset out of range"});
  Bytes data(static_cast<std::size_t>(count));
  if (auto read = preadInto(operations, fd, data, offset); !read) return std::unexpected(read.error());
  return data;
}

std::expected<void, ProtectiveCopyError> ProtectiveCopyEngine::pwriteAll(const ProtectiveCopyOperations& operations,
                                                                         int fd, ByteView data, std::uint64_t offset) {
  if (offset > kMaxOffset || data.size() > kMaxOffset - offset)
    return std::unexpected(Error::WriteFailed{"offset out of range"});
  std::size_t done = 0;
  while (done < data.size()) {
    errno = 0;
    const ssize_t written = posix::retryEINTR([&] {
      return operations.pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    });
    if (written < 0) return std::unexpected(Error::WriteFailed{text(errno != 0 ? errno : EIO)});
    if (written == 0) return std::unexpected(Error::WriteFailed{"no progress"});
    done += static_cast<std::size_t>(written);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// One run of the copy

ProtectiveCopyEngine::ProtectiveCopyEngine(std::shared_ptr<BlockReader> source,
                                           std::shared_ptr<ProtectiveCopyPackage> package, double readTimeout,
                                           std::int64_t maxStrandedReads, double strandedWaitLimit,
                                           std::uint64_t consecutiveFailureBytes, Environment environment)
    : source_(std::move(source)),
      package_(std::move(package)),
      consecutiveFailureBytes_(std::max<std::uint64_t>(consecutiveFailureBytes, 1)),
      watchdog_(std::make_shared<BoundedWatchdog>(source_, readTimeout, std::max<std::int64_t>(maxStrandedReads, 1),
                                                  strandedWaitLimit)),
      environment_(std::move(environment)) {}

class ProtectiveCopyEngine::Run {
 public:
  using Result = std::expected<Outcome, Error>;

  Run(ProtectiveCopyEngine& engine, const std::function<void(const Progress&)>& progress,
      std::function<bool()> shouldPause)
      : engine_(engine),
        package_(*engine.package_),
        operations_(package_.operations()),
        manifest_(package_.manifest()),
        progress_(progress),
        shouldPause_(std::move(shouldPause)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { settleReadAhead(); }

  Result start() {
    const std::uint64_t sourceLength = engine_.source_->length();
    if (sourceLength != 0 && sourceLength != manifest_.sourceSizeBytes)
      return std::unexpected(Error::SourceSizeMismatch{});
    map_ = package_.currentMap();
    if (map_.copyPass >= 3) return Completed{map_.summary()};
    auto fd = openPayload(package_, O_RDWR);
    if (!fd) return std::unexpected(fd.error());
    fd_ = std::move(*fd);
    lastStore_ = now();
    if (map_.copyPass == 1) {
      if (auto stopped = passOne()) return std::move(*stopped);
    }
    return passTwo();
  }

 private:
  // Pass 1 over the untried ranges in big pieces. Returns an outcome only when the run ends.
  std::optional<Result> passOne() {
    for (const auto range : map_.ranges(State::untried)) {
      std::uint64_t offset = range.lower;
      while (offset < range.upper) {
        if (shouldPause_()) return stop(offset);
        if (mapIsNearItsLimit()) {
          saturate(range, offset);
          break;
        }
        const std::uint64_t length = std::min(range.upper - offset, manifest_.chunkBytes);
        std::optional<ByteRange> next;
        if (const std::uint64_t after = offset + length; after < range.upper)
          next = ByteRange{after, after + std::min(range.upper - after, manifest_.chunkBytes)};
        const auto copied = copyPiece(offset, static_cast<std::int64_t>(length), next);
        if (!copied) return fail(copied.error());
        if (*copied == 0) {
          if (!pending_.empty() && pending_.back().upper == offset) {
            pending_.back().upper = offset + length;
          } else {
            pending_.push_back({offset, offset + length});
          }
          if (auto noted = noteFailure(length); !noted) return abandon(noted.error());
        } else {
          const auto good = static_cast<std::uint64_t>(*copied);
          flushPending();
          lastGood_ = ByteRange{offset, offset + good};
          map_.mark({offset, offset + good}, State::readable);
          if (good < length) map_.mark({offset + good, offset + length}, State::unreadable);
        }
        bytesAttempted_ = saturatingAdd(bytesAttempted_, length);
        offset += length;
        if (auto failed = afterPiece(offset)) return failed;
      }
    }
    settleReadAhead();
    for (const auto& range : pending_) map_.mark(range, State::unreadable);
    pending_.clear();
    pendingRetryCursor_.reset();
    failureRun_ = 0;
    map_.copyPass = 2;
    map_.retryCursor = 0;
    if (auto stored = store(); !stored) return abandon(stored.error());
    lastReport_ = lastStore_;
    report(manifest_.sourceSizeBytes);
    return std::nullopt;
  }

  Result passTwo() {
    for (const auto range : map_.ranges(State::unreadable)) {
      std::uint64_t cursor = std::max(range.lower, map_.retryCursor);
      while (cursor < range.upper) {
        if (shouldPause_()) return stop(cursor);
        if (mapIsNearItsLimit()) {
          // The range stays one unreadable run; retrying inside it could split it further.
          flushPending();
          map_.retryCursor = std::max(map_.retryCursor, range.upper);
          break;
        }
        const std::uint64_t length = std::min(range.upper - cursor, manifest_.retryBytes);
        const auto copied = copyPiece(cursor, static_cast<std::int64_t>(length));
        if (!copied) return fail(copied.error());
        bytesAttempted_ = saturatingAdd(bytesAttempted_, length);
        if (*copied == 0) {
          pendingRetryCursor_ = cursor + length;
          if (auto noted = noteFailure(length); !noted) return abandon(noted.error());
        } else {
          const auto good = static_cast<std::uint64_t>(*copied);
          flushPending();
          lastGood_ = ByteRange{cursor, cursor + good};
          map_.mark({cursor, cursor + good}, State::readable);
          map_.retryCursor = cursor + length;
        }
        cursor += length;
        if (auto failed = afterPiece(cursor)) return std::move(*failed);
      }
    }
    for (const auto& range : pending_) map_.mark(range, State::unreadable);
    pending_.clear();
    pendingRetryCursor_.reset();
    map_.copyPass = 3;
    map_.retryCursor = map_.totalBytes;
    if (auto stored = store(); !stored) return abandon(stored.error());
    lastReport_ = lastStore_;
    report(manifest_.sourceSizeBytes);
    fd_.reset();
    return Completed{map_.summary()};
  }

  // A piece may add up to three runs (pending failures, the readable part, an unreadable
  // rest); the map file cannot hold more than its limit, and a copy whose map cannot be
  // stored could never be opened again.
  bool mapIsNearItsLimit() const {
    const std::uint64_t limit = engine_.environment_.mapRunLimit;
    return map_.runs.size() + 3 > limit;
  }

  // Records the rest of the current untried range, pending failures inside it included, as one
  // unreadable run: everything before it in the range is already marked, so this replaces a
  // whole untried run and never adds one.
  void saturate(ByteRange range, std::uint64_t offset) {
    std::uint64_t from = offset;
    std::erase_if(pending_, [&](const ByteRange& pending) {
      if (pending.lower < range.lower || pending.lower >= range.upper) return false;
      from = std::min(from, pending.lower);
      return true;
    });
    map_.mark({from, range.upper}, State::unreadable);
  }

  // With `next`, a piece that reads in full starts the read of the next piece before it is
  // written and checked, so the card is kept busy; the map still changes only after each
  // piece has been verified, in order. Near trouble (a short or failed read) every read waits
  // its turn as before.
  std::expected<std::int64_t, Error> copyPiece(std::uint64_t offset, std::int64_t length,
                                               std::optional<ByteRange> next = std::nullopt) {
    if (length < 1 || static_cast<std::uint64_t>(length) > manifest_.chunkBytes)
      return std::unexpected(Error::SourceSizeMismatch{});
    auto read = readPiece(offset, length);
    if (!read) {
      if (const auto* error = std::get_if<Error>(&read.error())) return std::unexpected(*error);
      return 0;
    }
    Bytes& bytes = *read;
    if (bytes.size() > static_cast<std::size_t>(length)) bytes.resize(static_cast<std::size_t>(length));
    if (bytes.empty()) return 0;
    if (next && bytes.size() == static_cast<std::size_t>(length)) startReadAhead(*next);
    if (auto written = pwriteAll(operations_, fd_.get(), bytes, offset); !written)
      return std::unexpected(written.error());
    // Starting the write-out now, while the card is read, leaves the flush before each store
    // little to wait for. Only a hint: that flush is what makes the piece durable and what
    // reports a failed write, so a refusal here changes nothing.
    if (operations_.syncFileRange)
      (void)operations_.syncFileRange(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(bytes.size()),
                                      SYNC_FILE_RANGE_WRITE);
    if (engine_.afterWriteHook_) engine_.afterWriteHook_(fd_.get(), offset, static_cast<std::int64_t>(bytes.size()));
    if (auto verified = verifyWritten(bytes, offset); !verified) return std::unexpected(verified.error());
    return static_cast<std::int64_t>(bytes.size());
  }

  std::expected<Bytes, BoundedWatchdog::ReadError> readPiece(std::uint64_t offset, std::int64_t length) {
    if (readAhead_ && readAhead_->at() == offset && readAhead_->count() == length) {
      auto pending = std::move(*readAhead_);
      readAhead_.reset();
      return engine_.watchdog_->finish(std::move(pending));
    }
    settleReadAhead();
    return engine_.watchdog_->read(offset, length);
  }

  void startReadAhead(ByteRange next) {
    if (next.length() == 0 || next.length() > manifest_.chunkBytes) return;
    readAhead_ = engine_.watchdog_->startIfUnblocked(next.lower, static_cast<std::int64_t>(next.length()));
  }

  // A read started ahead and not used is waited for like any other read (up to its time-out,
  // then counted as stranded), so no read of this run is left running unaccounted.
  void settleReadAhead() {
    if (!readAhead_) return;
    auto pending = std::move(*readAhead_);
    readAhead_.reset();
    (void)engine_.watchdog_->finish(std::move(pending));
  }

  // The piece is read back through one reused buffer: nothing is allocated or zero-filled
  // per piece.
  std::expected<void, Error> verifyWritten(ByteView written, std::uint64_t offset) {
    if (readBack_.size() < written.size()) readBack_.resize(written.size());
    const std::span<std::uint8_t> back(readBack_.data(), written.size());
    if (auto read = preadInto(operations_, fd_.get(), back, offset); !read) return std::unexpected(read.error());
    if (std::memcmp(back.data(), written.data(), written.size()) != 0)
      return std::unexpected(Error::VerificationFailed{offset});
    return {};
  }

  void flushPending() {
    for (const auto& range : pending_) map_.mark(range, State::unreadable);
    pending_.clear();
    if (pendingRetryCursor_) {
      map_.retryCursor = std::min(*pendingRetryCursor_, map_.totalBytes);
      pendingRetryCursor_.reset();
    }
    failureRun_ = 0;
  }

  std::expected<void, Error> noteFailure(std::uint64_t bytes) {
    failureRun_ = saturatingAdd(failureRun_, bytes);
    if (failureRun_ < engine_.consecutiveFailureBytes_) return {};
    const auto answers = cardStillAnswers();
    if (!answers) return std::unexpected(answers.error());
    if (*answers) {
      flushPending();
      return {};
    }
    // The card may be gone rather than bad: store the map without the pending failures, so
    // that a later run tries those pieces again.
    if (auto stored = store(); !stored) return std::unexpected(stored.error());
    return std::unexpected(Error::SourceUnavailable{});
  }

  std::expected<bool, Error> cardStillAnswers() {
    std::optional<ByteRange> reference = lastGood_;
    if (!reference) {
      const auto readable = map_.ranges(State::readable);
      if (!readable.empty()) reference = readable.back();
    }
    if (!reference || reference->length() == 0) return false;
    const std::uint64_t length = std::min(reference->length(), manifest_.chunkBytes);
    const std::uint64_t offset = reference->upper - length;
    auto fromCard = engine_.watchdog_->read(offset, static_cast<std::int64_t>(length));
    if (!fromCard) {
      if (const auto* error = std::get_if<Error>(&fromCard.error())) return std::unexpected(*error);
      return false;
    }
    if (fromCard->size() != length) return false;
    auto fromCopy = preadExact(operations_, fd_.get(), static_cast<std::int64_t>(length), offset);
    if (!fromCopy) return false;
    return *fromCopy == *fromCard;
  }

  // The payload first, then the map, so a stored map never claims data that is not on disk.
  std::expected<void, Error> store() {
    if (auto flushed = files::flush(operations_, fd_.get()); !flushed)
      return std::unexpected(Error::WriteFailed{text(flushed.error())});
    if (auto stored = package_.checkpoint(map_); !stored) return stored;
    lastStore_ = now();
    return {};
  }

  std::optional<Result> afterPiece(std::uint64_t position) {
    const auto current = now();
    if (secondsBetween(lastStore_, current) >= kStoreIntervalSeconds) {
      if (auto stored = store(); !stored) return fail(stored.error());
    }
    if (!lastReport_ || secondsBetween(*lastReport_, now()) >= kReportIntervalSeconds) {
      lastReport_ = now();
      report(position);
    }
    return std::nullopt;
  }

  void report(std::uint64_t position) {
    if (!progress_) return;
    const auto summary = map_.summary();
    Progress progress;
    progress.bytesAttempted = bytesAttempted_;
    progress.readableBytes = summary.readableBytes;
    progress.unreadableBytes = summary.unreadableBytes;
    progress.untriedBytes = summary.untriedBytes;
    progress.totalBytes = manifest_.sourceSizeBytes;
    progress.pass = map_.copyPass == 1 ? 1 : 2;
    progress.currentOffset = position;
    progress_(progress);
  }

  Result stop(std::uint64_t position) {
    flushPending();
    if (auto stored = store(); !stored) return abandon(stored.error());
    report(position);
    fd_.reset();
    return Paused{map_.summary()};
  }

  // A piece or a periodic store failed: keep what is known and end with the first error. A
  // stall is stored like a vanished card, without the pending failures or the pending retry
  // cursor, so the next run tries those pieces again.
  Result fail(Error error) {
    if (!error.is<Error::SourceStalled>()) flushPending();
    (void)store();
    fd_.reset();
    return std::unexpected(std::move(error));
  }

  Result abandon(Error error) {
    fd_.reset();
    return std::unexpected(std::move(error));
  }

  std::chrono::steady_clock::time_point now() const { return engine_.environment_.clock->now(); }

  static std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  ProtectiveCopyEngine& engine_;
  ProtectiveCopyPackage& package_;
  const ProtectiveCopyOperations& operations_;
  const ProtectiveCopyManifest& manifest_;
  const std::function<void(const Progress&)>& progress_;
  const std::function<bool()> shouldPause_;

  ProtectiveCopyMap map_;
  UniqueFd fd_;
  std::optional<BoundedWatchdog::PendingRead> readAhead_;
  Bytes readBack_;
  std::uint64_t bytesAttempted_ = 0;
  std::vector<ByteRange> pending_;
  std::optional<std::uint64_t> pendingRetryCursor_;
  std::uint64_t failureRun_ = 0;
  std::optional<ByteRange> lastGood_;
  std::chrono::steady_clock::time_point lastStore_;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

std::expected<ProtectiveCopyEngine::Outcome, ProtectiveCopyError> ProtectiveCopyEngine::run(
    const std::function<void(const Progress&)>& progress, const std::function<bool()>& shouldPause) {
  Run run(*this, progress, shouldPause ? shouldPause : std::function<bool()>([] { return false; }));
  return run.start();
}

// ---------------------------------------------------------------------------------------------
// Resume check

ProtectiveCopyEngine::ResumeCheck ProtectiveCopyEngine::verifyResumable(
    const ProtectiveCopyPackage& package, const std::shared_ptr<BlockReader>& source,
    const std::optional<std::string>& sourceMediaUUID, std::uint64_t sourceSizeBytes, std::int64_t sampleCount,
    double readTimeout) {
  const auto& manifest = package.manifest();
  if (sourceSizeBytes != manifest.sourceSizeBytes) return ResumeCheck::sizeMismatch;
  const std::uint64_t length = source->length();
  if (length != 0 && length != sourceSizeBytes) return ResumeCheck::sizeMismatch;
  if (sourceMediaUUID && manifest.sourceMediaUUID && *sourceMediaUUID != *manifest.sourceMediaUUID)
    return ResumeCheck::uuidMismatch;

  const auto readable = package.currentMap().ranges(State::readable);
  if (readable.empty()) return ResumeCheck::matches;
  std::uint64_t sum = 0;
  for (const auto& range : readable) {
    if (range.length() > std::numeric_limits<std::uint64_t>::max() - sum) return ResumeCheck::contentMismatch;
    sum += range.length();
  }
  if (sum == 0 || sampleCount < 1) return ResumeCheck::matches;

  auto payload = openPayload(package, O_RDONLY);
  if (!payload) return ResumeCheck::contentMismatch;
  BoundedWatchdog watchdog(source, readTimeout, kResumeMaxStranded, kResumeWaitLimitSeconds);

  const std::uint64_t step = sum / static_cast<std::uint64_t>(sampleCount);
  std::set<std::uint64_t> sampled;
  for (std::int64_t i = 0; i < sampleCount; ++i) {
    std::uint64_t position = step * static_cast<std::uint64_t>(i);
    const ByteRange* inside = nullptr;
    for (const auto& range : readable) {
      if (position < range.length()) {
        inside = &range;
        break;
      }
      position -= range.length();
    }
    if (inside == nullptr) continue;  // cannot happen: the position is below the sum
    const std::uint64_t sampleLength = std::min<std::uint64_t>(inside->length(), kResumeSampleBytes);
    const std::uint64_t offset = std::min(inside->upper - sampleLength, inside->lower + position);
    if (!sampled.insert(offset).second) continue;
    auto fromCard = watchdog.read(offset, static_cast<std::int64_t>(sampleLength));
    if (!fromCard || fromCard->size() != sampleLength) return ResumeCheck::unreadableSample;
    auto fromCopy = preadExact(package.operations(), payload->get(), static_cast<std::int64_t>(sampleLength), offset);
    if (!fromCopy || *fromCopy != *fromCard) return ResumeCheck::contentMismatch;
  }
  return ResumeCheck::matches;
}

// ---------------------------------------------------------------------------------------------
// Raw-image export

std::expected<std::optional<std::filesystem::path>, ProtectiveCopyError> ProtectiveCopyEngine::exportRawImage(
    const ProtectiveCopyPackage& package, const ValidatedRecoveryDestination& destination, const std::string& fileName,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress, const std::function<bool()>& isCancelled) {
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos ||
      fileName.find('\0') != std::string::npos || fileName.size() > 255)
    return std::unexpected(Error::InvalidFileName{});
  const auto& operations = package.operations();
  const std::uint64_t total = package.manifest().sourceSizeBytes;
  auto payload = openPayload(package, O_RDONLY);
  if (!payload) return std::unexpected(payload.error());

  const int dirfd = destination.directory()->fd();
  auto image = files::openAt(operations, dirfd, fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!image) {
    if (image.error() == EEXIST) return std::unexpected(Error::ExportDestinationExists{});
    return std::unexpected(Error::ExportFailed{text(image.error())});
  }
  const auto info = files::status(operations, image->get());
  // Removes only the file this export made, proven again without following a link.
  const auto discard = [&] {
    image->reset();
    if (info) files::removeIfCreated(operations, dirfd, fileName, files::entryOf(*info));
  };
  if (!info) {
    // Without its identity the new file cannot be proven ours later, so it is left alone.
    image->reset();
    return std::unexpected(Error::ExportFailed{text(info.error())});
  }

  const auto cancelled = [&] { return isCancelled && isCancelled(); };
  if (progress) progress(0, total);
  std::uint64_t offset = 0;
  while (offset < total) {
    if (cancelled()) {
      discard();
      return std::optional<std::filesystem::path>();
    }
    const std::uint64_t length = std::min(total - offset, kExportPieceBytes);
    auto bytes = preadExact(operations, payload->get(), static_cast<std::int64_t>(length), offset);
    if (!bytes) {
      discard();
      return std::unexpected(Error::ExportFailed{"the copy could not be read"});
    }
    if (auto written = pwriteAll(operations, image->get(), *bytes, offset); !written) {
      discard();
      return std::unexpected(Error::ExportFailed{"the image could not be written"});
    }
    offset += length;
    if (progress) progress(offset, total);
  }
  if (cancelled()) {
    discard();
    return std::optional<std::filesystem::path>();
  }
  if (auto flushed = files::flush(operations, image->get()); !flushed) {
    discard();
    return std::unexpected(Error::ExportFailed{text(flushed.error())});
  }
  // The new name must survive a power cut as well as the bytes.
  if (auto flushed = files::flush(operations, dirfd); !flushed) {
    discard();
    return std::unexpected(Error::ExportFailed{text(flushed.error())});
  }
  image->reset();
  return std::optional<std::filesystem::path>(destination.directory()->canonicalURL() / fileName);
}

}  // namespace kestrune
