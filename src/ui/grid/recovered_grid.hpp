#pragma once
// The photo grid as the results screen embeds it: the grid's view, driven from the model. Every
// change of the model's state that the grid shows runs one update pass, at most one per turn
// of the event loop.

#include <QWidget>

#include <functional>
#include <memory>

#include "model/app_model.hpp"
#include "ui/grid/grid_view_controller.hpp"
#include "ui/grid/preview_window.hpp"

namespace kestrune {

class ModelBridge;

class RecoveredGrid final : public QWidget {
  Q_OBJECT

 public:
  // The model must outlive neither the bridge nor this widget's use of it; it is held weakly.
  // `onRecoverRequest` is the context menu's Recover; every Open holds a token of `workState`.
  RecoveredGrid(std::shared_ptr<AppModel> model, ModelBridge& bridge, bool compactTiles,
                GridCommandRelay* relay = nullptr, std::function<void()> onRecoverRequest = {},
                std::shared_ptr<KestruneUpdateWorkState> workState = nullptr, QWidget* parent = nullptr);

  GridViewController& controller() { return *controller_; }
  // The grid's preview window, made with the grid and closed with it.
  PreviewWindow& previewWindow() { return *preview_; }
  void setCompactTiles(bool compact);
  // Runs the update pass now (the screens call it once after building the grid).
  void updateFromModel();

 private:
  void scheduleUpdate();

  std::weak_ptr<AppModel> model_;
  GridViewController* controller_;
  PreviewWindow* preview_;
  GridCommandRelay* relay_;
  bool compactTiles_;
  bool updateScheduled_ = false;
};

}  // namespace kestrune
