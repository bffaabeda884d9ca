/*
 * Keeps the grid's latest viewport under a lock and turns it into a work order. ResultsViewport
 * stores a versioned ViewportPriority that the grid publishes and readers copy.
 * ViewportOrderedSweep hands out each file once: first files deferred earlier that may now start,
 * then indexes from an OutwardCursor over the displayed ids, then the rest in catalogue order.
 * ViewportSweepDispenser lets a worker pool share one sweep, and runWorkers runs that pool on a
 * shared queue.
 */
#include "thumbnails/results_viewport.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrune {

const ViewportPriority& ViewportPriority::empty() {
  // Version 0 with no ids and an empty range; the first publish that passes its check stores
  // version 1.
  static const ViewportPriority value{0, DisplayedIDList().view(), ViewportRange{}};
  return value;
}

ViewportPriority::OutwardCursor::OutwardCursor(ViewportRange visible, std::int64_t itemCount)
    : lower(visible.lower), upper(visible.upper), count(itemCount), nextVisible(visible.lower) {}

std::optional<std::int64_t> ViewportPriority::OutwardCursor::next() {
  // Visible indexes come first, ascending, and are not checked against count here; the sweep
  // filters them.
  if (nextVisible < upper) return nextVisible++;
  // With visible [3,5) and count 8 the walk yields 3, 4, 5, 2, 6, 1, 7, 0 and then nothing.
  for (;;) {
    // Saturation is never reached in practice, but a hostile range must not overflow.
    const std::int64_t below = upper + distance;
    const std::int64_t above = lower - 1 - distance;
    // The walk ends only when both sides have left [0, count); while one side is still inside, the
    // other side's out-of-range indexes are skipped instead.
    if (below >= count && above < 0) return std::nullopt;
    if (!belowTaken && below < count) {
      belowTaken = true;
      return below;
    }
    distance += 1;
    belowTaken = false;
    if (above >= 0) return above;
  }
}

ViewportPriority ResultsViewport::snapshot() const {
  std::lock_guard guard(lock_);
  return stored_;
}

void ResultsViewport::publish(DisplayedIDList::View ids, ViewportRange visible, std::uint64_t catalogVersion) {
  ViewportPriority old;
  {
    std::lock_guard guard(lock_);
    // An unchanged catalogue version and range keep the stored priority and its version, even when
    // the ids differ, so sweeps do not restart.
    if (storedCatalogVersion_ == catalogVersion && stored_.visible == visible) return;
    old = std::exchange(stored_, ViewportPriority{stored_.version + 1, std::move(ids), visible});
    storedCatalogVersion_ = catalogVersion;
  }
  // The old list is released here, outside the lock.
}

namespace {
std::vector<SharedRecoveredFile> sharedCopies(const std::vector<RecoveredFile>& files) {
  std::vector<SharedRecoveredFile> shared;
  shared.reserve(files.size());
  for (const auto& file : files) shared.push_back(std::make_shared<const RecoveredFile>(file));
  return shared;
}
}  // namespace

ViewportOrderedSweep::ViewportOrderedSweep(const std::vector<RecoveredFile>& files)
    : ViewportOrderedSweep(sharedCopies(files)) {}

ViewportOrderedSweep::ViewportOrderedSweep(std::vector<SharedRecoveredFile> files) {
  catalogOrder_.reserve(files.size());
  filesByID_.reserve(files.size());
  for (auto& file : files) {
    // Null entries and later records with an already seen id are dropped; the first record of an
    // id keeps its catalogue position.
    if (file && filesByID_.emplace(file->id, file).second) catalogOrder_.push_back(std::move(file));
  }
  remaining_.reserve(catalogOrder_.size());
  for (const auto& file : catalogOrder_) remaining_.insert(file->id);
}

void ViewportOrderedSweep::defer(const SharedRecoveredFile& file) {
  deferred_.push_back(file);
  deferredIDs_.insert(file->id);
}

std::optional<RecoveredFile> ViewportOrderedSweep::next(const ViewportPriority& viewport, const CanStart& canStart) {
  if (remaining_.empty()) return std::nullopt;
  const std::int64_t displayedCount = viewport.displayedCount();
  // The first call or a new viewport version restarts the outward walk and the catalogue scan and
  // forgets deferrals, so files refused earlier are tried again in the new order. Files already
  // handed out stay out through remaining_.
  if (!outward_ || orderVersion_ != viewport.version) {
    orderVersion_ = viewport.version;
    outward_.emplace(viewport.visible, displayedCount);
    catalogCursor_ = 0;
    deferred_.clear();
    deferredIDs_.clear();
  }

  // Deferred files are retried first, in the order they were deferred; entries whose id is no
  // longer remaining are dropped on the way.
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    const SharedRecoveredFile& candidate = *it;
    if (!remaining_.contains(candidate->id)) {
      deferredIDs_.erase(candidate->id);
      it = deferred_.erase(it);
      continue;
    }
    if (allowed(canStart, *candidate)) {
      // The pointer is copied before the erase, because candidate refers to the element being
      // erased.
      const SharedRecoveredFile file = candidate;
      deferred_.erase(it);
      deferredIDs_.erase(file->id);
      remaining_.erase(file->id);
      return *file;
    }
    ++it;
  }

  while (const auto index = outward_->next()) {
    if (*index < 0 || *index >= displayedCount) continue;
    const Uuid& id = viewport.displayedIDs[static_cast<std::size_t>(*index)];
    const auto found = filesByID_.find(id);
    // The cursor never comes back to an index it passed, so a file skipped here waits for the
    // catalogue scan or a new version.
    if (found == filesByID_.end() || !remaining_.contains(id) || deferredIDs_.contains(id)) continue;
    if (allowed(canStart, *found->second)) {
      remaining_.erase(id);
      return *found->second;
    }
    // A refused file is deferred so the next call retries it first, and the walk goes on.
    defer(found->second);
  }

  while (catalogCursor_ < catalogOrder_.size()) {
    const SharedRecoveredFile& file = catalogOrder_[catalogCursor_++];
    if (!remaining_.contains(file->id) || deferredIDs_.contains(file->id)) continue;
    if (allowed(canStart, *file)) {
      remaining_.erase(file->id);
      return *file;
    }
    defer(file);
  }
  // Nothing also when files remain but canStart refused every one; hasRemaining still reports
  // them.
  return std::nullopt;
}

ViewportSweepDispenser::ViewportSweepDispenser(const std::vector<RecoveredFile>& files,
                                               std::shared_ptr<ResultsViewport> viewport)
    : order_(files), viewport_(std::move(viewport)) {}

std::optional<RecoveredFile> ViewportSweepDispenser::next() {
  // Without a viewport, the empty priority leaves only the catalogue order.
  const ViewportPriority priority = viewport_ ? viewport_->snapshot() : ViewportPriority::empty();
  std::lock_guard guard(lock_);
  // After stop, every call returns nothing, even while files remain.
  if (stopped_) return std::nullopt;
  return order_.next(priority);
}

void ViewportSweepDispenser::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
}

namespace {
// The process-wide concurrent queue of each quality-of-service class, made on first use.
std::shared_ptr<ConcurrentQueue> globalQueue(QualityOfService qos) {
  static std::mutex mutex;
  // One slot per QualityOfService value, indexed by its number; at() throws for a value past the
  // fifth.
  static std::array<std::shared_ptr<ConcurrentQueue>, 5> queues;
  const auto slot = static_cast<std::size_t>(qos);
  std::lock_guard guard(mutex);
  if (!queues.at(slot)) queues.at(slot) = std::make_shared<ConcurrentQueue>("com.ambervale.thekestrune.global", qos);
  return queues.at(slot);
}
}  // namespace

void ViewportSweepDispenser::runWorkers(std::int64_t count, QualityOfService qos, const Task& body) {
  DispatchGroup group;
  const auto queue = globalQueue(qos);
  // A count of zero or below still runs one body.
  const std::int64_t bodies = std::max<std::int64_t>(count, 1);
  for (std::int64_t i = 0; i < bodies; ++i) {
    group.enter();
    // The copy shares the group's count, so the last leave never touches a destroyed object.
    queue->async([group, &body]() mutable {
      body();
      group.leave();
    });
  }
  // Blocks until every body has left the group; this wait also keeps the body captured by
  // reference alive for them.
  group.wait();
}

}  // namespace kestrune
