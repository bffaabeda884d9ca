#pragma once
// The counts of the catalog that the results screens show and filter by: cameras, types,
// origins, and how many files were checked and found intact.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

struct CatalogSummary {
  std::vector<std::string> cameraGroups;  // camera keys of files with a model, ascending
  std::map<std::string, std::string> cameraDisplayNames;  // key: the first such file's name
  std::vector<std::string> availableTypes;  // lower-case extensions, ascending
  std::map<std::string, std::int64_t> typeCounts;
  std::map<std::string, std::int64_t> cameraCounts;  // by catalog camera key, "" included
  std::map<RecoveredFileOrigin, std::int64_t> originCounts;  // only origins that occur
  std::int64_t intact = 0;
  std::int64_t checked = 0;  // verdict other than unknown
  std::int64_t total = 0;

  static CatalogSummary compute(const std::vector<RecoveredFile>& files,
                                const std::unordered_map<Uuid, FileMeta>& meta);

  friend bool operator==(const CatalogSummary&, const CatalogSummary&) = default;
};

}  // namespace kestrune
