/*
 * Serves thumbnails and larger previews of recovered files, and runs the worker pool shared by
 * visible requests and the background sweep. A request is admitted only while a media binding and
 * its generation are current. It is answered from the memory cache, then the disk cache, then by a
 * decode under a shared media lease, with its completion posted to the main executor. Workers
 * repeatedly take the best-ranked visible request, else a sweep file, while a cap on heavy decodes
 * holds back formats outside the direct list. configure, cancelAllPending and clearDiskCache
 * install a new publication token, so work begun under an earlier token publishes nothing.
 */
#include "thumbnails/thumbnailer_internal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "platform/ascii_case.hpp"
#include "thumbnails/thumbnail_cache_record.hpp"

namespace kestrune {

namespace {

// Adapts a MediaIOCoordinator to ThumbnailMediaAccess, forwarding currency checks and taking
// shared leases tagged as thumbnail use.
class LiveThumbnailMediaAccess final : public ThumbnailMediaAccess {
 public:
  explicit LiveThumbnailMediaAccess(std::shared_ptr<MediaIOCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  bool isCurrent(MediaGeneration generation) override { return coordinator_->isCurrent(generation); }

  Lease acquireShared(MediaGeneration generation) override {
    return coordinator_->acquireShared(MediaIOCoordinator::SharedUse::thumbnail, generation);
  }

 private:
  const std::shared_ptr<MediaIOCoordinator> coordinator_;
};

// Twice the point size, truncated; a value that cannot be an integer becomes one the client refuses.
std::int64_t pixelSize(double maxPixel) {
  // Example: maxPixel 128.7 gives 257.4 and returns 257; 0.3 gives 0.6 and returns 0, as do NaN
  // and infinity; the cap keeps the conversion inside the int64_t range.
  const double pixels = 2 * maxPixel;
  if (!std::isfinite(pixels) || pixels < 1) return 0;
  if (pixels >= 9.0e15) return std::int64_t{9'000'000'000'000'000};
  return static_cast<std::int64_t>(pixels);
}

constexpr std::int64_t kNotDisplayed = std::numeric_limits<std::int64_t>::max();

// Visible rows come first, by distance from the top of the visible range, then the rows outside it
// interleaved, those after it on even offsets and those before it on odd ones. Example with
// visible [10, 20): index 12 ranks 2, 20 ranks 10, 9 ranks 11, 21 ranks 12, 8 ranks 13; an
// undisplayed file ranks kNotDisplayed.
std::int64_t viewportRank(const ViewportPriority& priority, const Uuid& id) {
  const auto index = priority.displayedIndex(id);
  if (!index) return kNotDisplayed;
  const std::int64_t i = *index;
  const std::int64_t lo = priority.visible.lower;
  const std::int64_t hi = priority.visible.upper;
  if (i >= lo && i < hi) return i - lo;
  if (i >= hi) return (hi - lo) + 2 * (i - hi);
  return (hi - lo) + 2 * (lo - 1 - i) + 1;
}

}  // namespace

std::shared_ptr<ThumbnailMediaAccess> liveThumbnailMediaAccess(std::shared_ptr<MediaIOCoordinator> coordinator) {
  // A null coordinator gives a null access, and a thumbnailer configured with it refuses every
  // request in admit.
  if (!coordinator) return nullptr;
  return std::make_shared<LiveThumbnailMediaAccess>(std::move(coordinator));
}

ThumbnailRequest::ThumbnailRequest(RecoveredFile requestedFile, double requestedMaxPixel,
                                   MediaGeneration requestGeneration,
                                   std::shared_ptr<const ThumbnailCachePublicationToken> token,
                                   Completion requestCompletion)
    : file(std::move(requestedFile)),
      maxPixel(requestedMaxPixel),
      generation(requestGeneration),
      cachePublication(std::move(token)),
      completion(std::move(requestCompletion)) {}

void ThumbnailRequest::cancel() {
  std::lock_guard guard(lock_);
  // Only the flag is set; queued work, the worker and delivery each poll isCancelled, and a
  // cancelled request gets no completion.
  cancelled_ = true;
}

bool ThumbnailRequest::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

std::int64_t Thumbnailer::defaultWorkerLimit(std::int64_t activeProcessors) {
  // Leaves two processors free but stays within 4 to 8 workers: 12 processors give 8, 8 give 6,
  // and 4 give 4.
  return std::min<std::int64_t>(std::max<std::int64_t>(activeProcessors - 2, 4), 8);
}

bool Thumbnailer::isHeavyDecode(std::string_view ext) {
  static const std::unordered_set<std::string> direct{"jpg", "jpeg", "heic", "heif", "png",
                                                      "gif", "bmp",  "tif",  "tiff", "webp"};
  // The match ignores ASCII case; any extension outside the list, an empty one included, counts as
  // heavy and falls under kMaxHeavyDecodes.
  return !direct.contains(asciiLowercased(ext));
}

std::shared_ptr<Thumbnailer> Thumbnailer::make(DecodeOperation decodeOperation, Configuration configuration) {
  // Without a decode operation or a main executor callers get no thumbnailer at all.
  if (!decodeOperation || !configuration.mainExecutor) return nullptr;
  return LiveThumbnailer::make(std::move(decodeOperation), std::move(configuration));
}

std::shared_ptr<LiveThumbnailer> LiveThumbnailer::make(DecodeOperation decodeOperation, Configuration configuration) {
  return std::make_shared<LiveThumbnailer>(ConstructionKey{}, std::move(decodeOperation), std::move(configuration));
}

// An explicit maxWorkers below 1 becomes 1; otherwise the hardware thread count decides, and a
// reported 0 still yields 4. The first token is built with true, while later ones take
// diskCacheUsable_.
LiveThumbnailer::LiveThumbnailer(ConstructionKey, DecodeOperation decodeOperation, Configuration configuration)
    : decodeOperation_(std::move(decodeOperation)),
      diskCache_(configuration.diskCache ? *configuration.diskCache : ThumbnailDiskCache::platformDefault()),
      backgroundSweepObserver_(std::move(configuration.backgroundSweepObserver)),
      mainExecutor_(std::move(configuration.mainExecutor)),
      maxWorkers_(configuration.maxWorkers
                      ? std::max<std::int64_t>(*configuration.maxWorkers, 1)
                      : defaultWorkerLimit(static_cast<std::int64_t>(std::thread::hardware_concurrency()))),
      workQueue_(configuration.workQueue ? std::move(configuration.workQueue)
                                         : std::make_shared<ConcurrentQueue>(std::string(kWorkQueueLabel),
                                                                             QualityOfService::userInitiated)),
      viewport_(configuration.viewport ? std::move(configuration.viewport) : std::make_shared<ResultsViewport>()),
      cache_(kMemoryCacheCountLimit, kMemoryCacheCostLimit),
      requestAdmission_(std::move(configuration.requestAdmission)),
      cachePublication_(std::make_shared<const ThumbnailCachePublicationToken>(true)) {}

// MARK: - Images

ThumbnailImagePtr Thumbnailer::image(Bytes pixels, std::int64_t width, std::int64_t height, std::int64_t bytesPerRow) {
  // Accepts only tightly packed four-byte pixels, 1 to 4096 on each side, in a buffer of exactly
  // bytesPerRow times height bytes; the point size is set equal to the pixel size.
  if (width < 1 || width > 4096 || height < 1 || height > 4096) return nullptr;
  if (bytesPerRow != 4 * width) return nullptr;
  // Both factors are at most 16,384 and 4,096: the product cannot overflow.
  if (static_cast<std::uint64_t>(bytesPerRow * height) != pixels.size()) return nullptr;
  auto made = std::make_shared<ThumbnailImage>();
  made->pixels = std::move(pixels);
  made->width = width;
  made->height = height;
  made->bytesPerRow = bytesPerRow;
  made->pointWidth = static_cast<double>(width);
  made->pointHeight = static_cast<double>(height);
  return made;
}

ThumbnailImagePtr Thumbnailer::cachedImage(ByteView record, const Uuid& id) {
  // A record that does not decode for this id yields null, as does one whose dimensions image()
  // rejects.
  auto decoded = ThumbnailCacheRecord::decode(record, id);
  if (!decoded) return nullptr;
  return image(std::move(decoded->pixels), decoded->width, decoded->height, decoded->bytesPerRow);
}

std::int64_t Thumbnailer::cost(const ThumbnailImage& picture) {
  // Cost is the byte size of the pixel buffer: 100 by 50 pixels cost 20,000. Without pixel
  // dimensions the point size is used instead, and a non-finite or non-positive product costs 0.
  if (picture.width > 0 && picture.height > 0) return picture.width * picture.height * 4;
  const double points = picture.pointWidth * picture.pointHeight * 4;
  return std::isfinite(points) && points > 0 ? static_cast<std::int64_t>(points) : 0;
}

// MARK: - Currency

bool LiveThumbnailer::isCurrentLocked(const Token& token, MediaGeneration generation) {
  // Caller holds lock_. The token must be the installed one, the generation the bound one, and the
  // bound access must still report that generation current.
  return token == cachePublication_ && mediaGeneration_ == generation && mediaIO_ && mediaIO_->isCurrent(generation);
}

bool LiveThumbnailer::cachePublicationCanPublish(const Token& token, MediaGeneration generation,
                                                 const ThumbnailMediaAccess* coordinator) {
  // The bound access is copied under the lock and asked about the generation after unlocking, so
  // isCurrent runs without lock_ held. A non-null coordinator must also be the access bound now,
  // which rejects a rebinding to another access under an equal generation.
  std::shared_ptr<ThumbnailMediaAccess> bound;
  {
    std::lock_guard guard(lock_);
    if (token != cachePublication_ || mediaGeneration_ != generation || !mediaIO_) return false;
    if (coordinator && coordinator != mediaIO_.get()) return false;
    bound = mediaIO_;
  }
  return bound->isCurrent(generation);
}

// MARK: - Requests

namespace {

std::shared_ptr<ThumbnailRequest> refused(const Thumbnailer::Completion& completion) {
  // A refusal is reported through the completion at once, on the caller's thread, and no request
  // handle is returned.
  if (completion) completion(nullptr);
  return nullptr;
}

}  // namespace

// The caller passes a deferred, unlocked guard. The admission callback is copied under the lock
// and invoked without it; on success the guard comes back locked along with the generation, on
// refusal it is left unlocked.
std::optional<MediaGeneration> LiveThumbnailer::admit(std::unique_lock<std::mutex>& guard) {
  std::function<bool()> admission;
  {
    std::lock_guard admissionGuard(lock_);
    admission = requestAdmission_;
  }
  if (admission && !admission()) return std::nullopt;
  guard.lock();
  if (!mediaGeneration_ || !mediaIO_ || !mediaIO_->isCurrent(*mediaGeneration_)) {
    guard.unlock();
    return std::nullopt;
  }
  return *mediaGeneration_;
}

std::shared_ptr<ThumbnailRequest> LiveThumbnailer::thumbnail(const RecoveredFile& file, double maxPixel,
                                                             Completion completion) {
  std::unique_lock guard(lock_, std::defer_lock);
  const std::optional<MediaGeneration> admitted = admit(guard);
  if (!admitted) return refused(completion);
  const MediaGeneration generation = *admitted;
  // A memory hit is still answered asynchronously on the main executor, and only if token,
  // generation and bound access are unchanged by then; the caller gets no request handle to
  // cancel.
  if (auto hit = cache_.object(file.id)) {
    const Token token = cachePublication_;
    const ThumbnailMediaAccess* coordinator = mediaIO_.get();
    guard.unlock();
    mainExecutor_->post([weak = weak_from_this(), hit = std::move(hit), token, generation, coordinator,
                         completion = std::move(completion)] {
      const auto self = weak.lock();
      if (!self || !self->cachePublicationCanPublish(token, generation, coordinator)) return;
      if (completion) completion(hit);
    });
    return nullptr;
  }
  auto request =
      std::make_shared<ThumbnailRequest>(file, maxPixel, generation, cachePublication_, std::move(completion));
  pendingVisible_.push_back(request);
  // A worker starts only below maxWorkers_, and the count is raised under the lock so concurrent
  // calls cannot exceed it; otherwise a running worker picks the request up on a later pass.
  const bool startOne = activeWorkers_ < maxWorkers_;
  if (startOne) activeWorkers_ += 1;
  guard.unlock();
  if (startOne) startWorkers(1);
  return request;
}

std::shared_ptr<ThumbnailRequest> LiveThumbnailer::largeImage(const RecoveredFile& file, std::int64_t pixelLimit,
                                                              Completion completion) {
  // Large images skip both caches, the visible queue and the worker limit: each runs as its own
  // task on the work queue, with the pixel limit capped at DecodeClient::kMaximumPixel.
  if (pixelLimit < 1) return refused(completion);
  std::unique_lock guard(lock_, std::defer_lock);
  const std::optional<MediaGeneration> generation = admit(guard);
  if (!generation) return refused(completion);
  const std::int64_t pixels = std::min(pixelLimit, DecodeClient::kMaximumPixel);
  auto request = std::make_shared<ThumbnailRequest>(file, static_cast<double>(pixels), *generation, cachePublication_,
                                                    std::move(completion));
  guard.unlock();
  workQueue_->async([weak = weak_from_this(), request, pixels] {
    const auto self = weak.lock();
    // A request cancelled before the task starts is dropped without a completion.
    if (!self || request->isCancelled()) return;
    bool attempted = false;
    auto bitmap = self->decodeLeased(request->file, pixels, request->generation, request->cachePublication, attempted);
    ThumbnailImagePtr picture;
    // A failed decode, or a bitmap that image() rejects, is delivered as null.
    if (bitmap) picture = image(std::move(bitmap->pixels), bitmap->width, bitmap->height, bitmap->bytesPerRow);
    self->deliver(std::move(picture), request);
  });
  return request;
}

// MARK: - Workers

void LiveThumbnailer::startWorkers(std::int64_t count) {
  // Each task holds only a weak reference and runs one work loop; the caller has already counted
  // these workers in activeWorkers_.
  for (std::int64_t i = 0; i < count; ++i) {
    workQueue_->async([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->workLoop();
    });
  }
}

std::int64_t LiveThumbnailer::reserveSpareWorkersLocked() {
  // Claims every free worker slot for the caller to start: with 8 allowed and 3 active it returns
  // 5.
  const std::int64_t spare = std::max<std::int64_t>(maxWorkers_ - activeWorkers_, 0);
  activeWorkers_ += spare;
  return spare;
}

bool LiveThumbnailer::mayStartLocked(const RecoveredFile& file) {
  // Heavy files start only while fewer than kMaxHeavyDecodes are in flight. A refusal is recorded
  // so the next heavy decode to finish starts spare workers again, replacing any that left for
  // lack of startable work.
  if (!isHeavyDecode(file.ext) || heavyDecodesInFlight_ < kMaxHeavyDecodes) return true;
  heavyDecodeBlockedWork_ = true;
  return false;
}

void LiveThumbnailer::workLoop() {
  for (;;) {
    // The viewport snapshot is taken before locking, once per pass, so ranks follow scrolling
    // between decodes.
    const ViewportPriority priority = viewport_->snapshot();
    std::unique_lock guard(lock_);
    // Visible requests always go before sweep files.
    if (auto request = takeNextVisibleLocked(priority)) {
      const bool heavy = isHeavyDecode(request->file.ext);
      if (heavy) heavyDecodesInFlight_ += 1;
      guard.unlock();
      decodeVisible(request);
      finishDispatch(heavy);
      continue;
    }
    auto file = takeNextSweepFileLocked(priority);
    // With nothing startable the worker leaves; if it was the last one while the sweep was
    // running, the sweep is marked complete.
    if (!file) {
      activeWorkers_ -= 1;
      if (activeWorkers_ == 0 && sweepProgress_.phase == ThumbnailSweepProgress::Phase::running) {
        sweepProgress_.phase = ThumbnailSweepProgress::Phase::complete;
      }
      return;
    }
    const bool heavy = isHeavyDecode(file->ext);
    if (heavy) heavyDecodesInFlight_ += 1;
    // Sweep parameters are copied while still locked, so they belong to the sweep the file was
    // taken from.
    const double maxPixel = sweepMaxPixel_;
    const auto generation = sweepGeneration_;
    const Token publication = sweepCachePublication_;
    guard.unlock();
    if (generation && publication) decodeIntoCache(*file, maxPixel, *generation, publication);
    finishDispatch(heavy);
  }
}

std::shared_ptr<ThumbnailRequest> LiveThumbnailer::takeNextVisibleLocked(const ViewportPriority& priority) {
  // Cancelled requests are discarded here and never completed.
  std::erase_if(pendingVisible_, [](const auto& request) { return request->isCancelled(); });
  std::optional<std::size_t> candidate;
  std::int64_t candidateRank = kNotDisplayed;
  for (std::size_t i = 0; i < pendingVisible_.size(); ++i) {
    const auto& request = pendingVisible_[i];
    if (!mayStartLocked(request->file)) continue;
    const std::int64_t rank = viewportRank(priority, request->file.id);
    // Lowest rank wins and ties keep the earlier request, so undisplayed requests, all at
    // kNotDisplayed, go in arrival order; heavy requests over the cap are skipped, not removed.
    if (!candidate || rank < candidateRank) {
      candidate = i;
      candidateRank = rank;
    }
  }
  if (!candidate) return nullptr;
  auto chosen = std::move(pendingVisible_[*candidate]);
  pendingVisible_.erase(pendingVisible_.begin() + static_cast<std::ptrdiff_t>(*candidate));
  return chosen;
}

void LiveThumbnailer::finishDispatch(bool heavy) {
  // Only heavy decodes change the in-flight count, and only a recorded refusal leads to starting
  // spare workers, which happens outside the lock.
  if (!heavy) return;
  std::int64_t spare = 0;
  {
    std::lock_guard guard(lock_);
    heavyDecodesInFlight_ -= 1;
    if (heavyDecodeBlockedWork_) {
      heavyDecodeBlockedWork_ = false;
      spare = reserveSpareWorkersLocked();
    }
  }
  startWorkers(spare);
}

// MARK: - Serving a request

ThumbnailImagePtr LiveThumbnailer::memoryThumbnail(const Uuid& key, const Token& publication,
                                                   MediaGeneration generation) {
  std::lock_guard guard(lock_);
  // Reads the memory cache only for a still-current request; a hit also becomes the most recently
  // used entry.
  if (!isCurrentLocked(publication, generation)) return nullptr;
  return cache_.object(key);
}

void LiveThumbnailer::deliver(ThumbnailImagePtr picture, const std::shared_ptr<ThumbnailRequest>& request) {
  mainExecutor_->post([weak = weak_from_this(), picture = std::move(picture), request] {
    // Cancellation is checked both before and after the currency check, since another thread can
    // cancel in between; a null picture reaches the completion as a failure.
    if (request->isCancelled()) return;
    const auto self = weak.lock();
    if (!self || !self->cachePublicationCanPublish(request->cachePublication, request->generation, nullptr)) return;
    if (request->isCancelled()) return;
    if (request->completion) request->completion(picture);
  });
}

void LiveThumbnailer::decodeVisible(const std::shared_ptr<ThumbnailRequest>& request) {
  const Token& token = request->cachePublication;
  const MediaGeneration generation = request->generation;
  const Uuid& key = request->file.id;
  // A stale or cancelled request ends here without any completion.
  if (!cachePublicationCanPublish(token, generation, nullptr) || request->isCancelled()) return;
  if (auto hit = memoryThumbnail(key, token, generation)) {
    deliver(std::move(hit), request);
    return;
  }
  if (request->isCancelled()) return;

  // A disk record that fails to decode falls through to a fresh decode; a loaded one is put in the
  // memory cache and published only if the request is still current.
  if (token->permitsDiskCache() && diskCache_) {
    if (const auto bytes = diskCache_->load(key)) {
      if (auto loaded = cachedImage(*bytes, key)) {
        const std::int64_t loadedCost = cost(*loaded);
        bool publish = false;
        {
          std::lock_guard guard(lock_);
          if (isCurrentLocked(token, generation)) {
            cache_.setObject(key, loaded, loadedCost);
            publish = true;
          }
        }
        if (publish) deliver(std::move(loaded), request);
        return;
      }
    }
  }

  bool attempted = false;
  auto rendered = makeThumbnail(request->file, request->maxPixel, generation, token, attempted);
  // Any failure to render, whether or not a decode ran, is delivered as null.
  if (!rendered) {
    deliver(nullptr, request);
    return;
  }
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    if (!isCurrentLocked(token, generation)) return;
    cache_.setObject(key, rendered->image, rendered->cost);
    // The clear epoch is read with the memory insert, so a clearDiskCache during the disk store
    // can be detected afterwards.
    epoch = diskClearEpoch_;
  }
  if (token->permitsDiskCache() && diskCache_) {
    const auto stored = diskCache_->storeReturningIdentity(rendered->record, key, true);
    bool cleared = false;
    {
      std::lock_guard guard(lock_);
      cleared = diskClearEpoch_ != epoch;
      if (!cleared && stored.result == ThumbnailDiskCache::StoreResult::stored) {
        // A fresh disk record lets the sweep count this file as ready if it had given up on it.
        sweepFileRenderedLocked(key, generation, token);
      }
    }
    // The clear that ran meanwhile wins over the record it did not see.
    if (cleared && stored.result == ThumbnailDiskCache::StoreResult::stored && stored.identity) {
      diskCache_->remove(key, *stored.identity);
    }
  } else {
    // Without the disk cache the memory insert is the only result, and the sweep is told of it the
    // same way.
    std::lock_guard guard(lock_);
    sweepFileRenderedLocked(key, generation, token);
  }
  deliver(std::move(rendered->image), request);
}

std::optional<DecodeClient::Bitmap> LiveThumbnailer::decodeLeased(const RecoveredFile& file, std::int64_t pixels,
                                                                  MediaGeneration generation, const Token& publication,
                                                                  bool& attempted) {
  std::shared_ptr<ThumbnailMediaAccess> coordinator;
  ThumbnailMediaAccess::Lease lease;
  {
    std::lock_guard guard(lock_);
    // The lease is taken under lock_ from the bound access, so it belongs to the binding the
    // request was admitted under.
    if (publication != cachePublication_ || mediaGeneration_ != generation || !mediaIO_) return std::nullopt;
    coordinator = mediaIO_;
    lease = coordinator->acquireShared(generation);
    if (!lease) return std::nullopt;
  }
  if (!coordinator->isCurrent(generation)) return std::nullopt;  // the lease goes with this scope

  // attempted is set only once a decode is actually issued, which lets callers tell a failed
  // decode from a binding that would not lend the media.
  attempted = true;
  const DecodeRange range{file.deviceOffset, file.size, file.extents};
  auto outcome = decodeOperation_(range, file.ext, pixels, generation.rawValue);

  // The card stays leased until the service has let go of the request, even when the client
  // stopped waiting for it.
  if (outcome.serviceDrain) {
    auto held = std::make_shared<ThumbnailMediaAccess::Lease>(std::move(lease));
    // The shared holder keeps the lease alive inside the callback until whenServiceTerminal runs
    // it.
    outcome.serviceDrain->whenServiceTerminal([held] { held->reset(); });
  } else {
    lease.reset();
  }

  // A binding that stopped being current during the decode discards the bitmap.
  if (!coordinator->isCurrent(generation) || !outcome.bitmap) return std::nullopt;
  return std::move(outcome.bitmap);
}

std::optional<LiveThumbnailer::RenderedThumbnail> LiveThumbnailer::makeThumbnail(
    const RecoveredFile& file, double maxPixel, MediaGeneration generation, const Token& publication, bool& attempted) {
  auto decoded = decodeLeased(file, pixelSize(maxPixel), generation, publication, attempted);
  if (!decoded) return std::nullopt;
  auto& bitmap = *decoded;
  // The record is encoded before image() takes the pixel buffer by move, and either failing drops
  // the whole result. Once image() has accepted it, the cost is the buffer size, width times
  // height times 4.
  auto record = ThumbnailCacheRecord::encode(bitmap.pixels, bitmap.width, bitmap.height, bitmap.bytesPerRow, file.id);
  if (!record) return std::nullopt;
  auto picture = image(std::move(bitmap.pixels), bitmap.width, bitmap.height, bitmap.bytesPerRow);
  if (!picture) return std::nullopt;
  const std::int64_t pixelCost = static_cast<std::int64_t>(picture->pixels.size());
  return RenderedThumbnail{std::move(picture), pixelCost, std::move(*record)};
}

// MARK: - Binding and clearing

void LiveThumbnailer::cancelQueuedLocked() {
  // Queued requests are cancelled, so they never complete; work already running is cut off by the
  // new token the caller installs.
  for (const auto& request : pendingVisible_) request->cancel();
  pendingVisible_.clear();
}

void LiveThumbnailer::stopSweepLocked() {
  // Clearing the generation and token makes every sweep currency check fail; settled results and
  // progress remain until resetSweepTrackingLocked.
  sweepOrder_ = ViewportOrderedSweep();
  sweepRetries_.clear();
  sweepGeneration_.reset();
  sweepCachePublication_.reset();
}

void LiveThumbnailer::installTokenLocked() {
  // Tokens are compared by pointer, so each call yields one that differs from every earlier token;
  // disk use follows diskCacheUsable_.
  cachePublication_ = std::make_shared<const ThumbnailCachePublicationToken>(diskCacheUsable_);
}

void LiveThumbnailer::resetSweepTrackingLocked() {
  settled_.clear();
  attempts_.clear();
  sweepIDs_.clear();
  sweepCapacityReached_ = false;
  sweepProgress_ = ThumbnailSweepProgress{};
}

void LiveThumbnailer::configure(std::shared_ptr<ThumbnailMediaAccess> mediaIO, MediaGeneration generation) {
  std::lock_guard guard(lock_);
  // Queued work is cancelled and a new token installed before the new binding, so anything in
  // flight for the old binding fails its currency checks; sweep records start over while the
  // memory cache is kept.
  cancelQueuedLocked();
  stopSweepLocked();
  installTokenLocked();
  mediaIO_ = std::move(mediaIO);
  mediaGeneration_ = generation;
  resetSweepTrackingLocked();
}

void LiveThumbnailer::configure(const std::shared_ptr<MediaIOCoordinator>& mediaIO, MediaGeneration generation) {
  configure(liveThumbnailMediaAccess(mediaIO), generation);
}

void LiveThumbnailer::cancelAllPending() {
  {
    // Unbinds entirely, so admit refuses everything until configure, and empties the memory cache;
    // the disk prune is queued after the lock is released.
    std::lock_guard guard(lock_);
    cancelQueuedLocked();
    stopSweepLocked();
    installTokenLocked();
    mediaGeneration_.reset();
    mediaIO_.reset();
    resetSweepTrackingLocked();
    cache_.removeAllObjects();
  }
  submitPrune();
}

void LiveThumbnailer::submitPrune() {
  workQueue_->async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || !self->diskCache_) return;
    // The prune runs on the work queue under the disk cache's own lock, forgetting known totals
    // before pruning.
    const auto held = self->diskCache_->acquireLock();
    self->diskCache_->forgetKnownTotals(held);
    (void)self->diskCache_->pruneLocked(held);
  });
}

bool LiveThumbnailer::clearDiskCache() {
  std::lock_guard guard(lock_);
  // The first token cuts off in-flight work before the disk is cleared, and the epoch bump tells
  // workers in the middle of a store that a clear ran. The second token is built after
  // diskCacheUsable_ takes the clear's outcome, so after a failed clear new work stays off the
  // disk.
  installTokenLocked();
  diskClearEpoch_ += 1;
  cancelQueuedLocked();
  stopSweepLocked();
  cache_.removeAllObjects();
  const bool cleared = diskCache_ ? diskCache_->clear() : false;
  diskCacheUsable_ = cleared;
  resetSweepTrackingLocked();
  installTokenLocked();
  return cleared;
}

// MARK: - What the model reads

bool LiveThumbnailer::hasOutstandingWork() const {
  std::lock_guard guard(lock_);
  // Reserved workers count as outstanding work, as do queued visible requests.
  return activeWorkers_ >= 1 || !pendingVisible_.empty();
}

std::int64_t LiveThumbnailer::activeWorkerCount() const {
  std::lock_guard guard(lock_);
  return activeWorkers_;
}

std::size_t LiveThumbnailer::pendingVisibleCount() const {
  std::lock_guard guard(lock_);
  return pendingVisible_.size();
}

ThumbnailSweepProgress LiveThumbnailer::currentSweepProgress() const {
  std::lock_guard guard(lock_);
  return sweepProgress_;
}

std::optional<ThumbnailCacheStorageStatus> LiveThumbnailer::diskCacheStatus() const {
  if (!diskCache_) return std::nullopt;
  return diskCache_->status();
}

}  // namespace kestrune
