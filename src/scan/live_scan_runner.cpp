#include "scan/live_scan_runner.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "carving/catalog_merger.hpp"

namespace kestrune {

namespace {

// The photos found and not yet handed on. They leave in discovery order, in batches paced
// by count and by time.
class PendingBatch {
 public:
  PendingBatch(const Clock& clock, const ScanRunner::Callbacks& callbacks)
      : clock_(clock), callbacks_(callbacks), lastFlush_(clock.now()) {
    files_.reserve(ScanSettings::kBatchFiles);
  }

  void add(RecoveredFile file) {
    files_.push_back(std::make_shared<const RecoveredFile>(std::move(file)));
    if (files_.size() >= ScanSettings::kBatchFiles) {
      flush();
    } else {
      flushIfDue();
    }
  }

  void flushIfDue() {
    if (clock_.now() - lastFlush_ >= ScanSettings::kBatchInterval) flush();
  }

  void flush() {
    if (files_.empty()) return;
    std::vector<SharedRecoveredFile> batch;
    batch.reserve(ScanSettings::kBatchFiles);
    batch.swap(files_);
    lastFlush_ = clock_.now();
    if (callbacks_.found) callbacks_.found(std::move(batch));
  }

  // A checkpoint saved later must not skip a photo that never reached the catalog.
  std::uint64_t checkpoint(std::uint64_t scanned) const {
    return files_.empty() ? scanned : std::min(scanned, files_.front()->deviceOffset);
  }

 private:
  const Clock& clock_;
  const ScanRunner::Callbacks& callbacks_;
  std::chrono::steady_clock::time_point lastFlush_;
  std::vector<SharedRecoveredFile> files_;
};

}  // namespace

LiveScanRunner::ListFilesystem LiveScanRunner::walkFilesystem(std::shared_ptr<const TimeZone> zone) {
  return [zone = std::move(zone)](std::shared_ptr<BlockReader> reader, const std::function<bool()>& isOperationValid) {
    return FilesystemWalker::scan(std::move(reader), FilesystemScanner::Options{zone, true}, isOperationValid);
  };
}

LiveScanRunner::LiveScanRunner(std::shared_ptr<BlockReader> reader, std::function<bool()> isOperationValid, Parts parts)
    : reader_(std::move(reader)),
      isOperationValid_(std::move(isOperationValid)),
      listFilesystem_(parts.listFilesystem ? std::move(parts.listFilesystem) : walkFilesystem(LiveTimeZone::current())),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<LiveClock>()),
      carver_(Carver::make(reader_, parts.carverOptions, isOperationValid_)),
      budget_(EnrichmentBudget::make()) {}

LiveScanRunner::LiveScanRunner(std::shared_ptr<BlockReader> reader, std::function<bool()> isOperationValid)
    : LiveScanRunner(std::move(reader), std::move(isOperationValid), Parts{}) {}

std::expected<std::uint64_t, ScanRunError> LiveScanRunner::run(Start start, const Callbacks& callbacks) {
  // A pause stops the walk as well as the carve.
  auto listed = listFilesystem_(reader_, [this] { return isOperationValid_() && !carver_->isCancelled(); });
  if (!listed) return std::unexpected(ScanRunError::ListingFailed{std::move(listed.error()), start.offset});

  const CatalogMerger merger(std::move(listed->catalog));
  if (callbacks.listed) callbacks.listed(ScanListing{listed->which, listingSummary(merger)});

  // After a cancelled listing the carver finds its gate closed and returns at once, so the
  // scan ends as paused without carving.
  PendingBatch pending(*clock_, callbacks);
  carver_->setListedStarts(
      [&merger](std::uint64_t from, std::uint64_t to) { return merger.liveStartWithin(from, to); });
  const auto carved = carver_->scan(
      start.offset, start.index,
      [&](std::uint64_t scanned, std::uint64_t total) {
        pending.flushIfDue();
        if (callbacks.progress) callbacks.progress(ScanProgress{scanned, total, pending.checkpoint(scanned)});
      },
      [&](RecoveredFile file) {
        // The merger drops hits inside the later pieces of a live file.
        if (auto merged = merger.enrich(std::move(file), reader_, budget_)) pending.add(std::move(*merged));
      });
  pending.flush();
  if (!carved) return std::unexpected(ScanRunError::CarvingFailed{carved.error()});
  return *carved;
}

}  // namespace kestrune
