#pragma once
// Turns the whole catalog and the user's choices into the list the results screens show.
// Runs off the main thread; a newer run cancels the older one through its token, and a
// cancelled run gives nothing rather than a partial list. The files' sort and search keys come
// from a key cache the caller keeps with its catalog (catalog_key_cache.hpp), so a run costs a
// pass over compact keys rather than over every record and its metadata.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/catalog_key_cache.hpp"
#include "catalog/file_meta.hpp"
#include "catalog/sort_order.hpp"
#include "platform/cancellation_token.hpp"
#include "platform/uuid.hpp"
#include "platform/uuid_set.hpp"

namespace kestrune {

// The token of one run.
using FilterCancellation = CancellationToken;

class CatalogFilter {
 public:
  struct Inputs {
    std::vector<SharedRecoveredFile> files;  // the whole catalog, in discovery order
    SharedMetaMap meta = emptyMetaMap();     // by file id; shared, never copied; null: none
    std::set<std::string> cameras;           // catalog camera keys; empty: all
    bool onlyIntact = false;
    std::set<std::string> types;  // lower-case extensions; empty: all
    std::string search;           // as typed
    SortOrder sort = SortOrder::discovery;
    std::set<RecoveredFileOrigin> origins;  // empty: all
  };

  struct Snapshot {
    std::vector<SharedRecoveredFile> files;  // in the chosen order; the catalog's own records
    UuidSet ids;
    bool identityChanged = false;  // differs, position by position, from the previous list
    // Leading positions that hold the previous list's very records (a scan's append keeps all).
    std::size_t keptRecords = 0;
  };

  // Tests the token every 128 steps of each loop (every 16 files while keying them) and gives
  // nothing once it reads cancelled. Keys the files it needs in `keys`, which keeps them for
  // the next run; a cancelled run leaves what it keyed there too.
  static std::optional<Snapshot> compute(const Inputs& inputs, const std::vector<SharedRecoveredFile>* previousFiles,
                                         const std::function<bool()>& isCancelled, CatalogKeyCache& keys);
  // The same with keys made for this run alone.
  static std::optional<Snapshot> compute(const Inputs& inputs, const std::vector<SharedRecoveredFile>* previousFiles,
                                         const std::function<bool()>& isCancelled);
};

}  // namespace kestrune
