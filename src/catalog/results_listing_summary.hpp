#pragma once
// The status line of the card's directory listing in the results rail.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "carving/recovered_file.hpp"
#include "scan/scan_runner.hpp"  // ListingSummary: what the listing pass of a card found

namespace kestrune {

struct ResultsListingSummary {
  // Nothing when there is no listing and it did not fail either.
  static std::optional<std::string> text(const std::optional<ListingSummary>& listing, bool unavailable);
  // The origin filter is worth showing only when the files come from more than one origin.
  static bool showsFilter(const std::map<RecoveredFileOrigin, std::int64_t>& originCounts);
};

}  // namespace kestrune
