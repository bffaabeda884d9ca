/*
 * Builds and keeps, position by position, the sort and search keys of the catalog's files, so a
 * filter run extends them rather than remaking them. Four building blocks hold the keys: an
 * open-addressing table from 64-bit hashes to dense numbers, a block allocator for key bytes, an
 * interning table built from both, and a set of byte keys that are sorted and ranked as they
 * arrive. A run first lines up the cached records with the catalog through syncRecords, which cuts
 * every column back at the first position whose record differs. The keying methods then extend
 * each column up to the requested count, and applyMetaChanges re-keys the files that metaChanged
 * queued. The long loops read the cancel callback from time to time and return false when it reads
 * true, keeping what they had already appended for the next run.
 */
#include "catalog/catalog_key_cache.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <numeric>

#include "catalog/catalog_key_cache_state.hpp"
#include "catalog/result_condition.hpp"
#include "platform/ascii_case.hpp"

namespace kestrune {

namespace catalog_keys {

namespace {

// Keying a file folds and collates texts from a card, which may be long: the keying loops test
// the token every 16 files, and sooner once 16 KiB of text went through since the last test.
class KeyingTests {
 public:
  // Holds the callback by reference, so the callback must outlive this object.
  explicit KeyingTests(const IsCancelled& isCancelled) : isCancelled_(isCancelled) {}

  // Before each file.
  bool cancelled() {
    // With files_ starting at 0, the very first file tests the token. Calls 1, 17, 33 and so on
    // test it, and so does any call made once worked() has added at least 16 KiB.
    if (files_ % kFiles == 0 || bytes_ >= kBytes) {
      files_ = 1;
      bytes_ = 0;
      return isCancelled_();
    }
    ++files_;
    return false;
  }
  // The caller passes the length of the text it just folded or collated.
  void worked(std::size_t bytes) { bytes_ += bytes; }

 private:
  static constexpr std::size_t kFiles = 16;
  static constexpr std::size_t kBytes = 16 * 1024;
  const IsCancelled& isCancelled_;
  std::size_t files_ = 0;
  std::size_t bytes_ = 0;
};

// Vectors of a growing catalog grow by doubling, not to the exact count of each run. Moving a
// large one to its new room cannot stop for the token, so the token is tested right after.
template <typename Vector>
bool grow(Vector& vector, std::size_t count, const IsCancelled& isCancelled) {
  // Example: capacity 1000 and count 1001 reserve 2000. A call that needs no room never reads the
  // token.
  if (vector.capacity() >= count) return true;
  const bool moves = !vector.empty();
  vector.reserve(std::max(count, vector.capacity() * 2));
  return !(moves && isCancelled());
}

// Files with no date at all sort after every dated one.
const double kDistantFuture = static_cast<double>(
    std::chrono::sys_days(std::chrono::year(4001) / std::chrono::January / 1).time_since_epoch().count() * 86400LL);

// A date as an unsigned number in the same order as the seconds compare, so sorting compares
// integers. Both zeros read as one; a damaged date that is not a number sorts after all others.
std::uint64_t dateKey(const FileMeta* meta, const RecoveredFile& file) {
  // Metadata's date comes first, then the date the file was listed with, then the distant future.
  double seconds = kDistantFuture;
  if (meta != nullptr && meta->date) {
    seconds = meta->date->time_since_epoch().count();
  } else if (file.listedDate) {
    seconds = file.listedDate->time_since_epoch().count();
  }
  // Turns -0.0 into +0.0, so both zeros give the same bits below.
  if (seconds == 0) seconds = 0;
  // Only NaN is unequal to itself.
  if (seconds != seconds) return std::numeric_limits<std::uint64_t>::max();
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  // For negatives, flipping every bit puts them below the positives and reverses their order;
  // non-negatives only gain the top bit. Example: -1.0 has bits 0xBFF0… and maps to 0x400F…; 1.0
  // has bits 0x3FF0… and maps to 0xBFF0…, so -1.0 < 1.0 still holds.
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The byte key of a camera: "~" for a file never read, which follows every ASCII letter and
// digit so such files go after all cameras; else the key in normal form.
void appendCameraKey(const FileMeta* meta, std::string& out) {
  if (meta == nullptr) {
    out += '~';
    return;
  }
  // ASCII keys are already in normal form, so they skip the NFC conversion.
  const std::string key = meta->cameraKey();
  out += unicode::isASCII(key) ? key : unicode::nfc(key);
}

// What tells two cameras apart before their key is made: whether there is metadata, and the
// model and serial as stored.
void appendCameraIdentity(const FileMeta* meta, std::string& out) {
  // Unlike the other append helpers, this one clears out first. The '1' and '0' flags and the '\0'
  // separator keep an absent model apart from an empty one, and keep model text from running into
  // serial text.
  out.clear();
  if (meta == nullptr) return;
  out += meta->cameraModel ? '1' : '0';
  if (meta->cameraModel) out += *meta->cameraModel;
  out += '\0';
  out += meta->cameraSerial ? '1' : '0';
  if (meta->cameraSerial) out += *meta->cameraSerial;
}

// Lower case and normal form, as the search compares; ASCII texts, nearly all of them, without
// the Unicode machinery.
void appendFolded(std::string_view text, std::string& out) {
  if (unicode::isASCII(text)) {
    // Lowercases only the bytes just appended and leaves what out held before.
    const std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = asciiLowercase(out[i]);
    return;
  }
  out += unicode::lowercasedNFC(text);
}

std::string_view suggestedName(const RecoveredFile& file, std::string& scratch) {
  // An empty original name falls back to the built name. The returned view may point into scratch,
  // so it stays valid only until scratch changes.
  if (file.originalName && !file.originalName->empty()) return *file.originalName;
  scratch.clear();
  file.appendSuggestedName(scratch);
  return scratch;
}

const FileMeta* metaOf(const MetaMap& meta, const Uuid& id) { return meta.valueOf(id); }

// Stable bottom-up merge sort. The merge-step count runs on over all passes and the token is
// tested every 128 steps.
template <typename Item, typename Before>
bool mergeSort(std::vector<Item>& items, const Before& before, const IsCancelled& isCancelled) {
  const std::size_t count = items.size();
  // The pass writes into merged, and the swap at the end of each pass makes items hold its result.
  std::vector<Item> merged(count);
  // Counts across every pass, so the token is read at merge steps 0, 128, 256 and so on.
  std::size_t steps = 0;
  // A width past half the count ends the loop without doubling into an overflow.
  for (std::size_t width = 1; width<count; width = width> count / 2 ? count : width * 2) {
    for (std::size_t left = 0; left < count; left += 2 * width) {
      const std::size_t middle = std::min(left + width, count);
      const std::size_t right = std::min(middle + width, count);
      std::size_t i = left, j = middle;
      for (std::size_t out = left; out < right; ++out, ++steps) {
        if (steps % kTestInterval == 0 && isCancelled()) return false;
        // A right item is taken only when it is strictly before the left one, so ties keep their
        // order and the sort stays stable.
        if (j < right && (i == middle || before(items[j], items[i]))) {
          merged[out] = items[j++];
        } else {
          merged[out] = items[i++];
        }
      }
    }
    items.swap(merged);
  }
  return true;
}

}  // namespace

void HashIndex::place(std::uint64_t* slots, std::size_t slotCount, std::uint64_t hash, std::uint32_t number) const {
  // slotCount is always a power of two, so the mask is the modulo, and probing goes forward one
  // slot at a time.
  std::size_t slot = hash & (slotCount - 1);
  while (slots[slot] != 0) slot = (slot + 1) & (slotCount - 1);
  // Keeps the high 32 bits of the hash and stores number + 1 in the low half, so a zero slot
  // always means empty. Number 0 is stored as 1.
  slots[slot] = ((hash >> 32) << 32) | (std::uint64_t{number} + 1);
}

bool HashIndex::reserve(std::size_t more, const IsCancelled& isCancelled) {
  // Numbers are 32 bits wide with one value kept for a free slot.
  const std::size_t limit = std::numeric_limits<std::uint32_t>::max() - 1;
  // Clamps the demand so the count never passes the 32-bit limit.
  const std::size_t needed = size() + std::min(more, limit - size());
  // Keeps the load at 4/5 at most: 1024 slots hold 816 entries.
  if (slotCount_ != 0 && needed <= slotCount_ / 5 * 4) return true;
  const std::size_t target = std::max(needed, size() * 2);
  // At least 1024 slots, rounded up to a power of two. Example: target 1000 gives 1251, so 2048
  // slots.
  const std::size_t slotCount = std::bit_ceil(std::max<std::size_t>(1024, target + target / 4 + 1));
  std::unique_ptr<std::uint64_t[], Free> slots(
      static_cast<std::uint64_t*>(std::malloc(slotCount * sizeof(std::uint64_t))));
  if (!slots) throw std::bad_alloc();
  // Cleared a piece at a time: a table for a large catalog runs to megabytes.
  constexpr std::size_t kClearedAtOnce = 8192;
  for (std::size_t start = 0; start < slotCount; start += kClearedAtOnce) {
    // The old table stays installed until the end, so a cancelled reserve leaves the index still
    // usable.
    if (start > 0 && isCancelled()) return false;
    std::memset(slots.get() + start, 0, std::min(kClearedAtOnce, slotCount - start) * sizeof(std::uint64_t));
  }
  if (!grow(hashes_, needed, isCancelled)) return false;
  // Every existing number is placed again, because slot positions depend on slotCount.
  for (std::size_t number = 0; number < hashes_.size(); ++number) {
    if (number % kTestInterval == 0 && isCancelled()) return false;
    place(slots.get(), slotCount, hashes_[number], static_cast<std::uint32_t>(number));
  }
  slots_ = std::move(slots);
  slotCount_ = slotCount;
  return true;
}

std::uint32_t HashIndex::add(std::uint64_t hash) {
  // Callers make room first; growing here is the fallback that cannot be interrupted.
  if (slotCount_ == 0 || (size() + 1) > slotCount_ / 5 * 4) reserve(1, [] { return false; });
  const auto number = static_cast<std::uint32_t>(hashes_.size());
  place(slots_.get(), slotCount_, hash, number);
  hashes_.push_back(hash);
  return number;
}

void HashIndex::clear() {
  slots_.reset();
  slotCount_ = 0;
  hashes_ = {};
}

std::string_view TextArena::add(std::string_view text) {
  // Starts a new block when the last one lacks room; the rest of the old block is left unused. A
  // text longer than kBlockBytes gets a block of its own size.
  if (blocks_.empty() || blocks_.back().capacity - used_ < text.size()) {
    Block block;
    block.capacity = std::max(kBlockBytes, text.size());
    // The bytes live in their own allocation, so growing blocks_ does not move earlier texts, and
    // returned views stay valid until a rollBack or clear goes past them.
    block.bytes.reset(new char[block.capacity]);
    blocks_.push_back(std::move(block));
    used_ = 0;
  }
  char* at = blocks_.back().bytes.get() + used_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

void TextArena::rollBack(const char* end) {
  const auto address = reinterpret_cast<std::uintptr_t>(end);
  while (!blocks_.empty()) {
    const auto start = reinterpret_cast<std::uintptr_t>(blocks_.back().bytes.get());
    // end may equal the block's one-past-end address, which the <= allows.
    if (address >= start && address - start <= blocks_.back().capacity) {
      used_ = address - start;
      return;
    }
    // Blocks after the one holding end hold only dropped texts.
    blocks_.pop_back();
  }
  // An end found in no block drops every block.
  used_ = 0;
}

void TextArena::clear() {
  std::vector<Block>().swap(blocks_);
  used_ = 0;
}

bool TextTable::reserve(std::size_t more, const IsCancelled& isCancelled) {
  return index_.reserve(more, isCancelled) && grow(texts_, texts_.size() + more, isCancelled);
}

std::pair<std::uint32_t, bool> TextTable::intern(std::string_view text) {
  const std::uint64_t hash = std::hash<std::string_view>{}(text);
  // Equal hashes are checked against the stored text, so a collision still gets its own number.
  if (const auto found = index_.find(hash, [&](std::uint32_t number) { return at(number) == text; })) {
    return {*found, false};
  }
  // The index numbers entries by its own count, which grows in step with texts_, so a number is
  // also the text's position in texts_.
  const std::uint32_t number = index_.add(hash);
  texts_.push_back(bytes_.add(text));
  return {number, true};
}

void TextTable::clear() {
  index_.clear();
  bytes_.clear();
  texts_ = {};
}

bool RankedKeys::reserve(std::size_t more, const IsCancelled& isCancelled) {
  return grow(keys_, keys_.size() + more, isCancelled);
}

void RankedKeys::add(std::string_view key) { keys_.push_back(bytes_.add(key)); }

int RankedKeys::compare(std::uint32_t a, std::uint32_t b) const {
  const std::string_view x = keys_[a], y = keys_[b];
  // Byte-wise order; when one key is a prefix of the other, the shorter one comes first.
  const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
  if (c != 0) return c;
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

bool RankedKeys::rank(const IsCancelled& isCancelled) {
  const std::size_t count = keys_.size();
  // sorted_ already orders keys 0..ranked-1, and only the keys after them are new.
  const std::size_t ranked = sorted_.size();
  if (ranked == count) return true;
  std::vector<std::uint32_t> fresh(count - ranked);
  std::iota(fresh.begin(), fresh.end(), static_cast<std::uint32_t>(ranked));
  if (!mergeSort(
          fresh, [&](std::uint32_t a, std::uint32_t b) { return compare(a, b) < 0; }, isCancelled)) {
    return false;
  }
  // Merges the new keys into the ranked ones and numbers the result, equal keys alike.
  std::vector<std::uint32_t> merged;
  merged.reserve(count);
  std::vector<std::uint32_t> ranks(count);
  std::uint32_t rank = 0;
  std::size_t i = 0, j = 0;
  for (std::size_t out = 0; out < count; ++out) {
    if (out % kTestInterval == 0 && isCancelled()) return false;
    // On equal keys the older one is taken first, because a fresh key must be strictly less.
    const bool takeFresh = j < fresh.size() && (i == ranked || compare(fresh[j], sorted_[i]) < 0);
    const std::uint32_t next = takeFresh ? fresh[j++] : sorted_[i++];
    // Ranks are dense and equal keys share one. Example: keys "a", "b", "a" get ranks 0, 1, 0.
    if (out > 0 && compare(merged.back(), next) != 0) ++rank;
    ranks[next] = rank;
    merged.push_back(next);
  }
  // The swaps come only after a full merge, so a cancelled rank keeps the previous order and sorts
  // the fresh keys again next time.
  sorted_.swap(merged);
  ranks_.swap(ranks);
  return true;
}

void RankedKeys::clear() {
  bytes_.clear();
  keys_ = {};
  sorted_ = {};
  ranks_ = {};
}

}  // namespace catalog_keys

using catalog_keys::KeyingTests;
using catalog_keys::kTestInterval;

bool CatalogKeyCache::State::releaseParked(const IsCancelled& isCancelled) {
  if (!releasedIds.release(isCancelled)) return false;
  // Drops parked records one step at a time, testing the token, so a large release can be
  // interrupted.
  for (std::size_t step = 0; !released.empty(); ++step) {
    if (step % kTestInterval == 0 && isCancelled()) return false;
    released.pop_back();
  }
  return true;
}

bool CatalogKeyCache::State::syncRecords(const std::vector<SharedRecoveredFile>& files, std::size_t count,
                                         const IsCancelled& isCancelled) {
  // Finds the first position whose record differs from the cached pointer; every column is cut
  // back there.
  const std::size_t known = std::min(records.size(), count);
  for (std::size_t position = 0; position < known; ++position) {
    if (position % kTestInterval == 0 && isCancelled()) return false;
    if (files[position].get() != records[position]) {
      truncate(position);
      break;
    }
  }
  // Also cuts back when the catalog has shrunk below the cached count.
  truncate(count);

  const std::size_t start = records.size();
  // held is kept only when holdsRecords is set: it stores a shared reference beside each raw
  // pointer in records.
  if ((holdsRecords && !catalog_keys::grow(held, count, isCancelled)) ||
      !catalog_keys::grow(records, count, isCancelled) || !catalog_keys::grow(ids, count, isCancelled) ||
      !catalog_keys::grow(sizeKeys, count, isCancelled) || !catalog_keys::grow(origins, count, isCancelled)) {
    return false;
  }
  // Each position is appended to every column at once, so a cancel leaves all of them the same
  // length and the next run resumes at records.size().
  for (std::size_t position = start; position < count; ++position) {
    if ((position - start) % kTestInterval == 0 && isCancelled()) return false;
    const SharedRecoveredFile& file = files[position];
    if (holdsRecords) held.push_back(file);
    records.push_back(file.get());
    ids.push_back(file ? file->id : Uuid{});
    // The complement makes larger files give smaller keys: ~20 < ~10.
    sizeKeys.push_back(file ? ~file->size : 0);
    origins.push_back(file ? static_cast<std::uint8_t>(file->origin) : catalog_keys::kNoRecord);
  }
  return true;
}

bool CatalogKeyCache::State::applyMetaChanges(const MetaMap& meta, const IsCancelled& isCancelled) {
  if (pendingMeta.empty()) return true;
  // With no metadata keys made yet, keyMeta will key every file anyway.
  if (dateKeys.empty()) {
    pendingMeta.clear();
    return true;
  }
  const auto sameFile = [&](const Uuid& id) {
    // Hashes may collide, so a candidate position must hold a record with exactly this id.
    return [&](std::uint32_t position) { return records[position] != nullptr && ids[position] == id; };
  };
  // The id index is built lazily, and only over positions it has not covered yet.
  if (idIndex.size() < records.size()) {
    if (!idIndex.reserve(records.size() - idIndex.size(), isCancelled)) return false;
    const std::size_t start = idIndex.size();
    for (std::size_t position = start; position < records.size(); ++position) {
      if ((position - start) % kTestInterval == 0 && isCancelled()) return false;
      const std::uint64_t hash = std::hash<Uuid>{}(ids[position]);
      // An id already indexed at another record means two files share it.
      if (records[position] != nullptr && idIndex.find(hash, sameFile(ids[position]))) duplicateIds = true;
      idIndex.add(hash);
    }
  }
  if (duplicateIds) {
    // Which of the files with that id changed is unknown: every file's metadata keys are made
    // again instead.
    dateKeys.clear();
    cameraNumbers.clear();
    conditions.clear();
    pendingMeta.clear();
    return true;
  }
  if (!cameras.reserve(pendingMeta.size(), isCancelled) || !cameraKeys.reserve(pendingMeta.size(), isCancelled)) {
    return false;
  }
  KeyingTests tests(isCancelled);
  while (!pendingMeta.empty()) {
    if (tests.cancelled()) return false;
    // An id is popped only after its keys are made, so a cancel leaves it queued for the next run.
    const Uuid id = pendingMeta.back();
    const auto position = idIndex.find(std::hash<Uuid>{}(id), sameFile(id));
    // A position not yet reached by keyMeta is skipped; keyMeta will key it from the current
    // metadata.
    if (position && *position < dateKeys.size()) {
      const auto it = meta.find(id);
      keyMetaAt(*position, it == meta.end() ? nullptr : &it->second);
    }
    pendingMeta.pop_back();
  }
  return true;
}

bool CatalogKeyCache::State::keyExts(std::size_t count, const IsCancelled& isCancelled) {
  const std::size_t start = extNumbers.size();
  if (start >= count) return true;
  if (!exts.reserve(count - start, isCancelled) || !catalog_keys::grow(extNumbers, count, isCancelled)) return false;
  KeyingTests tests(isCancelled);
  for (std::size_t position = start; position < count; ++position) {
    if (tests.cancelled()) return false;
    scratch.clear();
    // A null record gets the empty extension.
    if (const RecoveredFile* file = records[position]) catalog_keys::appendFolded(file->ext, scratch);
    tests.worked(scratch.size());
    extNumbers.push_back(exts.intern(scratch).first);
  }
  return true;
}

bool CatalogKeyCache::State::keyTexts(std::size_t count, const IsCancelled& isCancelled) {
  const std::size_t start = texts.size();
  if (start >= count) return true;
  if (!catalog_keys::grow(texts, count, isCancelled)) return false;
  KeyingTests tests(isCancelled);
  // The byte 0xFF never occurs in well-formed UTF-8; it closes each of the four fields: name,
  // folder, extension, label.
  constexpr char kEnd = '\xFF';
  std::string folded;
  for (std::size_t position = start; position < count; ++position) {
    if (tests.cancelled()) return false;
    folded.clear();
    if (const RecoveredFile* file = records[position]) {
      catalog_keys::appendFolded(catalog_keys::suggestedName(*file, scratch), folded);
      folded += kEnd;
      if (file->originalFolder) catalog_keys::appendFolded(*file->originalFolder, folded);
      folded += kEnd;
      catalog_keys::appendFolded(file->ext, folded);
      folded += kEnd;
      catalog_keys::appendFolded(file->label, folded);
      folded += kEnd;
    }
    tests.worked(folded.size());
    // Texts are stored in position order in textBytes, which lets truncate roll the bytes back to
    // the last kept text.
    texts.push_back(textBytes.add(folded));
  }
  return true;
}

bool CatalogKeyCache::State::keyNames(std::size_t count, const IsCancelled& isCancelled) {
  // Keys made for another locale order names differently.
  std::string locale = unicode::currentLocale();
  // On a locale change, every name key is dropped and a new collator is made.
  if (!collator || locale != collatorLocale) {
    nameNumbers = {};
    names.clear();
    nameKeys.clear();
    collator.reset();
    collator.emplace();
    collatorLocale = std::move(locale);
  }
  const std::size_t start = nameNumbers.size();
  if (start >= count) return true;
  if (!names.reserve(count - start, isCancelled) || !nameKeys.reserve(count - start, isCancelled) ||
      !catalog_keys::grow(nameNumbers, count, isCancelled)) {
    return false;
  }
  KeyingTests tests(isCancelled);
  std::string key;
  for (std::size_t position = start; position < count; ++position) {
    if (tests.cancelled()) return false;
    const RecoveredFile* file = records[position];
    const std::string_view name = file != nullptr ? catalog_keys::suggestedName(*file, scratch) : std::string_view();
    // Names are interned, so each distinct name is collated only once. nameKeys gains an entry
    // only for a new number, which keeps it indexed by name number.
    const auto [number, isNew] = names.intern(name);
    if (isNew) {
      key.clear();
      collator->appendSortKey(name, key);
      nameKeys.add(key);
    }
    tests.worked(name.size());
    nameNumbers.push_back(number);
  }
  return true;
}

bool CatalogKeyCache::State::keyMeta(const MetaMap& meta, std::size_t count, const IsCancelled& isCancelled) {
  const std::size_t start = dateKeys.size();
  if (start >= count) return true;
  if (!cameras.reserve(count - start, isCancelled) || !cameraKeys.reserve(count - start, isCancelled) ||
      !catalog_keys::grow(dateKeys, count, isCancelled) || !catalog_keys::grow(cameraNumbers, count, isCancelled) ||
      !catalog_keys::grow(conditions, count, isCancelled)) {
    return false;
  }
  KeyingTests tests(isCancelled);
  for (std::size_t position = start; position < count; ++position) {
    if (tests.cancelled()) return false;
    const RecoveredFile* file = records[position];
    const FileMeta* fileMeta = file != nullptr ? catalog_keys::metaOf(meta, file->id) : nullptr;
    keyMetaAt(position, fileMeta);
    // After keyMetaAt, scratch holds the camera identity, and its length counts as work.
    tests.worked(scratch.size());
  }
  return true;
}

void CatalogKeyCache::State::keyMetaAt(std::size_t position, const FileMeta* meta) {
  const RecoveredFile* file = records[position];
  catalog_keys::appendCameraIdentity(meta, scratch);
  // A new camera number appends one entry to each camera table, keeping them indexed by that
  // number.
  const auto [camera, isNew] = cameras.intern(scratch);
  if (isNew) {
    std::string key;
    catalog_keys::appendCameraKey(meta, key);
    cameraKeys.add(key);
    cameraCatalogKeys.push_back(FileMeta::catalogCameraKey(meta));
    cameraFoldedModels.push_back(meta != nullptr && meta->cameraModel
                                     ? std::optional<std::string>(unicode::lowercasedNFC(*meta->cameraModel))
                                     : std::nullopt);
  }
  const std::uint64_t date =
      file != nullptr ? catalog_keys::dateKey(meta, *file) : std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t condition =
      file != nullptr ? static_cast<std::uint8_t>(resultCondition(meta)) : catalog_keys::kNoRecord;
  // position must be at most dateKeys.size(): keyMeta appends at the end, and applyMetaChanges
  // overwrites a position already keyed.
  if (position == dateKeys.size()) {
    dateKeys.push_back(date);
    cameraNumbers.push_back(camera);
    conditions.push_back(condition);
  } else {
    dateKeys[position] = date;
    cameraNumbers[position] = camera;
    conditions[position] = condition;
  }
}

void CatalogKeyCache::State::truncate(std::size_t count) {
  if (count >= records.size()) return;
  if (holdsRecords) {
    // The records let go of are released a little at a time by the next runs.
    released.insert(released.end(), std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(count)),
                    std::make_move_iterator(held.end()));
    held.resize(count);
  }
  records.resize(count);
  ids.resize(count);
  sizeKeys.resize(count);
  origins.resize(count);
  if (extNumbers.size() > count) extNumbers.resize(count);
  if (texts.size() > count) {
    texts.resize(count);
    if (count == 0) {
      textBytes.clear();
    } else {
      // Since texts are in position order, everything after the last kept text belongs to dropped
      // positions.
      textBytes.rollBack(texts.back().data() + texts.back().size());
    }
  }
  if (nameNumbers.size() > count) nameNumbers.resize(count);
  if (dateKeys.size() > count) {
    dateKeys.resize(count);
    cameraNumbers.resize(count);
    conditions.resize(count);
  }
  // The hash index cannot remove entries, so it is rebuilt. duplicateIds is reset because the
  // duplicate may have been among the dropped positions.
  if (idIndex.size() > count) {
    idIndex.clear();
    duplicateIds = false;
  }
  // On a partial cut the interned tables stay, since kept positions still use their numbers.
  if (count == 0) {
    // Another catalog: its texts and cameras start afresh.
    exts.clear();
    names.clear();
    nameKeys.clear();
    cameras.clear();
    cameraKeys.clear();
    cameraCatalogKeys.clear();
    cameraFoldedModels.clear();
    pendingMeta.clear();
  }
}

void CatalogKeyCache::State::clear() {
  // Assigning empty containers frees their capacity, which truncate's resize does not.
  truncate(0);
  released.clear();
  held = {};
  records = {};
  ids = {};
  sizeKeys = {};
  origins = {};
  extNumbers = {};
  textBytes.clear();
  texts = {};
  nameNumbers = {};
  dateKeys = {};
  cameraNumbers = {};
  conditions = {};
  kept = {};
  sortTables = {};
}

CatalogKeyCache::CatalogKeyCache() : state_(std::make_unique<State>(true)) {}
CatalogKeyCache::CatalogKeyCache(ForOneRun) : state_(std::make_unique<State>(false)) {}
CatalogKeyCache::~CatalogKeyCache() = default;

void CatalogKeyCache::metaChanged(std::span<const Uuid> ids) {
  // A cache made for one run never sees a second one.
  State& state = *state_;
  if (!state.holdsRecords) return;
  state.pendingMeta.insert(state.pendingMeta.end(), ids.begin(), ids.end());
  // Past one change per keyed file, making every file's metadata keys again costs no more.
  if (state.pendingMeta.size() > state.dateKeys.size()) {
    state.pendingMeta.clear();
    state.dateKeys.clear();
    state.cameraNumbers.clear();
    state.conditions.clear();
  }
}

void CatalogKeyCache::clear() { state_->clear(); }

std::size_t CatalogKeyCache::size() const { return state_->size(); }

}  // namespace kestrune
