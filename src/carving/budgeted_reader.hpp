#pragma once
// A reader that charges every read to the scan's enrichment budget before passing it on.
// Once the budget is gone, reads fail without touching the source, which the catalog
// merger's checks take as a failed check like any other read failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "carving/enrichment_budget.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

class BudgetedReader final : public BlockReader {
 public:
  // The payload of the read failure given when the budget refuses a read.
  static constexpr std::string_view kExhaustedText = "internal: enrichment read budget exhausted";

  BudgetedReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<EnrichmentBudget> budget);
  static std::shared_ptr<BudgetedReader> make(std::shared_ptr<BlockReader> inner,
                                              std::shared_ptr<EnrichmentBudget> budget) {
    return std::make_shared<BudgetedReader>(std::move(inner), std::move(budget));
  }

  static BlockReaderError exhausted() { return BlockReaderError::readFailed(kExhaustedText); }
  static bool isExhausted(const BlockReaderError& error);

  std::uint64_t length() const override;
  // Charges `count` first; a refused charge reads nothing. Inner results and errors pass
  // through unchanged.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  const std::shared_ptr<BlockReader> inner_;
  const std::shared_ptr<EnrichmentBudget> budget_;
};

}  // namespace kestrune
