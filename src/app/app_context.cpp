#include "app/app_context.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include "model/app_model.hpp"
#include "shell/app_metadata.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "shell/linux_updater.hpp"
#include "shell/update_installer.hpp"
#include "shell/update_transport.hpp"
#include "ui/base/desktop_accessibility.hpp"
#include "ui/base/desktop_opener.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/base/qt_main_executor.hpp"
#include "ui/windows/update_prompt_dialogs.hpp"

namespace kestrune {

namespace {

bool openFolderOf(const std::filesystem::path& file) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

// The desktop's file manager shows the file selected in its folder; where no file manager
// answers on the session bus within two seconds, the folder that holds the file is opened
// instead. The call is sent without waiting: the answer arrives through the event loop.
void revealWithDesktop(const std::filesystem::path& file, DesktopServices::RevealAnswer answered) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    answered(openFolderOf(file));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
  constexpr int kTimeoutMs = 2000;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, file, answered = std::move(answered)](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     answered(!watcher->isError() || openFolderOf(file));
                   });
}

}  // namespace

void WelcomeTourPresenter::setPresented(bool presented) {
  if (presented == isPresented_) return;
  isPresented_ = presented;
  emit presentedChanged(presented);
}

Carver::Options AppContext::carverOptions() {
  return Carver::Options{.sectorSize = 512,
                         .chunkSize = 8 * 1024 * 1024,
                         .maxFileSize = 256ULL * 1024 * 1024,
                         .structuralWorkMultiplier = 8,
                         .structuralWorkAllowance = 1024ULL * 1024 * 1024,
                         .maxCatalogFiles = 100'000};
}

ProtectiveCopyTuning AppContext::protectiveCopyTuning() {
  return ProtectiveCopyTuning{.readTimeout = 4.0,
                              .maxStrandedReads = 8,
                              .strandedWaitLimit = 60.0,
                              .consecutiveFailureBytes = 64ULL * 1024 * 1024};
}

AppContext::AppContext() : AppContext(Options{}) {}

AppContext::AppContext(Options options) : mainExecutor_(std::make_shared<QtMainExecutor>()) {
  tourPresenter_ = std::make_unique<WelcomeTourPresenter>();
  ModelEnvironment environment =
      makeLiveEnvironment(mainExecutor_, DesktopServices{.open = openFileWithDesktop, .reveal = revealWithDesktop});
  environment.carverOptions = carverOptions();
  environment.protectiveCopyTuning = protectiveCopyTuning();
  environment.metadataWorkerLimit = std::nullopt;
  if (options.adjustEnvironment) options.adjustEnvironment(environment);
  diagnostics_ = environment.diagnostics;
  // One defaults store for the model, the appearance and the settings: two stores over one
  // file would each keep their own values.
  userDefaults_ = environment.userDefaults;
  leaveWithoutJoining_ = environment.leaveWithoutJoining;
  const auto userDefaults = userDefaults_;
  model_ = AppModel::make(std::move(environment));
  bridge_ = std::make_unique<ModelBridge>(*model_);
  appearance_ = std::make_unique<AppearanceController>(userDefaults);
  settings_ = std::make_unique<AppSettingsStore>(userDefaults);
  workState_ = KestruneUpdateWorkState::make(mainExecutor_);
  workState_->setLifecycleHooks(makeModelLifecycleHooks(model_, options.windowsAreBusy
                                                                    ? std::move(options.windowsAreBusy)
                                                                    : std::function<bool()>([] { return false; })));
  // The folder panels' background checks count as work while they run.
  PanelRunners::current().workState = workState_;
  // The panels' last folders outlast the run in the settings file.
  PanelRunners::current().lastFolders = userDefaults_;
  makeUpdateCoordinator(options);
  accessibility_ =
      std::make_unique<DesktopAccessibility>(options.desktopSettings ? options.desktopSettings() : nullptr);
  diagnostics_->record(DiagnosticRecord{.event = DiagnosticEvent::appStarted, .failure = {}, .count = {}});
}

void AppContext::makeUpdateCoordinator(Options& options) {
  const UpdateBundleSettings bundle = options.updateBundle.value_or(AppUpdatePolicy::mainBundle());
  UpdaterFactory makeUpdater = std::move(options.makeUpdater);
  if (!makeUpdater) {
    // The engine's network and disk work, one task at a time.
    updateQueue_ = std::make_shared<SerialQueue>("thekestrune.updates", QualityOfService::utility);
    updatePrompts_ = std::make_shared<UpdatePromptDialogs>();
    const AppMetadata metadata = AppMetadata::current();
    LinuxUpdater::Environment engine;
    engine.main = mainExecutor_;
    engine.runInBackground = [queue = std::weak_ptr<SerialQueue>(updateQueue_)](Task task) {
      if (const auto alive = queue.lock()) alive->async(std::move(task));
    };
    engine.transport = std::make_shared<CurlUpdateTransport>();
    engine.settings = userDefaults_;
    engine.prompts = updatePrompts_;
    engine.workState = workState_;
    engine.bundle = bundle;
    engine.layout = UpdateInstallationLayout::forUser();
    engine.runningBuild = metadata.build;
    engine.runningVersion = metadata.version;
    engine.relaunch = startInstalledBuild;
    engine.requestQuit = [this] {
      if (quitRequest_) quitRequest_();
    };
    engine.diagnostics = diagnostics_;
    makeUpdater = LinuxUpdater::factory(std::move(engine));
  }
  AppUpdateCoordinator::Environment coordinator;
  coordinator.main = mainExecutor_;
  coordinator.now = [] { return std::chrono::steady_clock::now(); };
  coordinator.workState = workState_;
  coordinator.bundle = bundle;
  coordinator.installationIsManagedBySystem = options.installationIsManagedBySystem
                                                  ? std::move(options.installationIsManagedBySystem)
                                                  : std::function<bool()>(runningProgramIsInstalledSystemWide);
  coordinator.makeUpdater = std::move(makeUpdater);
  coordinator.showNotice = [](const std::string& title, const std::string& text, std::function<void()> closed) {
    presentUpdateNotice(title, text, std::move(closed));
  };
  coordinator.diagnostics = diagnostics_;
  updates_ = AppUpdateCoordinator::make(std::move(coordinator));
}

void AppContext::finishUpdatesAtExit() {
  if (updatesFinished_) return;
  updatesFinished_ = true;
  if (const auto engine = std::dynamic_pointer_cast<LinuxUpdater>(updates_->controller())) {
    engine->applicationWillTerminate();
  }
  updates_->shutDown();
}

void AppContext::prepareForTermination(std::function<void()> completion) {
  // A prepared update the quit reserved is installed as the last step of the drain, in the
  // background: its durable writes (a sync of the home file system) must not stall the window.
  // The install has a deadline of its own, as the drain has.
  model_->prepareForTermination([this, completion = std::move(completion)]() mutable {
    const auto engine = std::dynamic_pointer_cast<LinuxUpdater>(updates_->controller());
    if (!engine) {
      completion();
      return;
    }
    engine->installAtTermination([this, weakEngine = std::weak_ptr<LinuxUpdater>(engine),
                                  completion = std::move(completion)] {
      if (const auto live = weakEngine.lock()) updateInstallCutOff_ = live->terminationInstallCutOff();
      completion();
    });
  });
}

AppContext::~AppContext() {
  // The hooks hold the model weakly; the bridge's subscription must end before the model.
  bridge_.reset();
  // The store is flushed when its last holder lets go, which must not be a static at exit.
  if (PanelRunners::current().lastFolders == userDefaults_) PanelRunners::current().lastFolders.reset();
  if (updateInstallCutOff_ && leaveWithoutJoining_) {
    // The update queue's worker is still inside the install it was cut off in: joining it would
    // keep the process alive after the quit. The model goes first, settling its own queues.
    model_.reset();
    leaveWithoutJoining_();
  }
}

}  // namespace kestrune
