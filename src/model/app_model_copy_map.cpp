// Which found photos of a protective copy lie, even in part, on regions the copy could not
// read. The grid asks for every tile it shows and the inspector for the focused photo, so the
// per-file question costs a binary search and a walk over only the runs that overlap the file.

#include <algorithm>

#include "model/app_model.hpp"
#include "recovery/protective_copy_package.hpp"

namespace kestrune {

namespace {

// The map keeps its runs sorted by start and free of overlaps.
bool rangeTouchesUnread(const ProtectiveCopyMap& map, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset >= map.totalBytes) return false;
  // Past the copy's end, or wrapping past the largest offset: judged only up to the end.
  const std::uint64_t end = length > map.totalBytes - offset ? map.totalBytes : offset + length;
  const auto first = std::partition_point(map.runs.begin(), map.runs.end(),
                                          [&](const ProtectiveCopyMap::Run& run) { return run.end <= offset; });
  for (auto run = first; run != map.runs.end() && run->start < end; ++run) {
    if (run->state != ProtectiveCopyRegionState::readable) return true;
  }
  return false;
}

}  // namespace

std::optional<ProtectiveCopyMap> AppModel::copyMap(const BlockReader& of) {
  const BlockReader* reader = &of;
  while (reader != nullptr) {
    if (const auto* copy = dynamic_cast<const ProtectiveCopyReader*>(reader)) return copy->map();
    const auto* watchdog = dynamic_cast<const WatchdogReader*>(reader);
    if (watchdog == nullptr) return std::nullopt;
    reader = watchdog->inner().get();
  }
  return std::nullopt;
}

bool AppModel::copyMap(const ProtectiveCopyMap& map, const RecoveredFile& isMissingBytesFor) {
  const RecoveredFile& file = isMissingBytesFor;
  if (file.extents && !file.extents->empty()) {
    return std::any_of(file.extents->begin(), file.extents->end(),
                       [&](const FileExtent& extent) { return rangeTouchesUnread(map, extent.offset, extent.length); });
  }
  return rangeTouchesUnread(map, file.deviceOffset, file.size);
}

}  // namespace kestrune
