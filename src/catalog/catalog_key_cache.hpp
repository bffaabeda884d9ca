#pragma once
// What the catalog filter knows about each file between its runs: the folded texts the search
// looks through, the collation key of the name, the date, size, camera and condition keys. A
// file's keys are made once, the first time a run needs them, rather than once per request:
// typing in the search field or changing the order then costs a pass over compact arrays, not
// a walk over every record and its metadata.
//
// The owner keeps one cache beside its catalog and hands it to every run. Each run checks, by
// record, that the catalog still begins with the files the cache holds and keys only what was
// appended; a file whose record was replaced has its keys made again. The keys that come from a
// file's metadata (camera, date, condition, the searched model) cannot be checked that way: the
// owner names the files whose metadata changed, and the next run makes their keys again from
// the metadata it is given.
//
// Not safe for concurrent use. The runs and the calls below go through one serial queue, in the
// order in which the catalog and its metadata changed, so that a run never keys a file from
// metadata older than a change already announced.

#include <cstddef>
#include <memory>
#include <span>

#include "platform/uuid.hpp"

namespace kestrune {

class CatalogKeyCache {
 public:
  CatalogKeyCache();
  ~CatalogKeyCache();
  CatalogKeyCache(const CatalogKeyCache&) = delete;
  CatalogKeyCache& operator=(const CatalogKeyCache&) = delete;

  // The metadata of these files was added, replaced or removed since the last run.
  void metaChanged(std::span<const Uuid> ids);
  // Forgets every key and lets go of every record held; the next run keys its catalog afresh.
  void clear();
  // How many files of the catalog have keys.
  std::size_t size() const;

  // The keys themselves, known only to the cache and the filter.
  struct State;

 private:
  friend class CatalogFilter;
  // Made only for a single run, which holds the catalog alive itself: such a cache keeps no
  // references to the records and cannot be told of metadata changes.
  struct ForOneRun {};
  explicit CatalogKeyCache(ForOneRun);

  std::unique_ptr<State> state_;
};

}  // namespace kestrune
