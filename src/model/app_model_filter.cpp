// The results screens never filter or count the catalog themselves: they show the displayed
// files and the catalog summary that the model keeps current, computed on the filter and
// catalog-summary queues and published back on the main thread while still current.
//
// Filter requests start at once when the last undelayed run is 0.2 s old or older; requests
// within 0.2 s of it wait 0.2 s from the newest request, each replacing the waiting one.
//
// While a scan streams files in (or the metadata sweep fills in cameras and verdicts), every
// batch asks for a new filter run and a new summary. On a large catalog one run takes longer
// than the time between batches, so cancelling the running one at every batch would leave the
// results unchanged until the stream ends. A request that only sees the catalog grow at its
// end, or its metadata change, under the same search, filters, sort and media session, therefore
// lets the running computation finish and publish, and takes the waiting slot itself: at most
// one run computes and one waits. Any other change cancels both.

#include <algorithm>
#include <chrono>

#include "model/app_model.hpp"
#include "model/app_model_result_runs.hpp"

namespace kestrune {

namespace {

bool sameChoices(const CatalogFilter::Inputs& a, const CatalogFilter::Inputs& b) {
  return a.cameras == b.cameras && a.onlyIntact == b.onlyIntact && a.types == b.types && a.search == b.search &&
         a.sort == b.sort && a.origins == b.origins;
}

// The displayed list's identity: the same file id at every position.
bool sameIdentity(const std::vector<SharedRecoveredFile>& a, const std::vector<SharedRecoveredFile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || a[i]->id != b[i]->id) return false;
  }
  return true;
}

// The metadata map is replaced, never edited, so an unchanged pointer means unchanged metadata.
// Otherwise the cache is told every file whose metadata was added, replaced or removed since the
// map it last saw. A new map shares with the one before it all that did not change, and the
// comparison walks only what differs: a sweep's batch costs its own files, not the catalog.
void announceMetaChanges(CatalogKeyCache& keys, SharedMetaMap& seen, const SharedMetaMap& now) {
  if (seen == now) return;
  const MetaMap& before = seen ? *seen : *emptyMetaMap();
  const MetaMap& after = now ? *now : *emptyMetaMap();
  std::vector<Uuid> changed;
  MetaMap::forEachDifference(before, after, [&](const Uuid& id) { changed.push_back(id); });
  if (!changed.empty()) keys.metaChanged(changed);
  seen = now;
}

Duration filterDebounce(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- Filter ----

void AppModel::scheduleFilter(bool immediate) {
  requireMainThread();
  auto run = std::make_shared<FilterRun>();
  run->sequence = ++filterRunSequence_;
  run->token = std::make_shared<FilterCancellation>();
  run->generation = currentGeneration_;
  run->choices.meta = meta_;
  run->choices.cameras = cameraFilter_;
  // While a scan runs, files are not checked yet: intact-only would hide nearly all of them.
  run->choices.onlyIntact = showOnlyIntact_ && !isScanning_;
  run->choices.types = typeFilter_;
  run->choices.search = searchText_;
  run->choices.sort = sortOrder_;
  run->choices.origins = originFilter_;
  run->files = files_;
  run->previous = displayedFilesCache_;

  const bool refines = newestFilterRun_ && newestFilterRun_->generation == run->generation &&
                       sameChoices(newestFilterRun_->choices, run->choices) &&
                       run->files.startsWith(newestFilterRun_->files);
  if (refines) {
    // The waiting run gives way to this one; a running one finishes and publishes.
    if (newestFilterRun_->start.withdraw()) {
      newestFilterRun_->token->cancel();
      std::erase(filterRunsInFlight_, newestFilterRun_);
    }
  } else {
    for (const auto& inFlight : filterRunsInFlight_) {
      inFlight->start.withdraw();
      inFlight->token->cancel();
    }
    filterRunsInFlight_.clear();
    activeFilterPublication_->cancel();
  }
  activeFilterPublication_ = run->token;
  if (pendingFilter_) pendingFilter_->cancel();  // no effect once the queue has begun it
  newestFilterRun_ = run;
  filterRunsInFlight_.push_back(run);

  auto item = std::make_shared<WorkItem>([this, run] { runFilter(run); });
  pendingFilter_ = item;
  const auto now = environment_.clock->now();
  const Duration debounce = filterDebounce(kFilterDebounceSeconds);
  if (!immediate && now - lastFilterFire_ < debounce) {
    // Timed on the main thread's clock; the run itself still goes to the filter queue.
    environment_.mainExecutor->postAfter(debounce, [weak = weak_from_this(), item] {
      if (const auto self = weak.lock()) self->queues_->filter.async(item);
    });
  } else {
    lastFilterFire_ = now;
    queues_->filter.async(item);
  }
}

void AppModel::runFilter(const std::shared_ptr<FilterRun>& run) {
  if (!run->start.begin()) return;
  CatalogFilter::Inputs inputs = run->choices;
  inputs.files = run->files.toVector();  // pointers only, here rather than on the main thread
  const FilterCancellation& token = *run->token;
  announceMetaChanges(filterKeys_, filterKeysMeta_, inputs.meta);
  auto snapshot = CatalogFilter::compute(
      inputs, run->previous.get(), [&token] { return token.isCancelled(); }, filterKeys_);
  environment_.mainExecutor->post([weak = weak_from_this(), run, snapshot = std::move(snapshot)]() mutable {
    if (const auto self = weak.lock()) self->publishFilter(run, std::move(snapshot));
  });
}

void AppModel::publishFilter(const std::shared_ptr<FilterRun>& run, std::optional<CatalogFilter::Snapshot> snapshot) {
  requireMainThread();
  std::erase(filterRunsInFlight_, run);
  const auto previous = std::move(run->previous);
  if (!snapshot || run->token->isCancelled()) return;
  if (run->sequence <= publishedFilterRun_) return;
  if (run->generation != currentGeneration_) return;
  if (!filterPublicationGeneration_ || *filterPublicationGeneration_ != run->generation) return;

  // An earlier run of the same stream may have published after this one was asked for: then
  // the identity is judged against what is shown now, not against what was shown then.
  const bool identityChanged = previous == displayedFilesCache_ ? snapshot->identityChanged
                                                                : !sameIdentity(snapshot->files, *displayedFilesCache_);
  publishedFilterRun_ = run->sequence;
  if (identityChanged) ++displayedFilesRevision_;
  displayedFileIDs_ = std::move(snapshot->ids);
  // The run's count of kept records is against the list it was given, which may not be the one shown.
  const std::size_t kept = previous == displayedFilesCache_ ? snapshot->keptRecords : 0;
  publishDisplayedFiles(std::make_shared<const std::vector<SharedRecoveredFile>>(std::move(snapshot->files)), kept);
}

// ---- Summary ----

void AppModel::scheduleCatalogSummary() {
  requireMainThread();
  const bool refines = !files_.empty() && newestSummaryRun_ && newestSummaryRun_->generation == currentGeneration_ &&
                       newestSummaryRun_->token == activeCatalogSummaryPublication_ &&
                       !newestSummaryRun_->token->isCancelled() && files_.startsWith(newestSummaryRun_->files);
  if (refines) {
    if (newestSummaryRun_->start.withdraw()) {
      newestSummaryRun_->token->cancel();
      std::erase(summaryRunsInFlight_, newestSummaryRun_);
    }
  } else {
    for (const auto& inFlight : summaryRunsInFlight_) {
      inFlight->start.withdraw();
      inFlight->token->cancel();
    }
    summaryRunsInFlight_.clear();
    activeCatalogSummaryPublication_->cancel();
  }
  auto token = std::make_shared<CatalogSummaryPublicationToken>();
  activeCatalogSummaryPublication_ = token;

  if (files_.empty()) {
    // Published at once, whatever the media session: there is nothing to count.
    newestSummaryRun_.reset();
    publishedSummaryRun_ = ++summaryRunSequence_;
    setCatalogSummary(CatalogSummary{});
    return;
  }
  auto run = std::make_shared<SummaryRun>();
  run->sequence = ++summaryRunSequence_;
  run->token = std::move(token);
  run->generation = currentGeneration_;
  run->files = files_;
  run->meta = meta_;
  newestSummaryRun_ = run;
  summaryRunsInFlight_.push_back(run);
  queues_->catalogSummary.async([this, run] { runSummary(run); });
}

void AppModel::runSummary(const std::shared_ptr<SummaryRun>& run) {
  if (!run->start.begin()) return;
  // Tested once, before counting: a summary is never cut short.
  if (run->token->isCancelled()) return;
  const std::vector<SharedRecoveredFile> files = run->files.toVector();
  CatalogSummary summary = CatalogSummary::compute(files, run->meta);
  environment_.mainExecutor->post([weak = weak_from_this(), run, summary = std::move(summary)]() mutable {
    if (const auto self = weak.lock()) self->publishSummary(run, std::move(summary));
  });
}

void AppModel::publishSummary(const std::shared_ptr<SummaryRun>& run, CatalogSummary summary) {
  requireMainThread();
  std::erase(summaryRunsInFlight_, run);
  if (run->token->isCancelled()) return;
  if (run->sequence <= publishedSummaryRun_) return;
  if (!filterPublicationGeneration_ || *filterPublicationGeneration_ != run->generation) return;
  publishedSummaryRun_ = run->sequence;
  setCatalogSummary(std::move(summary));
}

void AppModel::cancelResultRuns() {
  for (const auto& run : filterRunsInFlight_) {
    run->start.withdraw();
    run->token->cancel();
  }
  filterRunsInFlight_.clear();
  for (const auto& run : summaryRunsInFlight_) {
    run->start.withdraw();
    run->token->cancel();
  }
  summaryRunsInFlight_.clear();
}

// ---- Views of the results state ----

std::vector<SharedRecoveredFile> AppModel::visibleFiles() const {
  requireMainThread();
  return filtersNarrowCatalog() ? *displayedFilesCache_ : files_.toVector();
}

AppModel::IntegritySummary AppModel::integritySummary() const {
  requireMainThread();
  return {catalogSummary_.intact, catalogSummary_.checked, catalogSummary_.total};
}

std::string AppModel::cameraDisplayName(const std::string& key) const {
  requireMainThread();
  const auto found = catalogSummary_.cameraDisplayNames.find(key);
  return found == catalogSummary_.cameraDisplayNames.end() ? key : found->second;
}

}  // namespace kestrune
