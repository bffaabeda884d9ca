#pragma once
// The filter and summary runs the model hands to its queues (app_model_filter.cpp), apart so
// that tests can see how many wait and how many have begun.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model/app_model.hpp"

namespace kestrune {

// Which of the two happened first to a run handed to a serial queue: the queue began it, or its
// requester withdrew it. Exactly one of them succeeds.
class QueuedStart {
 public:
  bool begin() {
    std::lock_guard lock(lock_);
    if (withdrawn_) return false;
    begun_ = true;
    return true;
  }
  bool withdraw() {
    std::lock_guard lock(lock_);
    if (begun_) return false;
    withdrawn_ = true;
    return true;
  }
  bool begun() const {
    std::lock_guard lock(lock_);
    return begun_;
  }

 private:
  mutable std::mutex lock_;
  bool begun_ = false;
  bool withdrawn_ = false;
};

struct AppModel::FilterRun {
  std::uint64_t sequence = 0;
  std::shared_ptr<FilterCancellation> token;
  MediaGeneration generation;
  // Everything the filter reads but the catalog, which goes in as `files`.
  CatalogFilter::Inputs choices;
  FileList files;
  // The displayed list when the run was asked for. Read by the run, then let go on the main
  // thread at its publication.
  std::shared_ptr<const std::vector<SharedRecoveredFile>> previous;
  QueuedStart start;
};

struct AppModel::SummaryRun {
  std::uint64_t sequence = 0;
  std::shared_ptr<CatalogSummaryPublicationToken> token;
  MediaGeneration generation;
  FileList files;
  SharedMetaMap meta;
  QueuedStart start;
};

}  // namespace kestrune
