#pragma once
// The model's change hub as Qt signals. The hub tells its observers right after a published
// property is stored; the bridge re-emits that as `changed(property)` and as the property's own
// signal for the few properties windows follow directly.

#include <memory>

#include <QObject>

#include "model/app_model.hpp"
#include "model/change_hub.hpp"

namespace kestrune {

class ModelBridge : public QObject {
  Q_OBJECT

 public:
  // Main thread. The model must outlive the bridge.
  explicit ModelBridge(AppModel& model, QObject* parent = nullptr);

  AppModel& model() { return model_; }

 signals:
  void changed(kestrune::ModelProperty property);
  void stageChanged();
  void isUpdateInstallationReservedChanged();

 private:
  void forward(ModelProperty property);

  AppModel& model_;
  std::unique_ptr<ChangeHub::Subscription> subscription_;
};

}  // namespace kestrune
