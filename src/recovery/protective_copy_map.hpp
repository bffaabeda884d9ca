#pragma once
// The record of a protective copy's progress: for every byte of the card, whether it is still
// to be tried, was read and stored, or failed to read; which pass the copy has reached and
// where the retry pass continues. Kept as sorted, merged runs so a card with few bad areas
// stays a handful of entries.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "disk/protective_copy_condition_summary.hpp"
#include "platform/bytes.hpp"

namespace kestrune {

enum class ProtectiveCopyRegionState : std::uint8_t {
  untried = 0,
  readable = 1,
  unreadable = 2,
};

enum class ProtectiveCopyMapError { badMagic, unsupportedVersion, truncated, badChecksum, tooManyEntries, invalidRuns };
// Fixed English texts: they are never shown on their own, the package reports its own error.
std::string description(ProtectiveCopyMapError error);

// A half-open range of card offsets.
struct ByteRange {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;

  std::uint64_t length() const noexcept { return upper > lower ? upper - lower : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct ProtectiveCopyMap {
  struct Run {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    ProtectiveCopyRegionState state = ProtectiveCopyRegionState::untried;

    friend bool operator==(const Run&, const Run&) = default;
  };

  // The file format's limit on runs. A map is never written with more, since the reader would
  // then refuse the file and the whole copy could not be opened again.
  static constexpr std::uint64_t kMaxRuns = 4'000'000;
  static constexpr std::size_t kHeaderBytes = 44;
  static constexpr std::size_t kRunBytes = 17;
  static constexpr std::size_t kDigestBytes = 32;
  static constexpr std::uint64_t kMaxFileBytes = 76 + 17 * kMaxRuns;

  std::uint64_t totalBytes = 0;
  std::uint64_t granularityBytes = 1;
  std::uint32_t copyPass = 1;
  std::uint64_t retryCursor = 0;
  std::vector<Run> runs;

  // Pass 1, nothing tried: one untried run over the whole card (none for an empty card).
  static ProtectiveCopyMap fresh(std::uint64_t totalBytes, std::uint64_t granularityBytes);

  ProtectiveCopyConditionSummary summary() const;

  // Gives every byte of the range the state; the range is clipped to the card. Never fails.
  void mark(ByteRange range, ProtectiveCopyRegionState state);

  std::vector<ByteRange> ranges(ProtectiveCopyRegionState state) const;

  // The map file's bytes. A map with more runs than the format holds is refused with
  // tooManyEntries rather than written in a form that cannot be read back.
  std::expected<Bytes, ProtectiveCopyMapError> serialized() const;

  static std::expected<ProtectiveCopyMap, ProtectiveCopyMapError> fromSerialized(ByteView bytes);

  friend bool operator==(const ProtectiveCopyMap&, const ProtectiveCopyMap&) = default;
};

}  // namespace kestrune
