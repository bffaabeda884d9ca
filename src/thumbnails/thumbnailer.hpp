#pragma once
// The application's one thumbnail pipeline. Tiles ask for a file's thumbnail; the answer comes
// from memory, from the per-launch disk cache or from the decode service, in the order in which
// the user sees the files. Idle workers fill the disk cache in a background sweep.
//
// Every result is bound to one media generation and one publication token: opening another
// source, closing it or clearing the caches turns everything in flight stale, and stale work
// reaches neither a cache nor a requester.
//
// Lock order: the thumbnailer's lock before a request's lock, the media coordinator's lock and
// the disk cache's lock, never the reverse; the viewport's lock is never taken while it is held.
// Decodes, disk loads and stores and image building run outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
#include "thumbnails/thumbnail_memory_cache.hpp"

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

class Thumbnailer : public std::enable_shared_from_this<Thumbnailer> {
 public:
  using DecodeOperation = std::function<DecodeClient::ThumbnailOutcome(
      const DecodeRange& range, std::string_view ext, std::int64_t maxPixel, std::uint64_t generation)>;
  using Completion = ThumbnailRequest::Completion;

  static constexpr std::int64_t kMemoryCacheCountLimit = 1200;
  static constexpr std::int64_t kMemoryCacheCostLimit = 167'772'160;
  // Decodes that are not of a directly decodable format (camera raw and the rest) are
  // expensive for the service; at most this many run at once so they never starve the others.
  static constexpr std::int64_t kMaxHeavyDecodes = 3;
  static constexpr double kDefaultSweepMaxPixel = 128;
  static constexpr std::string_view kWorkQueueLabel = "com.ambervale.thekestrune.thumb";

  struct Configuration {
    // Where completions run. Required.
    std::shared_ptr<MainExecutor> mainExecutor;
    // Null: the process-wide decode client.
    DecodeOperation decodeOperation;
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

  static std::shared_ptr<Thumbnailer> make(Configuration configuration);
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;

  // min(max(P − 2, 4), 8).
  static std::int64_t defaultWorkerLimit(std::int64_t activeProcessors);
  // True for an extension outside the directly decodable formats.
  static bool isHeavyDecode(std::string_view ext);

  // Present only when queued. Refusals complete at once on the calling thread; a memory hit
  // completes later on the main executor.
  std::shared_ptr<ThumbnailRequest> thumbnail(const RecoveredFile& file, double maxPixel, Completion completion);

  void configure(std::shared_ptr<ThumbnailMediaAccess> mediaIO, MediaGeneration generation);
  void configure(const std::shared_ptr<MediaIOCoordinator>& mediaIO, MediaGeneration generation);
  // Drops every queued request, unbinds the source, resets the sweep and empties the memory cache.
  void cancelAllPending();
  // False when the disk cache could not be cleared (or there is none); later work then uses
  // memory only.
  bool clearDiskCache();

  void startBackgroundSweep(const std::vector<RecoveredFile>& files, double maxPixel);
  void stopBackgroundSweep();

  // What the application model reads.
  bool hasOutstandingWork() const;
  std::int64_t activeWorkerCount() const;
  std::size_t pendingVisibleCount() const;
  ThumbnailSweepProgress currentSweepProgress() const;
  // Absent when no disk cache is in use.
  std::optional<ThumbnailCacheStorageStatus> diskCacheStatus() const;
  const std::shared_ptr<ResultsViewport>& viewport() const { return viewport_; }
  std::int64_t maxWorkers() const { return maxWorkers_; }

  // Null unless 1 ≤ width, height ≤ 4096, bytesPerRow = 4 × width and the pixels fill exactly
  // height rows.
  static ThumbnailImagePtr image(Bytes pixels, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow);
  static ThumbnailImagePtr cachedImage(ByteView record, const Uuid& id);
  static std::int64_t cost(const ThumbnailImage& image);

 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  Thumbnailer(ConstructionKey, Configuration configuration);

 private:
  using Token = std::shared_ptr<const ThumbnailCachePublicationToken>;

  struct RenderedThumbnail {
    ThumbnailImagePtr image;
    std::int64_t cost = 0;
    Bytes record;
  };

  void startWorkers(std::int64_t count);
  std::int64_t reserveSpareWorkersLocked();
  void workLoop();
  std::shared_ptr<ThumbnailRequest> takeNextVisibleLocked(const ViewportPriority& priority);
  std::optional<RecoveredFile> takeNextSweepFileLocked(const ViewportPriority& priority);
  bool mayStartLocked(const RecoveredFile& file);
  void finishDispatch(bool heavy);

  void decodeVisible(const std::shared_ptr<ThumbnailRequest>& request);
  void decodeIntoCache(const RecoveredFile& file, double maxPixel, MediaGeneration generation, const Token& publication);
  void finishSweepFile(const RecoveredFile& file, bool success, MediaGeneration generation, const Token& publication);
  std::optional<RenderedThumbnail> makeThumbnail(const RecoveredFile& file, double maxPixel,
                                                 MediaGeneration generation, const Token& publication,
                                                 bool& attempted);
  ThumbnailImagePtr memoryThumbnail(const Uuid& key, const Token& publication, MediaGeneration generation);
  void deliver(ThumbnailImagePtr image, const std::shared_ptr<ThumbnailRequest>& request);

  bool cachePublicationCanPublish(const Token& token, MediaGeneration generation,
                                  const ThumbnailMediaAccess* coordinator);
  bool isCurrentLocked(const Token& token, MediaGeneration generation);
  void cancelQueuedLocked();
  void stopSweepLocked();
  void resetSweepTrackingLocked();
  void installTokenLocked();
  void submitPrune();

  const DecodeOperation decodeOperation_;
  const std::shared_ptr<ThumbnailDiskCache> diskCache_;
  const std::function<void()> backgroundSweepObserver_;
  const std::shared_ptr<MainExecutor> mainExecutor_;
  const std::int64_t maxWorkers_;
  const std::shared_ptr<DispatchQueue> workQueue_;
  const std::shared_ptr<ResultsViewport> viewport_;

  mutable std::mutex lock_;
  ThumbnailMemoryCache cache_;
  std::vector<std::shared_ptr<ThumbnailRequest>> pendingVisible_;
  std::int64_t heavyDecodesInFlight_ = 0;
  bool heavyDecodeBlockedWork_ = false;
  std::function<bool()> requestAdmission_;
  std::int64_t activeWorkers_ = 0;
  std::shared_ptr<ThumbnailMediaAccess> mediaIO_;
  std::optional<MediaGeneration> mediaGeneration_;
  Token cachePublication_;
  bool diskCacheUsable_ = true;
  std::uint64_t diskClearEpoch_ = 0;

  ViewportOrderedSweep sweepOrder_;
  std::vector<RecoveredFile> sweepRetries_;
  double sweepMaxPixel_ = kDefaultSweepMaxPixel;
  std::optional<MediaGeneration> sweepGeneration_;
  Token sweepCachePublication_;
  ThumbnailSweepProgress sweepProgress_;
  std::unordered_set<Uuid> sweepIDs_;
  std::unordered_map<Uuid, bool> settled_;
  std::unordered_map<Uuid, std::int64_t> attempts_;
  bool sweepCapacityReached_ = false;
};

}  // namespace kestrune
