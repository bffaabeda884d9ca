/*
 * Counts the selected files that the filters leave visible, sums their sizes and tallies their
 * integrity verdicts. It then turns those tallies into the action bar's title and its breakdown
 * line. make does all the counting in one pass over the visible list, and title and breakdown only
 * format the fields it filled.
 */
#include "catalog/results_selection_summary.hpp"

#include <limits>

#include "catalog/byte_count_text.hpp"
#include "catalog/model_text.hpp"

namespace kestrune {

ResultsSelectionSummary ResultsSelectionSummary::make(const std::vector<RecoveredFile>& visibleFiles,
                                                      const std::unordered_set<Uuid>& selection, const MetaMap& meta) {
  ResultsSelectionSummary summary;
  // An empty selection returns the all-zero summary without walking the list.
  if (selection.empty()) return summary;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  for (const RecoveredFile& file : visibleFiles) {
    if (!selection.contains(file.id)) continue;
    ++summary.count;
    // This is a saturating sum. With totalBytes at kMost − 10 and a file of 20 bytes, the test 20
    // > 10 holds, so the total stays at kMost instead of wrapping.
    summary.totalBytes = file.size > kMost - summary.totalBytes ? kMost : summary.totalBytes + file.size;
    const auto it = meta.find(file.id);
    // A file with no metadata entry counts as unchecked, the same as one whose verdict is unknown.
    switch (it == meta.end() ? Integrity::unknown : it->second.integrity) {
      case Integrity::intact:
        ++summary.intact;
        break;
      case Integrity::partial:
        ++summary.partial;
        break;
      case Integrity::failed:
        ++summary.failed;
        break;
      case Integrity::unknown:
        ++summary.unchecked;
        break;
    }
  }
  return summary;
}

std::string ResultsSelectionSummary::title() const {
  const std::string size = ByteCountText::file(totalBytes, ByteCountText::Zero::word);
  if (count == 1) return model_text::formatted("1 selected \u00B7 %@", {size});
  return model_text::formatted("%ld selected \u00B7 %@", {count, size});
}

std::string ResultsSelectionSummary::breakdown() const {
  std::string text;
  const auto add = [&](std::string part) {
    // The separator goes only between parts, so a single part stands alone, and two parts read
    // like "1 partial · 2 not checked".
    if (!text.empty()) text += " \u00B7 ";
    text += part;
  };
  if (intact >= 1) add(model_text::counted("1 looks intact", "%ld look intact", intact, {intact}));
  if (partial >= 1) add(model_text::counted("1 partial", "%ld partial", partial, {partial}));
  if (failed >= 1) add(model_text::counted("1 could not be read", "%ld could not be read", failed, {failed}));
  // This text has no singular form of its own.
  if (unchecked >= 1) add(model_text::formatted("%ld not checked", {unchecked}));
  return text;
}

}  // namespace kestrune
