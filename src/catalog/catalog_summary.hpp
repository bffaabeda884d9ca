#pragma once
// The counts of the catalog that the results screens show and filter by: cameras, types,
// origins, and how many files were checked and found intact.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"

namespace kestrune {

struct CatalogSummary {
  std::vector<std::string> cameraGroups;                  // camera keys of files with a model, ascending
  std::map<std::string, std::string> cameraDisplayNames;  // key: the first such file's name
  std::vector<std::string> availableTypes;                // lower-case extensions, ascending
  std::map<std::string, std::int64_t> typeCounts;
  std::map<std::string, std::int64_t> cameraCounts;          // by catalog camera key, "" included
  std::map<RecoveredFileOrigin, std::int64_t> originCounts;  // only origins that occur
  std::int64_t intact = 0;
  std::int64_t checked = 0;  // verdict other than unknown
  std::int64_t total = 0;

  // Reads the catalog's own shared records and the shared metadata; copies neither. Null
  // records are passed over; a null map counts as empty.
  static CatalogSummary compute(std::span<const SharedRecoveredFile> files, const SharedMetaMap& meta);

  friend bool operator==(const CatalogSummary&, const CatalogSummary&) = default;
};

}  // namespace kestrune
