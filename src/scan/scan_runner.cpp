/*
 * Builds the results-screen summary by counting a catalog's records, and answers ScanRunError's
 * two queries by checking for a listing failure first and otherwise reading the carve failure.
 */
#include "scan/scan_runner.hpp"

#include <variant>

namespace kestrune {

ListingSummary ListingSummary::of(const FilesystemCatalog& catalog) {
  ListingSummary summary{catalog.kind(), catalog.volumeLabel(), 0, 0, catalog.truncated()};
  for (const FilesystemRecord& record : catalog.records()) {
    // Every record that is not live counts as deleted, so the two counts always add up to the
    // number of records.
    if (record.listing == FilesystemRecord::Listing::live) {
      ++summary.liveCount;
    } else {
      ++summary.deletedCount;
    }
  }
  return summary;
}

std::optional<ListingSummary> listingSummary(const CatalogMerger& merger) {
  if (!merger.catalog()) return std::nullopt;
  return ListingSummary::of(*merger.catalog());
}

std::string ScanRunError::description() const {
  if (const auto* listing = getIf<ListingFailed>()) return listing->error.description();
  return std::get<CarvingFailed>(value()).failure.description();
}

std::uint64_t ScanRunError::resumeOffset() const {
  if (const auto* listing = getIf<ListingFailed>()) return listing->resumeOffset;
  return std::get<CarvingFailed>(value()).failure.resumeOffset;
}

}  // namespace kestrune
