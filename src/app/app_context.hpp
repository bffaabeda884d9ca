#pragma once
// The application's object graph, built once per launch before any window exists and kept for
// the life of the process: the main executor, the welcome-tour flag, the model with its live
// collaborators and the program's fixed tuning, the appearance controller, the settings store
// and the update work state with the three hooks through which the update machinery asks the
// model. Windows and menus are handed these objects; none makes its own.

#include <functional>
#include <memory>

#include <QObject>

#include "model/model_environment.hpp"

namespace kestrune {

class AppModel;
class AppSettingsStore;
class AppearanceController;
class KestruneUpdateWorkState;
class ModelBridge;
class QtMainExecutor;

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
  };

  // The program's fixed limits of carving and of the protective copy.
  static Carver::Options carverOptions();
  static ProtectiveCopyTuning protectiveCopyTuning();

  // Main thread, once, after the QApplication exists.
  explicit AppContext(Options options = {});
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

  // Main thread. Lets the model put its work down before the process ends (a scan at a saved
  // checkpoint, a copy paused, a recovery stopped) and calls the completion on the main thread
  // when it has, or when the model's drain deadline has passed.
  void prepareForTermination(std::function<void()> completion);

 private:
  std::shared_ptr<QtMainExecutor> mainExecutor_;
  std::unique_ptr<WelcomeTourPresenter> tourPresenter_;
  std::shared_ptr<DiagnosticRecording> diagnostics_;
  std::shared_ptr<AppModel> model_;
  std::unique_ptr<ModelBridge> bridge_;
  std::unique_ptr<AppearanceController> appearance_;
  std::unique_ptr<AppSettingsStore> settings_;
  std::shared_ptr<KestruneUpdateWorkState> workState_;
};

}  // namespace kestrune
