#pragma once
// The photo kinds the carver recognises by a short magic at a fixed distance from a sector
// start. This table is the only list of recognised kinds: the scan loop, the JPEG watcher and
// the fallback search all match candidates against it with the same rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes.hpp"

namespace kestrune {

// The structural family of a photo; it chooses the sizer.
enum class FileKind { jpeg, tiffRaw, isoBmff, png };

std::string_view rawValue(FileKind kind);
// Accepts exactly the raw values ("jpeg", "tiffRaw", "isoBmff", "png"), case-sensitively.
std::optional<FileKind> fileKindFromRawValue(std::string_view raw);

// One row of the table. The views point into static storage, so rows are cheap to copy and
// matching never allocates.
struct FileSignature {
  std::string_view ext;    // lower case, no dot
  std::string_view label;  // shown to the user for a carved hit
  FileKind kind = FileKind::jpeg;
  ByteView magic;
  std::optional<ByteView> mask;  // one byte per magic byte; only masked bits are compared
  std::int64_t magicOffset = 0;  // from the candidate start to the first magic byte

  // Whether this row matches `buffer` at candidate `position` (relative to the buffer start).
  // A row whose magic would run past the buffer does not match.
  bool matches(ByteView buffer, std::size_t position) const noexcept;
};

struct Signatures {
  // The rows in priority order: the first matching row wins.
  static std::span<const FileSignature> all() noexcept;

  // The widest window any row needs: the largest magicOffset + magic length.
  static std::int64_t maxMagicSpan() noexcept;

  // False only when no row can match at `position`: a one-byte test per distinct magic
  // offset, cheap enough to run at every sector start of a card.
  static bool mayMatch(ByteView buffer, std::size_t position) noexcept;

  // The first row that matches `buffer` at `position`, or none.
  static const FileSignature* firstMatch(ByteView buffer, std::size_t position) noexcept;
};

}  // namespace kestrune
