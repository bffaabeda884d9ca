/*
 * Registers a factory for each secondary window id on the window manager and adopts the main
 * window under its own id, so opening an id creates its window on first use and reuses it
 * afterwards. Each factory builds its view over the shared appearance bridge and the context's
 * objects. Buttons inside the views call back into the show methods, so they go through the same
 * manager as menus. The large-text choice is read from the settings whenever a window is made. The
 * destructor deletes the windows the factories made, and commandHooks hands the same show methods
 * to the menu.
 */
#include "app/app_windows.hpp"

#include "app/app_context.hpp"
#include "app/main_workflow_window.hpp"
#include "model/app_model.hpp"
#include "platform/key_value_store.hpp"
#include "platform/l10n.hpp"
#include "shell/app_metadata.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/app_update_coordinator.hpp"
#include "ui/windows/about_view.hpp"
#include "ui/windows/help_view.hpp"
#include "ui/windows/updates_settings_view.hpp"

namespace kestrune {

// Each lambda captures the model by reference, so these calls are valid only while that model
// lives.
SettingsView::StorageCalls settingsStorageCalls(AppModel& model) {
  return SettingsView::StorageCalls{.refreshStorageStatus = [&model] { model.refreshStorageStatus(); },
                                    .clearPreviousSessions = [&model] { model.clearPreviousSessions(); },
                                    .clearPreviewCaches = [&model] { model.clearPreviewCachesFromSettings(); }};
}

// A missing key or any value other than "accessibility", such as "normal", gives false.
bool AppWindows::usesAccessibilityTextSize(const KeyValueStore& settings) {
  const auto value = settings.text(kTextSizeKey);
  return value && *value == "accessibility";
}

AppWindows::AppWindows(AppContext& context, AppearanceBridge& appearance, MainWorkflowWindow& mainWindow,
                       QObject* parent)
    : QObject(parent), context_(context), appearance_(appearance), mainWindow_(mainWindow) {
  manager_.adopt(WindowManager::kRecoveryWorkflow, &mainWindow_);
  // Reads the settings each time a factory runs, not when it is registered, so a window made after
  // the setting changes gets the new arrangement.
  const auto largeText = [this] { return usesAccessibilityTextSize(*context_.settings().userDefaults()); };

  // The view's help and update buttons go through this object's methods, so the guide still has a
  // single window.
  manager_.registerFactory(WindowManager::kAbout, [this, largeText]() -> QWidget* {
    // The metadata is read each time the window is made.
    auto* view = new AboutView(appearance_, AppMetadata::current(),
                               AboutView::Actions{.openHelp = [this] { showHelp(); },
                                                  .checkForUpdates = [this] { checkForUpdates(); },
                                                  .linkAddress = {},
                                                  .openAddress = {}});
    view->setAccessibilityLayout(largeText());
    return view;
  });
  manager_.registerFactory(WindowManager::kHelp, [this, largeText]() -> QWidget* {
    auto* view = new HelpView(appearance_);
    view->setWindowTitle(QString::fromStdString(L10n::string("The Kestrune Guide")));
    view->setAccessibilityLayout(largeText());
    // Sized after the layout is chosen, so the size hint matches the arrangement in use.
    view->resize(view->sizeHint());
    return view;
  });
  manager_.registerFactory(WindowManager::kAccountUpdates, [this, largeText]() -> QWidget* {
    auto* view = new UpdatesSettingsView(appearance_, *context_.updates(), *context_.workState());
    view->setAccessibilityLayout(largeText());
    return view;
  });
  manager_.registerFactory(WindowManager::kSettings, [this, largeText]() -> QWidget* {
    // The Settings view's update button opens the updates window through the manager, not a window
    // of its own.
    auto* view = new SettingsView(*context_.model(), context_.modelBridge(), appearance_, context_.settings(),
                                  SettingsView::Actions{.openUpdateSettings = [this] { showUpdateSettings(); },
                                                        .showWelcomeTour = [this] { showWelcomeTour(); },
                                                        .openHelp = [this] { showHelp(); }},
                                  settingsStorageCalls(*context_.model()));
    view->setAccessibilityLayout(largeText());
    return view;
  });
}

AppWindows::~AppWindows() {
  // The windows hold references to the graph; none outlives this object.
  for (const char* id :
       {WindowManager::kAbout, WindowManager::kHelp, WindowManager::kAccountUpdates, WindowManager::kSettings}) {
    // A window never opened is null here, and deleting null does nothing. The adopted main window
    // is not in this list and is not deleted.
    delete manager_.window(id);
  }
}

void AppWindows::showAbout() { manager_.open(WindowManager::kAbout); }

void AppWindows::showHelp() { manager_.open(WindowManager::kHelp); }

void AppWindows::showSettings() { manager_.open(WindowManager::kSettings); }

void AppWindows::showUpdateSettings() { manager_.open(WindowManager::kAccountUpdates); }

void AppWindows::checkForUpdates() { context_.updates()->checkForUpdates(); }

void AppWindows::presentWorkflow() { manager_.open(WindowManager::kRecoveryWorkflow); }

// The main window is fronted first so the tour has a window to show over. setPresented emits only
// on a change, so asking again while the tour shows does nothing.
void AppWindows::showWelcomeTour() {
  presentWorkflow();
  context_.tourPresenter().setPresented(true);
}

// Every hook except quit captures this object, so the hooks must not outlive it.
AppCommands::Hooks AppWindows::commandHooks(std::function<void()> quit) {
  return AppCommands::Hooks{.quit = std::move(quit),
                            .showSettings = [this] { showSettings(); },
                            .showHelp = [this] { showHelp(); },
                            .showAbout = [this] { showAbout(); },
                            .showUpdateSettings = [this] { showUpdateSettings(); },
                            .checkForUpdates = [this] { checkForUpdates(); },
                            .presentWorkflow = [this] { presentWorkflow(); }};
}

}  // namespace kestrune
