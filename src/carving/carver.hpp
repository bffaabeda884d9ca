#pragma once
// Finds photos in raw sectors. The whole source is read once, front to back, in large
// chunks; every sector start is tested against the signature table, each hit is sized from
// its own structure (or else up to the next signature) and the sized file is skipped as a
// whole. A pass can be cancelled from any thread and resumed from the offset it returns.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "carving/recovered_file.hpp"
#include "formats/file_signature.hpp"
#include "formats/size_result.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class Carver final {
 public:
  // No defaults: the application fixes these values and passes them in. Zeroes fail the
  // check at the start of a scan.
  struct Options {
    std::int64_t sectorSize = 0;  // stride of candidate positions and rounding unit of file ends
    std::int64_t chunkSize = 0;   // bytes read per chunk
    std::uint64_t maxFileSize = 0;
    std::uint64_t structuralWorkMultiplier = 0;  // structural-read bytes earned per byte scanned
    std::uint64_t structuralWorkAllowance = 0;   // structural-read bytes available from the start
    std::int64_t maxCatalogFiles = 0;            // highest discovery index that may be handed out
  };

  enum class ScanError {
    invalidSectorSize,
    invalidChunkSize,
    invalidMaximumFileSize,
    invalidStartIndex,
    indexCapacityExceeded,
    arithmeticOverflow,
    invalidFileExtent,
    invalidCatalogLimit,
  };

  // Why a pass ended early, and where it can go on: every file already handed to `found`
  // lies below `resumeOffset`, and resuming there passes the chunk or hit that failed, so a
  // bad area cannot stop a card from being scanned to its end.
  struct ScanFailure {
    std::variant<ScanError, BlockReaderError> error;
    std::uint64_t resumeOffset = 0;

    std::string description() const;
    friend bool operator==(const ScanFailure&, const ScanFailure&) = default;
  };

  // (next offset to scan, source length)
  using Progress = std::function<void(std::uint64_t scanned, std::uint64_t total)>;
  using Found = std::function<void(RecoveredFile file)>;

  // Validates nothing: a scan checks its configuration when it starts. `isOperationValid`
  // is asked before and after every read and between steps; false ends the pass normally.
  Carver(std::shared_ptr<BlockReader> reader, Options options, std::function<bool()> isOperationValid);
  ~Carver();
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;

  static std::shared_ptr<Carver> make(std::shared_ptr<BlockReader> reader, Options options,
                                      std::function<bool()> isOperationValid) {
    return std::make_shared<Carver>(std::move(reader), options, std::move(isOperationValid));
  }

  // Scans from `from` (rounded down to a sector) to the end of the source, numbering the
  // files from `startIndex`. Returns the offset reached: the source length for a complete
  // pass, or where to resume after a cancellation, an invalidated operation or the catalog
  // limit. `progress` and `found` run on the calling thread.
  std::expected<std::uint64_t, ScanFailure> scan(std::uint64_t from, std::int64_t startIndex, const Progress& progress,
                                                 const Found& found);

  // Where a file the card's listing holds, live, begins inside (from, to): the first such
  // offset, if any. A hit that runs over one ends there, cut short, and the scan goes on from
  // it, so the listed file is found at its own start.
  using ListedStart = std::function<std::optional<std::uint64_t>(std::uint64_t from, std::uint64_t to)>;
  // Before a scan only.
  void setListedStarts(ListedStart listedStart) { listedStart_ = std::move(listedStart); }

  // Any thread, including from inside `progress`.
  void cancel();
  bool isCancelled() const;
  bool catalogLimitReached() const;

  // `base` + `step`, or `limit` when the step reaches it; a zero step or a base past the
  // limit is an arithmetic fault.
  static std::expected<std::uint64_t, ScanError> advancing(std::uint64_t base, std::uint64_t step, std::uint64_t limit);
  // `value` rounded up to a multiple of `sector`, but never past `limit`.
  static std::expected<std::uint64_t, ScanError> roundUpToSector(std::uint64_t value, std::uint64_t sector,
                                                                 std::uint64_t limit);

  class ScanGate;
  class ChunkWindow;
  class MonitoredReader;
  struct Stop;

 private:
  using Sized = std::expected<std::optional<SizeResult>, Stop>;

  Sized sizeOf(const FileSignature& signature, std::uint64_t offset, std::uint64_t structuralLimit);
  Sized structuralSize(const FileSignature& signature, std::uint64_t offset, std::uint64_t maxSize);
  Sized fallbackSize(std::uint64_t start, std::uint64_t maxSize, std::uint64_t minimumSize);

  const std::shared_ptr<ScanGate> gate_;
  const std::shared_ptr<MonitoredReader> reader_;
  const Options options_;
  ListedStart listedStart_;
};

// The fixed English text shown to the user.
std::string description(Carver::ScanError error);

}  // namespace kestrune
