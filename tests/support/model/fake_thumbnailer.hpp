/*
 * FakeThumbnailer answers the model's thumbnailer calls from values the test sets and from
 * counters it keeps. The setters write under mutex_, and clearDiskCache, currentSweepProgress and
 * diskCacheStatus read those values back under the same lock. The four counters are atomics that
 * the test can read at any time, from any thread.
 */
#pragma once
// A thumbnailer whose sweep progress, disk-cache clearing and storage status the test sets, and
// which counts what the model asked of it. It renders nothing: every request is refused.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "thumbnails/thumbnailer.hpp"

namespace kestrune::testing {

class FakeThumbnailer final : public Thumbnailer {
 public:
  // The constructor is private, so make uses new; std::make_shared could not reach it.
  static std::shared_ptr<FakeThumbnailer> make() { return std::shared_ptr<FakeThumbnailer>(new FakeThumbnailer()); }

  void setProgress(ThumbnailSweepProgress progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  void setClearAnswer(bool answer) {
    std::lock_guard lock(mutex_);
    clearAnswer_ = answer;
  }
  void setStatus(std::optional<ThumbnailCacheStorageStatus> status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  int clears() const { return clears_.load(); }
  int sweepStarts() const { return sweepStarts_.load(); }
  int sweepStops() const { return sweepStops_.load(); }
  int progressReads() const { return progressReads_.load(); }

  std::shared_ptr<ThumbnailRequest> thumbnail(const RecoveredFile&, double, Completion completion) override {
    // The completion runs inside the call, before null is returned, so a caller sees the refusal
    // synchronously.
    if (completion) completion(nullptr);
    return nullptr;
  }
  void configure(std::shared_ptr<ThumbnailMediaAccess>, MediaGeneration) override {}
  void configure(const std::shared_ptr<MediaIOCoordinator>&, MediaGeneration) override {}
  void cancelAllPending() override {}
  bool clearDiskCache() override {
    // Counts every call, including those answered false. The count is taken before the lock is
    // acquired for clearAnswer_, which starts as true.
    ++clears_;
    std::lock_guard lock(mutex_);
    return clearAnswer_;
  }
  void startBackgroundSweep(std::vector<SharedRecoveredFile>, double) override { ++sweepStarts_; }
  void stopBackgroundSweep() override { ++sweepStops_; }
  // Reports no outstanding work, no active workers and nothing pending, so the thumbnailer always
  // looks idle.
  bool hasOutstandingWork() const override { return false; }
  std::int64_t activeWorkerCount() const override { return 0; }
  std::size_t pendingVisibleCount() const override { return 0; }
  ThumbnailSweepProgress currentSweepProgress() const override {
    // progressReads_ is mutable so that this const call can count each read.
    ++progressReads_;
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::optional<ThumbnailCacheStorageStatus> diskCacheStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Returns the same viewport object on every call; it is made together with the fake.
  const std::shared_ptr<ResultsViewport>& viewport() const override { return viewport_; }
  std::int64_t maxWorkers() const override { return 1; }

 private:
  FakeThumbnailer() = default;

  mutable std::mutex mutex_;
  ThumbnailSweepProgress progress_;
  bool clearAnswer_ = true;
  std::optional<ThumbnailCacheStorageStatus> status_;
  std::atomic<int> clears_{0};
  std::atomic<int> sweepStarts_{0};
  std::atomic<int> sweepStops_{0};
  mutable std::atomic<int> progressReads_{0};
  const std::shared_ptr<ResultsViewport> viewport_ = std::make_shared<ResultsViewport>();
};

}  // namespace kestrune::testing
