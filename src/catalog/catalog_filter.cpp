#include "catalog/catalog_filter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "catalog/result_condition.hpp"
#include "catalog/unicode_text.hpp"

namespace kestrune {

namespace {

constexpr std::size_t kTestInterval = 128;

using Date = RecoveredFile::Date;

// Files with no date at all sort after every dated one.
const double kDistantFuture = static_cast<double>(
    std::chrono::sys_days(std::chrono::year(4001) / std::chrono::January / 1).time_since_epoch().count() * 86400LL);

const FileMeta* metaOf(const CatalogFilter::Inputs& inputs, const RecoveredFile& file) {
  const auto it = inputs.meta.find(file.id);
  return it == inputs.meta.end() ? nullptr : &it->second;
}

double dateKey(const FileMeta* meta, const RecoveredFile& file) {
  if (meta != nullptr && meta->date) return meta->date->time_since_epoch().count();
  if (file.listedDate) return file.listedDate->time_since_epoch().count();
  return kDistantFuture;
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
      for (char& c : buffer_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return buffer_.find(needle_) != std::string::npos;
    }
    return unicode::lowercasedNFC(text).find(needle_) != std::string::npos;
  }

  bool matches(const RecoveredFile& file, const FileMeta* meta) {
    if (file.originalName && !file.originalName->empty()) {
      if (foundIn(*file.originalName)) return true;
    } else {
      generated_.clear();
      fmt::format_to(std::back_inserter(generated_), "IMG_{:05d}.{}", file.index, file.ext);
      if (foundIn(generated_)) return true;
    }
    if (file.originalFolder && foundIn(*file.originalFolder)) return true;
    if (foundIn(file.ext)) return true;
    if (foundIn(file.label)) return true;
    return meta != nullptr && meta->cameraModel && foundIn(*meta->cameraModel);
  }

 private:
  std::string needle_;
  bool needleIsASCII_;
  std::string buffer_;
  std::string generated_;
};

// Byte keys of all kept files in one block, so the sort compares spans, not strings.
struct KeyArena {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length

  std::string_view at(std::size_t position) const {
    return std::string_view(bytes).substr(spans[position].first, spans[position].second);
  }
  static int compare(std::string_view a, std::string_view b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
};

std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<CatalogFilter::Snapshot> CatalogFilter::compute(const Inputs& inputs,
                                                              const std::vector<RecoveredFile>* previousFiles,
                                                              const std::function<bool()>& isCancelled) {
  if (isCancelled()) return std::nullopt;

  Searcher searcher(unicode::lowercasedNFC(unicode::trimmed(inputs.search)));

  // Filter pass.
  std::vector<const RecoveredFile*> kept;
  std::vector<const FileMeta*> keptMeta;
  kept.reserve(inputs.files.size());
  keptMeta.reserve(inputs.files.size());
  const bool typesChosen = !inputs.types.empty();
  for (std::size_t position = 0; position < inputs.files.size(); ++position) {
    if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
    const RecoveredFile& file = inputs.files[position];
    const FileMeta* meta = metaOf(inputs, file);
    if (!inputs.cameras.empty() && !inputs.cameras.contains(FileMeta::catalogCameraKey(meta))) continue;
    if (inputs.onlyIntact && (meta == nullptr || meta->integrity != Integrity::intact)) continue;
    if (typesChosen && !inputs.types.contains(unicode::isASCII(file.ext) ? lowerASCII(file.ext)
                                                                          : unicode::lowercasedNFC(file.ext))) {
      continue;
    }
    if (!inputs.origins.empty() && !inputs.origins.contains(file.origin)) continue;
    if (!searcher.empty() && !searcher.matches(file, meta)) continue;
    kept.push_back(&file);
    keptMeta.push_back(meta);
  }

  const std::size_t count = kept.size();
  std::vector<const RecoveredFile*> ordered;
  if (inputs.sort == SortOrder::discovery || count < 2) {
    ordered = std::move(kept);
  } else {
    // Key pass: every key once per file, never inside the comparison.
    std::vector<double> dates;
    std::vector<int> ranks;
    KeyArena keys;
    std::optional<unicode::StandardCollator> collator;
    const SortOrder sort = inputs.sort;
    if (sort == SortOrder::date || sort == SortOrder::camera) dates.resize(count);
    if (sort == SortOrder::condition) ranks.resize(count);
    if (sort == SortOrder::name || sort == SortOrder::camera) keys.spans.resize(count);
    if (sort == SortOrder::name) collator.emplace();
    for (std::size_t position = 0; position < count; ++position) {
      if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
      const RecoveredFile& file = *kept[position];
      const FileMeta* meta = keptMeta[position];
      const std::size_t start = keys.bytes.size();
      switch (sort) {
        case SortOrder::date: dates[position] = dateKey(meta, file); break;
        case SortOrder::name: collator->appendSortKey(file.suggestedName(), keys.bytes); break;
        case SortOrder::camera:
          // "~" follows every ASCII letter and digit: files never read go after all cameras.
          keys.bytes += meta == nullptr ? std::string("~") : unicode::nfc(meta->cameraKey());
          dates[position] = dateKey(meta, file);
          break;
        case SortOrder::condition: ranks[position] = static_cast<int>(resultCondition(meta)); break;
        case SortOrder::size:
        case SortOrder::discovery: break;
      }
      if (!keys.spans.empty()) keys.spans[position] = {start, keys.bytes.size() - start};
    }

    // Strictly before: equal keys never swap, so ties keep catalog order.
    const auto before = [&](std::size_t a, std::size_t b) -> bool {
      switch (sort) {
        case SortOrder::date: return dates[a] < dates[b];
        case SortOrder::name: return KeyArena::compare(keys.at(a), keys.at(b)) < 0;
        case SortOrder::size: return kept[a]->size > kept[b]->size;
        case SortOrder::camera: {
          const int c = KeyArena::compare(keys.at(a), keys.at(b));
          return c < 0 || (c == 0 && dates[a] < dates[b]);
        }
        case SortOrder::condition: return ranks[a] < ranks[b];
        case SortOrder::discovery: return false;
      }
      return false;
    };

    // Bottom-up merge sort of positions, testing the token every 128 merge steps.
    std::vector<std::size_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = i;
    std::vector<std::size_t> merged(count);
    std::size_t steps = 0;
    // A width past half the count ends the loop without doubling into an overflow.
    for (std::size_t width = 1; width < count; width = width > count / 2 ? count : width * 2) {
      for (std::size_t left = 0; left < count; left += 2 * width) {
        const std::size_t middle = std::min(left + width, count);
        const std::size_t right = std::min(middle + width, count);
        std::size_t i = left, j = middle, out = left;
        while (out < right) {
          if (steps % kTestInterval == 0 && isCancelled()) return std::nullopt;
          ++steps;
          if (i < middle && (j >= right || !before(positions[j], positions[i]))) {
            merged[out++] = positions[i++];
          } else {
            merged[out++] = positions[j++];
          }
        }
      }
      positions.swap(merged);
    }

    ordered.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
      if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
      ordered.push_back(kept[positions[position]]);
    }
  }

  // Identity pass.
  Snapshot snapshot;
  snapshot.files.reserve(ordered.size());
  snapshot.ids.reserve(ordered.size());
  snapshot.identityChanged = previousFiles == nullptr || previousFiles->size() != ordered.size();
  for (std::size_t position = 0; position < ordered.size(); ++position) {
    if (position % kTestInterval == 0 && isCancelled()) return std::nullopt;
    const RecoveredFile& file = *ordered[position];
    snapshot.ids.insert(file.id);
    if (!snapshot.identityChanged && (*previousFiles)[position].id != file.id) snapshot.identityChanged = true;
    snapshot.files.push_back(file);
  }

  if (isCancelled()) return std::nullopt;
  return snapshot;
}

}  // namespace kestrune
