/*
 * Turns the result of the listing pass into the rail's status text, and decides whether the origin
 * filter is shown. Both functions are static and keep no state.
 */
#include "catalog/results_listing_summary.hpp"

#include "catalog/model_text.hpp"

namespace kestrune {

std::optional<std::string> ResultsListingSummary::text(const std::optional<ListingSummary>& listing, bool unavailable) {
  if (listing && !listing->truncated) {
    return model_text::formatted("Directory read: %lld listed, %lld deleted",
                                 {listing->liveCount, listing->deletedCount});
  }
  // Reached only when the listing is truncated, because a complete one returned above.
  if (listing) {
    return model_text::formatted("Directory partly read: %lld listed, %lld deleted",
                                 {listing->liveCount, listing->deletedCount});
  }
  // The unavailable flag is read only when there is no listing at all, so any listing, even a
  // partial one, takes precedence.
  if (unavailable) return model_text::text("Directory not readable: results come from the scan only");
  return std::nullopt;
}

bool ResultsListingSummary::showsFilter(const std::map<RecoveredFileOrigin, std::int64_t>& originCounts) {
  int present = 0;
  for (const auto& [origin, count] : originCounts) {
    // A zero or negative count does not make an origin present, so {carved: 5, listedLive: 0}
    // counts one origin and shows no filter.
    if (count >= 1) ++present;
  }
  return present > 1;
}

}  // namespace kestrune
