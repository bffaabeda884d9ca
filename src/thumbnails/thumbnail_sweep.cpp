// The background sweep of the thumbnailer: while no visible request can start, idle workers
// make sure every file of the catalogue has a record in the disk cache.

#include "thumbnails/thumbnailer_internal.hpp"

namespace kestrune {

using Phase = ThumbnailSweepProgress::Phase;

// Wraps each file in a shared pointer once, so the sweep order holds pointers rather than copies.
void Thumbnailer::startBackgroundSweep(const std::vector<RecoveredFile>& files, double maxPixel) {
  std::vector<SharedRecoveredFile> shared;
  shared.reserve(files.size());
  for (const auto& file : files) shared.push_back(std::make_shared<const RecoveredFile>(file));
  startBackgroundSweep(std::move(shared), maxPixel);
}

void LiveThumbnailer::startBackgroundSweep(std::vector<SharedRecoveredFile> files, double maxPixel) {
  // A disk prune is queued first, even when the binding then turns out not to be current.
  submitPrune();
  std::int64_t spare = 0;
  {
    std::lock_guard guard(lock_);
    // Without a current binding no sweep starts and the previous sweep state is left as it was.
    if (!mediaGeneration_ || !mediaIO_ || !mediaIO_->isCurrent(*mediaGeneration_)) return;
    sweepIDs_.clear();
    sweepIDs_.reserve(files.size());
    // Settled files leave the list in place; the sweep keeps the pointers, not copies.
    std::erase_if(files, [this](const SharedRecoveredFile& file) {
      if (!file) return true;
      sweepIDs_.insert(file->id);
      return settled_.contains(file->id);
    });
    sweepOrder_ = ViewportOrderedSweep(std::move(files));
    sweepRetries_.clear();
    sweepMaxPixel_ = maxPixel;
    sweepGeneration_ = mediaGeneration_;
    sweepCachePublication_ = cachePublication_;

    // Example: 10 files, of which 6 are already settled as ready and 1 as failed, start at 6
    // completed, 1 failed, 10 total.
    ThumbnailSweepProgress progress{Phase::running, 0, 0, static_cast<std::int64_t>(sweepIDs_.size())};
    for (const auto& id : sweepIDs_) {
      if (const auto found = settled_.find(id); found != settled_.end()) {
        (found->second ? progress.completed : progress.failed) += 1;
      }
    }
    // A capacity stop from an earlier sweep stands until sweep tracking is reset, so a new sweep
    // stops at once.
    if (sweepCapacityReached_) {
      progress.phase = Phase::capacityReached;
    } else if (!diskCache_ || !diskCacheUsable_) {
      progress.phase = Phase::cacheUnavailable;
    }
    // A sweep that cannot run keeps its counts but has nothing to hand out.
    if (progress.phase != Phase::running) {
      sweepOrder_ = ViewportOrderedSweep();
      sweepRetries_.clear();
    }
    sweepProgress_ = progress;
    // Spare workers are reserved under the lock; the observer and the worker start run after it is
    // released.
    spare = reserveSpareWorkersLocked();
  }
  if (backgroundSweepObserver_) backgroundSweepObserver_();
  startWorkers(spare);
}

void LiveThumbnailer::stopBackgroundSweep() {
  std::lock_guard guard(lock_);
  stopSweepLocked();
  // Only a running sweep becomes paused; complete, capacityReached and cacheUnavailable stay as
  // they are.
  if (sweepProgress_.phase == Phase::running) sweepProgress_.phase = Phase::paused;
}

std::optional<RecoveredFile> LiveThumbnailer::takeNextSweepFileLocked(const ViewportPriority& priority) {
  if (auto file =
          sweepOrder_.next(priority, [this](const RecoveredFile& candidate) { return mayStartLocked(candidate); })) {
    return file;
  }
  // Retries are taken only once the ordered list is exhausted; if files remain but none may start
  // yet, nothing is handed out rather than a retry.
  if (sweepOrder_.hasRemaining()) return std::nullopt;
  for (;;) {
    auto startable = std::find_if(sweepRetries_.begin(), sweepRetries_.end(),
                                  [this](const RecoveredFile& file) { return mayStartLocked(file); });
    if (startable == sweepRetries_.end()) return std::nullopt;
    RecoveredFile file = std::move(*startable);
    sweepRetries_.erase(startable);
    // A retry settled meanwhile is discarded and the next startable one is tried.
    if (!settled_.contains(file.id)) return file;
  }
}

void LiveThumbnailer::decodeIntoCache(const RecoveredFile& file, double maxPixel, MediaGeneration generation,
                                      const Token& publication) {
  // A file already in the disk cache counts as ready without any decode.
  if (!cachePublicationCanPublish(publication, generation, nullptr)) return;
  const bool usesDisk = publication->permitsDiskCache() && diskCache_;
  if (usesDisk && diskCache_->contains(file.id)) {
    finishSweepFile(file, true, generation, publication);
    return;
  }

  bool attempted = false;
  auto rendered = makeThumbnail(file, maxPixel, generation, publication, attempted);
  if (!rendered) {
    // The decode ran and failed, which counts toward the file's retries.
    if (attempted) {
      finishSweepFile(file, false, generation, publication);
      return;
    }
    // The card is not available to shared work now: wait for the owner to start again.
    std::lock_guard guard(lock_);
    // Only the sweep this file was taken from is paused; a newer sweep is left running.
    if (sweepGeneration_ == generation && sweepCachePublication_ == publication) {
      sweepOrder_ = ViewportOrderedSweep();
      sweepRetries_.clear();
      sweepProgress_.phase = Phase::paused;
    }
    return;
  }

  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    if (!isCurrentLocked(publication, generation)) return;
    cache_.setObject(file.id, rendered->image, rendered->cost);
    // The epoch is read together with the memory insert, so a clear that runs during the store
    // shows up as a changed epoch.
    epoch = diskClearEpoch_;
  }
  if (!usesDisk) {
    finishSweepFile(file, true, generation, publication);
    return;
  }
  const auto stored = diskCache_->storeReturningIdentity(rendered->record, file.id, false);
  const bool wasStored = stored.result == ThumbnailDiskCache::StoreResult::stored;
  bool cleared = false;
  {
    std::lock_guard guard(lock_);
    cleared = diskClearEpoch_ != epoch;
    // A failed store stops the whole sweep: capacityReached when the cache is full, which also
    // stops later sweeps, otherwise cacheUnavailable; the file itself stays unsettled.
    if (!cleared && !wasStored && sweepGeneration_ == generation && sweepCachePublication_ == publication) {
      const bool full = stored.result == ThumbnailDiskCache::StoreResult::capacityReached;
      if (full) sweepCapacityReached_ = true;
      sweepProgress_.phase = full ? Phase::capacityReached : Phase::cacheUnavailable;
      sweepOrder_ = ViewportOrderedSweep();
      sweepRetries_.clear();
    }
  }
  if (!cleared) {
    if (wasStored) finishSweepFile(file, true, generation, publication);
    return;
  }
  // A clear ran during the store, so the record just written is removed by its identity. The clear
  // installed a new token, so finishSweepFile then changes nothing.
  if (wasStored && stored.identity) diskCache_->remove(file.id, *stored.identity);
  finishSweepFile(file, true, generation, publication);
}

void LiveThumbnailer::finishSweepFile(const RecoveredFile& file, bool success, MediaGeneration generation,
                                      const Token& publication) {
  std::lock_guard guard(lock_);
  // Results from another sweep or an old token, or for a file outside this sweep, are ignored.
  if (sweepGeneration_ != generation || sweepCachePublication_ != publication || publication != cachePublication_ ||
      !sweepIDs_.contains(file.id)) {
    return;
  }
  // A settled file is never counted twice.
  if (settled_.contains(file.id)) return;
  if (success) {
    settled_[file.id] = true;
    sweepProgress_.completed += 1;
    return;
  }
  // Failures accumulate per id across sweeps until tracking resets; while the count is at most
  // kSweepRetriesPerFile and the sweep is running, the file is queued for retry, otherwise it is
  // settled as failed.
  const std::int64_t failures = ++attempts_[file.id];
  if (failures <= kSweepRetriesPerFile && sweepProgress_.phase == Phase::running) {
    sweepRetries_.push_back(file);
    return;
  }
  settled_[file.id] = false;
  sweepProgress_.failed += 1;
}

void LiveThumbnailer::sweepFileRenderedLocked(const Uuid& id, MediaGeneration generation, const Token& publication) {
  if (sweepGeneration_ != generation || sweepCachePublication_ != publication || publication != cachePublication_ ||
      !sweepIDs_.contains(id)) {
    return;
  }
  // A file the sweep gave up on (its service ended mid-request, say) that a visible request
  // has rendered since is ready, not failed.
  const auto found = settled_.find(id);
  if (found == settled_.end() || found->second) return;
  found->second = true;
  // Moves one file from failed to completed; the clamp keeps failed from dropping below zero.
  sweepProgress_.failed = std::max<std::int64_t>(0, sweepProgress_.failed - 1);
  sweepProgress_.completed += 1;
}

}  // namespace kestrune
