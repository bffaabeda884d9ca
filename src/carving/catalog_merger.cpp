/*
 * Attaches the card's listing to carved hits and checks any size it takes from the listing against
 * the bytes themselves. The constructor indexes the catalog once: the sorted first-piece offsets
 * of live files, and the merged ranges covered by the later pieces of fragmented live files.
 * `enrich` looks up the records that start at the hit, prefers a live one, and otherwise picks at
 * most one deleted one. `attachLive` and `attachDeleted` then adjust the size, pieces and clean
 * flag. Every confirming read goes through `checkReader`, so it is charged to the shared budget
 * and fails once the budget is spent.
 */
#include "carving/catalog_merger.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "carving/budgeted_reader.hpp"
#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"
#include "platform/ascii_case.hpp"
#include "platform/byte_order.hpp"
#include "shared/extent_reader.hpp"

namespace kestrune {

namespace {

using Family = CatalogMerger::Family;
using Listing = FilesystemRecord::Listing;
using Resolution = FilesystemExtentResolution;

// Overflow guard: checks of the form `x > kMax - offset` reject a sum before it is formed, so it
// never wraps.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// A listing without a date loses against every dated one: the start of year 1.
constexpr double kDistantPast = -62'135'596'800.0;

constexpr std::array<std::uint8_t, 2> kJpegEnd{0xFF, 0xD9};
// An empty IEND chunk with its CRC.
constexpr std::array<std::uint8_t, 12> kPngEnd{0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// A record that fails here never fits in `enrich`, so its name is never attached to a hit.
bool hasSafeName(const FilesystemRecord& record) {
  const std::string& name = record.name;
  return !name.empty() && name.size() <= CatalogMerger::kMaxNameBytes && name.find('\0') == std::string::npos &&
         name.find('/') == std::string::npos;
}

// A missing reader counts as length 0, which the range checks below treat as unknown and accept.
std::uint64_t sourceLength(const std::shared_ptr<BlockReader>& reader) { return reader ? reader->length() : 0; }

// A range that a source of unknown length (0) cannot bound is taken on trust, as the
// readers do; the reads themselves then tell.
bool fitsOnSource(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  // With offset = kMax - 10 and size 20, this test fails before `offset + size` could wrap to 9.
  if (size > kMax - offset) return false;
  return length == 0 || offset + size <= length;
}

// Only chain-resolved records with at least two pieces count. A single extent, or any other
// resolution, is handled as one run from the hit.
bool isFragmented(const FilesystemRecord& record) {
  return record.resolution == Resolution::chain && record.extents.size() >= 2;
}

// Whether the listed pieces can be trusted to describe exactly `record.size` bytes of the
// source starting at the hit. Nothing that fails here is ever read through or stored.
bool extentsDescribe(const FilesystemRecord& record, std::uint64_t deviceOffset, std::uint64_t length) {
  // The pieces must start at the hit, each must be non-empty and must not wrap, and each must end
  // within a known source length. Their running total must never pass `size` and must end equal to
  // it. Example: size 100 with pieces of 60 and 40 passes; pieces of 60 and 50 fail at the second
  // piece, when the total reaches 110.
  const auto& extents = record.extents;
  const std::uint64_t size = record.size;
  if (extents.empty() || extents.size() > CatalogMerger::kMaxExtents || size == 0) return false;
  if (extents.front().offset != deviceOffset) return false;
  std::uint64_t total = 0;
  for (const FileExtent& extent : extents) {
    if (extent.length == 0 || extent.length > kMax - extent.offset) return false;
    if (length != 0 && extent.offset + extent.length > length) return false;
    if (extent.length > kMax - total) return false;
    total += extent.length;
    if (total > size) return false;
  }
  return total == size;
}

// A reader of exactly `size` bytes over the given pieces, every read charged to the budget;
// none when the budget is already spent or the pieces do not make `size` bytes.
std::shared_ptr<ExtentReader> checkReader(const std::shared_ptr<BlockReader>& reader,
                                          const std::shared_ptr<EnrichmentBudget>& budget,
                                          std::vector<FileExtent> extents, std::uint64_t size) {
  // Returning null here makes every caller's check fail, so a spent budget leaves the hit as the
  // carver found it.
  if (!reader || !budget || budget->isSpent()) return nullptr;
  auto pieces = ExtentReader::make(BudgetedReader::make(reader, budget), std::move(extents));
  // Null is also returned when the pieces cannot be assembled or add up to a length other than
  // `size`.
  if (!pieces || pieces->length() != size) return nullptr;
  return pieces;
}

// A failed or short read counts as a mismatch, never as an error.
bool readEquals(BlockReader& reader, std::uint64_t at, std::span<const std::uint8_t> expected) {
  const auto bytes = reader.read(at, static_cast<std::int64_t>(expected.size()));
  return bytes && bytes->size() == expected.size() && std::equal(expected.begin(), expected.end(), bytes->begin());
}

// Reads two bytes big-endian. When `first` is given, it also receives the first raw byte.
std::optional<std::uint16_t> readU16(BlockReader& reader, std::uint64_t at, std::uint8_t* first = nullptr) {
  const auto bytes = reader.read(at, 2);
  if (!bytes || bytes->size() != 2) return std::nullopt;
  if (first != nullptr) *first = (*bytes)[0];
  return readBE16(bytes->data());
}

// Accepts a fragmented JPEG whose ends are right and whose markers reach the scan data,
// without walking the compressed data: camera files often carry more after their first end
// of image, which a full walk would stop at.
bool jpegFastPath(BlockReader& reader, std::uint64_t size) {
  // Six bytes is the least that holds both two-byte ends plus one two-byte step of the walk below.
  if (size < 6) return false;
  if (!readEquals(reader, size - 2, kJpegEnd)) return false;
  if (!readEquals(reader, 0, std::array<std::uint8_t, 2>{0xFF, 0xD8})) return false;
  const std::uint64_t window = std::min(size, CatalogMerger::kJpegFastPathWindow);
  // The walk starts just past the two opening bytes. It is bounded both by `kJpegFastPathMarkers`
  // steps and by the first `kJpegFastPathWindow` bytes, so a large file costs at most that many
  // budgeted reads.
  std::uint64_t p = 2;
  for (int step = 0; step < CatalogMerger::kJpegFastPathMarkers; ++step) {
    // Each step needs two readable bytes before the window ends.
    if (p >= window || window - p < 2) return false;
    const auto pair = readU16(reader, p);
    if (!pair || (*pair >> 8) != 0xFF) return false;
    const auto marker = static_cast<std::uint8_t>(*pair & 0xFF);
    // A repeated 0xFF advances one byte; 0x01 and 0xD0–0xD7 advance two with no length field; 0xDA
    // accepts. Any other value is read as a segment: at p = 2 with a length of 16, p moves to 20.
    if (marker == 0xFF) {
      p += 1;
    } else if (marker == 0xD9 || marker == 0x00 || marker == 0xD8) {
      return false;
    } else if (marker == 0xDA) {
      return true;
    } else if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      p += 2;
    } else {
      if (window - p < 4) return false;
      const auto length = readU16(reader, p + 2);
      // The length counts its own two bytes, so a value under 2 is malformed. The segment must
      // also end inside the window.
      if (!length || *length < 2 || *length > window - p - 2) return false;
      p += 2 + *length;
    }
  }
  return false;
}

// Whether the file's own structure, read through `pieces`, says it is `size` bytes long.
bool sizeCheck(Family family, ExtentReader& pieces, std::uint64_t size, std::string_view ext) {
  // Only a clean walk that lands exactly on the listed size confirms a listing.
  const auto exact = [size](const std::optional<SizeResult>& result) {
    return result && result->structuralClean && result->size == size;
  };
  switch (family) {
    case Family::jpeg:
      // The cheap fast path is tried first. The full walk runs only when it fails, and it must
      // then end exactly at `size`.
      return jpegFastPath(pieces, size) || exact(Sizers::jpeg(pieces, 0, size));
    case Family::png:
      return exact(Sizers::png(pieces, 0, size));
    case Family::isoBmff:
      return exact(Sizers::isoBmff(pieces, 0, size));
    case Family::tiffRaw: {
      const auto result = TIFFInspector::inspect(pieces, 0, size, ext);
      // For TIFF-based files a clean structure may end before the listed size but not after it,
      // and a result that asks for a fallback is refused.
      return result && result->structuralClean && !result->needsFallback && result->size <= size;
    }
  }
  return false;
}

// Whether the structure of the contiguous file at `offset` ends at `size`.
bool terminatorCheck(Family family, std::uint64_t offset, std::uint64_t size, std::string_view ext,
                     const std::shared_ptr<BlockReader>& reader, const std::shared_ptr<EnrichmentBudget>& budget) {
  // These minimums keep `size - end length` below from underflowing: 4 bytes cover the two-byte
  // JPEG end, 20 cover the twelve-byte PNG end.
  if (family == Family::jpeg && size < 4) return false;
  if (family == Family::png && size < 20) return false;
  if (size == 0) return false;
  auto pieces = checkReader(reader, budget, {FileExtent{offset, size}}, size);
  if (!pieces) return false;
  switch (family) {
    case Family::jpeg:
      // JPEG and PNG are judged only by their last bytes. The other two families walk their
      // structure over the same budgeted single piece.
      return readEquals(*pieces, size - kJpegEnd.size(), kJpegEnd);
    case Family::png:
      return readEquals(*pieces, size - kPngEnd.size(), kPngEnd);
    case Family::isoBmff: {
      const auto result = Sizers::isoBmff(*pieces, 0, size);
      return result && result->structuralClean && result->size == size;
    }
    case Family::tiffRaw: {
      const auto result = TIFFInspector::inspect(*pieces, 0, size, ext);
      return result && result->structuralClean && !result->needsFallback && result->size <= size;
    }
  }
  return false;
}

// Whether the deleted JPEG listing, read where it says its bytes lie, ends in an end of
// image exactly at its listed size.
bool listingEndsInJpegTerminator(const FilesystemRecord& record, const RecoveredFile& file,
                                 const std::shared_ptr<BlockReader>& reader,
                                 const std::shared_ptr<EnrichmentBudget>& budget) {
  // A contiguous listing is read at the hit offset. A fragmented one must first pass
  // `extentsDescribe`, and its last bytes are then read through its own pieces.
  if (!isFragmented(record)) {
    return terminatorCheck(Family::jpeg, file.deviceOffset, record.size, file.ext, reader, budget);
  }
  if (record.size < 4 || !extentsDescribe(record, file.deviceOffset, sourceLength(reader))) return false;
  auto pieces = checkReader(reader, budget, record.extents, record.size);
  return pieces && readEquals(*pieces, record.size - kJpegEnd.size(), kJpegEnd);
}

double dateOrDistantPast(const FilesystemRecord& record) {
  // Undated records compare as `kDistantPast`, so any dated record is later than them.
  return record.modified ? record.modified->time_since_epoch().count() : kDistantPast;
}

// The one record of the pool, or the one with the single latest date.
std::optional<FilesystemRecord> latestOf(const std::vector<const FilesystemRecord*>& pool) {
  // A pool of one is returned even when it is undated.
  if (pool.empty()) return std::nullopt;
  if (pool.size() == 1) return *pool.front();
  const FilesystemRecord* latest = pool.front();
  for (const FilesystemRecord* record : pool) {
    if (dateOrDistantPast(*record) > dateOrDistantPast(*latest)) latest = record;
  }
  // A tie at the latest date yields none. With dates 5, 9 and 9, two records share 9, so no choice
  // is made.
  const double date = dateOrDistantPast(*latest);
  const auto sharing = std::count_if(pool.begin(), pool.end(),
                                     [date](const FilesystemRecord* r) { return dateOrDistantPast(*r) == date; });
  if (sharing != 1) return std::nullopt;
  return *latest;
}

void attachListing(RecoveredFile& file, const FilesystemRecord& record, RecoveredFileOrigin origin) {
  // The size is left alone here. `savableFolder` turns a rejected folder into no folder at all.
  file.origin = origin;
  file.originalName = record.name;
  file.originalFolder = CatalogMerger::savableFolder(record.folder);
  file.listedDate = record.modified;
}

}  // namespace

// Without a catalog both indexes stay empty, so no hit is ever dropped and no listed start is ever
// reported.
CatalogMerger::CatalogMerger(std::optional<FilesystemCatalog> catalog) : catalog_(std::move(catalog)) {
  if (!catalog_) return;
  std::vector<LiveDataRange> ranges;
  for (const FilesystemRecord& record : catalog_->records()) {
    if (record.listing == Listing::live && record.size > 0 && !record.extents.empty()) {
      liveStarts_.push_back(record.extents.front().offset);
    }
    // Only pieces after the first count as live data, so the start of a live file is never treated
    // as stray data inside itself.
    if (record.listing != Listing::live || !isFragmented(record)) continue;
    for (std::size_t i = 1; i < record.extents.size(); ++i) {
      const FileExtent& extent = record.extents[i];
      // Empty or wrapping pieces are skipped rather than indexed.
      if (extent.length == 0 || extent.length > kMax - extent.offset) continue;
      ranges.push_back(LiveDataRange{extent.offset, extent.offset + extent.length});
    }
  }
  std::sort(liveStarts_.begin(), liveStarts_.end());
  // Sorted and deduplicated, so the binary search in `liveStartWithin` sees each start once.
  liveStarts_.erase(std::unique(liveStarts_.begin(), liveStarts_.end()), liveStarts_.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const LiveDataRange& a, const LiveDataRange& b) { return a.start < b.start; });
  // Ranges that touch or overlap merge. [100,200) and [200,300) become [100,300); [100,250)
  // followed by [150,220) stays [100,250).
  for (const LiveDataRange& range : ranges) {
    if (!liveDataRanges_.empty() && liveDataRanges_.back().end >= range.start) {
      liveDataRanges_.back().end = std::max(liveDataRanges_.back().end, range.end);
    } else {
      liveDataRanges_.push_back(range);
    }
  }
}

std::optional<std::uint64_t> CatalogMerger::liveStartWithin(std::uint64_t from, std::uint64_t to) const {
  // `upper_bound` skips every start at or below `from`, so the hit's own start is never reported;
  // `to` is excluded too.
  auto it = std::upper_bound(liveStarts_.begin(), liveStarts_.end(), from);
  if (!catalog_ || it == liveStarts_.end() || *it >= to) return std::nullopt;
  // A start inside the clusters of the file listed at the hit is that listing's fault, not
  // the hit's: the two files' chains cross.
  std::vector<FileExtent> own;
  // These are the extents of the live files listed at `from`, and starts inside them are passed
  // over.
  for (const FilesystemRecord& record : catalog_->records(from)) {
    if (record.listing == Listing::live) own.insert(own.end(), record.extents.begin(), record.extents.end());
  }
  const auto ownCluster = [&own](std::uint64_t offset) {
    return std::any_of(own.begin(), own.end(), [offset](const FileExtent& extent) {
      // Written as a difference, so `extent.offset + extent.length` is never formed and cannot
      // wrap.
      return offset >= extent.offset && offset - extent.offset < extent.length;
    });
  };
  // Each step passes one listed start, so the loop ends with the list.
  for (; it != liveStarts_.end() && *it < to; ++it) {
    if (!ownCluster(*it)) return *it;
  }
  return std::nullopt;
}

bool CatalogMerger::isLiveFileData(std::uint64_t offset) const {
  // Because merged ranges do not overlap, only the last range starting at or before `offset` can
  // hold it. With [100,300) and [500,600), offset 550 is inside and offset 400 is not.
  const auto after =
      std::upper_bound(liveDataRanges_.begin(), liveDataRanges_.end(), offset,
                       [](std::uint64_t value, const LiveDataRange& range) { return value < range.start; });
  if (after == liveDataRanges_.begin()) return false;
  return offset < std::prev(after)->end;
}

std::optional<CatalogMerger::Family> CatalogMerger::family(std::string_view extension) {
  // Matching ignores ASCII case. An unknown extension gives none, which makes `enrich` return the
  // hit unchanged.
  const std::string lower = asciiLowercased(extension);
  for (const std::string_view candidate : {"jpg", "jpeg", "jpe"}) {
    if (lower == candidate) return Family::jpeg;
  }
  if (lower == "png") return Family::png;
  for (const std::string_view candidate : {"heic", "heif", "hif", "cr3"}) {
    if (lower == candidate) return Family::isoBmff;
  }
  for (const std::string_view candidate :
       {"tif", "tiff", "cr2", "nef", "nrw", "arw", "dng", "pef", "srw", "dcr", "erf", "orf", "rw2", "rwl", "raf"}) {
    if (lower == candidate) return Family::tiffRaw;
  }
  return std::nullopt;
}

// An empty component list yields an empty path, not none. The length limit is checked after each
// component is joined.
std::optional<std::string> CatalogMerger::savableFolder(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& component : components) {
    if (component.empty() || component.size() > kMaxNameBytes || component == "." || component == ".." ||
        component.find('\0') != std::string::npos || component.find('/') != std::string::npos) {
      return std::nullopt;
    }
    if (!joined.empty()) joined += '/';
    joined += component;
    if (joined.size() > kMaxFolderBytes) return std::nullopt;
  }
  return joined;
}

std::optional<FilesystemRecord> CatalogMerger::chooseDeleted(const std::vector<FilesystemRecord>& records,
                                                             const RecoveredFile& file) {
  std::vector<const FilesystemRecord*> pool;
  const auto collect = [&](auto&& keep) {
    for (const FilesystemRecord& record : records) {
      if (keep(record.size)) pool.push_back(&record);
    }
  };
  const std::uint64_t carved = file.size;
  // A clean hit looks first for an exact size, then for listings at most `kDeletedSizeSlack`
  // larger. With carved 1,000,000 and listings of 1,050,000 and 2,000,000, only the first enters
  // the pool.
  if (file.structuralClean) {
    collect([carved](std::uint64_t size) { return size == carved; });
    if (pool.empty()) {
      collect([carved](std::uint64_t size) { return size > carved && size - carved <= kDeletedSizeSlack; });
    }
  } else {
    // A hit without a clean structure prefers listings no larger than what was carved, and
    // otherwise takes every listing and lets the date decide.
    collect([carved](std::uint64_t size) { return size <= carved; });
    if (pool.empty()) collect([](std::uint64_t) { return true; });
  }
  return latestOf(pool);
}

std::optional<RecoveredFile> CatalogMerger::enrich(RecoveredFile file, const std::shared_ptr<BlockReader>& reader,
                                                   const std::shared_ptr<EnrichmentBudget>& budget) const {
  // Without a catalog every hit passes through as carved.
  if (!catalog_) return file;
  const std::vector<FilesystemRecord> candidates = catalog_->records(file.deviceOffset);
  const bool anyLive = std::any_of(candidates.begin(), candidates.end(),
                                   [](const FilesystemRecord& record) { return record.listing == Listing::live; });
  // A hit is dropped only when no live record starts here and its offset lies in the later pieces
  // of a live file.
  if (!anyLive && isLiveFileData(file.deviceOffset)) return std::nullopt;

  const auto hitFamily = family(file.ext);
  if (!hitFamily) return file;

  std::vector<FilesystemRecord> deleted;
  for (const FilesystemRecord& record : candidates) {
    // A record fits only when it starts at the hit, is non-empty, is within the piece limit, has
    // an acceptable name, and belongs to the hit's family.
    const bool fits = record.size > 0 && !record.extents.empty() && record.extents.size() <= kMaxExtents &&
                      hasSafeName(record) && record.extents.front().offset == file.deviceOffset &&
                      family(record.listedExtension()) == hitFamily;
    if (!fits) continue;
    // The first fitting live record ends the search, and deleted records are then ignored.
    if (record.listing == Listing::live) return attachLive(std::move(file), record, *hitFamily, reader, budget);
    deleted.push_back(record);
  }
  if (deleted.empty()) return file;

  auto chosen = chooseDeleted(deleted, file);
  // Camera and phone JPEGs often carry a second image or a video after the first end of
  // image, where the carver's walk stops: their listings are far larger than the hit. Such
  // a listing is taken only when its own last bytes close a JPEG, and only when no listing
  // of about the carved size competes.
  const bool allFarLarger = std::all_of(deleted.begin(), deleted.end(), [&](const FilesystemRecord& record) {
    return record.size > file.size && record.size - file.size > kDeletedSizeSlack;
  });
  // This runs only when `chooseDeleted` found nothing, and `deleted` is non-empty here, so
  // `allFarLarger` is not vacuous.
  if (!chosen && *hitFamily == Family::jpeg && file.structuralClean && allFarLarger) {
    std::vector<const FilesystemRecord*> trailing;
    for (const FilesystemRecord& record : deleted) {
      // Listings above `kMaxFileSize` are never read, so they cannot spend the budget.
      if (record.size <= kMaxFileSize && listingEndsInJpegTerminator(record, file, reader, budget)) {
        trailing.push_back(&record);
      }
    }
    chosen = latestOf(trailing);
  }
  if (!chosen) return file;
  return attachDeleted(std::move(file), *chosen, *hitFamily, reader, budget);
}

RecoveredFile CatalogMerger::attachDeleted(RecoveredFile file, const FilesystemRecord& record, Family family,
                                           const std::shared_ptr<BlockReader>& reader,
                                           const std::shared_ptr<EnrichmentBudget>& budget) {
  // The name, folder and date are attached even when the size checks below fail. Only size, pieces
  // and the clean flag depend on the bytes.
  attachListing(file, record, RecoveredFileOrigin::listedDeleted);
  const std::uint64_t listed = record.size;
  const std::uint64_t length = sourceLength(reader);

  if (isFragmented(record)) {
    // A fragmented listing replaces size and pieces only after its structure, read through those
    // pieces, confirms the exact listed size. Otherwise the carved values stay.
    if (listed > kMaxFileSize || !extentsDescribe(record, file.deviceOffset, length)) return file;
    auto pieces = checkReader(reader, budget, record.extents, listed);
    if (!pieces || !sizeCheck(family, *pieces, listed, file.ext)) return file;
    file.size = listed;
    file.extents = record.extents;
    file.structuralClean = true;
    return file;
  }

  if (file.structuralClean) {
    // The decode service refuses ranges above the largest file size, so a listing never
    // grows a record past it.
    if (file.size < listed && listed <= kMaxFileSize && fitsOnSource(file.deviceOffset, listed, length)) {
      file.size = listed;
    }
  } else if (file.size >= listed) {
    file.size = listed;
    file.structuralClean = terminatorCheck(family, file.deviceOffset, listed, file.ext, reader, budget);
  }
  return file;
}

RecoveredFile CatalogMerger::attachLive(RecoveredFile file, const FilesystemRecord& record, Family family,
                                        const std::shared_ptr<BlockReader>& reader,
                                        const std::shared_ptr<EnrichmentBudget>& budget) {
  // The carved values are saved before `attachListing`. Extents are cleared so that only the
  // listing's pieces can set them.
  const std::uint64_t carvedSize = file.size;
  const bool carvedClean = file.structuralClean;
  const std::uint64_t listed = record.size;
  const std::uint64_t length = sourceLength(reader);
  attachListing(file, record, RecoveredFileOrigin::listedLive);
  file.extents = std::nullopt;

  if (listed <= kMaxFileSize) {
    // Pieces are taken on the listing's word once they describe the hit. The size is set even when
    // `sizeCheck` then fails, and only the clean flag reports that failure.
    const bool pieced = record.resolution != Resolution::assumedContiguous && record.extents.size() >= 2 &&
                        extentsDescribe(record, file.deviceOffset, length);
    if (pieced) {
      file.size = listed;
      file.extents = record.extents;
      auto pieces = checkReader(reader, budget, record.extents, listed);
      file.structuralClean = pieces && sizeCheck(family, *pieces, listed, file.ext);
      return file;
    }
    // A contiguous listing that fits on the source sets the size, whether it is larger or smaller
    // than the carved size.
    if (listed > 0 && fitsOnSource(file.deviceOffset, listed, length)) file.size = listed;
  }

  // The recheck is skipped only when a clean carve was not shrunk. Carved clean at 2 MB with a 1.5
  // MB listing is rechecked at 1.5 MB.
  if (!(carvedClean && listed >= carvedSize)) {
    file.structuralClean = terminatorCheck(family, file.deviceOffset, file.size, file.ext, reader, budget);
  }
  return file;
}

}  // namespace kestrune
