/*
 * Wraps a reader so that each read is first charged to a shared budget. A refused charge returns a
 * fixed error, which isExhausted() recognises by its exact text.
 */
#include "carving/budgeted_reader.hpp"

#include <utility>

namespace kestrune {

BudgetedReader::BudgetedReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<EnrichmentBudget> budget)
    : inner_(std::move(inner)), budget_(std::move(budget)) {}

bool BudgetedReader::isExhausted(const BlockReaderError& error) {
  const auto* failed = error.getIf<BlockReaderError::ReadFailed>();
  return failed != nullptr && failed->text == kExhaustedText;
}

std::uint64_t BudgetedReader::length() const { return inner_ ? inner_->length() : 0; }

BlockReadResult<Bytes> BudgetedReader::read(std::uint64_t at, std::int64_t count) {
  // A missing budget or a missing inner reader fails in the same way as a spent budget.
  if (!budget_ || !inner_ || !budget_->charge(count)) return std::unexpected(exhausted());
  return inner_->read(at, count);
}

}  // namespace kestrune
