/*
 * Tests AppUpdateCoordinator, which sits between the application and an update engine. It checks
 * the bundle's update configuration, starts the engine once, mirrors its settings on the main
 * executor, and runs manual checks. It also vets offered updates and downloads against the policy
 * and schedules installation through a shared work state that holds back a relaunch while work is
 * active. ScriptedUpdater stands in for the engine, and a ManualMainExecutor for the main thread;
 * the tests run its pending tasks and move its clock by hand, so each asynchronous step is
 * observed explicitly. Fixture wires these parts into the coordinator's Environment and records
 * notices, reservation releases and diagnostics. Across the tests, an installation reservation
 * blocks new work and checks, and any callback that changes the situation disarms a scheduled
 * installation.
 */
#include "shell/app_update_coordinator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/update_signature.hpp"
#include "support/recording_diagnostics.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using C = AppUpdateCoordinator;

// The engine as a script: it records what the coordinator asks of it and answers with whatever
// the test put in its fields. Its callbacks are driven by the test, through the delegate.
class ScriptedUpdater final : public Updater {
 public:
  // What start returns; default-constructed, which holds a value and so means success.
  std::expected<void, UpdateError> startResult;
  int starts = 0;
  int interactiveChecks = 0;
  int backgroundChecks = 0;
  bool session = false;
  bool canCheck = true;
  bool automaticChecks = false;
  bool automaticDownloads = true;
  // A fixed, non-empty last check date, so the test can see the mirrored date being copied once
  // the mirrors arrive.
  std::optional<std::chrono::system_clock::time_point> lastCheck = std::chrono::system_clock::time_point(100h);
  // Set by the fixture's factory to whatever the coordinator hands to makeUpdater.
  std::weak_ptr<UpdaterDelegate> delegate;

  std::expected<void, UpdateError> start() override {
    ++starts;
    return startResult;
  }
  void checkForUpdates() override { ++interactiveChecks; }
  void checkForUpdatesInBackground() override { ++backgroundChecks; }
  bool sessionInProgress() const override { return session; }
  bool canCheckForUpdates() const override { return canCheck; }
  bool automaticallyChecksForUpdates() const override { return automaticChecks; }
  // Both setters notify through the hub after changing the value, and the hub is what the
  // coordinator's mirrors follow.
  void setAutomaticallyChecksForUpdates(bool value) override {
    automaticChecks = value;
    hub->notify(UpdaterSetting::automaticallyChecksForUpdates);
  }
  bool automaticallyDownloadsUpdates() const override { return automaticDownloads; }
  void setAutomaticallyDownloadsUpdates(bool value) override {
    automaticDownloads = value;
    hub->notify(UpdaterSetting::automaticallyDownloadsUpdates);
  }
  std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override { return lastCheck; }
  UpdaterChangeHub& changes() override { return *hub; }

  // Each scripted updater has its own hub, and changes hands out a reference to it.
  std::shared_ptr<UpdaterChangeHub> hub = UpdaterChangeHub::make();
};

// A fixed 32-byte key, base64-encoded so it can sit in the bundle settings as the public key.
std::string testKey() {
  Bytes bytes;
  for (int i = 1; i <= 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return UpdateSignature::encodeBase64(bytes);
}

// The configuration the coordinator accepts: the policy's feed address, a public key, a required
// signed feed, verification before extraction and a zero failure expiry. Removing the key is
// enough to leave updates unconfigured.
UpdateBundleSettings strictBundle() {
  return {{std::string(AppUpdatePolicy::kFeedURLKey), AppUpdatePolicy::feedURL()},
          {std::string(AppUpdatePolicy::kPublicKeyKey), testKey()},
          {std::string(AppUpdatePolicy::kRequireSignedFeedKey), true},
          {std::string(AppUpdatePolicy::kVerifyBeforeExtractionKey), true},
          {std::string(AppUpdatePolicy::kFailureExpiryKey), 0.0}};
}

// An offered item whose archive address is the policy's installer address for the same build,
// which is the only shape reviewOfferedUpdate accepts.
UpdateItem item(std::string build) {
  UpdateItem i;
  i.archiveURL = AppUpdatePolicy::installerURL(build);
  i.versionString = std::move(build);
  return i;
}

UpdateError updaterError(UpdaterErrorCode code) { return UpdateError::updater(code); }

// Builds one coordinator over scripted parts. The tests change busy, managedBySystem and the
// updater's fields between calls, then read back the counters and the recorded notices.
struct Fixture {
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<KestruneUpdateWorkState> work = KestruneUpdateWorkState::make(main);
  std::shared_ptr<testing::RecordingDiagnostics> diagnostics = std::make_shared<testing::RecordingDiagnostics>();
  std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
  int factoryCalls = 0;
  bool managedBySystem = false;
  bool busy = false;
  int releases = 0;
  std::vector<std::pair<std::string, std::string>> notices;
  std::function<void()> closeNotice;
  std::shared_ptr<C> coordinator;

  explicit Fixture(UpdateBundleSettings bundle = strictBundle()) {
    // The first hook reports extra work through busy, and the third counts each time it runs,
    // which the tests read as releases of the installation reservation.
    work->setLifecycleHooks({[this] { return busy; }, [] { return true; }, [this] { ++releases; }});
    C::Environment environment;
    environment.main = main;
    // Time comes from the manual executor's clock, so advance moves both the scheduled tasks and
    // the coordinator's idea of now.
    environment.now = [this] { return main->clock().now(); };
    environment.workState = work;
    environment.bundle = std::move(bundle);
    environment.installationIsManagedBySystem = [this] { return managedBySystem; };
    // Counts factory calls and returns the same scripted updater each time, keeping the delegate
    // it was given.
    environment.makeUpdater = [this](std::weak_ptr<UpdaterDelegate> delegate) -> std::shared_ptr<Updater> {
      ++factoryCalls;
      updater->delegate = std::move(delegate);
      return updater;
    };
    // Records each notice and keeps only the latest close callback; calling it ends the work token
    // the notice holds.
    environment.showNotice = [this](const std::string& title, const std::string& text, std::function<void()> closed) {
      notices.emplace_back(title, text);
      closeNotice = std::move(closed);
    };
    environment.diagnostics = diagnostics;
    coordinator = C::make(std::move(environment));
  }

  // start calls the engine synchronously; running the pending tasks afterwards also delivers the
  // mirrored settings, so each test begins from a settled state.
  void startRunning() {
    coordinator->start();
    main->runPending();
    ASSERT_EQ(updater->starts, 1);
  }
  // Puts a scheduled installation in place: the relaunch is postponed while work runs.
  std::optional<KestruneUpdateWorkState::WorkToken> postponeWhileBusy(const std::string& build, int& calls) {
    // Holds a work token so the application is busy; postponeRelaunch then returns true, meaning
    // the relaunch waits, and the caller keeps the token to end the work later.
    auto token = work->beginWork();
    EXPECT_TRUE(coordinator->postponeRelaunch(item(build), [&calls] { ++calls; }));
    return token;
  }
  // Counts completed update-check diagnostics that report a timeout, which a reservation held past
  // its limit produces.
  int timeouts() const {
    int n = 0;
    for (const auto& r : diagnostics->records()) {
      if (r.event == DiagnosticEvent::updateCheckCompleted && r.failure == DiagnosticFailureKind::timeout) ++n;
    }
    return n;
  }
};

TEST(AppUpdateCoordinatorStart, StartsOnceAndMirrorsTheEngineAsynchronously) {
  Fixture f;
  EXPECT_EQ(f.coordinator->status(), C::kInitialStatus);
  f.coordinator->start();
  // The second start is ignored: one factory call and one engine start in all.
  f.coordinator->start();
  EXPECT_EQ(f.factoryCalls, 1);
  EXPECT_EQ(f.updater->starts, 1);
  EXPECT_TRUE(f.coordinator->isConfigured());
  // The mirrors arrive a turn later.
  EXPECT_TRUE(f.coordinator->canCheckForUpdates());
  EXPECT_TRUE(f.coordinator->automaticChecks());
  EXPECT_FALSE(f.coordinator->automaticInstallation());
  EXPECT_FALSE(f.coordinator->lastCheckDate());
  f.main->runPending();
  EXPECT_FALSE(f.coordinator->automaticChecks());
  EXPECT_TRUE(f.coordinator->automaticInstallation());
  EXPECT_EQ(f.coordinator->lastCheckDate(), f.updater->lastCheck);

  // A change made through the engine's controller reaches the mirror only after the next turn of
  // the main executor.
  f.coordinator->controller()->setAutomaticallyChecksForUpdates(true);
  EXPECT_FALSE(f.coordinator->automaticChecks());
  f.main->runPending();
  EXPECT_TRUE(f.coordinator->automaticChecks());
}

TEST(AppUpdateCoordinatorStart, UpdatesStayOffWithoutAStrictConfigurationOrUnderAPackageManager) {
  auto bundle = strictBundle();
  // Without a public key the bundle no longer counts as a strict configuration.
  bundle.erase(std::string(AppUpdatePolicy::kPublicKeyKey));
  struct Case {
    std::string name;
    UpdateBundleSettings bundle;
    bool managed;
    std::string_view status;
    std::string_view notice;
  };
  const std::vector<Case> cases = {
      {"no signing key", bundle, false, C::kNotConfiguredStatus, C::kNoticeText},
      {"installed system-wide", strictBundle(), true, C::kManagedBySystemStatus, C::kManagedBySystemStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.bundle);
    f.managedBySystem = c.managed;
    f.coordinator->start();
    EXPECT_FALSE(f.coordinator->isConfigured());
    EXPECT_EQ(f.coordinator->status(), c.status);
    // Neither case builds the engine, so there is no controller to hand out.
    EXPECT_EQ(f.factoryCalls, 0);
    EXPECT_FALSE(f.coordinator->controller());
    // Each manual check shows the notice while holding a work token.
    f.coordinator->checkForUpdates();
    ASSERT_EQ(f.notices.size(), 1U);
    EXPECT_EQ(f.notices[0].first, C::kNoticeTitle);
    EXPECT_EQ(f.notices[0].second, c.notice);
    EXPECT_EQ(f.work->activeWorkCount(), 1U);
    f.closeNotice();
    EXPECT_EQ(f.work->activeWorkCount(), 0U);
    // While reserved, no token is given, and so no notice is shown.
    ASSERT_TRUE(f.work->reserveInstallationIfIdle());
    f.coordinator->checkForUpdates();
    EXPECT_EQ(f.notices.size(), 1U);
  }
}

TEST(AppUpdateCoordinatorStart, AFailedEngineStartDropsTheEngineForGood) {
  Fixture f;
  // A failed engine start leaves the coordinator unconfigured. Later checks show the notice
  // instead of retrying, so the engine still has only one start.
  f.updater->startResult = std::unexpected(updaterError(UpdaterErrorCode::notConfigured));
  f.coordinator->start();
  EXPECT_FALSE(f.coordinator->controller());
  EXPECT_FALSE(f.coordinator->isConfigured());
  EXPECT_EQ(f.coordinator->status(), C::kStartFailedStatus);
  f.main->runPending();
  f.coordinator->checkForUpdates();
  EXPECT_EQ(f.notices.size(), 1U);
  EXPECT_EQ(f.updater->starts, 1);
}

TEST(AppUpdateCoordinatorStart, AStartDuringAnInstallationWaitsAndADeferredCheckRunsOnceStarted) {
  Fixture f;
  // With a reservation held, start is deferred rather than refused.
  ASSERT_TRUE(f.work->reserveInstallationIfIdle());
  f.coordinator->start();
  EXPECT_EQ(f.updater->starts, 0);
  f.coordinator->checkForUpdates();  // refused outright while reserved
  // Shutting down while start is deferred drops it: once the reservation is released, a check
  // neither starts the engine nor queues anything.
  f.coordinator->shutDown();
  f.work->releaseInstallationReservation();
  f.coordinator->checkForUpdates();  // stopped: never starts, nothing deferred
  EXPECT_EQ(f.updater->starts, 0);

  Fixture g;
  g.busy = true;
  // A pending install request also defers start; cancelling it lets the next check start the
  // engine at once and carry the check on.
  ASSERT_TRUE(g.work->requestInstallationWhenIdle([] {}));
  g.coordinator->start();
  EXPECT_EQ(g.updater->starts, 0);
  g.work->cancelPendingInstallation();
  g.coordinator->checkForUpdates();
  EXPECT_EQ(g.updater->starts, 1);
  // The deferred check went on at once into a prepared check.
  EXPECT_TRUE(g.coordinator->isBusy());
  // The prepared check runs on the next turn as one interactive engine check and sets the checking
  // status.
  g.main->runPending();
  EXPECT_EQ(g.updater->interactiveChecks, 1);
  EXPECT_EQ(g.coordinator->status(), C::kCheckingStatus);
}

TEST(AppUpdateCoordinatorChecks, EachBranchOfAManualCheck) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    int interactive;
    bool busyAfterCall;
    std::string_view status;
  };
  // Only a plain check stays busy between the call and the next turn. A session that can check is
  // brought forward at once and keeps the status unchanged, while a prepared build is presented
  // through the same interactive call.
  const std::vector<Case> cases = {
      {"a plain check is prepared", [](Fixture&) {}, 1, true, C::kCheckingStatus},
      {"a session that can check is brought forward", [](Fixture& f) { f.updater->session = true; }, 1, false,
       C::kInitialStatus},
      {"a session that cannot check is left alone",
       [](Fixture& f) {
         f.updater->session = true;
         f.updater->canCheck = false;
       },
       0, false, C::kInitialStatus},
      {"a prepared build is presented directly", [](Fixture& f) { f.coordinator->updateExtracted(item("57")); }, 1,
       false, C::kInitialStatus},
      {"an installation waiting for idle refuses the prepared check",
       [](Fixture& f) {
         f.busy = true;
         ASSERT_TRUE(f.work->requestInstallationWhenIdle([] {}));
       },
       0, false, C::kInitialStatus},
      {"a reservation refuses everything", [](Fixture& f) { ASSERT_TRUE(f.work->reserveInstallationIfIdle()); }, 0,
       false, C::kInitialStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.startRunning();
    c.arrange(f);
    // isBusy is read right after the call and again after the pending turn; every case is idle
    // after the turn, and no notice is shown because the engine is configured.
    f.coordinator->checkForUpdates();
    EXPECT_EQ(f.coordinator->isBusy(), c.busyAfterCall);
    f.main->runPending();
    EXPECT_FALSE(f.coordinator->isBusy());
    EXPECT_EQ(f.updater->interactiveChecks, c.interactive);
    EXPECT_EQ(f.updater->backgroundChecks, 0);
    EXPECT_EQ(f.coordinator->status(), c.status);
    EXPECT_TRUE(f.notices.empty());
  }
}

TEST(AppUpdateCoordinatorChecks, APreparedCheckWaitsTenSecondsForARunningSessionThenGivesUp) {
  Fixture f;
  f.startRunning();
  f.coordinator->checkForUpdates();
  f.updater->session = true;  // a scheduled check began meanwhile
  f.main->runPending();
  EXPECT_TRUE(f.coordinator->isBusy());
  // The prepared check keeps polling the session: it is still busy at 9.9 s and gives up at
  // exactly ten seconds, with no check run and nothing left queued.
  f.main->advance(9900ms);
  EXPECT_TRUE(f.coordinator->isBusy());
  f.main->advance(100ms);
  EXPECT_FALSE(f.coordinator->isBusy());
  EXPECT_EQ(f.updater->interactiveChecks, 0);
  EXPECT_EQ(f.coordinator->status(), C::kInitialStatus);
  EXPECT_EQ(f.main->pendingCount(), 0U);

  // A session that ends in time lets the check go on at the next look.
  Fixture g;
  g.startRunning();
  g.coordinator->checkForUpdates();
  g.updater->session = true;
  g.main->runPending();
  // The session ends after three seconds, and the next poll, within 100 ms, finds it idle and runs
  // the check.
  g.main->advance(3s);
  g.updater->session = false;
  g.main->advance(100ms);
  EXPECT_FALSE(g.coordinator->isBusy());
  EXPECT_EQ(g.updater->interactiveChecks, 1);
  EXPECT_EQ(g.coordinator->status(), C::kCheckingStatus);
}

TEST(AppUpdateCoordinatorChecks, ShuttingDownCancelsTheCheckAndForgetsThePreparedBuild) {
  Fixture f;
  f.startRunning();
  f.coordinator->updateExtracted(item("57"));
  // shutDown forgets the prepared build as well as stopping the coordinator.
  f.coordinator->shutDown();
  EXPECT_FALSE(f.coordinator->installation().preparedBuild);

  Fixture g;
  g.startRunning();
  g.coordinator->checkForUpdates();
  // Shutting down between preparing and running the check cancels it, so the pending turn calls
  // nothing.
  g.coordinator->shutDown();
  g.main->runPending();
  EXPECT_EQ(g.updater->interactiveChecks, 0);
}

TEST(AppUpdateCoordinatorCallbacks, FixedAnswersSendNothingAndAskNothing) {
  Fixture f;
  // These answers never consult the engine or the configuration: the feed address is the policy's
  // own, no profile keys are sent, and neither the permission prompt nor release notes are wanted.
  EXPECT_EQ(f.coordinator->supplyFeedURL(), AppUpdatePolicy::feedURL());
  EXPECT_TRUE(f.coordinator->supplySystemProfileKeys().empty());
  EXPECT_FALSE(f.coordinator->permissionPromptWanted());
  EXPECT_FALSE(f.coordinator->releaseNotesWanted());
}

TEST(AppUpdateCoordinatorCallbacks, OfferedUpdatesAreRefusedUnlessAFullUpdateFromTheInstallerAddress) {
  Fixture f;
  // The unchanged item passes. Each case alters one property and must be refused with the
  // update-policy domain, code 1 and the refusal text.
  EXPECT_TRUE(f.coordinator->reviewOfferedUpdate(item("57")));
  struct Case {
    std::string name;
    std::function<void(UpdateItem&)> change;
  };
  const std::vector<Case> cases = {
      {"delta", [](UpdateItem& i) { i.isDeltaUpdate = true; }},
      {"information only", [](UpdateItem& i) { i.isInformationOnly = true; }},
      {"another archive address", [](UpdateItem& i) { i.archiveURL = *AppUpdatePolicy::installerURL("58"); }},
      {"no archive address", [](UpdateItem& i) { i.archiveURL.reset(); }},
      {"a build with a leading zero",
       [](UpdateItem& i) {
         i.versionString = "057";
         i.archiveURL =
             "https://www.ambervale.com/wp-json/ambervale-apps/v1/apps/the-kestrune/releases/057/"
             "installer.tar.xz";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offered = item("57");
    c.change(offered);
    const auto review = f.coordinator->reviewOfferedUpdate(offered);
    ASSERT_FALSE(review);
    EXPECT_EQ(review.error().domain, UpdateErrorDomain::updatePolicy);
    EXPECT_EQ(review.error().code, 1);
    EXPECT_EQ(review.error().description, C::kRefusalText);
  }
}

TEST(AppUpdateCoordinatorCallbacks, ADownloadFromAnywhereElseIsRefusedByTheAnswer) {
  Fixture f;
  // A permitted download drops the prepared build, releases the reservation once through the hook
  // and sets the downloading status.
  f.coordinator->updateExtracted(item("57"));
  ASSERT_TRUE(f.work->reserveInstallationIfIdle());
  EXPECT_EQ(f.coordinator->updateWillDownload(item("58"), {*AppUpdatePolicy::installerURL("58")}),
            DownloadDecision::proceed);
  EXPECT_EQ(f.coordinator->status(), C::kDownloadingStatus);
  EXPECT_FALSE(f.coordinator->installation().preparedBuild);
  EXPECT_FALSE(f.work->isInstallationReserved());
  EXPECT_EQ(f.releases, 1);

  Fixture g;
  // Both the download address and the item's own archive address must be the installer address;
  // either one elsewhere is refused and leaves the status unchanged.
  EXPECT_EQ(g.coordinator->updateWillDownload(item("58"), {"https://mirror.example/58/installer.tar.xz"}),
            DownloadDecision::refuse);
  auto wrongItem = item("58");
  wrongItem.archiveURL = "https://mirror.example/58/installer.tar.xz";
  EXPECT_EQ(g.coordinator->updateWillDownload(wrongItem, {*AppUpdatePolicy::installerURL("58")}),
            DownloadDecision::refuse);
  EXPECT_EQ(g.coordinator->status(), C::kInitialStatus);
}

TEST(AppUpdateCoordinatorCallbacks, TheCycleEndDecidesStatusAndPreparedBuildFromOneDomain) {
  struct Case {
    std::string name;
    std::optional<UpdateError> error;
    bool keepsBuild;
    std::string_view status;
  };
  // Only the engine's own codes for no update, an unavailable prepared update and a cancelled
  // installation drop the build. The same numbers under another domain keep it, and every error
  // other than none gives a failure status unless it is the engine's cancellation.
  const std::vector<Case> cases = {
      {"no error", std::nullopt, true, C::kInitialStatus},
      {"no update found", updaterError(UpdaterErrorCode::noUpdateFound), false, C::kInitialStatus},
      {"prepared update unavailable", updaterError(UpdaterErrorCode::preparedUpdateUnavailable), false,
       C::kFailedToFinishStatus},
      {"installation cancelled", updaterError(UpdaterErrorCode::installationCancelled), false,
       C::kInstallationCancelledStatus},
      {"download failed", updaterError(UpdaterErrorCode::downloadFailed), true, C::kFailedToFinishStatus},
      {"the policy's refusal", UpdateError{UpdateErrorDomain::updatePolicy, 1, "refused"}, true,
       C::kFailedToFinishStatus},
      // The same numbers from another domain mean nothing of the engine's: the build stays, and
      // so "cancelled" is not claimed either.
      {"4007 of another domain", UpdateError{UpdateErrorDomain::updatePolicy, 4007, "x"}, true,
       C::kFailedToFinishStatus},
      {"1001 of another domain", UpdateError{UpdateErrorDomain::updatePolicy, 1001, "x"}, true,
       C::kFailedToFinishStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.coordinator->updateExtracted(item("57"));
    // Every cycle end replaces the callback generation, so installation callbacks scheduled before
    // it no longer run, and it also releases the reservation.
    const Uuid before = f.coordinator->installation().callbackGeneration;
    ASSERT_TRUE(f.work->reserveInstallationIfIdle());
    f.coordinator->updateCycleFinished(c.error);
    EXPECT_EQ(f.coordinator->installation().preparedBuild.has_value(), c.keepsBuild);
    EXPECT_NE(f.coordinator->installation().callbackGeneration, before);
    EXPECT_FALSE(f.work->isInstallationReserved());
    EXPECT_EQ(f.coordinator->status(), c.status);
  }
}

TEST(AppUpdateCoordinatorCallbacks, NoUpdateAndTheUsersChoices) {
  {
    Fixture f;
    f.coordinator->updateExtracted(item("57"));
    ASSERT_TRUE(f.work->reserveInstallationIfIdle());
    // noUpdateFound drops the prepared build, releases the reservation and sets the no-update
    // status.
    f.coordinator->noUpdateFound(updaterError(UpdaterErrorCode::noUpdateFound));
    EXPECT_FALSE(f.coordinator->installation().preparedBuild);
    EXPECT_FALSE(f.work->isInstallationReserved());
    EXPECT_EQ(f.coordinator->status(), C::kNoUpdateStatus);
  }
  struct Case {
    std::string name;
    UpdateChoice choice;
    UpdateStage stage;
    bool prepared;
    bool released;
    std::string_view status;
  };
  // Only installing a ready update keeps the reservation, which the relaunch then uses. A ready
  // update that is installed or dismissed becomes the prepared build, and every other choice
  // leaves none.
  const std::vector<Case> cases = {
      {"skip", UpdateChoice::skip, UpdateStage::notDownloaded, false, true, C::kSkippedStatus},
      {"skip a ready update", UpdateChoice::skip, UpdateStage::readyToInstall, false, true, C::kSkippedStatus},
      {"install a ready update", UpdateChoice::install, UpdateStage::readyToInstall, true, false, C::kInitialStatus},
      {"install before download", UpdateChoice::install, UpdateStage::notDownloaded, false, true, C::kInitialStatus},
      {"dismiss a ready update", UpdateChoice::dismiss, UpdateStage::readyToInstall, true, true,
       C::kDismissedReadyStatus},
      {"dismiss an offer", UpdateChoice::dismiss, UpdateStage::notDownloaded, false, true, C::kInitialStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An earlier prepared build is set first; every choice then replaces or drops it, so it never
    // survives.
    f.coordinator->updateExtracted(item("56"));
    ASSERT_TRUE(f.work->reserveInstallationIfIdle());
    f.coordinator->userMadeUpdateChoice(c.choice, item("57"), c.stage);
    EXPECT_EQ(f.coordinator->installation().preparedBuild,
              c.prepared ? std::optional<std::string>("57") : std::nullopt);
    EXPECT_EQ(f.work->isInstallationReserved(), !c.released);
    EXPECT_EQ(f.coordinator->status(), c.status);
  }
}

TEST(AppUpdateCoordinatorInstallation, ARelaunchGoesOnAtOnceWhenIdleAndWaitsForTheLastWorkOtherwise) {
  Fixture f;
  int calls = 0;
  // When idle, postponeRelaunch returns false so the relaunch goes on now; the application is
  // reserved with build 57 prepared, and the block is never called.
  EXPECT_FALSE(f.coordinator->postponeRelaunch(item("57"), [&] { ++calls; }));
  EXPECT_TRUE(f.work->isInstallationReserved());
  EXPECT_EQ(f.coordinator->installation().preparedBuild, "57");
  // Already reserved: go on as well.
  EXPECT_FALSE(f.coordinator->postponeRelaunch(item("57"), [&] { ++calls; }));
  EXPECT_EQ(calls, 0);

  Fixture g;
  auto token = g.postponeWhileBusy("57", calls);
  EXPECT_EQ(g.coordinator->status(), C::kRelaunchPostponedStatus);
  EXPECT_TRUE(g.work->isWaitingToInstall());
  g.main->advance(5s);
  EXPECT_EQ(calls, 0);
  // Ending the last work token reserves the installation at once, but the relaunch block runs only
  // on the next turn.
  g.work->endWork(*token);
  EXPECT_TRUE(g.work->isInstallationReserved());
  EXPECT_EQ(calls, 0);  // one turn later, on the main thread
  g.main->runPending();
  EXPECT_EQ(calls, 1);

  // Busy for a reason only the hook knows: the poll installs within a second of it ending.
  Fixture h;
  h.busy = true;
  EXPECT_TRUE(h.coordinator->postponeRelaunch(item("57"), [&] { ++calls; }));
  h.main->advance(3s);
  h.busy = false;
  h.main->advance(1s);
  // calls reaches 2 because it still holds the one call from the previous fixture.
  EXPECT_EQ(calls, 2);
}

TEST(AppUpdateCoordinatorInstallation, InstallOnQuitRunsTheBlockOnlyThroughTheIdleGate) {
  Fixture f;
  int calls = 0;
  ASSERT_TRUE(f.work->reserveInstallationIfIdle());
  // Returns true; with the reservation already held, the block is queued and runs on the next
  // turn.
  EXPECT_TRUE(f.coordinator->installOnQuitRequested(item("57"), [&] { ++calls; }));
  EXPECT_EQ(f.coordinator->status(), C::kInstallOnQuitStatus);
  EXPECT_EQ(calls, 0);
  f.main->runPending();
  EXPECT_EQ(calls, 1);

  Fixture g;
  // While a work token is held, the block waits; ending the work reserves the installation and
  // runs the block on the following turn.
  auto token = g.work->beginWork();
  EXPECT_TRUE(g.coordinator->installOnQuitRequested(item("57"), [&] { ++calls; }));
  g.main->advance(2s);
  EXPECT_EQ(calls, 1);
  g.work->endWork(*token);
  g.main->runPending();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(g.work->isInstallationReserved());
}

TEST(AppUpdateCoordinatorInstallation, AnythingThatChangesTheSituationDisarmsAScheduledInstallation) {
  const std::vector<std::pair<std::string, std::function<void(Fixture&)>>> events = {
      {"a download starts",
       [](Fixture& f) { (void)f.coordinator->updateWillDownload(item("58"), {*AppUpdatePolicy::installerURL("58")}); }},
      {"no update found",
       [](Fixture& f) { f.coordinator->noUpdateFound(updaterError(UpdaterErrorCode::noUpdateFound)); }},
      {"skip",
       [](Fixture& f) {
         f.coordinator->userMadeUpdateChoice(UpdateChoice::skip, item("57"), UpdateStage::readyToInstall);
       }},
      {"dismiss",
       [](Fixture& f) {
         f.coordinator->userMadeUpdateChoice(UpdateChoice::dismiss, item("57"), UpdateStage::readyToInstall);
       }},
      {"the cycle ends", [](Fixture& f) { f.coordinator->updateCycleFinished(std::nullopt); }},
  };
  // Each event comes after a relaunch was postponed while busy, so ending the work afterwards must
  // not relaunch.
  for (const auto& [name, event] : events) {
    SCOPED_TRACE(name);
    Fixture f;
    int calls = 0;
    auto token = f.postponeWhileBusy("57", calls);
    event(f);
    f.work->endWork(*token);
    f.main->advance(3s);
    EXPECT_EQ(calls, 0);
    // An installation already handed to the work state and then overtaken is a no-op as well.
    Fixture g;
    ASSERT_TRUE(g.work->reserveInstallationIfIdle());
    // The block is already queued with the reservation held; the event still stops it before the
    // turn runs.
    EXPECT_TRUE(g.coordinator->installOnQuitRequested(item("57"), [&] { ++calls; }));
    event(g);
    g.main->runPending();
    EXPECT_EQ(calls, 0);
  }
}

TEST(AppUpdateCoordinatorInstallation, AReservationWithoutACycleEndIsReleasedAfterTheLimit) {
  Fixture f;
  f.startRunning();
  int calls = 0;
  // The engine asks to relaunch, the application is reserved, and then nothing more comes.
  EXPECT_FALSE(f.coordinator->postponeRelaunch(item("57"), [&] { ++calls; }));
  ASSERT_TRUE(f.work->isInstallationReserved());
  // While reserved, the work state hands out no new work token.
  EXPECT_FALSE(f.work->beginWork());
  // The limit is ten minutes: at 9 min 59 s the reservation is still held, and one second later it
  // is released once, with one timeout diagnostic, and work is allowed again.
  f.main->advance(9min + 59s);
  EXPECT_TRUE(f.work->isInstallationReserved());
  EXPECT_EQ(f.timeouts(), 0);
  f.main->advance(1s);
  EXPECT_FALSE(f.work->isInstallationReserved());
  EXPECT_EQ(f.releases, 1);
  EXPECT_EQ(f.timeouts(), 1);
  EXPECT_TRUE(f.work->beginWork());

  // A cycle that ends in time leaves nothing behind, and a later reservation gets a full limit.
  Fixture g;
  EXPECT_FALSE(g.coordinator->postponeRelaunch(item("57"), [] {}));
  g.main->advance(5min);
  // Ending the cycle at five minutes clears that timer. The new reservation's limit counts from
  // its own start, so it holds at six minutes and is released at ten.
  g.coordinator->updateCycleFinished(std::nullopt);
  ASSERT_TRUE(g.work->reserveInstallationIfIdle());  // the quit path
  g.main->advance(6min);
  EXPECT_TRUE(g.work->isInstallationReserved());
  EXPECT_EQ(g.timeouts(), 0);
  g.main->advance(4min);
  EXPECT_FALSE(g.work->isInstallationReserved());
  EXPECT_EQ(g.timeouts(), 1);
}

TEST(AppUpdateCoordinatorInstallation, ABuildKeptAfterACleanCycleLetsTheQuitPathReserve) {
  Fixture f;
  f.startRunning();
  f.coordinator->updateExtracted(item("57"));
  // A dismissed ready build survives a clean cycle end, so the quit path can still install it.
  f.coordinator->userMadeUpdateChoice(UpdateChoice::dismiss, item("57"), UpdateStage::readyToInstall);
  f.coordinator->updateCycleFinished(std::nullopt);
  ASSERT_EQ(f.coordinator->installation().preparedBuild, "57");
  // The quit path: reserve the idle application; refused while work runs.
  auto token = f.work->beginWork();
  EXPECT_FALSE(f.work->reserveInstallationIfIdle());
  f.work->endWork(*token);
  EXPECT_TRUE(f.work->reserveInstallationIfIdle());
  // A manual check meanwhile does nothing at all.
  f.coordinator->checkForUpdates();
  EXPECT_EQ(f.updater->interactiveChecks, 0);
}

}  // namespace
}  // namespace kestrune
