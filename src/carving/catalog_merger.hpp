#pragma once
// Joins the card's listing to the carved hits. A hit that lies inside the later pieces of a
// live file is stray data and is dropped; a hit where a live file starts takes that file's
// name, folder, date and, when it is fragmented, its true size and pieces; a hit where only
// deleted files start takes at most one of them, chosen by size and date. Sizes taken from
// the listing are confirmed against the bytes, with every such read charged to the scan's
// enrichment budget. Nothing here throws: a failed read or a spent budget only makes a check
// fail, and the hit keeps what the carver found.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carving/enrichment_budget.hpp"
#include "carving/recovered_file.hpp"
#include "filesystem/filesystem_catalog.hpp"
#include "formats/file_signature.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class CatalogMerger final {
 public:
  // The structure a listed file is checked by: the carver's own kinds, so a listing and a hit
  // of the same file always fall in the same family.
  using Family = FileKind;

  // Device bytes [start, end) that belong to the second or later pieces of a live file.
  struct LiveDataRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const LiveDataRange&, const LiveDataRange&) = default;
  };

  // The largest size a record may be given: the carver's limit, and the largest range the
  // decode service accepts.
  static constexpr std::uint64_t kMaxFileSize = 268'435'456;
  // How much larger than a clean carved hit a deleted listing may be and still describe it.
  static constexpr std::uint64_t kDeletedSizeSlack = 65'536;
  static constexpr std::size_t kMaxExtents = 1024;
  static constexpr std::size_t kMaxNameBytes = 255;
  static constexpr std::size_t kMaxFolderBytes = 1024;
  static constexpr std::uint64_t kJpegFastPathWindow = 16'777'216;
  static constexpr int kJpegFastPathMarkers = 1024;

  explicit CatalogMerger(std::optional<FilesystemCatalog> catalog);

  const std::optional<FilesystemCatalog>& catalog() const { return catalog_; }
  const std::vector<LiveDataRange>& liveDataRanges() const { return liveDataRanges_; }

  // The hit with the listing attached, or no value when the hit must be dropped. `reader`
  // is the source the carver reads.
  std::optional<RecoveredFile> enrich(RecoveredFile file, const std::shared_ptr<BlockReader>& reader,
                                      const std::shared_ptr<EnrichmentBudget>& budget) const;

  bool isLiveFileData(std::uint64_t offset) const;

  // The first offset in (from, to) where a live listed file begins, passing over any that
  // lies in the clusters of the live file listed at `from` itself; none when there is none.
  // A hit that runs over it is wrong past that point.
  std::optional<std::uint64_t> liveStartWithin(std::uint64_t from, std::uint64_t to) const;

  static std::optional<Family> family(std::string_view extension);
  // At most one of the deleted listings that start at the hit, or none when the choice is
  // not clear.
  static std::optional<FilesystemRecord> chooseDeleted(const std::vector<FilesystemRecord>& records,
                                                       const RecoveredFile& file);
  // The folder as a relative path that is safe to recreate under a destination.
  static std::optional<std::string> savableFolder(const std::vector<std::string>& components);

 private:
  static RecoveredFile attachLive(RecoveredFile file, const FilesystemRecord& record, Family family,
                                  const std::shared_ptr<BlockReader>& reader,
                                  const std::shared_ptr<EnrichmentBudget>& budget);
  static RecoveredFile attachDeleted(RecoveredFile file, const FilesystemRecord& record, Family family,
                                     const std::shared_ptr<BlockReader>& reader,
                                     const std::shared_ptr<EnrichmentBudget>& budget);

  std::optional<FilesystemCatalog> catalog_;
  std::vector<LiveDataRange> liveDataRanges_;
  std::vector<std::uint64_t> liveStarts_;  // sorted, each once
};

}  // namespace kestrune
