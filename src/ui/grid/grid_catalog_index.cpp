#include "ui/grid/grid_catalog_index.hpp"

#include <algorithm>

namespace kestrune {

GridCatalogIndex::Change GridCatalogIndex::reconcile(std::int64_t count, std::optional<std::uint64_t> newRevision,
                                                     const std::function<Uuid(std::int64_t)>& idAt,
                                                     std::int64_t knownSame) {
  if (newRevision && revision && *newRevision == *revision) return Change::unchanged();
  count = std::max<std::int64_t>(count, 0);
  revision = newRevision;
  const auto oldCount = static_cast<std::int64_t>(ids.size());
  // An append keeps the stored list and extends it: a scan that adds a batch to a catalogue of
  // 100,000 files pays for one comparison per shown file, not for a new map.
  bool append = count >= oldCount;
  for (std::int64_t i = std::clamp<std::int64_t>(knownSame, 0, oldCount); append && i < oldCount; ++i) {
    append = idAt(i) == ids[static_cast<std::size_t>(i)];
  }
  if (append) {
    if (count == oldCount) return Change::unchanged();
    // No exact reservation: batch after batch, the list grows geometrically instead of being
    // copied at every append.
    for (std::int64_t i = oldCount; i < count; ++i) {
      ids.push_back(idAt(i));
      indexesByID[ids.back()] = i;
    }
    return Change::inserted(oldCount, count);
  }
  ids.clear();
  ids.reserve(static_cast<std::size_t>(count));
  indexesByID.clear();
  indexesByID.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    ids.push_back(idAt(i));
    indexesByID[ids.back()] = i;
  }
  return Change::reload();
}

std::set<std::int64_t> GridCatalogIndex::selectedIndexes(const std::unordered_set<Uuid>& selection) const {
  std::set<std::int64_t> out;
  for (const auto& id : selection) {
    if (const auto found = indexesByID.find(id); found != indexesByID.end()) out.insert(found->second);
  }
  return out;
}

}  // namespace kestrune
