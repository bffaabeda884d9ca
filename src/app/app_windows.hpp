#pragma once
// The application's windows besides the main one, opened through the window manager so that
// each id has at most one window: About, the guide, the update settings and Settings. Menus,
// the header and the windows' own buttons all open them here. The text-size setting chooses the
// larger arrangement of each window.

#include <functional>
#include <memory>

#include <QObject>

#include "app/app_commands.hpp"
#include "app/window_manager.hpp"
#include "ui/windows/settings_view.hpp"

namespace kestrune {

class AppContext;
class AppearanceBridge;
class KeyValueStore;
class MainWorkflowWindow;

// The model's storage maintenance as the Settings window drives it. The model outlives every
// Settings window (the windows close before the graph goes).
SettingsView::StorageCalls settingsStorageCalls(AppModel& model);

class AppWindows : public QObject {
  Q_OBJECT

 public:
  // The settings file's key for the text size: "normal" (or missing) or "accessibility".
  static constexpr std::string_view kTextSizeKey = "kestrune.textSize";
  static bool usesAccessibilityTextSize(const KeyValueStore& settings);

  // All must outlive this object. Adopts the main window under "recovery-workflow".
  AppWindows(AppContext& context, AppearanceBridge& appearance, MainWorkflowWindow& mainWindow,
             QObject* parent = nullptr);
  ~AppWindows() override;

  WindowManager& manager() { return manager_; }

  void showAbout();
  void showHelp();
  void showSettings();
  void showUpdateSettings();
  void checkForUpdates();
  // Shows the main window and brings it to the front.
  void presentWorkflow();
  // Fronts the main window and presents the welcome tour over it.
  void showWelcomeTour();

  // The menu's hooks; `quit` is the quit path.
  AppCommands::Hooks commandHooks(std::function<void()> quit);

 private:
  AppContext& context_;
  AppearanceBridge& appearance_;
  MainWorkflowWindow& mainWindow_;
  WindowManager manager_;
};

}  // namespace kestrune
