#pragma once
// The update engine: checks the signed feed over HTTPS, downloads and verifies a signed
// archive, unpacks it beside the installed builds, and installs it only when the update
// coordinator says the application is idle, with the prompts the user answers. It implements
// the Updater operations and calls the delegate (the coordinator) in the order it expects.
//
// Safety. Every address is https, also after a redirect, and is checked before it is requested.
// The feed is read only after its detached Ed25519 signature (appcast.xml.sig, base64 over the
// feed's exact bytes) was verified with the build's public key; an archive is unpacked only after
// its length and its own signature were verified. Only builds greater than the running one, and
// than a build the user skipped, are offered: a replayed or older feed offers nothing. A download
// the delegate refuses is never requested. The key and the feed address are the build's, never
// the environment's. Nothing about the machine is sent besides the User-Agent
// "TheKestrune/<version>".
//
// Cycles. A check starts a cycle and every cycle ends with exactly one updateCycleFinished,
// whatever fails: work handed to another thread, and answers handed to a prompt, carry a guard
// that ends the cycle if they are dropped without reporting back.
//
// Settings kept in the settings file:
//   kestrune.updates.automaticChecks     Boolean  true   check the feed once a day
//   kestrune.updates.automaticDownloads  Boolean  false  download and prepare without asking
//   kestrune.updates.lastCheckDate       date            the last feed read and verified
//   kestrune.updates.skippedVersion      text            the build the user chose to skip
//   kestrune.updates.preparedBuild       text            the build staged and waiting to be installed
//   kestrune.updates.preparedVersion     text            its version as people read it
//
// Main thread only, apart from the work it hands to `runInBackground`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "shared/diagnostics.hpp"
#include "shell/app_update_policy.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "shell/update_installer.hpp"
#include "shell/update_prompt_presenter.hpp"
#include "shell/update_signature.hpp"
#include "shell/update_transport.hpp"
#include "shell/updater.hpp"

namespace kestrune {

class LinuxUpdater final : public Updater, public std::enable_shared_from_this<LinuxUpdater> {
 public:
  // An install at termination that has not ended by then (a sync of a home file system that no
  // longer answers) is left behind: the quit goes on, and the staged build stays for the next
  // start.
  static constexpr Duration kTerminationInstallDeadline = std::chrono::seconds(30);

  struct Environment {
    std::shared_ptr<MainExecutor> main;
    // Runs network and disk work off the main thread: one task at a time, in order (a serial
    // queue), so that clearing old staging never overlaps a new one.
    std::function<void(Task)> runInBackground;
    std::shared_ptr<UpdateTransport> transport;
    std::shared_ptr<KeyValueStore> settings;
    std::shared_ptr<UpdatePromptPresenter> prompts;
    // The idle gate: an installation runs only while it holds the reservation.
    std::shared_ptr<KestruneUpdateWorkState> workState;
    // The build's update settings (its public key).
    UpdateBundleSettings bundle = AppUpdatePolicy::mainBundle();
    std::optional<UpdateInstallationLayout> layout;
    UpdateInstaller::Operations installerOperations = UpdateInstaller::Operations::live();
    std::string runningBuild;    // "56"
    std::string runningVersion;  // "1.3.0", also in the User-Agent
    // Starts the launcher of the installed build as a process of its own; false when it could not.
    std::function<bool(const std::filesystem::path& launcher)> relaunch;
    // Asks the application to quit through its own quit path.
    std::function<void()> requestQuit;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // How long the quit waits for the install at termination.
    Duration terminationInstallDeadline = kTerminationInstallDeadline;
    std::shared_ptr<DiagnosticRecording> diagnostics;
  };

  static constexpr std::string_view kAutomaticChecksKey = "kestrune.updates.automaticChecks";
  static constexpr std::string_view kAutomaticDownloadsKey = "kestrune.updates.automaticDownloads";
  static constexpr std::string_view kLastCheckDateKey = "kestrune.updates.lastCheckDate";
  static constexpr std::string_view kSkippedVersionKey = "kestrune.updates.skippedVersion";
  static constexpr std::string_view kPreparedBuildKey = "kestrune.updates.preparedBuild";
  static constexpr std::string_view kPreparedVersionKey = "kestrune.updates.preparedVersion";

  static constexpr std::chrono::hours kCheckInterval{24};
  static constexpr Duration kScheduleTick = std::chrono::hours(1);
  static constexpr Duration kFirstScheduledCheck = std::chrono::seconds(30);
  static constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;
  static constexpr std::uint64_t kMaxSignatureBytes = 1024;
  static constexpr std::chrono::milliseconds kFeedTimeout{60'000};

  static std::shared_ptr<LinuxUpdater> make(Environment environment, std::weak_ptr<UpdaterDelegate> delegate);
  // What the coordinator uses to create the engine.
  static UpdaterFactory factory(Environment environment);

  ~LinuxUpdater() override;
  LinuxUpdater(const LinuxUpdater&) = delete;
  LinuxUpdater& operator=(const LinuxUpdater&) = delete;

  // ---- Updater ----
  std::expected<void, UpdateError> start() override;
  void checkForUpdates() override;
  void checkForUpdatesInBackground() override;
  bool sessionInProgress() const override { return cycle_.has_value(); }
  bool canCheckForUpdates() const override;
  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool value) override;
  bool automaticallyDownloadsUpdates() const override;
  void setAutomaticallyDownloadsUpdates(bool value) override;
  std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override;
  UpdaterChangeHub& changes() override { return *changes_; }

  // At termination, after the model's quit preparation completed: installs the prepared build,
  // but only while the application is reserved for it (the quit path reserved it). No relaunch.
  void applicationWillTerminate();
  // The same as part of the quit's drain: the install (with its durable writes) runs in the
  // background, and the completion follows on the main thread, also when there is nothing to
  // install, and at the latest at the environment's deadline. An install already under way
  // when the quit comes is waited for in the same way.
  void installAtTermination(std::function<void()> completion);
  // Main thread: the install at termination ran into its deadline and its worker may still be
  // inside it, so the process must end without joining it.
  bool terminationInstallCutOff() const { return terminationInstallCutOff_; }

  // The build downloaded, verified and unpacked, waiting to be installed.
  const std::optional<UpdateItem>& preparedItem() const { return prepared_; }

 private:
  struct Cycle {
    std::uint64_t id = 0;
    bool userInitiated = false;
    bool userChoseInstall = false;
    std::optional<UpdateItem> item;
    UpdateStage stage = UpdateStage::notDownloaded;
    bool waitingForIdleInstall = false;  // the delegate took charge of installing; may be brought forward
    bool installing = false;
    bool progressShown = false;
    bool readyPromptOpen = false;  // presented again only once answered
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  class StepGuard;
  struct FeedResult;

  LinuxUpdater(Environment environment, std::weak_ptr<UpdaterDelegate> delegate);

  std::shared_ptr<StepGuard> guard(std::function<void(LinuxUpdater&)> onDrop);
  bool isCurrent(std::uint64_t id) const { return cycle_ && cycle_->id == id; }
  UpdateOffer offer(const UpdateItem& item) const;
  std::string userAgent() const;

  void scheduledCheck();
  void beginCycle(bool userInitiated);
  void feedArrived(std::uint64_t id, const std::expected<std::optional<UpdateItem>, UpdateError>& result);
  void answerOffer(std::uint64_t id, UpdateOfferAnswer answer);
  void beginDownload(std::uint64_t id);
  void downloadProgress(std::uint64_t id, std::uint64_t received, std::uint64_t total);
  void cancelDownload(std::uint64_t id);
  void downloadFinished(std::uint64_t id, const std::expected<void, UpdateError>& result);
  void presentReady(std::uint64_t id);
  void answerReady(std::uint64_t id, ReadyToInstallAnswer answer);
  void installNow(std::uint64_t id);
  void installFinished(std::uint64_t id, const std::expected<void, UpdateError>& result);
  void finishCycle(std::uint64_t id, const std::optional<UpdateError>& error);
  void setWaiting(bool waiting);
  void discardInBackground(const std::string& build);
  // The prepared build, also kept in the settings so that a later start finds it staged.
  void setPrepared(std::optional<UpdateItem> item);
  void forgetRecordedPrepared(const std::string& build);
  std::optional<UpdateItem> recordedPrepared() const;
  void adoptStaged(const std::optional<UpdateItem>& item);
  // The quit's completion, run once: by `finish` (the install's end) or at the deadline, which
  // marks the install cut off.
  std::function<void()> completeByDeadline(std::function<void()> completion);

  Environment environment_;
  std::weak_ptr<UpdaterDelegate> delegate_;
  const std::shared_ptr<UpdaterChangeHub> changes_ = UpdaterChangeHub::make();
  std::optional<UpdateSignature::PublicKey> key_;
  std::optional<UpdateInstaller> installer_;
  std::uint32_t runningBuild_ = 0;
  bool started_ = false;
  std::shared_ptr<WorkItem> schedule_;
  std::optional<Cycle> cycle_;
  std::uint64_t nextCycleID_ = 0;
  std::optional<UpdateItem> prepared_;
  bool terminationInstallCutOff_ = false;
  // Set while a quit waits for an install the idle gate had already started; run when its cycle
  // finishes.
  std::function<void()> afterRunningInstall_;
};

}  // namespace kestrune
