#pragma once
// What the action bar says about the selected photos that the filters leave visible.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

struct ResultsSelectionSummary {
  std::int64_t count = 0;
  std::uint64_t totalBytes = 0;  // held at the largest value rather than wrapping
  std::int64_t intact = 0;
  std::int64_t partial = 0;
  std::int64_t failed = 0;
  std::int64_t unchecked = 0;  // no verdict, or no metadata

  // Selected files outside the visible list are not counted.
  static ResultsSelectionSummary make(const std::vector<RecoveredFile>& visibleFiles,
                                      const std::unordered_set<Uuid>& selection, const MetaMap& meta);

  std::string title() const;
  std::string breakdown() const;  // empty when there is nothing to break down

  friend bool operator==(const ResultsSelectionSummary&, const ResultsSelectionSummary&) = default;
};

}  // namespace kestrune
