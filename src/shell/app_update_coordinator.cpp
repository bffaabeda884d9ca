/*
 * Runs the update engine from the main thread around three pieces of state. The first is the
 * startup record (started_, startup_). The second is the current check, identified by generation_
 * and a shared cancellation flag. The third is the installation state, whose callbackGeneration
 * voids any installation scheduled earlier. start decides whether updates are configured and
 * creates the engine; startUpdaterWhenReady starts it once nothing blocks. A manual check goes
 * either straight to the engine or through prepareCheck, which polls until the engine's session
 * ends. The delegate callbacks track the prepared build, release the work state's reservation and
 * set the status, and every published field changes through assign, which always notifies.
 */
#include "shell/app_update_coordinator.hpp"

#include <utility>

#include "platform/l10n.hpp"

namespace kestrune {

void AppUpdateInstallationState::finishCycle(const std::optional<UpdateError>& error) {
  // Renewing the generation on every cycle end voids any idle-time installation captured earlier.
  callbackGeneration = Uuid::random();
  // Only these three codes drop the prepared build; any other error, or none, keeps it.
  if (error && (error->is(UpdaterErrorCode::noUpdateFound) || error->is(UpdaterErrorCode::preparedUpdateUnavailable) ||
                error->is(UpdaterErrorCode::installationCancelled))) {
    preparedBuild.reset();
  }
}

std::shared_ptr<AppUpdateCoordinator> AppUpdateCoordinator::make(Environment environment) {
  // The constructor is private, and observeWorkState runs only here, because weak_from_this needs
  // a shared_ptr to already own the object.
  auto coordinator = std::shared_ptr<AppUpdateCoordinator>(new AppUpdateCoordinator(std::move(environment)));
  coordinator->observeWorkState();
  return coordinator;
}

AppUpdateCoordinator::AppUpdateCoordinator(Environment environment) : environment_(std::move(environment)) {
  // When no clock is supplied, the steady clock is used, so check deadlines ignore wall-clock
  // changes.
  if (!environment_.now) environment_.now = [] { return std::chrono::steady_clock::now(); };
  status_ = L10n::string(kInitialStatus);
}

AppUpdateCoordinator::~AppUpdateCoordinator() {
  // Marking the pending check cancelled makes its queued tasks stop, even those that still hold
  // the operation.
  if (operation_) operation_->cancelled = true;
}

void AppUpdateCoordinator::observeWorkState() {
  std::weak_ptr<AppUpdateCoordinator> weakSelf = weak_from_this();
  workStateObserver_ = environment_.workState->changes().subscribe([weakSelf](UpdateProperty property) {
    // Any other work-state property is ignored.
    if (property != UpdateProperty::isInstallationReserved) return;
    if (auto self = weakSelf.lock()) self->reservationChanged();
  });
  // The first call aligns reservationWatched_ with the current state; if a reservation already
  // stands, it also arms its timeout.
  reservationChanged();
}

// ---- Start, checks and status ----

void AppUpdateCoordinator::start() {
  // Repeated calls return here, so configuration and engine creation happen once.
  if (started_) return;
  started_ = true;
  const bool managedBySystem =
      environment_.installationIsManagedBySystem && environment_.installationIsManagedBySystem();
  // Updates are configured only for a program no package manager updates that also carries a
  // signing configuration.
  setIsConfigured(!managedBySystem && AppUpdatePolicy::hasSigningConfiguration(environment_.bundle));
  if (!isConfigured_) {
    setStatus(managedBySystem ? kManagedBySystemStatus : kNotConfiguredStatus);
  } else {
    // If makeUpdater is missing or returns null, isConfigured stays true with no controller_, and
    // a manual check then shows the notice.
    if (environment_.makeUpdater) controller_ = environment_.makeUpdater(weak_from_this());
    if (controller_) attachObservers();
  }
  // This is called even when updates are off, so that startup_.isReady gets set.
  startUpdaterWhenReady();
}

void AppUpdateCoordinator::attachObservers() {
  std::weak_ptr<AppUpdateCoordinator> weakSelf = weak_from_this();
  for (const UpdaterSetting setting :
       {UpdaterSetting::canCheckForUpdates, UpdaterSetting::automaticallyChecksForUpdates,
        UpdaterSetting::automaticallyDownloadsUpdates, UpdaterSetting::lastUpdateCheckDate}) {
    // The current value and every later change, each delivered a turn later on the main thread.
    const auto deliver = [weakSelf, main = environment_.main, setting] {
      main->post([weakSelf, setting] {
        if (auto self = weakSelf.lock()) self->readSetting(setting);
      });
    };
    observers_.push_back(controller_->changes().subscribe([deliver, setting](UpdaterSetting changed) {
      if (changed == setting) deliver();
    }));
    // Delivers the current value once, right after subscribing.
    deliver();
  }
}

void AppUpdateCoordinator::readSetting(UpdaterSetting setting) {
  // A delivery queued before a failed start finds controller_ cleared and does nothing.
  if (!controller_) return;
  switch (setting) {
    case UpdaterSetting::canCheckForUpdates:
      assign(UpdateProperty::canCheckForUpdates, canCheckForUpdates_, controller_->canCheckForUpdates());
      break;
    case UpdaterSetting::automaticallyChecksForUpdates:
      assign(UpdateProperty::automaticChecks, automaticChecks_, controller_->automaticallyChecksForUpdates());
      break;
    case UpdaterSetting::automaticallyDownloadsUpdates:
      assign(UpdateProperty::automaticInstallation, automaticInstallation_,
             controller_->automaticallyDownloadsUpdates());
      break;
    case UpdaterSetting::lastUpdateCheckDate:
      assign(UpdateProperty::lastCheckDate, lastCheckDate_, controller_->lastUpdateCheckDate());
      break;
  }
}

void AppUpdateCoordinator::startUpdaterWhenReady() {
  const auto& work = *environment_.workState;
  // Starting waits until start() has run and no shutdown, check operation, installation
  // reservation or waiting installation is pending.
  if (!started_ || startup_.isReady || startup_.stopped || isBusy_ || work.isInstallationReserved() ||
      work.isWaitingToInstall()) {
    return;
  }
  // isReady is set before the attempt, so a failed start is never retried.
  startup_.isReady = true;
  if (controller_) {
    // On failure the setting observers and the engine are dropped, and updates read as
    // unconfigured.
    if (const auto started = controller_->start(); !started) {
      observers_.clear();
      controller_ = nullptr;
      setIsConfigured(false);
      setStatus(kStartFailedStatus);
    }
  }
  // std::exchange clears the flag first. The replayed check then finds isReady true and cannot
  // defer again.
  if (std::exchange(startup_.deferredManualCheck, false)) checkForUpdates();
}

void AppUpdateCoordinator::checkForUpdates() {
  // start() comes first, so a check made before any window started the coordinator still works.
  start();
  // While busy or reserved, a manual check is silently ignored.
  if (isBusy_ || environment_.workState->isInstallationReserved()) return;
  if (!isConfigured_ || !controller_) {
    const bool managedBySystem =
        environment_.installationIsManagedBySystem && environment_.installationIsManagedBySystem();
    // With no engine, the user gets a notice instead: the package-manager text if the program is
    // managed by the system, otherwise the set-up text.
    showNotice(L10n::string(kNoticeTitle), L10n::string(managedBySystem ? kManagedBySystemStatus : kNoticeText));
    return;
  }
  if (!startup_.isReady) {
    // After shutdown no check is deferred, because the engine will not start.
    if (!startup_.stopped) startup_.deferredManualCheck = true;
    startUpdaterWhenReady();
    return;
  }
  // While the engine runs a session, the request is passed on only if the engine accepts checks
  // right now.
  if (controller_->sessionInProgress()) {
    if (controller_->canCheckForUpdates()) controller_->checkForUpdates();
    return;
  }
  if (installation_.preparedBuild) {
    // The engine presents the update it already prepared.
    controller_->checkForUpdates();
    return;
  }
  prepareCheck(true);
}

void AppUpdateCoordinator::prepareCheck(bool userInitiated) {
  const auto& work = *environment_.workState;
  if (isBusy_ || work.isInstallationReserved() || work.isWaitingToInstall() || !isConfigured_) return;
  // This cancels any earlier operation and sets isBusy before anything is queued.
  beginOperation();
  const Uuid generation = generation_;
  auto operation = std::make_shared<CheckOperation>();
  operation_ = operation;
  std::weak_ptr<AppUpdateCoordinator> weakSelf = weak_from_this();
  // The wait begins a turn later, and only if no newer operation has replaced this one.
  environment_.main->post([weakSelf, operation, generation, userInitiated] {
    auto self = weakSelf.lock();
    if (!self || self->generation_ != generation || operation->cancelled) return;
    // Example: a 10 s limit polled every 100 ms allows about 100 polls before giving up.
    const auto deadline = self->environment_.now() + kSessionWaitLimit;
    self->waitForFreeUpdater(operation, generation, deadline, userInitiated);
  });
}

void AppUpdateCoordinator::waitForFreeUpdater(const std::shared_ptr<CheckOperation>& operation, Uuid generation,
                                              std::chrono::steady_clock::time_point deadline, bool userInitiated) {
  // No engine counts as free. finishPreparedCheck then clears isBusy and returns before checking.
  if (!controller_ || !controller_->sessionInProgress()) {
    finishPreparedCheck(operation, generation, true, userInitiated);
    return;
  }
  // When the deadline passes, the updater counts as not free: isBusy clears and no check starts.
  if (environment_.now() >= deadline) {
    finishPreparedCheck(operation, generation, false, userInitiated);
    return;
  }
  std::weak_ptr<AppUpdateCoordinator> weakSelf = weak_from_this();
  environment_.main->postAfter(kSessionPollInterval, [weakSelf, operation, generation, deadline, userInitiated] {
    auto self = weakSelf.lock();
    if (!self) return;
    // A sleep cut short by cancellation ends the wait with the updater counted as not free.
    if (operation->cancelled) {
      // finishPreparedCheck also tests the flag and returns at once, leaving isBusy to whichever
      // operation replaced this one.
      self->finishPreparedCheck(operation, generation, false, userInitiated);
      return;
    }
    self->waitForFreeUpdater(operation, generation, deadline, userInitiated);
  });
}

void AppUpdateCoordinator::finishPreparedCheck(const std::shared_ptr<CheckOperation>& operation, Uuid generation,
                                               bool updaterFree, bool userInitiated) {
  // A stale or cancelled operation leaves isBusy and operation_ alone, since a newer operation
  // owns them.
  if (generation_ != generation || operation->cancelled) return;
  setIsBusy(false);
  operation_ = nullptr;
  // The busy state clears even when no check follows; the status line then stays unchanged.
  if (!updaterFree || !controller_ || controller_->sessionInProgress()) return;
  setStatus(kCheckingStatus);
  if (userInitiated) {
    controller_->checkForUpdates();
  } else {
    controller_->checkForUpdatesInBackground();
  }
}

void AppUpdateCoordinator::beginOperation() {
  // A new generation makes the queued tasks of every earlier operation stale.
  generation_ = Uuid::random();
  if (operation_) operation_->cancelled = true;
  operation_ = nullptr;
  setIsBusy(true);
}

void AppUpdateCoordinator::showNotice(const std::string& title, const std::string& text) {
  const auto token = environment_.workState->beginWork();
  // When the work state hands out no token, no notice is shown.
  if (!token) return;
  std::weak_ptr<KestruneUpdateWorkState> weakWork = environment_.workState;
  // The work ends when the notice closes; the weak reference keeps the callback from prolonging
  // the work state's lifetime.
  auto closed = [weakWork, token = *token] {
    if (auto work = weakWork.lock()) work->endWork(token);
  };
  if (!environment_.showNotice) {
    // With no presenter the work ends at once, so the token is never held.
    closed();
    return;
  }
  environment_.showNotice(title, text, std::move(closed));
}

void AppUpdateCoordinator::shutDown() {
  startup_.stopped = true;
  installation_.preparedBuild.reset();
  // Renewing the generation voids any installation already scheduled for idle time.
  installation_.callbackGeneration = Uuid::random();
  // The handle stays, and isBusy keeps its value: the application is going away.
  if (operation_) operation_->cancelled = true;
}

// ---- The engine's callbacks ----

std::string AppUpdateCoordinator::supplyFeedURL() { return AppUpdatePolicy::feedURL(); }

// No profile keys are supplied; the next two callbacks decline the permission prompt and the
// release notes.
std::vector<std::string> AppUpdateCoordinator::supplySystemProfileKeys() { return {}; }

bool AppUpdateCoordinator::permissionPromptWanted() { return false; }

bool AppUpdateCoordinator::releaseNotesWanted() { return false; }

std::expected<void, UpdateError> AppUpdateCoordinator::reviewOfferedUpdate(const UpdateItem& item) {
  // Only full archives are accepted: no delta updates, no information-only items, and the policy
  // must permit the item's archive address for its version.
  if (!item.isDeltaUpdate && !item.isInformationOnly &&
      AppUpdatePolicy::permitsArchive(item.archiveURL, item.versionString)) {
    return {};
  }
  return std::unexpected(UpdateError{UpdateErrorDomain::updatePolicy, kRefusalCode, L10n::string(kRefusalText)});
}

DownloadDecision AppUpdateCoordinator::updateWillDownload(const UpdateItem& item, const DownloadRequest& request) {
  // A new download replaces any earlier prepared build and voids its scheduled installation.
  clearPreparedBuild();
  releaseInstallationReservation();
  if (AppUpdatePolicy::permitsArchive(item.archiveURL, item.versionString) &&
      AppUpdatePolicy::permitsArchive(request.url, item.versionString)) {
    setStatus(kDownloadingStatus);
    return DownloadDecision::proceed;
  }
  // Refused here, so the engine never sends the request; the cycle then ends with its error.
  return DownloadDecision::refuse;
}

void AppUpdateCoordinator::downloadCancelled(const UpdateItem&) { setStatus(kDownloadCancelledStatus); }

void AppUpdateCoordinator::noUpdateFound(const UpdateError&) {
  clearPreparedBuild();
  releaseInstallationReservation();
  setStatus(kNoUpdateStatus);
}

void AppUpdateCoordinator::updateExtracted(const UpdateItem& item) { rememberBuild(item.versionString); }

void AppUpdateCoordinator::userMadeUpdateChoice(UpdateChoice choice, const UpdateItem& item, UpdateStage stage) {
  // Examples: install at readyToInstall keeps the build and returns without releasing. dismiss at
  // readyToInstall keeps it, releases the reservation and sets the dismissed status. skip clears
  // the build. Any choice at an earlier stage clears it and releases.
  const bool ready = stage == UpdateStage::readyToInstall;
  installation_.callbackGeneration = Uuid::random();
  if (choice != UpdateChoice::skip && ready) {
    installation_.preparedBuild = item.versionString;
  } else {
    installation_.preparedBuild.reset();
  }
  if (choice == UpdateChoice::install && ready) return;  // the installation goes on
  releaseInstallationReservation();
  if (choice == UpdateChoice::skip) {
    setStatus(kSkippedStatus);
  } else if (choice == UpdateChoice::dismiss && ready) {
    setStatus(kDismissedReadyStatus);
  }
}

bool AppUpdateCoordinator::postponeRelaunch(const UpdateItem& item, std::function<void()> continuation) {
  rememberBuild(item.versionString);
  auto& work = *environment_.workState;
  // Returns false when a reservation already stands, or when reserveInstallationIfIdle takes one
  // now. Only otherwise is the continuation kept for later, with true returned.
  if (work.isInstallationReserved()) return false;
  if (work.reserveInstallationIfIdle()) return false;
  setStatus(kRelaunchPostponedStatus);
  scheduleInstallationWhenIdle(std::move(continuation));
  return true;
}

bool AppUpdateCoordinator::installOnQuitRequested(const UpdateItem& item, std::function<void()> immediateInstallation) {
  rememberBuild(item.versionString);
  setStatus(kInstallOnQuitStatus);
  // This always returns true and always defers the installation until idle.
  scheduleInstallationWhenIdle(std::move(immediateInstallation));
  return true;
}

void AppUpdateCoordinator::updateCycleFinished(const std::optional<UpdateError>& error) {
  installation_.finishCycle(error);
  releaseInstallationReservation();
  if (environment_.diagnostics) {
    std::optional<DiagnosticFailureKind> failure;
    // The diagnostic failure is none for success or no update, cancelled for a cancelled
    // installation, and unknown for anything else.
    if (error && !error->is(UpdaterErrorCode::noUpdateFound)) {
      failure = error->is(UpdaterErrorCode::installationCancelled) ? DiagnosticFailureKind::cancelled
                                                                   : DiagnosticFailureKind::unknown;
    }
    environment_.diagnostics->record({DiagnosticEvent::updateCheckCompleted, failure, {}});
  }
  // Success and "no update" leave the status as the earlier callbacks set it.
  if (!error || error->is(UpdaterErrorCode::noUpdateFound)) return;
  // Decided from the same domain and code as the prepared build above: "cancelled" is never
  // shown while the build is kept for the next quit.
  setStatus(error->is(UpdaterErrorCode::installationCancelled) ? kInstallationCancelledStatus : kFailedToFinishStatus);
}

// ---- Installation ----

void AppUpdateCoordinator::clearPreparedBuild() {
  installation_.preparedBuild.reset();
  installation_.callbackGeneration = Uuid::random();
}

void AppUpdateCoordinator::rememberBuild(const std::string& build) {
  // The generation is renewed only for a different build, so remembering the same build again
  // keeps a scheduled installation valid.
  if (!installation_.preparedBuild || *installation_.preparedBuild != build) {
    installation_.callbackGeneration = Uuid::random();
  }
  installation_.preparedBuild = build;
}

void AppUpdateCoordinator::releaseInstallationReservation() {
  environment_.workState->releaseInstallationReservation();
}

void AppUpdateCoordinator::scheduleInstallationWhenIdle(std::function<void()> block) {
  // A new generation voids any earlier scheduled action, and the work state's pending request is
  // cancelled as well.
  installation_.callbackGeneration = Uuid::random();
  const Uuid generation = installation_.callbackGeneration;
  auto& work = *environment_.workState;
  work.cancelPendingInstallation();
  std::weak_ptr<AppUpdateCoordinator> weakSelf = weak_from_this();
  // The block runs a turn later, and only if a build is still prepared, the generation is
  // unchanged and the installation is reserved.
  auto action = [weakSelf, main = environment_.main, generation, block = std::move(block)] {
    main->post([weakSelf, generation, block] {
      auto self = weakSelf.lock();
      if (!self || !self->installation_.preparedBuild || self->installation_.callbackGeneration != generation ||
          !self->environment_.workState->isInstallationReserved()) {
        return;
      }
      if (block) block();
    });
  };
  if (work.isInstallationReserved()) {
    // When a reservation already stands, the action runs without waiting for idle.
    action();
  } else {
    work.requestInstallationWhenIdle(std::move(action));
  }
}

void AppUpdateCoordinator::reservationChanged() {
  const bool reserved = environment_.workState->isInstallationReserved();
  // Only changes between reserved and free count; repeated notifications of the same state do
  // nothing.
  if (reserved == reservationWatched_) return;
  reservationWatched_ = reserved;
  // The serial advances on both edges, so a timer armed for an earlier reservation is void once
  // that reservation is released.
  const std::uint64_t serial = ++reservationSerial_;
  if (!reserved) return;
  // Every cycle should end with the engine's notice, which releases the reservation. One that
  // never comes must not keep the application disabled: past the limit the reservation goes.
  std::weak_ptr<AppUpdateCoordinator> weakSelf = weak_from_this();
  environment_.main->postAfter(environment_.reservationLimit, [weakSelf, serial] {
    auto self = weakSelf.lock();
    // The timeout acts only if this same reservation is still standing.
    if (!self || self->reservationSerial_ != serial || !self->environment_.workState->isInstallationReserved()) {
      return;
    }
    if (self->environment_.diagnostics) {
      self->environment_.diagnostics->record(
          {DiagnosticEvent::updateCheckCompleted, DiagnosticFailureKind::timeout, {}});
    }
    self->releaseInstallationReservation();
  });
}

// ---- Published fields ----

void AppUpdateCoordinator::setIsBusy(bool value) { assign(UpdateProperty::isBusy, isBusy_, value); }

void AppUpdateCoordinator::setIsConfigured(bool value) { assign(UpdateProperty::isConfigured, isConfigured_, value); }

void AppUpdateCoordinator::setStatus(std::string_view english) {
  // The status is stored already translated; the English text serves as the lookup key.
  assign(UpdateProperty::status, status_, L10n::string(english));
}

}  // namespace kestrune
