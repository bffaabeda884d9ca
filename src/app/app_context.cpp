#include "app/app_context.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include "ui/model_bridge.hpp"
#include "ui/qt_main_executor.hpp"
#include "model/app_model.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/kestrune_update_work_state.hpp"

namespace kestrune {

namespace {

bool openWithDesktop(const std::filesystem::path& file) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

// The desktop's file manager shows the file selected in its folder; where no file manager
// answers on the session bus, the folder that holds the file is opened instead. The call waits at
// most two seconds, as it runs on the main thread.
bool revealWithDesktop(const std::filesystem::path& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
    constexpr int kTimeoutMs = 2000;
    if (bus.call(call, QDBus::Block, kTimeoutMs).type() == QDBusMessage::ReplyMessage) return true;
  }
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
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

AppContext::AppContext(Options options) : mainExecutor_(std::make_shared<QtMainExecutor>()) {
  tourPresenter_ = std::make_unique<WelcomeTourPresenter>();
  ModelEnvironment environment =
      makeLiveEnvironment(mainExecutor_, DesktopServices{.open = openWithDesktop, .reveal = revealWithDesktop});
  environment.carverOptions = carverOptions();
  environment.protectiveCopyTuning = protectiveCopyTuning();
  environment.metadataWorkerLimit = std::nullopt;
  if (options.adjustEnvironment) options.adjustEnvironment(environment);
  diagnostics_ = environment.diagnostics;
  // One defaults store for the model, the appearance and the settings: two stores over one
  // file would each keep their own values.
  const auto userDefaults = environment.userDefaults;
  model_ = AppModel::make(std::move(environment));
  bridge_ = std::make_unique<ModelBridge>(*model_);
  appearance_ = std::make_unique<AppearanceController>(userDefaults);
  settings_ = std::make_unique<AppSettingsStore>(userDefaults);
  workState_ = KestruneUpdateWorkState::make(mainExecutor_);
  workState_->setLifecycleHooks(makeModelLifecycleHooks(model_, options.windowsAreBusy
                                                                    ? std::move(options.windowsAreBusy)
                                                                    : std::function<bool()>([] { return false; })));
  diagnostics_->record(DiagnosticRecord{.event = DiagnosticEvent::appStarted, .failure = {}, .count = {}});
}

void AppContext::prepareForTermination(std::function<void()> completion) {
  model_->prepareForTermination(std::move(completion));
}

AppContext::~AppContext() {
  // The hooks hold the model weakly; the bridge's subscription must end before the model.
  bridge_.reset();
}

}  // namespace kestrune
