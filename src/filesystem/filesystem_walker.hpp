#pragma once
// The filesystem pass of a scan: locates the volume, walks the live tree and then the
// deleted folders, and lists every file with the device extents of its data. Everything on
// the card is untrusted, so the walk is bounded by fixed limits and ends in a partial,
// truncated catalog instead of failing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "filesystem/filesystem_catalog.hpp"
#include "filesystem/time_zone.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

struct FilesystemScanner {
  struct Options {
    std::shared_ptr<const TimeZone> timeZone;  // none reads FAT local times as UTC
    bool includeDeleted = true;
  };

  struct Outcome {
    enum class Case {
      catalog,
      unsupported,  // no FAT16, FAT32 or exFAT volume
      cancelled,    // the caller withdrew the operation; nothing is kept
    };
    Case which = Case::unsupported;
    std::optional<FilesystemCatalog> catalog;

    static Outcome listed(FilesystemCatalog c) { return Outcome{Case::catalog, std::move(c)}; }
    static Outcome unsupported() { return Outcome{Case::unsupported, std::nullopt}; }
    static Outcome cancelled() { return Outcome{Case::cancelled, std::nullopt}; }
  };
};

struct FilesystemWalker {
  struct Limits {
    std::int64_t maximumDepth = 32;
    std::int64_t maximumDirectories = 16'384;
    std::int64_t maximumDeletedDirectories = 1'024;
    std::int64_t maximumRecords = 250'000;
    std::uint64_t maximumDirectoryBytes = 512ull * 1024 * 1024;
    std::uint64_t maximumDirectoryChainBytes = 64ull * 1024 * 1024;
    std::uint64_t maximumResidentTableBytes = 64ull * 1024 * 1024;
    std::int64_t maximumChainClusters = 4'194'304;
    std::int64_t maximumNameBytes = 255;
    std::int64_t maximumExtentsPerFile = 1'024;
    std::uint64_t maximumTableLookups = 67'108'864;
    std::int64_t maximumTablePieceReads = 262'144;
    // Runs of clusters followed through the table and held in the whole walk: the runs of
    // each chain followed, and those copied into records as their extents. Files sharing a
    // fragmented chain would otherwise each hold a copy of all of its runs.
    std::int64_t maximumCatalogExtents = 1'048'576;
  };

  // Fails only when reading fails while the volume is being located. Once the volume is
  // known, failed reads cost what they hid: the catalog comes back marked truncated.
  // `isOperationValid` is asked often on the calling thread; false ends the scan as
  // cancelled.
  static BlockReadResult<FilesystemScanner::Outcome> scan(std::shared_ptr<BlockReader> reader,
                                                          const FilesystemScanner::Options& options,
                                                          const std::function<bool()>& isOperationValid);

  // The same walk under other limits, so that small images can reach them.
  static BlockReadResult<FilesystemScanner::Outcome> scan(std::shared_ptr<BlockReader> reader,
                                                          const FilesystemScanner::Options& options,
                                                          const std::function<bool()>& isOperationValid,
                                                          const Limits& limits);
};

}  // namespace kestrune
