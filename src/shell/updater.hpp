#pragma once
// The software-update engine as the update coordinator sees it: an updater it creates without
// starting, starts once the application is free, asks for checks and observes; and the delegate
// through which the engine asks the coordinator for its feed and for permission, tells it what
// happens during an update cycle and hands it the means to finish an installation.
//
// Everything here is called on the main thread: the coordinator's calls into the updater, the
// delegate's callbacks and the change notices of the updater's settings.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/change_hub.hpp"

namespace kestrune {

// Whose error it is. The coordinator decides both what it tells the user and whether a prepared
// build is dropped from the domain and the code together, so an error of one domain is never
// read with the meaning of another's code.
enum class UpdateErrorDomain : std::uint8_t {
  updater,       // the engine's own errors (UpdaterErrorCode)
  updatePolicy,  // the coordinator's refusal of an offered update
};

// The engine's error codes. The coordinator reads 1001, 4002 and 4007.
enum class UpdaterErrorCode : int {
  noUpdateFound = 1001,
  insecureAddress = 1002,       // an address that is not https, or a redirect to one
  feedUnavailable = 1003,       // the feed or its signature could not be fetched
  feedSignatureInvalid = 1004,  // the feed does not carry a valid signature of the build's key
  feedMalformed = 1005,
  notConfigured = 1006,  // no usable signing key or installation folders
  downloadFailed = 2001,
  archiveLengthMismatch = 2002,  // more or fewer bytes than the feed declared
  archiveSignatureInvalid = 2003,
  downloadRefused = 2004,  // the delegate refused the download; nothing was requested
  extractionFailed = 3001,
  unsafeArchiveEntry = 3002,  // an entry that would leave its folder, a device, a fifo, a link out
  installationFailed = 4001,
  preparedUpdateUnavailable = 4002,  // the prepared build is gone or no longer passes its checks
  relaunchFailed = 4003,             // installed, but the new build could not be started
  installationCancelled = 4007,
};

// Text for diagnostics and test output; the user sees the coordinator's status instead.
std::string description(UpdaterErrorCode code);

struct UpdateError {
  UpdateErrorDomain domain = UpdateErrorDomain::updater;
  int code = 0;
  std::string description;

  static UpdateError updater(UpdaterErrorCode code) {
    return {UpdateErrorDomain::updater, static_cast<int>(code), kestrune::description(code)};
  }
  bool is(UpdaterErrorCode updaterCode) const {
    return domain == UpdateErrorDomain::updater && code == static_cast<int>(updaterCode);
  }
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// What the user reads of a failed update cycle: a refusal's own (translated) text, and for the
// engine's errors a sentence the user can act on, never the engine's diagnostic description.
std::string userText(const UpdateError& error);

// One update the feed offers.
struct UpdateItem {
  // The build number as the feed writes it; the coordinator takes it as the update's build.
  std::string versionString;
  // The version people read ("1.4.0").
  std::string displayVersionString;
  std::optional<std::string> archiveURL;
  std::uint64_t archiveLength = 0;
  // Standard base64 of the Ed25519 signature over the archive's exact bytes.
  std::string archiveSignature;
  std::string releaseNotes;
  bool isDeltaUpdate = false;
  bool isInformationOnly = false;

  friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

// The download the engine is about to start.
struct DownloadRequest {
  std::string url;
  friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
};

// The delegate's answer to a download about to start. A refused download is never requested.
enum class DownloadDecision : std::uint8_t { proceed, refuse };

// The user's answer in the engine's prompts.
enum class UpdateChoice : int { skip = 0, install = 1, dismiss = 2 };

// Where the cycle stands when the user answers. Only readyToInstall (2: downloaded, checked and
// extracted) matters to the coordinator.
enum class UpdateStage : int { notDownloaded = 0, downloading = 1, readyToInstall = 2, installing = 3 };

enum class UpdaterSetting : std::uint8_t {
  canCheckForUpdates,
  automaticallyChecksForUpdates,
  automaticallyDownloadsUpdates,
  lastUpdateCheckDate,
};

using UpdaterChangeHub = BasicChangeHub<UpdaterSetting>;

class Updater {
 public:
  virtual ~Updater() = default;

  // Starts the engine: from now on it runs its own scheduled checks according to its settings.
  virtual std::expected<void, UpdateError> start() = 0;
  // A check the user asked for, shown in the engine's own prompts. While a cycle runs and the
  // engine can check, it brings that cycle forward (shows its prompt again).
  virtual void checkForUpdates() = 0;
  // A check the user did not ask for.
  virtual void checkForUpdatesInBackground() = 0;
  virtual bool sessionInProgress() const = 0;
  // Observable.
  virtual bool canCheckForUpdates() const = 0;
  // Observable, persisted by the engine.
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;
  // Observable.
  virtual std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const = 0;
  // Notices of the observable values above, on the main thread.
  virtual UpdaterChangeHub& changes() = 0;
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;

  virtual std::string supplyFeedURL() = 0;
  // System-profile entries that may be sent with a check.
  virtual std::vector<std::string> supplySystemProfileKeys() = 0;
  // Whether to ask the user for permission to check automatically.
  virtual bool permissionPromptWanted() = 0;
  virtual bool releaseNotesWanted() = 0;
  // Whether an offered update may go on; the error says why not.
  virtual std::expected<void, UpdateError> reviewOfferedUpdate(const UpdateItem& item) = 0;
  virtual DownloadDecision updateWillDownload(const UpdateItem& item, const DownloadRequest& request) = 0;
  virtual void downloadCancelled(const UpdateItem& item) = 0;
  // The check found no usable update (the error has code 1001).
  virtual void noUpdateFound(const UpdateError& error) = 0;
  virtual void updateExtracted(const UpdateItem& item) = 0;
  virtual void userMadeUpdateChoice(UpdateChoice choice, const UpdateItem& item, UpdateStage stage) = 0;
  // True postpones the relaunch into the new version; the delegate then calls `continuation`
  // when the installation may go on.
  virtual bool postponeRelaunch(const UpdateItem& item, std::function<void()> continuation) = 0;
  // The update is ready and installs on quit; true means the delegate takes charge of calling
  // `immediateInstallation` (install now and relaunch) when the application is idle.
  virtual bool installOnQuitRequested(const UpdateItem& item, std::function<void()> immediateInstallation) = 0;
  // Every cycle ends with exactly one of these, with an error or without.
  virtual void updateCycleFinished(const std::optional<UpdateError>& error) = 0;
};

// Creates the engine without starting it, with its delegate held weakly. Nothing when the
// engine cannot be made at all.
using UpdaterFactory = std::function<std::shared_ptr<Updater>(std::weak_ptr<UpdaterDelegate> delegate)>;

}  // namespace kestrune
