#pragma once
// The application's object graph, built once per launch before any window exists and kept for
// the life of the process: the main executor, the welcome-tour flag, the model with its live
// collaborators and the program's fixed tuning, the appearance controller, the settings store,
// the desktop's text size and motion, the update work state with the three hooks through which the update machinery
// asks the model, and the update coordinator over the update engine. Windows and menus are handed these objects; none
// makes its own.

#include <functional>
#include <memory>

#include <QObject>

#include "model/model_environment.hpp"
#include "shell/app_update_policy.hpp"
#include "shell/updater.hpp"

namespace kestrune {

class AppModel;
class AppUpdateCoordinator;
class SerialQueue;
class UpdatePromptDialogs;
class AppSettingsStore;
class AppearanceController;
class KestruneUpdateWorkState;
class ModelBridge;
class QtMainExecutor;
class DesktopAccessibility;
class DesktopSettingsSource;

// Whether the welcome tour shows over the main window. Starts hidden at every launch.
class WelcomeTourPresenter : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool isPresented() const { return isPresented_; }
  void setPresented(bool presented);

 signals:
  void presentedChanged(bool presented);

 private:
  bool isPresented_ = false;
};

class AppContext {
 public:
  struct Options {
    // Changes the live environment before the model is made (tests swap in fakes here).
    std::function<void(ModelEnvironment&)> adjustEnvironment;
    // Asked by the update work state whether a window is busy (a modal dialog, a sheet).
    std::function<bool()> windowsAreBusy;
    // Makes the update engine; empty: the live engine (HTTPS feed, per-user installation).
    UpdaterFactory makeUpdater = {};
    // The build's update settings; empty: the ones compiled into the program.
    std::optional<UpdateBundleSettings> updateBundle = {};
    // Whether a package manager updates this program; empty: asks where the program lies.
    std::function<bool()> installationIsManagedBySystem = {};
    // Where the desktop's text size and animation settings come from; empty: the desktop
    // settings portal.
    std::function<DesktopSettingsSource*()> desktopSettings = {};
  };

  // The program's fixed limits of carving and of the protective copy.
  static Carver::Options carverOptions();
  static ProtectiveCopyTuning protectiveCopyTuning();

  // Main thread, once, after the QApplication exists.
  AppContext();
  explicit AppContext(Options options);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const std::shared_ptr<QtMainExecutor>& mainExecutor() const { return mainExecutor_; }
  WelcomeTourPresenter& tourPresenter() { return *tourPresenter_; }
  const std::shared_ptr<AppModel>& model() const { return model_; }
  ModelBridge& modelBridge() { return *bridge_; }
  AppearanceController& appearance() { return *appearance_; }
  AppSettingsStore& settings() { return *settings_; }
  const std::shared_ptr<KestruneUpdateWorkState>& workState() const { return workState_; }
  const std::shared_ptr<DiagnosticRecording>& diagnostics() const { return diagnostics_; }
  const std::shared_ptr<AppUpdateCoordinator>& updates() const { return updates_; }
  // The desktop's text size and motion: the one source of every larger layout.
  DesktopAccessibility& accessibility() { return *accessibility_; }

  // How the update engine asks the application to quit (after the user chose to install and
  // relaunch); the quit path plugs in here once it exists.
  void setQuitRequest(std::function<void()> request) { quitRequest_ = std::move(request); }

  // Main thread, once, as the process ends after the model put its work down: installs an
  // update that the quit reserved the application for, then shuts the coordinator down.
  void finishUpdatesAtExit();

  // Main thread. Lets the model put its work down before the process ends (a scan at a saved
  // checkpoint, a copy paused, a recovery stopped), then installs an update the quit reserved,
  // and calls the completion on the main thread when both have ended or run into their
  // deadlines. An install that was cut off is left behind: the context's end then leaves the
  // process without joining it, and the staged build is installed after the next start.
  void prepareForTermination(std::function<void()> completion);

 private:
  void makeUpdateCoordinator(Options& options);

  std::shared_ptr<QtMainExecutor> mainExecutor_;
  std::shared_ptr<KeyValueStore> userDefaults_;
  std::unique_ptr<WelcomeTourPresenter> tourPresenter_;
  std::shared_ptr<DiagnosticRecording> diagnostics_;
  std::shared_ptr<AppModel> model_;
  std::unique_ptr<ModelBridge> bridge_;
  std::unique_ptr<AppearanceController> appearance_;
  std::unique_ptr<AppSettingsStore> settings_;
  std::shared_ptr<KestruneUpdateWorkState> workState_;
  std::shared_ptr<SerialQueue> updateQueue_;
  std::shared_ptr<UpdatePromptDialogs> updatePrompts_;
  std::function<void()> quitRequest_;
  std::shared_ptr<AppUpdateCoordinator> updates_;
  std::unique_ptr<DesktopAccessibility> accessibility_;
  std::function<void()> leaveWithoutJoining_;
  bool updatesFinished_ = false;
  bool updateInstallCutOff_ = false;
};

}  // namespace kestrune
