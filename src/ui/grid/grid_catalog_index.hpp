#pragma once
// Which file sits at which item of the photo grid, and what kind of change a new displayed list
// is: nothing (the model's displayed-files revision is the one last seen), an append at the end
// (a scan adding files that sort after those shown), or anything else, which reloads.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/uuid.hpp"

namespace kestrune {

struct GridCatalogIndex {
  struct Change {
    enum class Kind { unchanged, inserted, reload };
    Kind kind = Kind::unchanged;
    // inserted: the half-open range of new item indexes.
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    static Change unchanged() { return {}; }
    static Change inserted(std::int64_t lower, std::int64_t upper) { return {Kind::inserted, lower, upper}; }
    static Change reload() { return {Kind::reload, 0, 0}; }
    friend bool operator==(const Change&, const Change&) = default;
  };

  std::optional<std::uint64_t> revision;
  std::vector<Uuid> ids;
  // A repeated id maps to its last item.
  std::unordered_map<Uuid, std::int64_t> indexesByID;

  // With a revision equal to the stored one, nothing is read and nothing changes.
  // The first `knownSame` items are known to hold the stored ids (the very records shown there)
  // and are not read again, so a scan's append to a long list compares only what is new.
  Change reconcile(std::int64_t count, std::optional<std::uint64_t> revision,
                   const std::function<Uuid(std::int64_t)>& idAt, std::int64_t knownSame = 0);
  // Item indexes of the ids held; others are skipped.
  std::set<std::int64_t> selectedIndexes(const std::unordered_set<Uuid>& selection) const;
};

}  // namespace kestrune
