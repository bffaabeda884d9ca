#pragma once
// What the results texts and the results command context read of the application model's
// published state, so that they work and are tested without the model. Read on the main
// thread only.

#include <cstdint>
#include <optional>

#include "catalog/results_listing_summary.hpp"

namespace kestrune {

class ResultsModelView {
 public:
  enum class Stage { picker, scanning, results, copying };

  virtual ~ResultsModelView() = default;

  virtual Stage stage() const = 0;
  virtual std::int64_t catalogFileCount() const = 0;
  virtual std::optional<ListingSummary> listing() const = 0;
  virtual bool listingUnavailable() const = 0;
  virtual bool hasResultFilters() const = 0;
  virtual void clearResultFilters() = 0;
  virtual std::int64_t visibleSelectionCount() const = 0;
  virtual bool canStartMediaWork() const = 0;
  virtual bool canContinueResultFileAction() const = 0;
  virtual bool canExportReport() const = 0;
};

}  // namespace kestrune
