#pragma once
// The inside of the catalog filter's key cache, shared by the cache and the filter and by
// nothing else. Every step that walks many files or texts tests the run's token as it goes and
// leaves the cache consistent when it stops early: what was keyed stays keyed, what was not is
// keyed by a later run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/catalog_key_cache.hpp"
#include "catalog/file_meta.hpp"
#include "catalog/unicode_text.hpp"
#include "platform/uuid.hpp"
#include "platform/uuid_set.hpp"

namespace kestrune::catalog_keys {

using IsCancelled = std::function<bool()>;
using MetaMap = kestrune::MetaMap;

// The loops over files test the token at every 128th step, as a superseded run must stop
// within 128 steps of its cancellation.
inline constexpr std::size_t kTestInterval = 128;

// Open addressing from a 64-bit hash to dense numbers 0, 1, 2 ...; the keys themselves stay
// with the caller, which says which candidate is equal. It grows only in reserve(), which tests
// the token while it moves the entries: a table that grew inside an insertion would stop the
// run for the whole move.
class HashIndex {
 public:
  std::size_t size() const { return hashes_.size(); }
  // Room for `more` numbers beyond size(). False when cancelled, and the index is unchanged.
  bool reserve(std::size_t more, const IsCancelled& isCancelled);
  // The number under this hash that `equal` accepts.
  template <typename Equal>
  std::optional<std::uint32_t> find(std::uint64_t hash, const Equal& equal) const {
    if (slotCount_ == 0) return std::nullopt;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t slot = hash & (slotCount_ - 1); slots_[slot] != 0; slot = (slot + 1) & (slotCount_ - 1)) {
      const auto number = static_cast<std::uint32_t>(slots_[slot]) - 1;
      if (static_cast<std::uint32_t>(slots_[slot] >> 32) == tag && equal(number)) return number;
    }
    return std::nullopt;
  }
  // The next number, under this hash; reserve() made room for it.
  std::uint32_t add(std::uint64_t hash);
  void clear();

 private:
  struct Free {
    void operator()(std::uint64_t* slots) const noexcept { std::free(slots); }
  };
  void place(std::uint64_t* slots, std::size_t slotCount, std::uint64_t hash, std::uint32_t number) const;

  // Each slot holds the upper half of the hash and the number plus one; zero is free. At most
  // four in five slots are used, so every probe ends at a free slot. Large tables come zeroed
  // from the system page by page as they are touched, rather than cleared up front.
  std::size_t slotCount_ = 0;
  std::unique_ptr<std::uint64_t[], Free> slots_;
  std::vector<std::uint64_t> hashes_;  // by number, to move entries without hashing keys again
};

// Texts kept in blocks that never move. One growing buffer would, from time to time, copy
// megabytes to a larger one in a single step in which the token cannot be tested.
class TextArena {
 public:
  // A copy of the text, valid until the arena is cleared or rolled back past it.
  std::string_view add(std::string_view text);
  // Forgets every text added after the one that ends at `end`.
  void rollBack(const char* end);
  void clear();

 private:
  static constexpr std::size_t kBlockBytes = 256 * 1024;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
  };
  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // of the last block
};

// Distinct texts numbered in the order they were first seen.
class TextTable {
 public:
  std::size_t size() const { return texts_.size(); }
  // Room for `more` texts beyond size(). False when cancelled.
  bool reserve(std::size_t more, const IsCancelled& isCancelled);
  // The text's number and whether it is new; reserve() made room for a new one.
  std::pair<std::uint32_t, bool> intern(std::string_view text);
  std::string_view at(std::uint32_t number) const { return texts_[number]; }
  void clear();

 private:
  HashIndex index_;
  TextArena bytes_;
  std::vector<std::string_view> texts_;  // by number, in bytes_
};

// Byte keys of numbered texts and their dense ranks in key order: equal keys share a rank, so
// files sort by rank alone. Keys added after the last ranking are sorted on their own and
// merged in, so a growing catalog ranks only what it adds.
class RankedKeys {
 public:
  std::size_t size() const { return keys_.size(); }
  // Room for `more` keys beyond size(). False when cancelled.
  bool reserve(std::size_t more, const IsCancelled& isCancelled);
  // The key of the next number.
  void add(std::string_view key);
  // Ranks every key added so far. False when cancelled; the old ranks stay then.
  bool rank(const IsCancelled& isCancelled);
  std::uint32_t rankOf(std::uint32_t number) const { return ranks_[number]; }
  void clear();

 private:
  int compare(std::uint32_t a, std::uint32_t b) const;

  TextArena bytes_;
  std::vector<std::string_view> keys_;  // by number, in bytes_
  std::vector<std::uint32_t> sorted_;   // the ranked numbers in key order
  std::vector<std::uint32_t> ranks_;    // by number, for the ranked ones
};

// One kept file in a sort: its key and its catalog position. Left uninitialised when made in
// bulk: the sort writes every item it reads.
struct SortItem {
  std::uint64_t key;
  std::uint32_t position;
};

// Two tables of items that a sort moves between, made for the largest count asked so far and
// never cleared: clearing megabytes is a step in which the token cannot be tested.
struct SortTables {
  std::unique_ptr<SortItem[]> first, second;
  std::size_t capacity = 0;

  void reserve(std::size_t count) {
    if (capacity >= count) return;
    first.reset(new SortItem[count]);
    second.reset(new SortItem[count]);
    capacity = count;
  }
};

// A file's condition rank when it has no record (an empty slot).
inline constexpr std::uint8_t kNoRecord = 0xFF;

}  // namespace kestrune::catalog_keys

namespace kestrune {

struct CatalogKeyCache::State {
  using IsCancelled = catalog_keys::IsCancelled;
  using MetaMap = catalog_keys::MetaMap;

  explicit State(bool holds) : holdsRecords(holds) {}

  // False when the cache was made for one run, whose caller holds the records.
  const bool holdsRecords;

  // By catalog position; records.size() files are keyed.
  std::vector<SharedRecoveredFile> held;      // only when holdsRecords: keeps each address unique
  std::vector<const RecoveredFile*> records;  // null for an empty slot
  std::vector<Uuid> ids;
  std::vector<std::uint64_t> sizeKeys;  // complement of the size: largest first
  std::vector<std::uint8_t> origins;    // RecoveredFileOrigin, or kNoRecord

  // Lower-cased extensions (the type filter), for the first extNumbers.size() files.
  std::vector<std::uint32_t> extNumbers;
  catalog_keys::TextTable exts;

  // What the search looks through, lower-cased and in normal form: the suggested name, the
  // folder, the extension and the kind, each followed by 0xFF, a byte no UTF-8 text holds, so
  // that a match never spans two texts.
  catalog_keys::TextArena textBytes;
  std::vector<std::string_view> texts;

  // Suggested names and their collation keys in the locale they were made for.
  std::vector<std::uint32_t> nameNumbers;
  catalog_keys::TextTable names;
  catalog_keys::RankedKeys nameKeys;
  std::optional<unicode::StandardCollator> collator;
  std::string collatorLocale;

  // From the metadata: date, camera and condition, for the first dateKeys.size() files.
  std::vector<std::uint64_t> dateKeys;
  std::vector<std::uint32_t> cameraNumbers;
  std::vector<std::uint8_t> conditions;  // ResultCondition
  // Cameras, numbered by what tells them apart (metadata or not, model, serial).
  catalog_keys::TextTable cameras;
  catalog_keys::RankedKeys cameraKeys;
  std::vector<std::string> cameraCatalogKeys;                  // FileMeta::catalogCameraKey
  std::vector<std::optional<std::string>> cameraFoldedModels;  // what the search looks through

  // Files whose metadata changed, by id, and the index that finds their positions.
  std::vector<Uuid> pendingMeta;
  catalog_keys::HashIndex idIndex;  // ids of the first idIndex.size() positions
  bool duplicateIds = false;

  // Working room kept from run to run.
  std::vector<std::uint32_t> kept;
  catalog_keys::SortTables sortTables;
  // The list and id table of a run cancelled late; let go of at the next run, a little at a time.
  std::vector<SharedRecoveredFile> released;
  UuidSet releasedIds;
  std::string scratch;

  std::size_t size() const { return records.size(); }

  // Each step below is false when it saw the token cancelled.
  bool releaseParked(const IsCancelled& isCancelled);
  // Keeps the keys of the files the catalog still begins with and keys the files after them.
  bool syncRecords(const std::vector<SharedRecoveredFile>& files, std::size_t count, const IsCancelled& isCancelled);
  // Makes the metadata keys of the files named by metaChanged again.
  bool applyMetaChanges(const MetaMap& meta, const IsCancelled& isCancelled);
  bool keyExts(std::size_t count, const IsCancelled& isCancelled);
  bool keyTexts(std::size_t count, const IsCancelled& isCancelled);
  bool keyNames(std::size_t count, const IsCancelled& isCancelled);
  bool keyMeta(const MetaMap& meta, std::size_t count, const IsCancelled& isCancelled);

  void truncate(std::size_t count);
  void clear();

 private:
  void keyMetaAt(std::size_t position, const FileMeta* meta);
};

}  // namespace kestrune
