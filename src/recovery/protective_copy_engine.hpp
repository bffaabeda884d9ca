#pragma once
// Copies a failing card into a protective-copy package without ever hanging on the card:
// big pieces first, then the unreadable regions in small pieces, every read bounded in time,
// every piece written, read back and compared. The stored map and the payload are all the
// state there is, so a stopped copy continues later from where it was stored.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "disk/destination_records.hpp"
#include "platform/clock.hpp"
#include "platform/dispatch.hpp"
#include "recovery/protective_copy_error.hpp"
#include "recovery/protective_copy_package.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

inline constexpr std::string_view kCopyWatchdogQueueLabel = "com.ambervale.thekestrune.copywatchdog";

std::shared_ptr<ConcurrentQueue> makeCopyWatchdogQueue();

// Reads the card with a time-out per read. A read that does not come back in time is
// abandoned and counted as stranded until it does; while `maxStranded` reads are stuck, a new
// read waits up to `waitLimit` for one of them and then gives up with sourceStalled. An
// abandoned read owns the reader and its box, so it may finish after the watchdog is gone.
//
// The scan's WatchdogReader works the same way (a time-out per read, stranded reads counted
// up to a cap) but fails a read at the cap at once. Here that would be wrong: a failed read
// marks its piece of the card unreadable in the copy's map, whereas waiting lets a card that
// is only slow go on, and a stall ends the run with the piece left untried for the next one.
// The copy also starts reads ahead (startIfUnblocked/finish), which the scan never does.
class BoundedWatchdog {
 public:
  using ReadError = std::variant<ProtectiveCopyError, BlockReaderError>;

  BoundedWatchdog(std::shared_ptr<BlockReader> inner, double timeoutSeconds, std::int64_t maxStranded,
                  double waitLimitSeconds, std::shared_ptr<DispatchQueue> queue = makeCopyWatchdogQueue());

  struct Box;

  // A read already handed to the queue whose result has not been taken yet.
  class PendingRead {
   public:
    PendingRead(PendingRead&&) noexcept = default;
    PendingRead& operator=(PendingRead&&) noexcept = default;
    std::uint64_t at() const noexcept { return at_; }
    std::int64_t count() const noexcept { return count_; }

   private:
    friend class BoundedWatchdog;
    PendingRead(std::shared_ptr<Box> box, std::chrono::steady_clock::time_point deadline, std::uint64_t at,
                std::int64_t count);
    std::shared_ptr<Box> box_;
    std::chrono::steady_clock::time_point deadline_;
    std::uint64_t at_;
    std::int64_t count_;
  };

  std::expected<Bytes, ReadError> read(std::uint64_t at, std::int64_t count);

  // Starts a read at once so the card can work on it while the caller does something else;
  // nothing is started while stranded reads fill the limit, since waiting for them is the
  // plain read's business.
  std::optional<PendingRead> startIfUnblocked(std::uint64_t at, std::int64_t count);
  // Takes the result of a started read, waiting at most until the time-out counted from its
  // start; a read still running then is abandoned and counted as stranded.
  std::expected<Bytes, ReadError> finish(PendingRead pending);

  std::int64_t strandedReads() const;
  const std::shared_ptr<BlockReader>& inner() const noexcept { return inner_; }

  struct Shared;

 private:
  PendingRead submit(std::uint64_t at, std::int64_t count);

  const std::shared_ptr<BlockReader> inner_;
  const Duration timeout_;
  const std::int64_t maxStranded_;
  const Duration waitLimit_;
  const std::shared_ptr<DispatchQueue> queue_;
  const std::shared_ptr<Shared> shared_;
};

// What tests replace: the clock the stores and reports are timed by, and the most runs the
// working map may hold (the map file's limit unless lowered).
struct ProtectiveCopyEngineEnvironment {
  std::shared_ptr<Clock> clock = std::make_shared<LiveClock>();
  std::uint64_t mapRunLimit = ProtectiveCopyMap::kMaxRuns;
};

class ProtectiveCopyEngine {
 public:
  struct Progress {
    std::uint64_t bytesAttempted = 0;
    std::uint64_t readableBytes = 0;
    std::uint64_t unreadableBytes = 0;
    std::uint64_t untriedBytes = 0;
    std::uint64_t totalBytes = 0;
    std::int64_t pass = 1;
    std::uint64_t currentOffset = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  struct Completed {
    ProtectiveCopyConditionSummary summary;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Paused {
    ProtectiveCopyConditionSummary summary;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  using Outcome = std::variant<Completed, Paused>;

  enum class ResumeCheck { matches, sizeMismatch, uuidMismatch, contentMismatch, unreadableSample };

  using AfterWriteHook = std::function<void(int fd, std::uint64_t offset, std::int64_t count)>;

  using Environment = ProtectiveCopyEngineEnvironment;

  ProtectiveCopyEngine(std::shared_ptr<BlockReader> source, std::shared_ptr<ProtectiveCopyPackage> package,
                       double readTimeout, std::int64_t maxStrandedReads, double strandedWaitLimit,
                       std::uint64_t consecutiveFailureBytes, Environment environment = Environment());

  // Called after each piece is written and before it is read back; for tests.
  void setAfterWriteHook(AfterWriteHook hook) { afterWriteHook_ = std::move(hook); }
  const BoundedWatchdog& watchdog() const noexcept { return *watchdog_; }

  std::expected<Outcome, ProtectiveCopyError> run(const std::function<void(const Progress&)>& progress,
                                                  const std::function<bool()>& shouldPause);

  static ResumeCheck verifyResumable(const ProtectiveCopyPackage& package, const std::shared_ptr<BlockReader>& source,
                                     const std::optional<std::string>& sourceMediaUUID, std::uint64_t sourceSizeBytes,
                                     std::int64_t sampleCount, double readTimeout);

  // Writes the payload as one plain image file `fileName` in the destination. Returns the
  // image's location, or nothing when cancelled; a failed or cancelled export leaves no
  // partial image behind.
  static std::expected<std::optional<std::filesystem::path>, ProtectiveCopyError> exportRawImage(
      const ProtectiveCopyPackage& package, const ValidatedRecoveryDestination& destination,
      const std::string& fileName, const std::function<void(std::uint64_t written, std::uint64_t total)>& progress,
      const std::function<bool()>& isCancelled);

  static std::expected<Bytes, ProtectiveCopyError> preadExact(const ProtectiveCopyOperations& operations, int fd,
                                                              std::int64_t count, std::uint64_t offset);
  static std::expected<void, ProtectiveCopyError> pwriteAll(const ProtectiveCopyOperations& operations, int fd,
                                                            ByteView data, std::uint64_t offset);

 private:
  class Run;

  const std::shared_ptr<BlockReader> source_;
  const std::shared_ptr<ProtectiveCopyPackage> package_;
  const std::uint64_t consecutiveFailureBytes_;
  const std::shared_ptr<BoundedWatchdog> watchdog_;
  const Environment environment_;
  AfterWriteHook afterWriteHook_;
};

}  // namespace kestrune
