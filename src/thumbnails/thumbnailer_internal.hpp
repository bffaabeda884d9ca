#pragma once
// The live thumbnailer behind Thumbnailer. Only thumbnails/ and its tests include this header.
//
// Lock order: the thumbnailer's lock before a request's lock, the media coordinator's lock and
// the disk cache's lock, never the reverse; the viewport's lock is never taken while it is held.
// Decodes, disk loads and stores and image building run outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "thumbnails/thumbnail_memory_cache.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune {

class LiveThumbnailer final : public Thumbnailer, public std::enable_shared_from_this<LiveThumbnailer> {
 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // Expects a decode operation and a main executor; Thumbnailer::make checks both.
  static std::shared_ptr<LiveThumbnailer> make(DecodeOperation decodeOperation, Configuration configuration);
  LiveThumbnailer(ConstructionKey, DecodeOperation decodeOperation, Configuration configuration);

  std::shared_ptr<ThumbnailRequest> largeImage(const RecoveredFile& file, std::int64_t pixelLimit,
                                               Completion completion) override;
  std::shared_ptr<ThumbnailRequest> thumbnail(const RecoveredFile& file, double maxPixel,
                                              Completion completion) override;
  void configure(std::shared_ptr<ThumbnailMediaAccess> mediaIO, MediaGeneration generation) override;
  void configure(const std::shared_ptr<MediaIOCoordinator>& mediaIO, MediaGeneration generation) override;
  void cancelAllPending() override;
  bool clearDiskCache() override;
  using Thumbnailer::startBackgroundSweep;
  void startBackgroundSweep(std::vector<SharedRecoveredFile> files, double maxPixel) override;
  void stopBackgroundSweep() override;
  bool hasOutstandingWork() const override;
  std::int64_t activeWorkerCount() const override;
  std::size_t pendingVisibleCount() const override;
  ThumbnailSweepProgress currentSweepProgress() const override;
  std::optional<ThumbnailCacheStorageStatus> diskCacheStatus() const override;
  const std::shared_ptr<ResultsViewport>& viewport() const override { return viewport_; }
  std::int64_t maxWorkers() const override { return maxWorkers_; }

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
  void decodeIntoCache(const RecoveredFile& file, double maxPixel, MediaGeneration generation,
                       const Token& publication);
  void finishSweepFile(const RecoveredFile& file, bool success, MediaGeneration generation, const Token& publication);
  // A visible request rendered (and, with the disk cache, stored) this file's thumbnail.
  void sweepFileRenderedLocked(const Uuid& id, MediaGeneration generation, const Token& publication);
  // Asks the request admission outside the lock, then takes `guard` (unlocked, over lock_): the
  // bound generation with the lock held, or nothing and the lock free when refused or stale.
  std::optional<MediaGeneration> admit(std::unique_lock<std::mutex>& guard);
  // Decodes under a shared lease of the generation; nothing when stale, refused or undecodable.
  std::optional<DecodeClient::Bitmap> decodeLeased(const RecoveredFile& file, std::int64_t pixels,
                                                   MediaGeneration generation, const Token& publication,
                                                   bool& attempted);
  std::optional<RenderedThumbnail> makeThumbnail(const RecoveredFile& file, double maxPixel, MediaGeneration generation,
                                                 const Token& publication, bool& attempted);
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
