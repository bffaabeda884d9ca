#pragma once
// The application's one thumbnail pipeline. Tiles ask for a file's thumbnail; the answer comes
// from memory, from the per-launch disk cache or from the decode service, in the order in which
// the user sees the files. Idle workers fill the disk cache in a background sweep.
//
// Every result is bound to one media generation and one publication token: opening another
// source, closing it or clearing the caches turns everything in flight stale, and stale work
// reaches neither a cache nor a requester.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "carving/recovered_file.hpp"
#include "decode/decode_client.hpp"
#include "disk/media_generation.hpp"
#include "disk/media_io_coordinator.hpp"
#include "platform/bytes.hpp"
#include "platform/dispatch.hpp"
#include "platform/main_executor.hpp"
#include "thumbnails/results_viewport.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace kestrune {

// A rendered thumbnail: BGRA pixels (8 bits a component, premultiplied alpha, little-endian
// 32-bit words with alpha first), rows of exactly 4 × width bytes. Its size in points equals its
// pixel size. Immutable once built, so the interface can wrap the pixels without a copy.
struct ThumbnailImage {
  Bytes pixels;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytesPerRow = 0;
  double pointWidth = 0;
  double pointHeight = 0;
};
using ThumbnailImagePtr = std::shared_ptr<const ThumbnailImage>;

// The card as the thumbnailer needs it: whether a generation is still current, and shared
// leases that give the card back when their last reference goes.
class ThumbnailMediaAccess {
 public:
  using Lease = std::shared_ptr<void>;
  virtual ~ThumbnailMediaAccess() = default;
  virtual bool isCurrent(MediaGeneration generation) = 0;
  // Never blocks; null when refused.
  virtual Lease acquireShared(MediaGeneration generation) = 0;
};

// The application's coordinator as the thumbnailer's media access.
std::shared_ptr<ThumbnailMediaAccess> liveThumbnailMediaAccess(std::shared_ptr<MediaIOCoordinator> coordinator);

// Compared by identity only: replacing the thumbnailer's token turns all work in flight stale.
class ThumbnailCachePublicationToken {
 public:
  explicit ThumbnailCachePublicationToken(bool permitsDiskCache) : permitsDiskCache_(permitsDiskCache) {}
  bool permitsDiskCache() const { return permitsDiskCache_; }

 private:
  const bool permitsDiskCache_;
};

// The handle of one queued request. Its completion never runs once it is cancelled.
class ThumbnailRequest {
 public:
  using Completion = std::function<void(ThumbnailImagePtr)>;

  ThumbnailRequest(RecoveredFile file, double maxPixel, MediaGeneration generation,
                   std::shared_ptr<const ThumbnailCachePublicationToken> cachePublication, Completion completion);
  ThumbnailRequest(const ThumbnailRequest&) = delete;
  ThumbnailRequest& operator=(const ThumbnailRequest&) = delete;

  void cancel();
  bool isCancelled() const;

  const RecoveredFile file;
  const double maxPixel;
  const MediaGeneration generation;
  const std::shared_ptr<const ThumbnailCachePublicationToken> cachePublication;
  const Completion completion;

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

struct ThumbnailSweepProgress {
  enum class Phase { idle, running, complete, capacityReached, cacheUnavailable, paused };
  Phase phase = Phase::idle;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t total = 0;
  friend bool operator==(const ThumbnailSweepProgress&, const ThumbnailSweepProgress&) = default;
};

class Thumbnailer {
 public:
  using DecodeOperation = std::function<DecodeClient::ThumbnailOutcome(
      const DecodeRange& range, std::string_view ext, std::int64_t maxPixel, std::uint64_t generation)>;
  using Completion = ThumbnailRequest::Completion;

  static constexpr std::int64_t kMemoryCacheCountLimit = 1200;
  static constexpr std::int64_t kMemoryCacheCostLimit = 167'772'160;
  // A file the background sweep fails to render is tried again this many times, after every
  // other file of the sweep, before it counts as failed.
  static constexpr std::int64_t kSweepRetriesPerFile = 1;
  // Decodes that are not of a directly decodable format (camera raw and the rest) are
  // expensive for the service; at most this many run at once so they never starve the others.
  static constexpr std::int64_t kMaxHeavyDecodes = 3;
  static constexpr double kDefaultSweepMaxPixel = 128;
  static constexpr std::string_view kWorkQueueLabel = "com.ambervale.thekestrune.thumb";

  struct Configuration {
    // Where completions run. Required.
    std::shared_ptr<MainExecutor> mainExecutor;
    // Absent: the platform's default disk cache; present but null: no disk cache.
    std::optional<std::shared_ptr<ThumbnailDiskCache>> diskCache;
    std::function<void()> backgroundSweepObserver;
    std::function<bool()> requestAdmission;
    // Absent: from the number of active processors. At least 1.
    std::optional<std::int64_t> maxWorkers;
    // Null: a new one.
    std::shared_ptr<ResultsViewport> viewport;
    // Null: a new concurrent queue with the thumbnailer's label.
    std::shared_ptr<DispatchQueue> workQueue;
  };

  // `decodeOperation` renders one file through the decode service (the application passes its
  // decode client's). Null when it is empty or the configuration has no main executor.
  static std::shared_ptr<Thumbnailer> make(DecodeOperation decodeOperation, Configuration configuration);
  virtual ~Thumbnailer() = default;
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;

  // min(max(P − 2, 4), 8).
  static std::int64_t defaultWorkerLimit(std::int64_t activeProcessors);
  // True for an extension outside the directly decodable formats.
  static bool isHeavyDecode(std::string_view ext);

  // Present only when queued. Refusals complete at once on the calling thread; a memory hit
  // completes later on the main executor.
  virtual std::shared_ptr<ThumbnailRequest> thumbnail(const RecoveredFile& file, double maxPixel,
                                                      Completion completion) = 0;

  // One large picture of the file for the preview window, at most `pixelLimit` pixels on its
  // longest edge (never above the decode service's maximum) and never upscaled. It is decoded
  // through the same service, under the same shared lease and bound to the same generation and
  // publication as a thumbnail, but it bypasses both caches and the viewport order. Null and a
  // completion with null at once when refused; the completion never runs once cancelled.
  virtual std::shared_ptr<ThumbnailRequest> largeImage(const RecoveredFile& file, std::int64_t pixelLimit,
                                                       Completion completion) {
    (void)file;
    (void)pixelLimit;
    if (completion) completion(nullptr);
    return nullptr;
  }

  virtual void configure(std::shared_ptr<ThumbnailMediaAccess> mediaIO, MediaGeneration generation) = 0;
  virtual void configure(const std::shared_ptr<MediaIOCoordinator>& mediaIO, MediaGeneration generation) = 0;
  // Drops every queued request, unbinds the source, resets the sweep and empties the memory cache.
  virtual void cancelAllPending() = 0;
  // False when the disk cache could not be cleared (or there is none); later work then uses
  // memory only.
  virtual bool clearDiskCache() = 0;

  // Takes the catalogue's shared records: the caller hands over pointers, never copies of a
  // catalogue that may hold 100,000 files.
  virtual void startBackgroundSweep(std::vector<SharedRecoveredFile> files, double maxPixel) = 0;
  // The same over records the caller owns; each is copied once into a shared record.
  void startBackgroundSweep(const std::vector<RecoveredFile>& files, double maxPixel);
  virtual void stopBackgroundSweep() = 0;

  // What the application model reads.
  virtual bool hasOutstandingWork() const = 0;
  virtual std::int64_t activeWorkerCount() const = 0;
  virtual std::size_t pendingVisibleCount() const = 0;
  virtual ThumbnailSweepProgress currentSweepProgress() const = 0;
  // Absent when no disk cache is in use.
  virtual std::optional<ThumbnailCacheStorageStatus> diskCacheStatus() const = 0;
  virtual const std::shared_ptr<ResultsViewport>& viewport() const = 0;
  virtual std::int64_t maxWorkers() const = 0;

  // Null unless 1 ≤ width, height ≤ 4096, bytesPerRow = 4 × width and the pixels fill exactly
  // height rows.
  static ThumbnailImagePtr image(Bytes pixels, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow);
  static ThumbnailImagePtr cachedImage(ByteView record, const Uuid& id);
  static std::int64_t cost(const ThumbnailImage& image);

 protected:
  Thumbnailer() = default;
};

}  // namespace kestrune
