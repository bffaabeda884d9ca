#pragma once
// The values the application scans with: the carver's limits and the pace at which found
// photos are handed on. Tests that need the application's behaviour use these too, so that
// what they check is what a user's scan does.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "carving/carver.hpp"
#include "carving/catalog_merger.hpp"

namespace kestrune {

struct ScanSettings {
  // Every card and image in use has 512-byte sectors, and a FAT or exFAT cluster is a whole
  // number of them, so a photo can start at any multiple of 512 and nowhere else.
  static constexpr std::int64_t kSectorSize = 512;
  // Large enough that a card reader streams at full speed and the signature test runs over
  // long runs of memory, small enough that progress moves several times a second on a slow
  // card and the read buffer stays a small part of the scan's memory.
  static constexpr std::int64_t kChunkSize = 8'388'608;
  // Beyond any single photo a camera writes, and the largest range the decode service
  // accepts; the merger gives no record more than this either.
  static constexpr std::uint64_t kMaxFileSize = 268'435'456;
  // Sizing a hit reads ahead of the scan. Eight bytes of such reading per byte scanned sizes
  // every real photo, while a card full of hostile structures can cost at most a few more
  // passes over the card, never an unbounded number.
  static constexpr std::uint64_t kStructuralWorkMultiplier = 8;
  // Structural reading available before anything is earned, so that a card that starts
  // with a large photo (or many photos back to back) is sized from its first sector.
  static constexpr std::uint64_t kStructuralWorkAllowance = 1'073'741'824;
  // The most one catalog holds: the results screen, the filter and a saved scan stay quick
  // at this size, and the scan stops there keeping every photo found so far.
  static constexpr std::int64_t kMaxCatalogFiles = 100'000;

  // A batch goes out once this many found photos wait: each batch costs the results one
  // append and one new filter pass, so photos found in a burst must not arrive one by one.
  static constexpr std::size_t kBatchFiles = 256;
  // ...or once this long has passed since the last batch, so that photos found slowly still
  // show up about ten times a second.
  static constexpr std::chrono::milliseconds kBatchInterval{100};

  static_assert(kMaxFileSize == CatalogMerger::kMaxFileSize, "a merged record may be as large as a carved one");

  static constexpr Carver::Options carverOptions() {
    return Carver::Options{.sectorSize = kSectorSize,
                           .chunkSize = kChunkSize,
                           .maxFileSize = kMaxFileSize,
                           .structuralWorkMultiplier = kStructuralWorkMultiplier,
                           .structuralWorkAllowance = kStructuralWorkAllowance,
                           .maxCatalogFiles = kMaxCatalogFiles};
  }
};

}  // namespace kestrune
