/*
 * A mutex-guarded running byte total against a fixed limit; charges round up to the minimum and
 * are never reset.
 */
#include "carving/enrichment_budget.hpp"

namespace kestrune {

std::uint64_t EnrichmentBudget::spent() const {
  const std::lock_guard lock(mutex_);
  return spent_;
}

bool EnrichmentBudget::isSpent() const {
  const std::lock_guard lock(mutex_);
  return spent_ >= kLimit;
}

bool EnrichmentBudget::charge(std::int64_t count) {
  const std::uint64_t amount =
      count > static_cast<std::int64_t>(kMinimumCharge) ? static_cast<std::uint64_t>(count) : kMinimumCharge;
  const std::lock_guard lock(mutex_);
  // Compares against kLimit minus amount so the sum can never wrap around.
  if (amount > kLimit || spent_ > kLimit - amount) return false;
  spent_ += amount;
  return true;
}

}  // namespace kestrune
