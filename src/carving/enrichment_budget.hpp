#pragma once
// The byte allowance for every read the catalog merger makes to re-check listed sizes during
// one scan. A card full of hostile listings must not turn a scan into a second full read of
// the card, so the re-checks of a whole scan share one fixed limit that is never reset.

#include <cstdint>
#include <memory>
#include <mutex>

namespace kestrune {

class EnrichmentBudget final {
 public:
  static constexpr std::uint64_t kLimit = 1'073'741'824;
  // Every read costs at least this much, so that a flood of tiny reads is bounded too.
  static constexpr std::uint64_t kMinimumCharge = 4096;

  static std::shared_ptr<EnrichmentBudget> make() { return std::make_shared<EnrichmentBudget>(); }

  std::uint64_t limit() const { return kLimit; }
  std::uint64_t spent() const;
  // True once nothing more may be read.
  bool isSpent() const;

  // Charges a read of `count` bytes (at least kMinimumCharge) before it is made. Refuses,
  // leaving the amount spent unchanged, when the charge would pass the limit.
  bool charge(std::int64_t count);

 private:
  mutable std::mutex mutex_;
  std::uint64_t spent_ = 0;
};

}  // namespace kestrune
