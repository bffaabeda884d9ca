#include "catalog/catalog_filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "catalog/result_condition.hpp"
#include "catalog/unicode_text.hpp"
#include "platform/ascii_case.hpp"

namespace kestrune {

namespace {

constexpr std::size_t kTestInterval = 128;

// Files with no date at all sort after every dated one.
const double kDistantFuture = static_cast<double>(
    std::chrono::sys_days(std::chrono::year(4001) / std::chrono::January / 1).time_since_epoch().count() * 86400LL);

const FileMeta* metaOf(const CatalogFilter::Inputs& inputs, const RecoveredFile& file) {
  if (!inputs.meta) return nullptr;
  const auto it = inputs.meta->find(file.id);
  return it == inputs.meta->end() ? nullptr : &it->second;
}

double dateSeconds(const FileMeta* meta, const RecoveredFile& file) {
  if (meta != nullptr && meta->date) return meta->date->time_since_epoch().count();
  if (file.listedDate) return file.listedDate->time_since_epoch().count();
  return kDistantFuture;
}

// A date as an unsigned number in the same order as the seconds compare, so the merge compares
// integers. Both zeros read as one; a damaged date that is not a number sorts after all others.
std::uint64_t dateKey(const FileMeta* meta, const RecoveredFile& file) {
  double seconds = dateSeconds(meta, file);
  if (seconds == 0) seconds = 0;
  if (seconds != seconds) return std::numeric_limits<std::uint64_t>::max();
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Looks for the prepared (lower-cased, NFC) search text in one text of a file. ASCII texts,
// nearly all of them, are lower-cased in a reused buffer without the Unicode machinery.
class Searcher {
 public:
  explicit Searcher(std::string needle) : needle_(std::move(needle)), needleIsASCII_(unicode::isASCII(needle_)) {}

  bool empty() const { return needle_.empty(); }

  bool foundIn(std::string_view text) {
    if (unicode::isASCII(text)) {
      if (!needleIsASCII_) return false;
      buffer_.assign(text);
      for (char& c : buffer_) c = asciiLowercase(c);
      return buffer_.find(needle_) != std::string::npos;
    }
    return unicode::lowercasedNFC(text).find(needle_) != std::string::npos;
  }

  // The metadata is looked up only when the file's own texts did not match.
  template <typename MetaLookup>
  bool matches(const RecoveredFile& file, const MetaLookup& metaOfFile) {
    if (file.originalName && !file.originalName->empty()) {
      if (foundIn(*file.originalName)) return true;
    } else {
      generated_.clear();
      file.appendSuggestedName(generated_);
      if (foundIn(generated_)) return true;
    }
    if (file.originalFolder && foundIn(*file.originalFolder)) return true;
    if (foundIn(file.ext)) return true;
    if (foundIn(file.label)) return true;
    const FileMeta* meta = metaOfFile();
    return meta != nullptr && meta->cameraModel && foundIn(*meta->cameraModel);
  }

 private:
  std::string needle_;
  bool needleIsASCII_;
  std::string buffer_;
  std::string generated_;
};

// Byte keys in one block, so that sorting compares spans, not strings.
struct KeyArena {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length

  std::string_view at(std::size_t index) const {
    return std::string_view(bytes).substr(spans[index].first, spans[index].second);
  }
  static int compare(std::string_view a, std::string_view b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
};

// Gives each distinct text a dense number, so that a text many files share (a camera, a file
// name the camera's counter reused in another folder) has its sort key made once.
class DistinctTexts {
 public:
  // Room for at most capacity distinct texts, made at once: a table that grew on the way would
  // stop the run for its whole rehash, where the token is not tested. Large slot tables come
  // zeroed from the system page by page as they are touched, rather than cleared up front.
  explicit DistinctTexts(std::size_t capacity)
      : slotCount_(std::bit_ceil(std::max<std::size_t>(1024, capacity + capacity / 4 + 1))),
        slots_(static_cast<std::uint64_t*>(std::calloc(slotCount_, sizeof(std::uint64_t)))),
        capacity_(capacity) {
    if (!slots_) throw std::bad_alloc();
    texts_.reserve(capacity);
  }

  // The text's number and whether it is new; nothing once capacity texts are held.
  std::optional<std::pair<std::uint32_t, bool>> intern(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t slot = hash & (slotCount_ - 1);
    while (slots_[slot] != 0) {
      const auto number = static_cast<std::uint32_t>(slots_[slot]) - 1;
      if (static_cast<std::uint32_t>(slots_[slot] >> 32) == tag && view(number) == text) {
        return std::pair{number, false};
      }
      slot = (slot + 1) & (slotCount_ - 1);
    }
    if (texts_.size() >= capacity_) return std::nullopt;
    const auto number = static_cast<std::uint32_t>(texts_.size());
    slots_[slot] = (std::uint64_t{tag} << 32) | (std::uint64_t{number} + 1);
    texts_.emplace_back(bytes_.size(), text.size());
    bytes_.append(text);
    return std::pair{number, true};
  }

 private:
  struct Free {
    void operator()(std::uint64_t* slots) const noexcept { std::free(slots); }
  };

  std::string_view view(std::uint32_t number) const {
    return std::string_view(bytes_).substr(texts_[number].first, texts_[number].second);
  }

  // Each slot holds the upper half of the text's hash and its number plus one; zero is free.
  // At most four in five slots are ever used, so every probe ends at a free slot.
  const std::size_t slotCount_;
  const std::unique_ptr<std::uint64_t[], Free> slots_;
  const std::size_t capacity_;
  std::vector<std::pair<std::size_t, std::size_t>> texts_;  // offset, length in bytes_
  std::string bytes_;
};

// Stable bottom-up merge sort. Equal items never swap, so ties keep catalog order. The
// merge-step count runs on over all passes and the token is tested every 128 steps.
template <typename Item, typename Before>
bool mergeSort(std::vector<Item>& items, const Before& before, const std::function<bool()>& isCancelled) {
  const std::size_t count = items.size();
  std::vector<Item> merged(count);
  std::size_t steps = 0;
  // A width past half the count ends the loop without doubling into an overflow.
  for (std::size_t width = 1; width < count; width = width > count / 2 ? count : width * 2) {
    for (std::size_t left = 0; left < count; left += 2 * width) {
      const std::size_t middle = std::min(left + width, count);
      const std::size_t right = std::min(middle + width, count);
      std::size_t i = left, j = middle, out = left;
      // Catalogs come mostly in order already (camera counters, capture times): when the left
      // run's last item does not come after the right run's first, the merge is a copy.
      const bool inOrder = middle == right || !before(items[middle], items[middle - 1]);
      while (out < right) {
        if (steps % kTestInterval == 0 && isCancelled()) return false;
        // Merge without a test up to the next multiple of 128 steps.
        const std::size_t stop = std::min(right, out + (kTestInterval - steps % kTestInterval));
        steps += stop - out;
        if (inOrder) {
          std::copy(items.begin() + static_cast<std::ptrdiff_t>(out), items.begin() + static_cast<std::ptrdiff_t>(stop),
                    merged.begin() + static_cast<std::ptrdiff_t>(out));
          out = stop;
          continue;
        }
        while (out < stop) {
          if (i < middle && j < right) {
            // Chosen without a branch on the keys, which are as good as random.
            const Item heads[2] = {items[i], items[j]};
            const std::size_t takeRight = before(heads[1], heads[0]) ? 1 : 0;
            merged[out++] = heads[takeRight];
            j += takeRight;
            i += 1 - takeRight;
          } else if (i < middle) {
            merged[out++] = items[i++];
          } else {
            merged[out++] = items[j++];
          }
        }
      }
    }
    items.swap(merged);
  }
  return true;
}

// A kept file's position with its keys beside it, so the merge reads keys in the order it
// reads items instead of looking each one up.
struct Keyed {
  std::uint64_t key = 0;
  std::uint32_t position = 0;
};
struct KeyedWithDate {
  std::uint64_t key = 0;
  std::uint64_t date = 0;
  std::uint32_t position = 0;
};

// Orders the distinct texts by their byte keys and numbers them so that equal keys share a
// number: files then sort by that number alone.
bool rankDistinct(const KeyArena& keys, std::vector<std::uint32_t>& ranks, const std::function<bool()>& isCancelled) {
  const std::size_t count = keys.spans.size();
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (!mergeSort(
          order, [&](std::uint32_t a, std::uint32_t b) { return KeyArena::compare(keys.at(a), keys.at(b)) < 0; },
          isCancelled)) {
    return false;
  }
  ranks.assign(count, 0);
  std::uint32_t rank = 0;
  for (std::size_t position = 0; position < count; ++position) {
    if (position % kTestInterval == 0 && isCancelled()) return false;
    if (position > 0 && KeyArena::compare(keys.at(order[position - 1]), keys.at(order[position])) != 0) ++rank;
    ranks[order[position]] = rank;
  }
  return true;
}

// The byte key of a camera: "~" for a file never read, which follows every ASCII letter and
// digit so such files go after all cameras; else the key in normal form.
void appendCameraKey(const FileMeta* meta, std::string& out) {
  if (meta == nullptr) {
    out += '~';
    return;
  }
  const std::string key = meta->cameraKey();
  out += unicode::isASCII(key) ? key : unicode::nfc(key);
}

// What tells two cameras apart before their key is made: whether there is metadata, and the
// model and serial as stored.
void appendCameraIdentity(const FileMeta* meta, std::string& out) {
  out.clear();
  if (meta == nullptr) return;
  out += meta->cameraModel ? '1' : '0';
  if (meta->cameraModel) out += *meta->cameraModel;
  out += '\0';
  out += meta->cameraSerial ? '1' : '0';
  if (meta->cameraSerial) out += *meta->cameraSerial;
}

}  // namespace

std::optional<CatalogFilter::Snapshot> CatalogFilter::compute(const Inputs& inputs,
                                                              const std::vector<SharedRecoveredFile>* previousFiles,
                                                              const std::function<bool()>& isCancelled) {
  if (isCancelled()) return std::nullopt;

  Searcher searcher(unicode::lowercasedNFC(unicode::trimmed(inputs.search)));
  const SortOrder sort = inputs.sort;

  // Positions are 32 bits wide to keep the sorted items small; a catalog held in memory never
  // comes near four billion records.
  const std::size_t catalogCount =
      std::min<std::size_t>(inputs.files.size(), std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> kept;
  std::vector<Uuid> keptIds;
  kept.reserve(catalogCount);
  keptIds.reserve(catalogCount);

  // Sort keys, one per kept file. They are taken in the filter pass, while the file's record and
  // metadata are at hand: a separate pass over a large catalog would fetch every record from
  // memory a second time. Names and cameras are numbered as distinct texts first; their byte
  // keys are made once per distinct text and ranked after the pass.
  std::vector<Keyed> keyed;  // date, size, condition, or the number of a name
  std::vector<KeyedWithDate> keyedWithDate;  // camera order: the camera's number, then the date
  std::optional<DistinctTexts> distinct;
  KeyArena distinctKeys;
  std::optional<unicode::StandardCollator> collator;
  const bool byText = sort == SortOrder::name || sort == SortOrder::camera;
  if (sort == SortOrder::camera) {
    keyedWithDate.reserve(catalogCount);
  } else if (sort != SortOrder::discovery) {
    keyed.reserve(catalogCount);
  }
  if (sort == SortOrder::name) collator.emplace();
  if (byText) {
    distinct.emplace(catalogCount);
    distinctKeys.spans.reserve(catalogCount);
  }
  std::string text;

  // Filter pass.
  const bool typesChosen = !inputs.types.empty();
  // Without a camera or intact filter and with an order that has no metadata key, only the
  // search may need the metadata, and only for files its other texts did not match.
  const bool metaNeeded = !inputs.cameras.empty() || inputs.onlyIntact || sort == SortOrder::date ||
                          sort == SortOrder::camera || sort == SortOrder::condition;
  // The metadata of a block of files is looked up in one tight loop ahead of the tests: each
  // lookup waits on memory, and lookups that do not depend on each other then wait together.
  std::array<const FileMeta*, kTestInterval> blockMeta{};
  for (std::size_t position = 0; position < catalogCount; ++position) {
    if (position % kTestInterval == 0) {
      if (isCancelled()) return std::nullopt;
      if (metaNeeded) {
        const std::size_t blockEnd = std::min(catalogCount, position + kTestInterval);
        for (std::size_t ahead = position; ahead < blockEnd; ++ahead) {
          const SharedRecoveredFile& entry = inputs.files[ahead];
          blockMeta[ahead - position] = entry ? metaOf(inputs, *entry) : nullptr;
        }
      }
    }
    const SharedRecoveredFile& entry = inputs.files[position];
    if (!entry) continue;
    const RecoveredFile& file = *entry;
    const FileMeta* meta = metaNeeded ? blockMeta[position % kTestInterval] : nullptr;
    if (!inputs.cameras.empty() && !inputs.cameras.contains(FileMeta::catalogCameraKey(meta))) continue;
    if (inputs.onlyIntact && (meta == nullptr || meta->integrity != Integrity::intact)) continue;
    if (typesChosen && !inputs.types.contains(unicode::isASCII(file.ext) ? asciiLowercased(file.ext)
                                                                          : unicode::lowercasedNFC(file.ext))) {
      continue;
    }
    if (!inputs.origins.empty() && !inputs.origins.contains(file.origin)) continue;
    if (!searcher.empty() &&
        !searcher.matches(file, [&] { return metaNeeded ? meta : metaOf(inputs, file); })) {
      continue;
    }
    const auto keptPosition = static_cast<std::uint32_t>(kept.size());
    kept.push_back(static_cast<std::uint32_t>(position));
    keptIds.push_back(file.id);

    switch (sort) {
      case SortOrder::date: keyed.push_back({dateKey(meta, file), keptPosition}); break;
      case SortOrder::size:
        // Largest first: the complement turns the larger size into the smaller key.
        keyed.push_back({~file.size, keptPosition});
        break;
      case SortOrder::condition:
        keyed.push_back({static_cast<std::uint64_t>(resultCondition(meta)), keptPosition});
        break;
      case SortOrder::name:
      case SortOrder::camera: {
        text.clear();
        if (sort == SortOrder::name) {
          file.appendSuggestedName(text);
        } else {
          appendCameraIdentity(meta, text);
        }
        // Every kept file interns once, so the table never runs out of room.
        const auto interned = distinct->intern(text);
        if (!interned) return std::nullopt;
        const auto [number, isNew] = *interned;
        if (isNew) {
          const std::size_t start = distinctKeys.bytes.size();
          if (sort == SortOrder::name) {
            collator->appendSortKey(text, distinctKeys.bytes);
          } else {
            appendCameraKey(meta, distinctKeys.bytes);
          }
          distinctKeys.spans.emplace_back(start, distinctKeys.bytes.size() - start);
        }
        if (sort == SortOrder::name) {
          keyed.push_back({number, keptPosition});
        } else {
          keyedWithDate.push_back({number, dateKey(meta, file), keptPosition});
        }
        break;
      }
      case SortOrder::discovery: break;
    }
  }

  const std::size_t count = kept.size();
  const bool sorted = sort != SortOrder::discovery && count >= 2;
  if (sorted) {
    if (byText) {
      std::vector<std::uint32_t> ranks;
      if (!rankDistinct(distinctKeys, ranks, isCancelled)) return std::nullopt;
      for (std::size_t position = 0; position < count; ++position) {
        if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
        if (sort == SortOrder::camera) {
          keyedWithDate[position].key = ranks[keyedWithDate[position].key];
        } else {
          keyed[position].key = ranks[keyed[position].key];
        }
      }
    }
    const bool finished =
        sort == SortOrder::camera
            ? mergeSort(
                  keyedWithDate,
                  [](const KeyedWithDate& a, const KeyedWithDate& b) {
                    return a.key < b.key || (a.key == b.key && a.date < b.date);
                  },
                  isCancelled)
            : mergeSort(
                  keyed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; }, isCancelled);
    if (!finished) return std::nullopt;
  }
  const auto keptAt = [&](std::size_t position) -> std::size_t {
    if (!sorted) return position;
    return sort == SortOrder::camera ? keyedWithDate[position].position : keyed[position].position;
  };

  // Output pass: the catalog's own records, in the chosen order.
  Snapshot snapshot;
  snapshot.files.reserve(count);
  for (std::size_t position = 0; position < count; ++position) {
    if (sorted && position % kTestInterval == 0 && isCancelled()) return std::nullopt;
    snapshot.files.push_back(inputs.files[kept[keptAt(position)]]);
  }

  // Identity pass, from the ids gathered while filtering rather than from the records.
  snapshot.ids.reserve(count);
  snapshot.identityChanged = previousFiles == nullptr || previousFiles->size() != count;
  for (std::size_t position = 0; position < count; ++position) {
    if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
    const Uuid& id = keptIds[keptAt(position)];
    snapshot.ids.insert(id);
    if (!snapshot.identityChanged) {
      const SharedRecoveredFile& shown = (*previousFiles)[position];
      if (!shown || shown->id != id) snapshot.identityChanged = true;
    }
  }

  if (isCancelled()) return std::nullopt;
  return snapshot;
}

}  // namespace kestrune
