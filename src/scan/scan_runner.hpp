#pragma once
// "Scan this source": the listing pass, then the carve with the listing merged into every
// hit, as one call. Found photos come out in discovery order and in batches, progress comes
// with a checkpoint that never passes a photo not yet handed on, and a scan that stops early
// says where it can go on. The application's scan worker drives the live runner; its tests
// drive a fake.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "carving/carver.hpp"
#include "carving/catalog_merger.hpp"
#include "carving/recovered_file.hpp"
#include "filesystem/filesystem_catalog.hpp"
#include "filesystem/filesystem_walker.hpp"
#include "platform/variant_error.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

// What the listing pass found, in the few figures the results screen shows.
struct ListingSummary {
  FilesystemCatalog::Kind kind = FilesystemCatalog::Kind::fat32;
  std::optional<std::string> volumeLabel = std::nullopt;
  std::int64_t liveCount = 0;
  std::int64_t deletedCount = 0;
  bool truncated = false;

  static ListingSummary of(const FilesystemCatalog& catalog);
  friend bool operator==(const ListingSummary&, const ListingSummary&) = default;
};

// The summary of the listing a merger joins to the hits; nothing when it has none.
std::optional<ListingSummary> listingSummary(const CatalogMerger& merger);

// How the listing pass ended: with a catalog (and its summary), on a volume it cannot read
// (the carve goes on without names), or withdrawn by cancellation.
struct ScanListing {
  FilesystemScanner::Outcome::Case outcome = FilesystemScanner::Outcome::Case::unsupported;
  std::optional<ListingSummary> summary;  // only with a catalog
  friend bool operator==(const ScanListing&, const ScanListing&) = default;
};

struct ScanProgress {
  std::uint64_t scanned = 0;  // next offset the carve reads
  std::uint64_t total = 0;    // source length
  // Where a later scan may resume without missing a photo: `scanned`, or the offset of the
  // first found photo not yet handed on when that is lower.
  std::uint64_t checkpoint = 0;
  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

struct ScanRunErrorCases {
  // Reading failed while the volume was being located; nothing was carved.
  struct ListingFailed {
    BlockReaderError error;
    std::uint64_t resumeOffset = 0;  // the offset the scan was asked to start from
    friend bool operator==(const ListingFailed&, const ListingFailed&) = default;
  };
  // The carve stopped on a read failure or a fault of its own; every photo handed on lies
  // below the failure's resume offset.
  struct CarvingFailed {
    Carver::ScanFailure failure;
    friend bool operator==(const CarvingFailed&, const CarvingFailed&) = default;
  };
  using Base = VariantError<ListingFailed, CarvingFailed>;
};

class ScanRunError : public ScanRunErrorCases, public ScanRunErrorCases::Base {
 public:
  using Base::Base;

  // The text of the underlying read or carve failure.
  std::string description() const;
  // Where a scan that goes on starts, so that it passes what failed.
  std::uint64_t resumeOffset() const;
};

class ScanRunner {
 public:
  // Where a scan starts: 0 and 1 for a new scan, a checkpoint and the next free discovery
  // index to continue one.
  struct Start {
    std::uint64_t offset = 0;
    std::int64_t index = 1;
  };

  // All run on the thread that calls run(), in this order: `listed` once, before any photo;
  // then `found` and `progress` as the carve goes, `progress` after every chunk and once at
  // the end of a complete pass. A batch is never empty. Any may be empty.
  struct Callbacks {
    std::function<void(const ScanListing&)> listed = {};
    std::function<void(std::vector<SharedRecoveredFile> batch)> found = {};
    std::function<void(const ScanProgress&)> progress = {};
  };

  virtual ~ScanRunner() = default;

  // Lists the source, then carves it from `start` to its end. Returns the offset at which
  // carving stopped: the source length for a complete pass, or where to resume after a
  // cancellation, an invalidated operation or the catalog limit (isCancelled() and
  // catalogLimitReached() tell them apart). Every photo found is handed on before it
  // returns, on failure too. One runner serves one scan.
  virtual std::expected<std::uint64_t, ScanRunError> run(Start start, const Callbacks& callbacks) = 0;

  // Any thread, also before run() and from inside a callback: the listing or the carve stops
  // at its next check and run() returns normally.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  virtual bool catalogLimitReached() const = 0;
};

}  // namespace kestrune
