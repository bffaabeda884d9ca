#pragma once
// What a protective copy's region map says about the card it was made from, in totals:
// carried by file sources so the picker and the condition texts need not read the map.

#include <cstdint>
#include <optional>

namespace kestrune {

struct ProtectiveCopyConditionSummary {
  std::uint64_t totalBytes = 0;
  std::uint64_t readableBytes = 0;
  std::uint64_t unreadableBytes = 0;
  std::uint64_t untriedBytes = 0;
  std::optional<std::uint64_t> firstUnreadableOffset;
  std::optional<std::uint64_t> lastUnreadableEnd;
  std::int64_t unreadableRangeCount = 0;
  bool isComplete = false;
  double readableFraction = 0.0;

  friend bool operator==(const ProtectiveCopyConditionSummary&, const ProtectiveCopyConditionSummary&) = default;
};

}  // namespace kestrune
