#pragma once
// What the Results menu can do to the results screen of the focused window. The screen
// publishes a fresh context at every redraw; with no results on screen it publishes none and
// the menu has nothing to act on.

#include <functional>
#include <memory>
#include <optional>

#include "catalog/results_model_view.hpp"

namespace kestrune {

struct ResultsCommandContext {
  std::function<void()> findPhotos;  // focus the search field
  std::function<void()> clearFilters;
  bool canClearFilters = false;
  std::function<void()> openSelection;
  bool canOpenSelection = false;
  std::function<void()> exportReport;  // asks for a folder first
  bool canExportReport = false;

  // The context of a results screen over this model, or none unless the model is on the
  // results stage with at least one found file. clearFilters resets the model's filters.
  static std::optional<ResultsCommandContext> make(const std::shared_ptr<ResultsModelView>& model,
                                                   std::function<void()> findPhotos,
                                                   std::function<void()> openSelection,
                                                   std::function<void()> exportReport);
};

// The values the focused window publishes for the menu bar.
struct FocusedValues {
  std::optional<ResultsCommandContext> resultsCommands;
};

}  // namespace kestrune
