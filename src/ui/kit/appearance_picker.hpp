#pragma once
// The ready-made Light/Dark picker of the main window's header and the Settings window. It
// reads the application-wide mode from the appearance controller and writes a choice only
// through the controller, so every picker follows a change made in any other at once.

#include <memory>

#include "shell/appearance_controller.hpp"
#include "ui/kit/segmented_picker.hpp"

namespace kestrune {

class AppearancePicker : public SegmentedPicker {
  Q_OBJECT

 public:
  // The controller must outlive the picker. The identifier becomes the object name.
  AppearancePicker(AppearanceController& appearance, Presentation presentation, const QString& accessibilityIdentifier,
                   QWidget* parent = nullptr);

 private:
  void follow();

  std::unique_ptr<ShellChangeHub::Subscription> subscription_;
  AppearanceController& appearance_;
};

}  // namespace kestrune
