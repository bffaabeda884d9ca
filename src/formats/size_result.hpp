#pragma once
// The verdict of every photo sizer: how many bytes from the hit belong to the file. A hit
// without a size is an absent result, never a SizeResult of 0.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

struct SizeResult {
  std::uint64_t size = 0;
  // Chosen by the TIFF inspector from the file's own tags; absent from every other sizer.
  std::optional<std::string> refinedExt;
  // The size came from a complete structural walk.
  bool structuralClean = true;
  // The walk found the file's start but not its end: `size` is a lower bound only.
  bool needsFallback = false;
  // With needsFallback, for a file whose last part has no length of its own and runs to the
  // end of the file (Panasonic raw data): the fewest bytes a whole file holds, every part the
  // structure describes and the least data its last part needs. 0 when not even that is known.
  std::uint64_t wholeAtLeast = 0;

  friend bool operator==(const SizeResult&, const SizeResult&) = default;
};

}  // namespace kestrune
