#pragma once
// What the results grid shows, and the order that follows from it for background work over the
// catalogue: what is on screen first, then outward from it, then everything else in catalogue
// order. The grid publishes; thumbnail workers and the metadata sweep read copies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carving/recovered_file.hpp"
#include "platform/dispatch.hpp"
#include "platform/uuid.hpp"
#include "thumbnails/displayed_id_list.hpp"

namespace kestrune {

// Half-open range of grid item indexes.
struct ViewportRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  friend bool operator==(const ViewportRange&, const ViewportRange&) = default;
};

struct ViewportPriority {
  std::uint64_t version = 0;  // equal versions mean equal content
  // Shared so that readers copy a snapshot in constant time.
  DisplayedIDList::View displayedIDs;
  ViewportRange visible;

  static const ViewportPriority& empty();

  std::int64_t displayedCount() const { return static_cast<std::int64_t>(displayedIDs.size()); }
  // The first position of a displayed file; nothing when it is not displayed.
  std::optional<std::int64_t> displayedIndex(const Uuid& id) const { return displayedIDs.indexOf(id); }

  // Walks item indexes in viewport order: the visible range, then alternately the item below
  // and the item above it, moving away, skipping indexes outside the displayed items.
  struct OutwardCursor {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    std::int64_t count = 0;
    std::int64_t nextVisible = 0;
    std::int64_t distance = 0;
    bool belowTaken = false;

    OutwardCursor(ViewportRange visible, std::int64_t count);
    std::optional<std::int64_t> next();
  };
};

class ResultsViewport {
 public:
  ResultsViewport() = default;
  ResultsViewport(const ResultsViewport&) = delete;
  ResultsViewport& operator=(const ResultsViewport&) = delete;

  ViewportPriority snapshot() const;
  // A new version only when the catalogue version or the visible range changed. The grid keeps
  // its list and hands over views of it: scrolling republishes the same ids, and an append
  // extends them, without copying 100,000 ids.
  void publish(DisplayedIDList::View displayedIDs, ViewportRange visible, std::uint64_t catalogVersion);

 private:
  mutable std::mutex lock_;
  ViewportPriority stored_ = ViewportPriority::empty();
  std::optional<std::uint64_t> storedCatalogVersion_;
};

// One pass over a fixed set of files, each handed out once, ordered by the viewport current at
// each call. Not thread-safe: its owner serialises every use.
class ViewportOrderedSweep {
 public:
  using CanStart = std::function<bool(const RecoveredFile&)>;

  ViewportOrderedSweep() = default;
  explicit ViewportOrderedSweep(const std::vector<RecoveredFile>& files);
  // Keeps the shared records themselves; null entries are skipped.
  explicit ViewportOrderedSweep(std::vector<SharedRecoveredFile> files);

  std::optional<RecoveredFile> next(const ViewportPriority& viewport, const CanStart& canStart = {});
  bool hasRemaining() const { return !remaining_.empty(); }
  std::size_t remainingCount() const { return remaining_.size(); }

 private:
  bool allowed(const CanStart& canStart, const RecoveredFile& file) const { return !canStart || canStart(file); }
  void defer(const SharedRecoveredFile& file);

  std::vector<SharedRecoveredFile> catalogOrder_;
  std::unordered_map<Uuid, SharedRecoveredFile> filesByID_;
  std::unordered_set<Uuid> remaining_;
  std::size_t catalogCursor_ = 0;
  std::optional<ViewportPriority::OutwardCursor> outward_;
  std::optional<std::uint64_t> orderVersion_;
  std::vector<SharedRecoveredFile> deferred_;
  std::unordered_set<Uuid> deferredIDs_;
};

// Lets a pool of workers draw from one sweep. The viewport's lock and the dispenser's lock are
// taken one after the other, never together.
class ViewportSweepDispenser {
 public:
  ViewportSweepDispenser(const std::vector<RecoveredFile>& files, std::shared_ptr<ResultsViewport> viewport);
  ViewportSweepDispenser(const ViewportSweepDispenser&) = delete;
  ViewportSweepDispenser& operator=(const ViewportSweepDispenser&) = delete;

  std::optional<RecoveredFile> next();
  void stop();

  // Runs max(count, 1) bodies on a shared concurrent queue and waits for all of them. Never on
  // the main thread.
  static void runWorkers(std::int64_t count, QualityOfService qos, const Task& body);

 private:
  std::mutex lock_;
  ViewportOrderedSweep order_;
  const std::shared_ptr<ResultsViewport> viewport_;
  bool stopped_ = false;
};

}  // namespace kestrune
