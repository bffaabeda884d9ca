#pragma once
// The update settings window: the running version and build, whether the application looks for
// updates by itself and whether it may download and install them when idle, the coordinator's
// status line with the date of the last check, and "Check for Updates…". It keeps no state:
// every value is the update coordinator's or the work state's, and every action a call into the
// coordinator or a write of one of the engine's two settings, after which the coordinator's
// mirrors (and with them the toggles) follow. Automatic installation is only ever on together
// with automatic checks. The whole window is disabled while an update installation holds the
// application.
//
// Object names: "account-updates.window", "account-updates.title", "account-updates.version",
// "account-updates.automatic-checks", "account-updates.automatic-installation",
// "account-updates.note", "account-updates.status", "account-updates.last-check",
// "account-updates.check-for-updates".

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QLocale>
#include <QWidget>

#include "shell/update_changes.hpp"

namespace kestrune {

class AppUpdateCoordinator;
class AppearanceBridge;
class KestruneUpdateWorkState;
class ThemedCheckbox;
class ThemedLabel;
class VeltraButton;

// "Last checked <date and time>" in the locale's short format; nothing before the first check.
std::optional<std::string> lastUpdateCheckText(const std::optional<std::chrono::system_clock::time_point>& date,
                                               const QLocale& locale = QLocale());

class UpdatesSettingsView : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kStandardSize{760, 620};
  static constexpr QSize kAccessibilitySize{820, 840};

  // All three must outlive the view.
  UpdatesSettingsView(AppearanceBridge& appearance, AppUpdateCoordinator& updates, KestruneUpdateWorkState& workState,
                      QWidget* parent = nullptr);
  ~UpdatesSettingsView() override;

  // The writes the two toggles make (also what a click does).
  void setAutomaticChecks(bool value);
  void setAutomaticInstallation(bool value);

  void setAccessibilityLayout(bool accessibility);
  bool accessibilityLayout() const { return accessibilityLayout_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void refresh();

  AppUpdateCoordinator& updates_;
  KestruneUpdateWorkState& workState_;
  bool accessibilityLayout_ = false;
  QWidget* content_ = nullptr;
  ThemedLabel* version_ = nullptr;
  ThemedCheckbox* automaticChecks_ = nullptr;
  ThemedCheckbox* automaticInstallation_ = nullptr;
  ThemedLabel* status_ = nullptr;
  ThemedLabel* lastCheck_ = nullptr;
  VeltraButton* check_ = nullptr;
  std::unique_ptr<UpdateChangeHub::Subscription> updatesSubscription_;
  std::unique_ptr<UpdateChangeHub::Subscription> workStateSubscription_;
};

}  // namespace kestrune
