/*
 * Runs update cycles on Linux. A check reads and verifies a signed feed and offers the newest
 * build; the archive is then downloaded, verified and staged, and installed through the work
 * state's reservation or at quit. Only one cycle exists at a time, and each takes a new id from
 * nextCycleID_; every main-thread step checks its id with isCurrent, so answers that arrive for an
 * ended cycle are dropped. Blocking work runs through runInBackground and posts its result back to
 * the main executor, carrying a StepGuard that ends the cycle if that result is never reported.
 * The prepared build is kept in memory and recorded in settings, so that a later start can adopt
 * it.
 */
#include "shell/linux_updater.hpp"

#include <utility>

#include "shell/update_archive.hpp"
#include "shell/update_feed.hpp"

namespace kestrune {

// Ends its cycle, through `onDrop` on the main thread, when the work or the answer it travels
// with is dropped without reporting back.
class LinuxUpdater::StepGuard {
 public:
  StepGuard(std::weak_ptr<LinuxUpdater> updater, std::shared_ptr<MainExecutor> main,
            std::function<void(LinuxUpdater&)> onDrop)
      : updater_(std::move(updater)), main_(std::move(main)), onDrop_(std::move(onDrop)) {}
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;
  // Destroyed before complete() was called, the guard posts onDrop. Since the captured lambdas
  // share the guard, this happens when the last copy of a step is dropped without reporting.
  ~StepGuard() {
    if (done_.load() || !onDrop_) return;
    main_->post([updater = updater_, onDrop = std::move(onDrop_)] {
      if (auto live = updater.lock()) onDrop(*live);
    });
  }
  // The step reported back: dropping it now changes nothing. True only the first time.
  bool complete() { return !done_.exchange(true); }

 private:
  std::weak_ptr<LinuxUpdater> updater_;
  std::shared_ptr<MainExecutor> main_;
  std::function<void(LinuxUpdater&)> onDrop_;
  // Atomic because complete() is called from background tasks.
  std::atomic<bool> done_{false};
};

namespace {

// Only an insecure address keeps its own code; too large, unavailable and cancelled all become the
// caller's unavailable code.
UpdateError fetchError(BoundedFetch::Failure failure, UpdaterErrorCode unavailable) {
  switch (failure) {
    case BoundedFetch::Failure::insecureAddress:
      return UpdateError::updater(UpdaterErrorCode::insecureAddress);
    case BoundedFetch::Failure::tooLarge:
    case BoundedFetch::Failure::unavailable:
    case BoundedFetch::Failure::cancelled:
      break;
  }
  return UpdateError::updater(unavailable);
}

// Reads, verifies and only then parses the feed, and picks the update to offer.
std::expected<std::optional<UpdateItem>, UpdateError> fetchFeed(UpdateTransport& transport, const std::string& feedURL,
                                                                const std::string& userAgent,
                                                                const UpdateSignature::PublicKey& key,
                                                                std::uint32_t runningBuild,
                                                                const std::optional<std::string>& skipped) {
  // The signature is fetched before the feed, and each fetch is bounded in time and size. A
  // failure of either ends the check before anything is parsed.
  const auto signature = BoundedFetch::run(transport, feedURL + ".sig", userAgent, LinuxUpdater::kFeedTimeout,
                                           LinuxUpdater::kMaxSignatureBytes);
  if (!signature) return std::unexpected(fetchError(signature.error(), UpdaterErrorCode::feedUnavailable));
  const auto feed =
      BoundedFetch::run(transport, feedURL, userAgent, LinuxUpdater::kFeedTimeout, LinuxUpdater::kMaxFeedBytes);
  if (!feed) return std::unexpected(fetchError(feed.error(), UpdaterErrorCode::feedUnavailable));
  std::string_view signatureText(reinterpret_cast<const char*>(signature->data()), signature->size());
  if (signatureText.ends_with('\n')) signatureText.remove_suffix(1);  // as a text file is saved
  if (!UpdateSignature::verify(key, *feed, signatureText)) {
    return std::unexpected(UpdateError::updater(UpdaterErrorCode::feedSignatureInvalid));
  }
  const auto parsed = UpdateFeed::parse(std::string_view(reinterpret_cast<const char*>(feed->data()), feed->size()));
  if (!parsed) return std::unexpected(UpdateError::updater(UpdaterErrorCode::feedMalformed));
  // skipped is passed through as given; beginCycle sets it only for background checks.
  return parsed->newestAfter(runningBuild, skipped);
}

}  // namespace

// Built with new because the constructor is private. start() and every callback need
// weak_from_this, so a shared_ptr must own it.
std::shared_ptr<LinuxUpdater> LinuxUpdater::make(Environment environment, std::weak_ptr<UpdaterDelegate> delegate) {
  return std::shared_ptr<LinuxUpdater>(new LinuxUpdater(std::move(environment), std::move(delegate)));
}

// The environment is copied into the factory, so each updater the factory makes gets its own copy.
UpdaterFactory LinuxUpdater::factory(Environment environment) {
  return [environment = std::move(environment)](std::weak_ptr<UpdaterDelegate> delegate) -> std::shared_ptr<Updater> {
    return make(environment, std::move(delegate));
  };
}

LinuxUpdater::LinuxUpdater(Environment environment, std::weak_ptr<UpdaterDelegate> delegate)
    : environment_(std::move(environment)), delegate_(std::move(delegate)) {}

// Stops the schedule and raises the running cycle's cancel flag, which a background download reads
// through its shared pointer.
LinuxUpdater::~LinuxUpdater() {
  if (schedule_) schedule_->cancel();
  if (cycle_) cycle_->cancelled->store(true);
}

std::expected<void, UpdateError> LinuxUpdater::start() {
  // A second call after success does nothing; after a failure started_ stays false, so a later
  // call tries again.
  if (started_) return {};
  const auto found = environment_.bundle.find(AppUpdatePolicy::kPublicKeyKey);
  // The key counts only if the bundle holds it as a string; a value of any other type counts as
  // missing.
  const auto* keyText = found == environment_.bundle.end() ? nullptr : std::get_if<std::string>(&found->second);
  key_ = keyText ? UpdateSignature::parsePublicKey(*keyText) : std::nullopt;
  const auto running = UpdateFeed::buildNumber(environment_.runningBuild);
  // Any missing piece, or a public key or running build that does not parse, leaves the updater
  // unstarted with notConfigured.
  if (!key_ || !running || !environment_.layout || !environment_.transport || !environment_.settings ||
      !environment_.prompts || !environment_.workState || !environment_.main || !environment_.runInBackground) {
    return std::unexpected(UpdateError::updater(UpdaterErrorCode::notConfigured));
  }
  runningBuild_ = *running;
  installer_.emplace(*environment_.layout, environment_.installerOperations);
  started_ = true;
  // What an earlier run unpacked and never installed goes, but for the build it recorded as
  // prepared when that is whole: an install at quit that was cut off, installed at the next quit.
  const std::optional<UpdateItem> recorded = recordedPrepared();
  // The installer is copied into the task. Leftovers are cleared off the main thread, and the
  // outcome is handed to adoptStaged back on it.
  environment_.runInBackground([installer = *installer_, main = environment_.main, weakSelf = weak_from_this(),
                                recorded] {
    const bool kept =
        installer.discardLeftovers(recorded ? std::optional<std::string_view>(recorded->versionString) : std::nullopt);
    main->post([weakSelf, adopted = kept ? recorded : std::nullopt] {
      if (auto self = weakSelf.lock()) self->adoptStaged(adopted);
    });
  });
  std::weak_ptr<LinuxUpdater> weakSelf = weak_from_this();
  const auto tick = [weakSelf] {
    if (auto self = weakSelf.lock()) self->scheduledCheck();
  };
  // One check after kFirstScheduledCheck, then a tick every kScheduleTick; scheduledCheck decides
  // on each tick whether a check is due.
  environment_.main->postAfter(kFirstScheduledCheck, tick);
  schedule_ = environment_.main->every(kScheduleTick, tick);
  return {};
}

// ---- Settings ----

bool LinuxUpdater::canCheckForUpdates() const { return !cycle_ || cycle_->waitingForIdleInstall; }

// Automatic checks default to on and downloads to off, both when the setting was never written and
// when there are no settings at all.
bool LinuxUpdater::automaticallyChecksForUpdates() const {
  return environment_.settings ? environment_.settings->boolean(kAutomaticChecksKey).value_or(true) : true;
}

void LinuxUpdater::setAutomaticallyChecksForUpdates(bool value) {
  if (environment_.settings) environment_.settings->setBoolean(kAutomaticChecksKey, value);
  changes_->notify(UpdaterSetting::automaticallyChecksForUpdates);
}

bool LinuxUpdater::automaticallyDownloadsUpdates() const {
  return environment_.settings ? environment_.settings->boolean(kAutomaticDownloadsKey).value_or(false) : false;
}

void LinuxUpdater::setAutomaticallyDownloadsUpdates(bool value) {
  if (environment_.settings) environment_.settings->setBoolean(kAutomaticDownloadsKey, value);
  changes_->notify(UpdaterSetting::automaticallyDownloadsUpdates);
}

std::optional<std::chrono::system_clock::time_point> LinuxUpdater::lastUpdateCheckDate() const {
  return environment_.settings ? environment_.settings->date(kLastCheckDateKey) : std::nullopt;
}

// ---- Checks ----

void LinuxUpdater::scheduledCheck() {
  if (!started_ || cycle_ || !automaticallyChecksForUpdates()) return;
  // No check while an installation holds or waits for the application: its answers would
  // release that reservation.
  if (environment_.workState->isInstallationReserved() || environment_.workState->isWaitingToInstall()) return;
  if (const auto last = lastUpdateCheckDate()) {
    const auto now = environment_.now();
    // A check is due once kCheckInterval has passed since the last successful check. A recorded
    // date later than now, as after a clock set back, also lets it run, because now >= last fails.
    if (now >= *last && now - *last < kCheckInterval) return;
  }
  beginCycle(false);
}

void LinuxUpdater::checkForUpdates() {
  if (!started_) return;
  if (cycle_) {
    // Brought forward: a prepared update waiting for an idle moment is offered at once.
    if (cycle_->waitingForIdleInstall) presentReady(cycle_->id);
    return;
  }
  if (prepared_) {
    // A prepared build from an earlier cycle is presented without reading the feed again.
    cycle_.emplace();
    // A fresh id makes the answers of any earlier cycle stale.
    cycle_->id = ++nextCycleID_;
    cycle_->userInitiated = true;
    cycle_->userChoseInstall = true;
    cycle_->item = prepared_;
    cycle_->stage = UpdateStage::readyToInstall;
    changes_->notify(UpdaterSetting::canCheckForUpdates);
    // The staged files may be gone; then the record is dropped and the user, whose check this is,
    // sees preparedUpdateUnavailable.
    if (!installer_->isStaged(prepared_->versionString)) {
      setPrepared(std::nullopt);
      finishCycle(cycle_->id, UpdateError::updater(UpdaterErrorCode::preparedUpdateUnavailable));
      return;
    }
    presentReady(cycle_->id);
    return;
  }
  beginCycle(true);
}

void LinuxUpdater::checkForUpdatesInBackground() {
  // Unlike scheduledCheck, this consults neither the automatic-check setting, nor the interval,
  // nor the work state, but it never overlaps a running cycle.
  if (started_ && !cycle_) beginCycle(false);
}

std::shared_ptr<LinuxUpdater::StepGuard> LinuxUpdater::guard(std::function<void(LinuxUpdater&)> onDrop) {
  return std::make_shared<StepGuard>(weak_from_this(), environment_.main, std::move(onDrop));
}

std::string LinuxUpdater::userAgent() const { return "TheKestrune/" + environment_.runningVersion; }

UpdateOffer LinuxUpdater::offer(const UpdateItem& item) const {
  return {item.displayVersionString, item.versionString, item.releaseNotes, item.archiveLength,
          environment_.runningVersion};
}

void LinuxUpdater::beginCycle(bool userInitiated) {
  // Each cycle takes the next id, so a late answer from an earlier cycle no longer passes
  // isCurrent.
  const std::uint64_t id = ++nextCycleID_;
  cycle_.emplace();
  cycle_->id = id;
  cycle_->userInitiated = userInitiated;
  // Published as soon as the cycle exists, because canCheckForUpdates turns false while a cycle
  // runs and is not waiting.
  changes_->notify(UpdaterSetting::canCheckForUpdates);
  if (environment_.diagnostics) environment_.diagnostics->record({DiagnosticEvent::updateCheckRequested, {}, {}});
  const auto delegate = delegate_.lock();
  std::string feedURL = delegate ? delegate->supplyFeedURL() : std::string();
  // Nothing about the machine is ever sent, whatever the delegate would allow.
  if (delegate) (void)delegate->supplySystemProfileKeys();
  // Checked before any request is made. A feed address that is not https ends the cycle with
  // insecureAddress, which is shown on a manual check.
  if (!isHttpsURL(feedURL)) {
    finishCycle(id, UpdateError::updater(UpdaterErrorCode::insecureAddress));
    return;
  }
  std::optional<std::string> skipped;
  // The skipped version applies only to background checks, so a check the user starts offers even
  // a skipped build.
  if (!userInitiated) skipped = environment_.settings->text(kSkippedVersionKey);
  // If the background task is dropped before it reports, the cycle ends as feedUnavailable.
  auto step = guard(
      [id](LinuxUpdater& self) { self.finishCycle(id, UpdateError::updater(UpdaterErrorCode::feedUnavailable)); });
  environment_.runInBackground([weakSelf = weak_from_this(), main = environment_.main,
                                transport = environment_.transport, feedURL = std::move(feedURL), agent = userAgent(),
                                key = *key_, running = runningBuild_, skipped, id, step] {
    auto result = fetchFeed(*transport, feedURL, agent, key, running, skipped);
    if (!step->complete()) return;
    // The result goes back only through the main executor, where feedArrived checks the id again.
    main->post([weakSelf, id, result = std::move(result)] {
      if (auto self = weakSelf.lock()) self->feedArrived(id, result);
    });
  });
}

void LinuxUpdater::feedArrived(std::uint64_t id, const std::expected<std::optional<UpdateItem>, UpdateError>& result) {
  if (!isCurrent(id)) return;
  if (result) {
    // Only a feed that was read and verified counts as a check; a failed one is tried again at
    // the next hourly look.
    environment_.settings->setDate(kLastCheckDateKey, environment_.now());
    changes_->notify(UpdaterSetting::lastUpdateCheckDate);
  }
  if (!result) {
    finishCycle(id, result.error());
    return;
  }
  const auto delegate = delegate_.lock();
  // A verified feed with nothing newer is reported to the delegate. It ends the cycle with
  // noUpdateFound, which finishCycle shows as up to date only on a manual check.
  if (!*result) {
    const auto none = UpdateError::updater(UpdaterErrorCode::noUpdateFound);
    if (delegate) delegate->noUpdateFound(none);
    finishCycle(id, none);
    return;
  }
  const UpdateItem& item = **result;
  cycle_->item = item;
  if (delegate) {
    // The delegate can veto the offer with an error of its own, which ends the cycle.
    if (auto review = delegate->reviewOfferedUpdate(item); !review) {
      finishCycle(id, review.error());
      return;
    }
  }
  // A manual check, or one made with automatic downloads off, asks first; only a background check
  // with automatic downloads on downloads without asking.
  if (cycle_->userInitiated || !automaticallyDownloadsUpdates()) {
    // A prompt that drops its callback counts as remind me later.
    auto step = guard([id](LinuxUpdater& self) { self.answerOffer(id, UpdateOfferAnswer::remindMeLater); });
    environment_.prompts->presentOffer(offer(item), [weakSelf = weak_from_this(), id, step](UpdateOfferAnswer answer) {
      if (!step->complete()) return;
      if (auto self = weakSelf.lock()) self->answerOffer(id, answer);
    });
    return;
  }
  beginDownload(id);
}

void LinuxUpdater::answerOffer(std::uint64_t id, UpdateOfferAnswer answer) {
  // Only the first answer counts: the cycle must still be current and hold an item that is not yet
  // downloaded.
  if (!isCurrent(id) || !cycle_->item || cycle_->stage != UpdateStage::notDownloaded) return;
  const UpdateItem item = *cycle_->item;
  const auto delegate = delegate_.lock();
  switch (answer) {
    case UpdateOfferAnswer::skipThisVersion:
      environment_.settings->setText(kSkippedVersionKey, item.versionString);
      if (delegate) delegate->userMadeUpdateChoice(UpdateChoice::skip, item, UpdateStage::notDownloaded);
      finishCycle(id, std::nullopt);
      return;
    case UpdateOfferAnswer::remindMeLater:
      if (delegate) delegate->userMadeUpdateChoice(UpdateChoice::dismiss, item, UpdateStage::notDownloaded);
      finishCycle(id, std::nullopt);
      return;
    case UpdateOfferAnswer::install:
      cycle_->userChoseInstall = true;
      if (delegate) delegate->userMadeUpdateChoice(UpdateChoice::install, item, UpdateStage::notDownloaded);
      // Checked again because the delegate's callback may have ended the cycle.
      if (isCurrent(id)) beginDownload(id);
      return;
  }
}

// ---- Download, verification and unpacking ----

void LinuxUpdater::beginDownload(std::uint64_t id) {
  if (!isCurrent(id) || !cycle_->item) return;
  const UpdateItem item = *cycle_->item;
  // An item without an archive address cannot be downloaded.
  if (!item.archiveURL) {
    finishCycle(id, UpdateError::updater(UpdaterErrorCode::downloadFailed));
    return;
  }
  const DownloadRequest request{*item.archiveURL};
  // The delegate's refusal stops the download here: the request is never sent.
  if (const auto delegate = delegate_.lock();
      delegate && delegate->updateWillDownload(item, request) != DownloadDecision::proceed) {
    finishCycle(id, UpdateError::updater(UpdaterErrorCode::downloadRefused));
    return;
  }
  // Asked again after the delegate's decision, which may have finished the cycle.
  if (!isCurrent(id)) return;
  if (!isHttpsURL(request.url)) {
    finishCycle(id, UpdateError::updater(UpdaterErrorCode::insecureAddress));
    return;
  }
  // A zero length, or one above kMaxArchiveBytes, is refused before any byte is fetched; the
  // announced length also caps the fetch below.
  if (item.archiveLength == 0 || item.archiveLength > UpdateArchive::kMaxArchiveBytes) {
    finishCycle(id, UpdateError::updater(UpdaterErrorCode::archiveLengthMismatch));
    return;
  }
  cycle_->stage = UpdateStage::downloading;
  // The shared flag is copied out so that the background task still sees a cancel after
  // finishCycle has dropped the cycle, since finishCycle raises the flag too.
  const auto cancelled = cycle_->cancelled;
  // A progress window opens only for an install the user asked for; a silent download shows none.
  if (cycle_->userChoseInstall) {
    cycle_->progressShown = true;
    environment_.prompts->presentDownloadProgress(offer(item), [weakSelf = weak_from_this(), id] {
      if (auto self = weakSelf.lock()) self->cancelDownload(id);
    });
  }
  // A dropped download task ends the cycle as extractionFailed.
  auto step = guard(
      [id](LinuxUpdater& self) { self.finishCycle(id, UpdateError::updater(UpdaterErrorCode::extractionFailed)); });
  environment_.runInBackground([weakSelf = weak_from_this(), main = environment_.main,
                                transport = environment_.transport, installer = *installer_, key = *key_,
                                agent = userAgent(), item, cancelled, id, step] {
    std::uint64_t lastReported = 0;
    // Reports about every hundredth of the archive, but no more often than every 64 KiB: a
    // 10,000,000-byte archive reports every 100,000 bytes and a 1,000,000-byte one every 65,536
    // bytes. The final count is always reported.
    const std::uint64_t reportEvery = std::max<std::uint64_t>(item.archiveLength / 100, 64 * 1024);
    const auto progress = [&](std::uint64_t received) {
      if (received - lastReported < reportEvery && received != item.archiveLength) return;
      lastReported = received;
      main->post([weakSelf, id, received, total = item.archiveLength] {
        if (auto self = weakSelf.lock()) self->downloadProgress(id, received, total);
      });
    };
    std::expected<void, UpdateError> result;
    // Capped at the announced length: an archive that runs longer is stopped there.
    const auto archive = BoundedFetch::run(*transport, *item.archiveURL, agent, std::chrono::milliseconds(0),
                                           item.archiveLength, progress, [&] { return cancelled->load(); });
    // Each failure maps to an updater code; too large means the archive ran past its announced
    // length.
    if (!archive) {
      switch (archive.error()) {
        case BoundedFetch::Failure::insecureAddress:
          result = std::unexpected(UpdateError::updater(UpdaterErrorCode::insecureAddress));
          break;
        case BoundedFetch::Failure::tooLarge:
          result = std::unexpected(UpdateError::updater(UpdaterErrorCode::archiveLengthMismatch));
          break;
        case BoundedFetch::Failure::unavailable:
        case BoundedFetch::Failure::cancelled:
          result = std::unexpected(UpdateError::updater(UpdaterErrorCode::downloadFailed));
          break;
      }
    } else if (auto verified = UpdateArchive::verify(*archive, item.archiveLength, key, item.archiveSignature);
               !verified) {
      result = std::unexpected(UpdateError::updater(verified.error()));
    } else if (cancelled->load()) {
      // A cancel that arrives after the fetch still stops the archive before it is staged.
      result = std::unexpected(UpdateError::updater(UpdaterErrorCode::downloadFailed));
    } else if (auto staged = installer.stage(*archive, item.versionString); !staged) {
      result = std::unexpected(UpdateError::updater(staged.error()));
    }
    if (!step->complete()) return;
    main->post([weakSelf, id, result = std::move(result)] {
      if (auto self = weakSelf.lock()) self->downloadFinished(id, result);
    });
  });
}

void LinuxUpdater::downloadProgress(std::uint64_t id, std::uint64_t received, std::uint64_t total) {
  // Progress is dropped for a silent download, or once the cycle is no longer downloading.
  if (isCurrent(id) && cycle_->progressShown && cycle_->stage == UpdateStage::downloading) {
    environment_.prompts->showDownloadProgress(received, total);
  }
}

void LinuxUpdater::cancelDownload(std::uint64_t id) {
  // Only raises the flag: the background task stops, and downloadFinished then ends the cycle
  // without an error.
  if (isCurrent(id) && cycle_->stage == UpdateStage::downloading) cycle_->cancelled->store(true);
}

void LinuxUpdater::downloadFinished(std::uint64_t id, const std::expected<void, UpdateError>& result) {
  if (!isCurrent(id) || !cycle_->item) return;
  const UpdateItem item = *cycle_->item;
  // The progress window closes before any outcome is handled, and the flag is cleared so that
  // finishCycle does not dismiss it a second time.
  if (cycle_->progressShown) {
    cycle_->progressShown = false;
    environment_.prompts->dismissDownloadProgress();
  }
  const auto delegate = delegate_.lock();
  // A cancelled download is no error: files staged despite the cancel are discarded, and the
  // delegate is told.
  if (cycle_->cancelled->load()) {
    if (result) discardInBackground(item.versionString);
    if (delegate) delegate->downloadCancelled(item);
    finishCycle(id, std::nullopt);
    return;
  }
  if (!result) {
    finishCycle(id, result.error());
    return;
  }
  // A different build prepared earlier is discarded, since only one prepared build is kept.
  if (prepared_ && prepared_->versionString != item.versionString) discardInBackground(prepared_->versionString);
  setPrepared(item);
  cycle_->stage = UpdateStage::readyToInstall;
  if (delegate) delegate->updateExtracted(item);
  // The delegate may have ended the cycle inside updateExtracted.
  if (!isCurrent(id)) return;
  if (cycle_->userChoseInstall) {
    presentReady(id);
    return;
  }
  // Downloaded without asking: the delegate installs it when the application is idle.
  const bool taken = delegate && delegate->installOnQuitRequested(item, [weakSelf = weak_from_this(), id] {
    if (auto self = weakSelf.lock()) self->installNow(id);
  });
  if (!isCurrent(id)) return;
  // When the delegate takes the build, the cycle stays open and waits for idle, which keeps
  // canCheckForUpdates true; otherwise the prepared build waits for the quit.
  if (taken) {
    setWaiting(true);
  } else {
    finishCycle(id, std::nullopt);  // it installs when the application quits
  }
}

// ---- Installation ----

void LinuxUpdater::presentReady(std::uint64_t id) {
  // readyPromptOpen keeps a second ready prompt from opening while one is shown, for example when
  // checkForUpdates brings a waiting install forward.
  if (!isCurrent(id) || !cycle_->item || cycle_->stage != UpdateStage::readyToInstall || cycle_->readyPromptOpen) {
    return;
  }
  cycle_->readyPromptOpen = true;
  // A dropped prompt counts as install on quit.
  auto step = guard([id](LinuxUpdater& self) { self.answerReady(id, ReadyToInstallAnswer::installOnQuit); });
  environment_.prompts->presentReadyToInstall(offer(*cycle_->item),
                                              [weakSelf = weak_from_this(), id, step](ReadyToInstallAnswer answer) {
                                                if (!step->complete()) return;
                                                if (auto self = weakSelf.lock()) self->answerReady(id, answer);
                                              });
}

void LinuxUpdater::answerReady(std::uint64_t id, ReadyToInstallAnswer answer) {
  if (!isCurrent(id) || !cycle_->item || cycle_->stage != UpdateStage::readyToInstall) return;
  cycle_->readyPromptOpen = false;
  const UpdateItem item = *cycle_->item;
  const auto delegate = delegate_.lock();
  if (answer == ReadyToInstallAnswer::installOnQuit) {
    if (delegate) delegate->userMadeUpdateChoice(UpdateChoice::dismiss, item, UpdateStage::readyToInstall);
    finishCycle(id, std::nullopt);  // the prepared build stays for the quit
    return;
  }
  // Leaving the wait first makes canCheckForUpdates report the cycle as busy again.
  setWaiting(false);
  if (delegate) delegate->userMadeUpdateChoice(UpdateChoice::install, item, UpdateStage::readyToInstall);
  if (!isCurrent(id)) return;
  // The delegate may postpone the install and call installNow later through this callback;
  // otherwise it installs at once.
  const bool postponed = delegate && delegate->postponeRelaunch(item, [weakSelf = weak_from_this(), id] {
    if (auto self = weakSelf.lock()) self->installNow(id);
  });
  if (!postponed) installNow(id);
}

void LinuxUpdater::installNow(std::uint64_t id) {
  // installing keeps the same cycle from starting a second install, for example when a postponed
  // callback arrives after the install has begun.
  if (!isCurrent(id) || !cycle_->item || cycle_->stage != UpdateStage::readyToInstall || cycle_->installing) return;
  // Only through the idle gate: the coordinator reserved the application for this.
  if (!environment_.workState->isInstallationReserved()) {
    finishCycle(id, UpdateError::updater(UpdaterErrorCode::installationCancelled));
    return;
  }
  setWaiting(false);
  cycle_->installing = true;
  cycle_->stage = UpdateStage::installing;
  // A dropped install task ends the cycle as installationFailed.
  auto step = guard(
      [id](LinuxUpdater& self) { self.finishCycle(id, UpdateError::updater(UpdaterErrorCode::installationFailed)); });
  environment_.runInBackground([weakSelf = weak_from_this(), main = environment_.main, installer = *installer_,
                                build = cycle_->item->versionString, id, step] {
    std::expected<void, UpdateError> result;
    if (auto installed = installer.install(build); !installed) {
      result = std::unexpected(UpdateError::updater(installed.error()));
    }
    if (!step->complete()) return;
    main->post([weakSelf, id, result = std::move(result)] {
      if (auto self = weakSelf.lock()) self->installFinished(id, result);
    });
  });
}

void LinuxUpdater::installFinished(std::uint64_t id, const std::expected<void, UpdateError>& result) {
  if (!isCurrent(id)) return;
  // The prepared build is forgotten after success or when its staged files are missing; any other
  // failure keeps it for another try.
  if (result || result.error().is(UpdaterErrorCode::preparedUpdateUnavailable)) setPrepared(std::nullopt);
  // The cycle ends before the relaunch, so a quit waiting in afterRunningInstall_ is released
  // here.
  finishCycle(id, result ? std::nullopt : std::optional<UpdateError>(result.error()));
  if (!result) return;
  // Into the new build: start it (it waits until this process let go of the single-instance
  // lock), then leave through the application's own quit path. When it cannot be started this
  // build keeps running and says so; the new one starts at the next launch.
  if (!environment_.relaunch) return;
  if (!environment_.relaunch(installer_->layout().launcher())) {
    environment_.prompts->presentCheckFailed(UpdateError::updater(UpdaterErrorCode::relaunchFailed));
    return;
  }
  if (environment_.requestQuit) environment_.requestQuit();
}

void LinuxUpdater::applicationWillTerminate() {
  // At quit, installs only with a prepared build and a held reservation, and runs the install
  // directly on this thread.
  if (!started_ || !prepared_ || !environment_.workState->isInstallationReserved()) return;
  if (cycle_ && cycle_->installing) return;  // already under way
  const std::string build = prepared_->versionString;
  // Cleared first so that nothing installs it again. The settings record is removed only after
  // success or when nothing was staged.
  prepared_.reset();
  const auto result = installer_->install(build);
  if (result || result.error() == UpdaterErrorCode::preparedUpdateUnavailable) forgetRecordedPrepared(build);
  if (cycle_) {
    finishCycle(cycle_->id, result ? std::nullopt : std::optional<UpdateError>(UpdateError::updater(result.error())));
  }
}

std::function<void()> LinuxUpdater::completeByDeadline(std::function<void()> completion) {
  struct Pending {
    std::function<void()> completion;
    void complete() {
      // exchange empties the completion before calling it, so between them the deadline and the
      // install's end complete only once.
      if (completion) std::exchange(completion, nullptr)();
    }
  };
  const auto pending = std::make_shared<Pending>(Pending{std::move(completion)});
  // When the deadline wins, terminationInstallCutOff_ records that the install was cut off; when
  // the install has already completed, the timer does nothing.
  environment_.main->postAfter(environment_.terminationInstallDeadline, [weak = weak_from_this(), pending] {
    if (!pending->completion) return;
    if (const auto self = weak.lock()) self->terminationInstallCutOff_ = true;
    pending->complete();
  });
  return [pending] { pending->complete(); };
}

void LinuxUpdater::installAtTermination(std::function<void()> completion) {
  // Three cases: an idle-gate install is already running, there is nothing to install, or a
  // prepared build is installed now.
  if (started_ && cycle_ && cycle_->installing) {
    // The idle gate's install is under way on the update queue, whose worker the exit would
    // join: the quit waits for it as for an install of its own, no longer than the deadline.
    afterRunningInstall_ = completeByDeadline(std::move(completion));
    return;
  }
  if (!started_ || !prepared_ || !environment_.workState->isInstallationReserved()) {
    // With nothing to install, the completion still runs, but posted rather than called here.
    environment_.main->post(std::move(completion));
    return;
  }
  const std::string build = prepared_->versionString;
  // Gone from memory, so that nothing installs it again in this process; recorded until it is
  // installed, so that a start after a cut-off install finds it.
  prepared_.reset();
  // The cycle id is captured so that the cycle current at the start, if any, is finished with the
  // install's result.
  const std::optional<std::uint64_t> cycle = cycle_ ? std::optional(cycle_->id) : std::nullopt;
  // Whichever comes first on the main thread, the install's end or the deadline, completes.
  const auto finish = completeByDeadline(std::move(completion));
  environment_.runInBackground(
      [installer = *installer_, build, main = environment_.main, weak = weak_from_this(), cycle, finish] {
        const auto result = installer.install(build);
        main->post([weak, build, cycle, result, finish] {
          if (const auto self = weak.lock()) {
            // As in applicationWillTerminate, the record stays after any other failure, so the
            // next start can find the build through recordedPrepared.
            if (result || result.error() == UpdaterErrorCode::preparedUpdateUnavailable) {
              self->forgetRecordedPrepared(build);
            }
            if (cycle) {
              self->finishCycle(
                  *cycle, result ? std::nullopt : std::optional<UpdateError>(UpdateError::updater(result.error())));
            }
          }
          // The completion runs even when the updater is gone by then.
          finish();
        });
      });
}

void LinuxUpdater::finishCycle(std::uint64_t id, const std::optional<UpdateError>& error) {
  if (!isCurrent(id)) return;
  // The cycle is taken out and cleared before any prompt or delegate call, so those calls see no
  // cycle and may start a new one.
  const Cycle cycle = std::move(*cycle_);
  cycle_.reset();
  // Raising its flag stops any background download still running for this cycle.
  cycle.cancelled->store(true);
  if (cycle.progressShown) environment_.prompts->dismissDownloadProgress();
  changes_->notify(UpdaterSetting::canCheckForUpdates);
  // Only a manual check shows an outcome, and only when there is an error; a cycle that ends
  // without one shows nothing.
  if (cycle.userInitiated && error) {
    if (error->is(UpdaterErrorCode::noUpdateFound)) {
      environment_.prompts->presentUpToDate(environment_.runningVersion);
    } else {
      environment_.prompts->presentCheckFailed(*error);
    }
  }
  if (const auto delegate = delegate_.lock()) delegate->updateCycleFinished(error);
  // A quit waiting on a running install is completed here, once.
  if (afterRunningInstall_) std::exchange(afterRunningInstall_, nullptr)();
}

void LinuxUpdater::setWaiting(bool waiting) {
  // An unchanged value publishes nothing.
  if (!cycle_ || cycle_->waitingForIdleInstall == waiting) return;
  cycle_->waitingForIdleInstall = waiting;
  changes_->notify(UpdaterSetting::canCheckForUpdates);
}

void LinuxUpdater::discardInBackground(const std::string& build) {
  environment_.runInBackground([installer = *installer_, build] { installer.discard(build); });
}

void LinuxUpdater::setPrepared(std::optional<UpdateItem> item) {
  if (!item) {
    // Clearing also forgets the settings record, but only if it still names this build.
    if (prepared_) forgetRecordedPrepared(prepared_->versionString);
    prepared_.reset();
    return;
  }
  prepared_ = std::move(item);
  // Recorded so that a later start can adopt the build through recordedPrepared.
  environment_.settings->setText(kPreparedBuildKey, prepared_->versionString);
  environment_.settings->setText(kPreparedVersionKey, prepared_->displayVersionString);
}

void LinuxUpdater::forgetRecordedPrepared(const std::string& build) {
  if (environment_.settings->text(kPreparedBuildKey) != build) return;  // a newer build took its place
  environment_.settings->remove(kPreparedBuildKey);
  environment_.settings->remove(kPreparedVersionKey);
}

std::optional<UpdateItem> LinuxUpdater::recordedPrepared() const {
  const auto build = environment_.settings->text(kPreparedBuildKey);
  // A recorded string that yields no build number counts as nothing recorded. With build 120
  // running, a recorded 121 is returned and a recorded 120 is not.
  const auto number = build ? UpdateFeed::buildNumber(*build) : std::nullopt;
  // One this build already is, or has passed, is not an update any more.
  if (!number || *number <= runningBuild_) return std::nullopt;
  UpdateItem item;
  item.versionString = *build;
  // Falls back to the build string when no display version was recorded.
  item.displayVersionString = environment_.settings->text(kPreparedVersionKey).value_or(*build);
  return item;
}

void LinuxUpdater::adoptStaged(const std::optional<UpdateItem>& item) {
  if (prepared_) return;  // a cycle of this run prepared one meanwhile
  // When the leftover clean-up kept nothing, the stale record is removed so that later starts do
  // not look for it.
  if (!item) {
    if (const auto build = environment_.settings->text(kPreparedBuildKey)) forgetRecordedPrepared(*build);
    return;
  }
  prepared_ = item;
  // The delegate learns of the adopted build as if it had just been extracted.
  if (const auto delegate = delegate_.lock()) delegate->updateExtracted(*item);
}

}  // namespace kestrune
