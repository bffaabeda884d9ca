/*
 * The fakes meet in one Thumbnailer built by the harness. FakeDecode supplies the decode
 * operation, FakeMediaAccess is attached by bind() at generation 1, and the manual executors are
 * handed in so that work runs only inside pump(). photo() puts a file's number both in its id and
 * in its device offset, and FakeDecode reads that offset back to key its call log, hooks and
 * failure counts. Deliveries records each completion together with the number the test gave it.
 */
#pragma once
// A thumbnailer wired to fakes: a card whose currency and leases the test controls, a decode
// operation that records its calls and can run a hook or block mid-decode, a main executor and
// (by default) a work queue that both run only when pumped.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/main_executor.hpp"
#include "thumbnail_cache_fixtures.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune::testing {

// Only generation 1 is current; leases are granted while granting is on, and the live leases are
// counted.
class FakeMediaAccess final : public ThumbnailMediaAccess {
 public:
  bool isCurrent(MediaGeneration generation) override {
    std::lock_guard guard(mutex_);
    return valid_ && generation == current_;
  }
  // The checks are made under the mutex; the counter is atomic, so the lock is released before it
  // is changed.
  Lease acquireShared(MediaGeneration generation) override {
    {
      std::lock_guard guard(mutex_);
      if (!granting_ || !valid_ || generation != current_) return nullptr;
    }
    ++leases_;
    // The deleter decrements the count, so leases() shows how many handles are still held.
    return Lease(&marker_, [this](void*) { --leases_; });
  }
  void setGranting(bool granting) {
    std::lock_guard guard(mutex_);
    granting_ = granting;
  }
  int leases() const { return leases_.load(); }

 private:
  std::mutex mutex_;
  MediaGeneration current_{1};
  bool valid_ = true;
  bool granting_ = true;
  int marker_ = 0;
  std::atomic<int> leases_{0};
};

// Bytes 14 and 15 hold the low 16 bits of n, high byte first; for example 501 gives 0x01 and 0xF5.
inline Uuid fileID(std::int64_t n) {
  Uuid id;
  id.bytes[0] = 0xEF;
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// The file's number doubles as its device offset, so decode calls can be traced to files.
inline RecoveredFile photo(std::int64_t n, std::string ext = "jpg") {
  RecoveredFile file;
  file.id = fileID(n);
  file.index = n;
  file.ext = std::move(ext);
  file.deviceOffset = static_cast<std::uint64_t>(n);
  file.size = 1000;
  return file;
}

// 2 × 2 pixels at 4 bytes each gives 16 bytes with a row stride of 8; the fill byte shows which
// file a bitmap came from.
inline DecodeClient::Bitmap bitmapOf(std::uint8_t fill) {
  return DecodeClient::Bitmap{Bytes(2 * 2 * 4, fill), 2, 2, 8};
}

class FakeDecode {
 public:
  using Hook = std::function<void(std::int64_t file)>;

  Thumbnailer::DecodeOperation operation() {
    return [this](const DecodeRange& range, std::string_view, std::int64_t maxPixel, std::uint64_t) {
      // photo() set the offset to the file number, so calls, hooks and failures are all keyed by
      // it.
      const auto n = static_cast<std::int64_t>(range.offset);
      Hook hook;
      std::shared_ptr<DecodeRequestDrain> drain;
      bool fail = false;
      {
        // State is copied under the lock and the hook runs after the lock is released, so a hook
        // may call back into this fake or into the thumbnailer.
        std::lock_guard guard(mutex_);
        calls_.push_back(n);
        lastMaxPixel_ = maxPixel;
        if (auto found = hooks_.find(n); found != hooks_.end()) hook = found->second;
        drain = heldDrain_;
        // Each call uses up one failure; a count of 2 fails the first two decodes of that file and
        // later ones succeed.
        if (auto found = failures_.find(n); found != failures_.end() && found->second > 0) {
          --found->second;
          fail = true;
        }
      }
      changed_.notify_all();
      if (hook) hook(n);
      // A failed decode completes with neither a bitmap nor a drain.
      if (fail) return DecodeClient::ThumbnailOutcome::completed(std::nullopt, std::nullopt);
      DecodeClient::ThumbnailOutcome outcome;
      outcome.bitmap = bitmapOf(static_cast<std::uint8_t>(n));
      // Without a held drain the drain is already terminal, so the lease can be released right
      // away.
      outcome.serviceDrain = drain ? drain : DecodeRequestDrain::alreadyTerminal();
      return outcome;
    };
  }

  void onDecode(std::int64_t n, Hook hook) {
    std::lock_guard guard(mutex_);
    // Replaces any earlier hook; passing {} clears it because an empty hook is skipped.
    hooks_[n] = std::move(hook);
  }
  void failTimes(std::int64_t n, int times) {
    std::lock_guard guard(mutex_);
    // Sets the count rather than adding to it.
    failures_[n] = times;
  }
  // Every later decode answers with this drain, left open until the test closes it.
  void holdDrain(std::shared_ptr<DecodeRequestDrain> drain) {
    std::lock_guard guard(mutex_);
    heldDrain_ = std::move(drain);
  }
  std::vector<std::int64_t> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::int64_t lastMaxPixel() const {
    std::lock_guard guard(mutex_);
    return lastMaxPixel_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> calls_;
  std::map<std::int64_t, Hook> hooks_;
  std::map<std::int64_t, int> failures_;
  std::shared_ptr<DecodeRequestDrain> heldDrain_;
  std::int64_t lastMaxPixel_ = 0;
};

// What reached each requester, by file number; absent images are recorded as nullptr.
struct Deliveries {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, ThumbnailImagePtr>> received;

  Thumbnailer::Completion to(std::int64_t n) {
    // The number comes from the caller, not from the image, so absent images can still be traced.
    return [this, n](ThumbnailImagePtr image) {
      std::lock_guard guard(mutex);
      received.emplace_back(n, std::move(image));
    };
  }
  std::vector<std::int64_t> order() {
    std::lock_guard guard(mutex);
    std::vector<std::int64_t> out;
    for (const auto& entry : received) out.push_back(entry.first);
    return out;
  }
  std::size_t count() {
    std::lock_guard guard(mutex);
    return received.size();
  }
};

class ThumbnailerHarness {
 public:
  struct Options {
    std::int64_t maxWorkers = 2;
    bool diskCache = true;
    std::uint64_t diskCap = 1 << 20;
    // When false, no work queue is configured; pump() then runs nothing for workers, and tests
    // wait with main->pumpUntil instead.
    bool manualWorkQueue = true;
  };

  ThumbnailerHarness() : ThumbnailerHarness(Options{}) {}
  explicit ThumbnailerHarness(Options options)
      : main(std::make_shared<ManualMainExecutor>()),
        work(std::make_shared<ManualQueue>("test.thumbnail-retired-cleanup")),
        media(std::make_shared<FakeMediaAccess>()) {
    // With diskCache off, disk stays null and the thumbnailer is given no disk cache.
    if (options.diskCache) disk = cacheHarness.make(options.diskCap, 1 << 16, 1000);
    Thumbnailer::Configuration configuration;
    configuration.mainExecutor = main;
    configuration.diskCache = disk;
    configuration.maxWorkers = options.maxWorkers;
    if (options.manualWorkQueue) {
      configuration.workQueue = work;
    }
    thumbnailer = Thumbnailer::make(decode.operation(), std::move(configuration));
  }

  // Generation 1 matches FakeMediaAccess's current one; calling bind again rebinds, which drops
  // decodes already in flight.
  void bind() { thumbnailer->configure(media, MediaGeneration{1}); }
  // Runs queued workers and then the deliveries they posted.
  void pump() {
    // Workers run first so that the completions they post are already waiting on the main
    // executor.
    work->runAll();
    main->runPending();
  }

  CacheHarness cacheHarness;
  std::shared_ptr<ManualMainExecutor> main;
  std::shared_ptr<ManualQueue> work;
  std::shared_ptr<FakeMediaAccess> media;
  std::shared_ptr<ThumbnailDiskCache> disk;
  // Declared before thumbnailer, which is built in the constructor body from a lambda capturing
  // this fake; members are destroyed in reverse order, so the thumbnailer goes first.
  FakeDecode decode;
  Deliveries deliveries;
  std::shared_ptr<Thumbnailer> thumbnailer;
};

}  // namespace kestrune::testing
