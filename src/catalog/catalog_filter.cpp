#include "catalog/catalog_filter.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

#include "catalog/catalog_key_cache_state.hpp"
#include "catalog/result_condition.hpp"
#include "catalog/unicode_text.hpp"

namespace kestrune {

namespace {

using catalog_keys::IsCancelled;
using catalog_keys::kTestInterval;
using catalog_keys::SortItem;

// Stable LSD radix sort by key, a byte per pass, in the order the items come (catalog order),
// so equal keys keep it. A byte that is the same in every key costs no pass: a condition or a
// rank takes one to three passes, a date or a size rarely more than five. Tests the token every
// 128 items of each pass.
bool radixSort(SortItem*& items, SortItem*& spare, std::size_t count, const IsCancelled& isCancelled) {
  std::array<std::array<std::uint32_t, 256>, 8> buckets{};
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kTestInterval == 0 && isCancelled()) return false;
    const std::uint64_t key = items[i].key;
    for (std::size_t digit = 0; digit < 8; ++digit) ++buckets[digit][(key >> (8 * digit)) & 0xFF];
  }
  for (std::size_t digit = 0; digit < 8; ++digit) {
    auto& starts = buckets[digit];
    const unsigned shift = static_cast<unsigned>(8 * digit);
    if (count == 0 || starts[(items[0].key >> shift) & 0xFF] == count) continue;
    std::uint32_t offset = 0;
    for (std::uint32_t& start : starts) {
      const std::uint32_t size = start;
      start = offset;
      offset += size;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i % kTestInterval == 0 && isCancelled()) return false;
      const SortItem item = items[i];
      spare[starts[(item.key >> shift) & 0xFF]++] = item;
    }
    std::swap(items, spare);
  }
  return true;
}

// What each distinct camera, type or origin answers, made once per run rather than per file.
// A catalog read from a hostile card may hold a camera per file, so the loops test the token.
template <typename Answer>
bool answerEach(std::size_t count, std::vector<std::uint8_t>& answers, const Answer& answer,
                const IsCancelled& isCancelled) {
  answers.resize(count);
  for (std::size_t number = 0; number < count; ++number) {
    if (number % kTestInterval == 0 && isCancelled()) return false;
    answers[number] = answer(static_cast<std::uint32_t>(number)) ? 1 : 0;
  }
  return true;
}

// A run given up on hands what it built to the cache, so that letting go of it does not hold up
// the return; the next run lets go of it a part at a time. The cache's table is empty here: the
// run let go of the last one before it began.
void park(CatalogKeyCache::State& keys, CatalogFilter::Snapshot& snapshot) {
  std::vector<SharedRecoveredFile>& files = snapshot.files;
  if (keys.released.empty()) {
    keys.released.swap(files);
  } else {
    keys.released.insert(keys.released.end(), std::make_move_iterator(files.begin()),
                         std::make_move_iterator(files.end()));
  }
  keys.releasedIds = std::move(snapshot.ids);
}

std::optional<CatalogFilter::Snapshot> run(const CatalogFilter::Inputs& inputs,
                                           const std::vector<SharedRecoveredFile>* previousFiles,
                                           const IsCancelled& isCancelled, CatalogKeyCache::State& keys) {
  if (isCancelled()) return std::nullopt;
  if (!keys.releaseParked(isCancelled)) return std::nullopt;

  const std::string needle = unicode::lowercasedNFC(unicode::trimmed(inputs.search));
  const SortOrder sort = inputs.sort;
  // Positions are 32 bits wide to keep the sorted items small; a catalog held in memory never
  // comes near four billion records.
  const std::size_t count = std::min<std::size_t>(inputs.files.size(), std::numeric_limits<std::uint32_t>::max() - 1);
  const bool searching = !needle.empty();
  const bool camerasChosen = !inputs.cameras.empty();
  const bool typesChosen = !inputs.types.empty();
  const bool originsChosen = !inputs.origins.empty();
  const bool metaNeeded = camerasChosen || inputs.onlyIntact || searching || sort == SortOrder::date ||
                          sort == SortOrder::camera || sort == SortOrder::condition;

  // Keys: kept from earlier runs, made for what was appended, and only those this run needs.
  const SharedMetaMap meta = inputs.meta ? inputs.meta : emptyMetaMap();
  if (!keys.syncRecords(inputs.files, count, isCancelled)) return std::nullopt;
  if (!keys.applyMetaChanges(*meta, isCancelled)) return std::nullopt;
  if (typesChosen && !keys.keyExts(count, isCancelled)) return std::nullopt;
  if (searching && !keys.keyTexts(count, isCancelled)) return std::nullopt;
  if (metaNeeded && !keys.keyMeta(*meta, count, isCancelled)) return std::nullopt;
  if (sort == SortOrder::name && (!keys.keyNames(count, isCancelled) || !keys.nameKeys.rank(isCancelled))) {
    return std::nullopt;
  }
  if (sort == SortOrder::camera && !keys.cameraKeys.rank(isCancelled)) return std::nullopt;

  std::vector<std::uint8_t> cameraPasses, cameraFound, typePasses;
  if (camerasChosen &&
      !answerEach(
          keys.cameras.size(), cameraPasses,
          [&](std::uint32_t camera) { return inputs.cameras.contains(keys.cameraCatalogKeys[camera]); }, isCancelled)) {
    return std::nullopt;
  }
  if (searching && !answerEach(
                       keys.cameras.size(), cameraFound,
                       [&](std::uint32_t camera) {
                         const auto& model = keys.cameraFoldedModels[camera];
                         return model && model->find(needle) != std::string::npos;
                       },
                       isCancelled)) {
    return std::nullopt;
  }
  if (typesChosen &&
      !answerEach(
          keys.exts.size(), typePasses,
          [&](std::uint32_t type) { return inputs.types.contains(std::string(keys.exts.at(type))); }, isCancelled)) {
    return std::nullopt;
  }
  std::array<bool, 256> originPasses{};
  for (RecoveredFileOrigin origin : allRecoveredFileOrigins()) {
    originPasses[static_cast<std::uint8_t>(origin)] = !originsChosen || inputs.origins.contains(origin);
  }

  // Filter pass, over the keys alone. A kept file is appended to the kept list, in catalog
  // order, or with its sort key to the items to sort.
  std::vector<std::uint32_t>& kept = keys.kept;
  kept.clear();
  SortItem* items = nullptr;
  SortItem* spare = nullptr;
  std::size_t itemCount = 0;
  if (sort == SortOrder::discovery) {
    kept.reserve(count);
  } else {
    keys.sortTables.reserve(count);
    items = keys.sortTables.first.get();
    spare = keys.sortTables.second.get();
  }
  constexpr auto kLooksIntact = static_cast<std::uint8_t>(ResultCondition::looksIntact);
  for (std::size_t position = 0; position < count; ++position) {
    if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
    const std::uint8_t origin = keys.origins[position];
    if (origin == catalog_keys::kNoRecord) continue;
    if (camerasChosen && cameraPasses[keys.cameraNumbers[position]] == 0) continue;
    if (inputs.onlyIntact && keys.conditions[position] != kLooksIntact) continue;
    if (typesChosen && typePasses[keys.extNumbers[position]] == 0) continue;
    if (!originPasses[origin]) continue;
    if (searching && keys.texts[position].find(needle) == std::string_view::npos &&
        cameraFound[keys.cameraNumbers[position]] == 0) {
      continue;
    }
    const auto at = static_cast<std::uint32_t>(position);
    switch (sort) {
      case SortOrder::discovery:
        kept.push_back(at);
        break;
      case SortOrder::date:
      case SortOrder::camera:  // by date first, then by camera
        items[itemCount++] = {keys.dateKeys[position], at};
        break;
      case SortOrder::size:
        items[itemCount++] = {keys.sizeKeys[position], at};
        break;
      case SortOrder::condition:
        items[itemCount++] = {keys.conditions[position], at};
        break;
      case SortOrder::name:
        items[itemCount++] = {keys.nameKeys.rankOf(keys.nameNumbers[position]), at};
        break;
    }
  }

  if (itemCount >= 2) {
    if (!radixSort(items, spare, itemCount, isCancelled)) return std::nullopt;
    if (sort == SortOrder::camera) {
      for (std::size_t i = 0; i < itemCount; ++i) {
        if (i % kTestInterval == 0 && isCancelled()) return std::nullopt;
        items[i].key = keys.cameraKeys.rankOf(keys.cameraNumbers[items[i].position]);
      }
      if (!radixSort(items, spare, itemCount, isCancelled)) return std::nullopt;
    }
  }
  const bool byKept = sort == SortOrder::discovery;
  const std::size_t resultCount = byKept ? kept.size() : itemCount;
  const auto positionAt = [&](std::size_t index) { return byKept ? kept[index] : items[index].position; };

  // Identity pass, from the ids the cache holds rather than from the records. A previous list
  // that holds the very same record needs no look at its id. The set's table is new in every
  // run and comes from the system a page at a time: until it fills, nearly every id lands on a
  // page not yet touched, and a virtual machine takes tens of microseconds over each. The token
  // is tested more often here, so that 128 such pages do not stand between a cancel and the return.
  constexpr std::size_t kIdTestInterval = 16;
  CatalogFilter::Snapshot snapshot;
  snapshot.ids.reserve(resultCount);
  snapshot.identityChanged = previousFiles == nullptr || previousFiles->size() != resultCount;
  for (std::size_t index = 0; index < resultCount; ++index) {
    if (index % kIdTestInterval == 0 && isCancelled()) {
      park(keys, snapshot);
      return std::nullopt;
    }
    const std::uint32_t position = positionAt(index);
    snapshot.ids.insert(keys.ids[position]);
    if (!snapshot.identityChanged) {
      const SharedRecoveredFile& shown = (*previousFiles)[index];
      if (shown.get() != keys.records[position] && (!shown || shown->id != keys.ids[position])) {
        snapshot.identityChanged = true;
      }
    }
  }

  // Output pass: the catalog's own records, in the chosen order. A list given up on is handed
  // to the cache, so that letting go of its records does not hold up the return.
  snapshot.files.reserve(resultCount);
  const std::size_t previousCount = previousFiles ? previousFiles->size() : 0;
  bool keeping = true;
  for (std::size_t index = 0; index < resultCount; ++index) {
    if (index % kTestInterval == 0 && isCancelled()) {
      park(keys, snapshot);
      return std::nullopt;
    }
    snapshot.files.push_back(inputs.files[positionAt(index)]);
    keeping = keeping && index < previousCount && (*previousFiles)[index] == snapshot.files.back();
    if (keeping) snapshot.keptRecords = index + 1;
  }
  if (isCancelled()) {
    park(keys, snapshot);
    return std::nullopt;
  }
  return snapshot;
}

}  // namespace

std::optional<CatalogFilter::Snapshot> CatalogFilter::compute(const Inputs& inputs,
                                                              const std::vector<SharedRecoveredFile>* previousFiles,
                                                              const std::function<bool()>& isCancelled,
                                                              CatalogKeyCache& keys) {
  return run(inputs, previousFiles, isCancelled, *keys.state_);
}

std::optional<CatalogFilter::Snapshot> CatalogFilter::compute(const Inputs& inputs,
                                                              const std::vector<SharedRecoveredFile>* previousFiles,
                                                              const std::function<bool()>& isCancelled) {
  CatalogKeyCache keys(CatalogKeyCache::ForOneRun{});
  return compute(inputs, previousFiles, isCancelled, keys);
}

}  // namespace kestrune
