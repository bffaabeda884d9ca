/*
 * Builds the Results menu's context from a results model. It stores the three actions it is given
 * and reads each enablement flag from the model once, so the flags describe the model only as it
 * was when this context was made.
 */
#include "catalog/results_command_context.hpp"

namespace kestrune {

std::optional<ResultsCommandContext> ResultsCommandContext::make(const std::shared_ptr<ResultsModelView>& model,
                                                                 std::function<void()> findPhotos,
                                                                 std::function<void()> openSelection,
                                                                 std::function<void()> exportReport) {
  // A null model, a model on another stage, or one with no found files gives no context at all.
  if (!model || model->stage() != ResultsModelView::Stage::results || model->catalogFileCount() < 1) {
    return std::nullopt;
  }
  ResultsCommandContext context;
  context.findPhotos = std::move(findPhotos);
  // A weak reference: a context kept by the menu past its window must not keep the model.
  context.clearFilters = [weak = std::weak_ptr<ResultsModelView>(model)] {
    if (auto strong = weak.lock()) strong->clearResultFilters();
  };
  context.canClearFilters = model->hasResultFilters();
  context.openSelection = std::move(openSelection);
  // Opening requires all three: at least one visible selected photo, permission to start media
  // work, and permission to continue a file action.
  context.canOpenSelection =
      model->visibleSelectionCount() >= 1 && model->canStartMediaWork() && model->canContinueResultFileAction();
  context.exportReport = std::move(exportReport);
  // Like the other flags, this is a one-time snapshot; a later change in the model needs a new
  // context.
  context.canExportReport = model->canExportReport();
  return context;
}

}  // namespace kestrune
