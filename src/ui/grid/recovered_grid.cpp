/*
 * Hosts the grid's view controller and its preview window, and keeps both in step with the model.
 * Controller callbacks open and close the preview. Model changes the grid reads are merged into at
 * most one queued update pass per event-loop turn. Each pass feeds the controller first, then the
 * preview.
 */
#include "ui/grid/recovered_grid.hpp"

#include <QVBoxLayout>

#include "ui/base/model_bridge.hpp"

namespace kestrune {

namespace {

// What the grid reads of the model; progress and the other screens' state do not re-run it.
bool gridReads(ModelProperty property) {
  // Only these properties re-run the pass; every other property falls to the default and is
  // ignored.
  switch (property) {
    case ModelProperty::displayedFilesCache:
    case ModelProperty::selection:
    case ModelProperty::previewCacheRevision:
    case ModelProperty::isScanning:
    case ModelProperty::isRecovering:
    case ModelProperty::isRefreshingPreviews:
    case ModelProperty::meta:
    case ModelProperty::currentSourceMap:
    case ModelProperty::focusedResultID:
    case ModelProperty::stage:
      return true;
    default:
      return false;
  }
}

}  // namespace

RecoveredGrid::RecoveredGrid(std::shared_ptr<AppModel> model, ModelBridge& bridge, bool compactTiles,
                             GridCommandRelay* relay, std::function<void()> onRecoverRequest,
                             std::shared_ptr<KestruneUpdateWorkState> workState, QWidget* parent)
    : QWidget(parent), model_(model), relay_(relay), compactTiles_(compactTiles) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  controller_ = new GridViewController(model_, this);
  layout->addWidget(controller_->collectionView());
  // Set once here and never again: an update pass must not replace it.
  controller_->onRecoverRequest = std::move(onRecoverRequest);
  controller_->workState = std::move(workState);
  if (relay_) relay_->controller = controller_;
  // Parented to the grid, so Qt destroys it with the grid.
  preview_ = new PreviewWindow(model_, this);
  preview_->gridView = controller_->collectionView();
  controller_->onPreviewRequest = [this](const std::vector<SharedRecoveredFile>& files) { preview_->present(files); };
  // Returns true only when it closed a visible preview; false leaves the toggle to the caller.
  controller_->onPreviewToggleOff = [this] {
    if (!preview_->isVisible()) return false;
    preview_->dismiss();
    return true;
  };
  connect(&bridge, &ModelBridge::changed, this, [this](ModelProperty property) {
    if (gridReads(property)) scheduleUpdate();
  });
  // The first pass runs at once, so the grid shows the model before any change arrives.
  updateFromModel();
}

void RecoveredGrid::setCompactTiles(bool compact) {
  compactTiles_ = compact;
  controller_->setCompactTiles(compact);
}

void RecoveredGrid::scheduleUpdate() {
  // The flag stays set until the queued call runs, so many changes in one turn cost one pass. It
  // is cleared before the pass, so a change made during the pass schedules another.
  if (updateScheduled_) return;
  updateScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        updateScheduled_ = false;
        updateFromModel();
      },
      Qt::QueuedConnection);
}

void RecoveredGrid::updateFromModel() {
  const auto model = model_.lock();
  if (!model) return;
  if (relay_) relay_->controller = controller_;
  controller_->setCompactTiles(compactTiles_);
  // Any of scanning, recovering or refreshing previews counts as busy.
  const bool mediaBusy = model->isScanning() || model->isRecovering() || model->isRefreshingPreviews();
  controller_->update(model->displayedFilesCache(), model->selection(), model->previewCacheRevision(),
                      model->displayedFilesRevision(), mediaBusy, true, model->displayedFilesLineage());
  std::vector<SharedRecoveredFile> selected;
  // The selection is gathered only while the preview shows, in display order rather than set
  // order: displayed [A,B,C] with {C,A} selected gives [A,C].
  if (preview_->isVisible()) {
    const auto& chosen = model->selection();
    for (const auto& file : model->displayedFilesCache()) {
      if (file && chosen.contains(file->id)) selected.push_back(file);
    }
  }
  // Called even when hidden, with an empty list, so the window still sees every cache revision.
  preview_->gridUpdated(model->previewCacheRevision(), selected, mediaBusy);
}

}  // namespace kestrune
