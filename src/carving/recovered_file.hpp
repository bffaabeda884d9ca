#pragma once
// The catalog record of one photo found on a source. Saved scans store whole lists of these
// records, so their stored form (recovered_file_json.hpp) must keep loading across versions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"
#include "shared/file_extent.hpp"

namespace kestrune {

// How a record was found.
enum class RecoveredFileOrigin {
  carved,         // by signature only; no listing entry attached
  listedDeleted,  // a deleted directory entry of the card is attached
  listedLive,     // a live directory entry of the card is attached
};

std::string_view rawValue(RecoveredFileOrigin origin);
// Exactly the three raw values ("carved", "listedDeleted", "listedLive").
std::optional<RecoveredFileOrigin> recoveredFileOriginFromRawValue(std::string_view raw);
// Every case, in declaration order.
std::span<const RecoveredFileOrigin> allRecoveredFileOrigins();

struct RecoveredFile {
  // The same representation the filesystem listing uses for its times.
  using Date = std::chrono::sys_time<std::chrono::duration<double>>;

  Uuid id;                 // identity: equality and hashing use this alone
  std::int64_t index = 0;  // discovery order within the scan; gaps where hits were dropped
  std::string label;       // kind shown to the user
  std::string ext;         // without the dot
  std::uint64_t deviceOffset = 0;
  std::uint64_t size = 0;
  bool structuralClean = false;  // the size is backed by the file's own structure
  RecoveredFileOrigin origin = RecoveredFileOrigin::carved;
  std::optional<std::string> originalName;
  std::optional<std::string> originalFolder;  // components joined by "/", empty for the root
  std::optional<Date> listedDate;
  // Pieces of a fragmented file in file order: at least two, the first at deviceOffset,
  // lengths adding up to size. Absent for a file stored in one piece.
  std::optional<std::vector<FileExtent>> extents;

  // The listed name when there is a non-empty one, else "IMG_" + index (at least five
  // digits) + "." + ext.
  std::string suggestedName() const;
  // The same, appended to out: lists of many files build it without an allocation each.
  void appendSuggestedName(std::string& out) const;

  friend bool operator==(const RecoveredFile& a, const RecoveredFile& b) { return a.id == b.id; }
};

// A catalog entry shared between the catalog and the lists made from it: a filtered list of a
// large catalog holds the records, it does not copy them.
using SharedRecoveredFile = std::shared_ptr<const RecoveredFile>;

}  // namespace kestrune

template <>
struct std::hash<kestrune::RecoveredFile> {
  std::size_t operator()(const kestrune::RecoveredFile& file) const noexcept {
    return std::hash<kestrune::Uuid>{}(file.id);
  }
};
