/*
 * Turns change-hub notifications into Qt signals: the constructor subscribes and keeps the
 * subscription, and forward emits changed for every property, then stageChanged or
 * isUpdateInstallationReservedChanged for those two.
 */
#include "ui/base/model_bridge.hpp"

namespace kestrune {

ModelBridge::ModelBridge(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
  subscription_ = model_.changes().subscribe([this](ModelProperty property) { forward(property); });
}

void ModelBridge::forward(ModelProperty property) {
  emit changed(property);
  if (property == ModelProperty::stage) emit stageChanged();
  if (property == ModelProperty::isUpdateInstallationReserved) emit isUpdateInstallationReservedChanged();
}

}  // namespace kestrune
