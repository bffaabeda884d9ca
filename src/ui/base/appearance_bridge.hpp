#pragma once
// Carries the appearance controller's changes into the window toolkit: every change of the mode
// rebuilds the application palette, repaints every window and tells the window stylers, which
// restyle their windows.

#include <QObject>

#include <memory>

#include "shell/appearance_controller.hpp"
#include "ui/base/themed_window_styler.hpp"

namespace kestrune {

class AppearanceBridge : public QObject {
  Q_OBJECT

 public:
  // The controller must outlive the bridge (the application owns both for the whole run).
  explicit AppearanceBridge(AppearanceController& controller, QObject* parent = nullptr);

  AppearanceController& controller() { return controller_; }

  // Gives the styler the current mode now and at every change.
  void attach(ThemedWindowStyler* styler);

 signals:
  void modeChanged(kestrune::ThemeMode mode);

 private:
  void controllerChanged(ShellProperty property);

  AppearanceController& controller_;
  std::unique_ptr<ShellChangeHub::Subscription> subscription_;
};

}  // namespace kestrune
