#pragma once
// The application's single owner of the update engine. At start it decides whether updates are
// switched on at all (the build must carry a strict signing configuration, and the program must
// not be one that a package manager updates), creates the engine without starting it, starts it
// only while the application is free, runs the manual "Check for Updates…" requests, and mirrors
// the engine's settings and its own status line into published properties for the update
// settings window.
//
// It is also the engine's delegate: it refuses offered updates whose archive is not the
// installer address of their build, refuses downloads from anywhere else, remembers the build
// that is ready to install, and turns the engine's moments of installing into installations
// that wait until the application is idle, through the work state. A reservation that no
// installation and no end of cycle follows within `reservationLimit` is released, so a stuck
// installer cannot leave the main window disabled for good.
//
// Main thread only: its operations, the engine's callbacks, the setting mirrors and the check
// task. Made once per process by the application, which hands it to the windows.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/main_executor.hpp"
#include "platform/uuid.hpp"
#include "shared/diagnostics.hpp"
#include "shell/app_update_policy.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "shell/update_changes.hpp"
#include "shell/updater.hpp"

namespace kestrune {

// The installation situation.
struct AppUpdateInstallationState {
  // The build of an update the engine downloaded and prepared, which installs on quit or when the
  // application is idle; nothing when there is none.
  std::optional<std::string> preparedBuild;
  // Renewed whenever the installation situation changes; an installation scheduled for later
  // runs only while it is still the value it captured.
  Uuid callbackGeneration = Uuid::random();

  // The end of an update cycle: the generation is renewed, and the engine's own codes 1001, 4002
  // and 4007 drop the prepared build. Every other ending keeps it, so that quitting afterwards
  // can still install it.
  void finishCycle(const std::optional<UpdateError>& error);
};

class AppUpdateCoordinator final : public UpdaterDelegate, public std::enable_shared_from_this<AppUpdateCoordinator> {
 public:
  struct Environment {
    std::shared_ptr<MainExecutor> main;
    // The continuous (monotonic) clock the check task's deadline is measured on.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::shared_ptr<KestruneUpdateWorkState> workState;
    UpdateBundleSettings bundle = AppUpdatePolicy::mainBundle();
    // Whether the running program is installed system-wide, so that its package manager, not
    // this application, updates it.
    std::function<bool()> installationIsManagedBySystem;
    UpdaterFactory makeUpdater;
    // Shows a modal notice (title, informative text) and calls `closed` once it is dismissed.
    std::function<void(const std::string& title, const std::string& text, std::function<void()> closed)> showNotice;
    std::shared_ptr<DiagnosticRecording> diagnostics;
    // How long a reservation may stand without the engine installing or ending its cycle.
    Duration reservationLimit = std::chrono::minutes(10);
  };

  // The prepared check waits this long for a running update session to end, looking every
  // kSessionPollInterval.
  static constexpr Duration kSessionWaitLimit = std::chrono::seconds(10);
  static constexpr Duration kSessionPollInterval = std::chrono::milliseconds(100);

  static std::shared_ptr<AppUpdateCoordinator> make(Environment environment);
  ~AppUpdateCoordinator() override;
  AppUpdateCoordinator(const AppUpdateCoordinator&) = delete;
  AppUpdateCoordinator& operator=(const AppUpdateCoordinator&) = delete;

  // ---- Published ----
  bool isBusy() const { return isBusy_; }
  bool isConfigured() const { return isConfigured_; }
  const std::string& status() const { return status_; }
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  bool automaticChecks() const { return automaticChecks_; }
  bool automaticInstallation() const { return automaticInstallation_; }
  const std::optional<std::chrono::system_clock::time_point>& lastCheckDate() const { return lastCheckDate_; }
  UpdateChangeHub& changes() { return *changes_; }

  // The engine, once start() made it; the update settings window writes its two automatic
  // settings here, and the mirrors follow. Nothing when updates are off or it failed to start.
  const std::shared_ptr<Updater>& controller() const { return controller_; }
  // The application delegate reads the prepared build when the user quits.
  const AppUpdateInstallationState& installation() const { return installation_; }
  const std::shared_ptr<KestruneUpdateWorkState>& workState() const { return environment_.workState; }

  // Does its work once per process (the main window and the update settings window both call it).
  void start();
  // The user's check: from the menu, the About window and the update settings window.
  void checkForUpdates();
  // Once, when the application terminates.
  void shutDown();

  // ---- The engine's callbacks ----
  std::string supplyFeedURL() override;
  std::vector<std::string> supplySystemProfileKeys() override;
  bool permissionPromptWanted() override;
  bool releaseNotesWanted() override;
  std::expected<void, UpdateError> reviewOfferedUpdate(const UpdateItem& item) override;
  DownloadDecision updateWillDownload(const UpdateItem& item, const DownloadRequest& request) override;
  void downloadCancelled(const UpdateItem& item) override;
  void noUpdateFound(const UpdateError& error) override;
  void updateExtracted(const UpdateItem& item) override;
  void userMadeUpdateChoice(UpdateChoice choice, const UpdateItem& item, UpdateStage stage) override;
  bool postponeRelaunch(const UpdateItem& item, std::function<void()> continuation) override;
  bool installOnQuitRequested(const UpdateItem& item, std::function<void()> immediateInstallation) override;
  void updateCycleFinished(const std::optional<UpdateError>& error) override;

  // The status texts (English; looked up in "Localizable" when published).
  static constexpr std::string_view kInitialStatus = "Updates have not been checked yet.";
  static constexpr std::string_view kNotConfiguredStatus = "This build is awaiting update set-up.";
  static constexpr std::string_view kManagedBySystemStatus = "Updates are managed by your package manager.";
  static constexpr std::string_view kStartFailedStatus = "Updates failed to start.";
  static constexpr std::string_view kCheckingStatus = "Checking for updates…";
  static constexpr std::string_view kDownloadingStatus = "Downloading the update…";
  static constexpr std::string_view kDownloadCancelledStatus = "Update download cancelled.";
  static constexpr std::string_view kNoUpdateStatus = "No compatible update is available for this computer.";
  static constexpr std::string_view kSkippedStatus = "This update was skipped.";
  static constexpr std::string_view kDismissedReadyStatus =
      "The downloaded update will install when you quit after current work finishes.";
  static constexpr std::string_view kRelaunchPostponedStatus =
      "The update will install after current work and open recovery dialogs finish.";
  static constexpr std::string_view kInstallOnQuitStatus =
      "The update is ready and will install when this app is idle.";
  static constexpr std::string_view kInstallationCancelledStatus = "Update installation cancelled.";
  static constexpr std::string_view kFailedToFinishStatus = "The update could not be finished. Please try again.";
  static constexpr std::string_view kNoticeTitle = "Updates Are Being Prepared";
  static constexpr std::string_view kNoticeText = "Update delivery for The Kestrune is still being set up.";
  static constexpr std::string_view kRefusalText = "This update does not match The Kestrune's download location.";
  // The refusal of an offered update: the update policy's domain, code 1.
  static constexpr int kRefusalCode = 1;

 private:
  struct StartupState {
    bool isReady = false;              // the engine start was attempted
    bool stopped = false;              // shutDown() ran
    bool deferredManualCheck = false;  // a manual check was asked for before the engine started
  };
  struct CheckOperation {
    bool cancelled = false;
  };

  explicit AppUpdateCoordinator(Environment environment);
  void observeWorkState();
  void attachObservers();
  void readSetting(UpdaterSetting setting);

  void startUpdaterWhenReady();
  void prepareCheck(bool userInitiated);
  void waitForFreeUpdater(const std::shared_ptr<CheckOperation>& operation, Uuid generation,
                          std::chrono::steady_clock::time_point deadline, bool userInitiated);
  void finishPreparedCheck(const std::shared_ptr<CheckOperation>& operation, Uuid generation, bool updaterFree,
                           bool userInitiated);
  void beginOperation();
  void showNotice(const std::string& title, const std::string& text);

  void clearPreparedBuild();
  void rememberBuild(const std::string& build);
  void releaseInstallationReservation();
  void scheduleInstallationWhenIdle(std::function<void()> block);
  void reservationChanged();

  void setIsBusy(bool value);
  void setIsConfigured(bool value);
  void setStatus(std::string_view english);
  template <class Value>
  void assign(UpdateProperty property, Value& field, Value value) {
    field = std::move(value);
    changes_->notify(property);
  }

  Environment environment_;
  const std::shared_ptr<UpdateChangeHub> changes_ = UpdateChangeHub::make();

  bool isBusy_ = false;
  bool isConfigured_ = false;
  std::string status_;
  bool canCheckForUpdates_ = true;
  bool automaticChecks_ = true;
  bool automaticInstallation_ = false;
  std::optional<std::chrono::system_clock::time_point> lastCheckDate_;

  std::shared_ptr<Updater> controller_;
  std::vector<std::unique_ptr<UpdaterChangeHub::Subscription>> observers_;
  std::shared_ptr<CheckOperation> operation_;
  Uuid generation_ = Uuid::random();
  bool started_ = false;
  StartupState startup_;
  AppUpdateInstallationState installation_;

  std::unique_ptr<UpdateChangeHub::Subscription> workStateObserver_;
  bool reservationWatched_ = false;
  std::uint64_t reservationSerial_ = 0;
};

}  // namespace kestrune
