#pragma once
// What the user is told about a found photo's state, and why a photo has the name it has.

#include <optional>
#include <string>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"

namespace kestrune {

// Declaration order is also the rank of the condition sort.
enum class ResultCondition { looksIntact, partial, couldNotBeRead, notChecked };

// From the metadata alone: no metadata or no verdict is "not checked".
ResultCondition resultCondition(const FileMeta* meta);
inline ResultCondition resultCondition(const std::optional<FileMeta>& meta) {
  return resultCondition(meta ? &*meta : nullptr);
}

std::string title(ResultCondition condition);
std::string detail(ResultCondition condition);

std::string title(RecoveredFileOrigin origin);
std::string detail(RecoveredFileOrigin origin);

}  // namespace kestrune
