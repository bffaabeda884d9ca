#pragma once
// The scan of a real source: the filesystem walk, a catalog merger over its listing, the
// carver, and an enrichment budget shared by every hit of the scan.

#include <functional>
#include <memory>

#include "carving/carver.hpp"
#include "carving/enrichment_budget.hpp"
#include "filesystem/filesystem_walker.hpp"
#include "filesystem/time_zone.hpp"
#include "platform/clock.hpp"
#include "scan/scan_runner.hpp"
#include "scan/scan_settings.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class LiveScanRunner final : public ScanRunner {
 public:
  // The listing pass: the source and a check that is false once the pass must stop.
  using ListFilesystem = std::function<BlockReadResult<FilesystemScanner::Outcome>(
      std::shared_ptr<BlockReader> reader, const std::function<bool()>& isOperationValid)>;

  struct Parts {
    Carver::Options carverOptions = ScanSettings::carverOptions();
    // None walks the card with walkFilesystem(LiveTimeZone::current()).
    ListFilesystem listFilesystem;
    // Paces the batches; none is the monotonic clock.
    std::shared_ptr<const Clock> clock;
  };

  // The walk of a FAT or exFAT volume with its deleted entries, local times read in `zone`.
  static ListFilesystem walkFilesystem(std::shared_ptr<const TimeZone> zone);

  // `isOperationValid` is asked often on the scanning thread, by the listing and the carve;
  // false ends the scan as if cancelled.
  LiveScanRunner(std::shared_ptr<BlockReader> reader, std::function<bool()> isOperationValid, Parts parts);
  // With the application's parts.
  LiveScanRunner(std::shared_ptr<BlockReader> reader, std::function<bool()> isOperationValid);

  static std::shared_ptr<LiveScanRunner> make(std::shared_ptr<BlockReader> reader,
                                              std::function<bool()> isOperationValid, Parts parts) {
    return std::make_shared<LiveScanRunner>(std::move(reader), std::move(isOperationValid), std::move(parts));
  }
  static std::shared_ptr<LiveScanRunner> make(std::shared_ptr<BlockReader> reader,
                                              std::function<bool()> isOperationValid) {
    return std::make_shared<LiveScanRunner>(std::move(reader), std::move(isOperationValid));
  }

  std::expected<std::uint64_t, ScanRunError> run(Start start, const Callbacks& callbacks) override;

  void cancel() override { carver_->cancel(); }
  bool isCancelled() const override { return carver_->isCancelled(); }
  bool catalogLimitReached() const override { return carver_->catalogLimitReached(); }

  // The structural reading the merger has spent on this scan's hits.
  const EnrichmentBudget& enrichmentBudget() const { return *budget_; }

 private:
  const std::shared_ptr<BlockReader> reader_;
  const std::function<bool()> isOperationValid_;
  const ListFilesystem listFilesystem_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<Carver> carver_;
  const std::shared_ptr<EnrichmentBudget> budget_;
};

}  // namespace kestrune
