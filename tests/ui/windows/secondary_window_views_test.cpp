// The About, update settings and welcome-tour windows on their own: what they show, which links
// they keep, how the update toggles write through the engine, and the tour's pages and keys.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QFontMetricsF>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTextDocument>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/key_value_store.hpp"
#include "platform/l10n.hpp"
#include "platform/main_executor.hpp"
#include "screenshots.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "shell/linux_updater.hpp"
#include "shell/update_installer.hpp"
#include "shell/update_signature.hpp"
#include "stand_in_desktop.hpp"
#include "support/recording_diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/desktop_opener.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/windows/about_view.hpp"
#include "ui/windows/updates_settings_view.hpp"
#include "ui/windows/welcome_tour_view.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Finds a descendant by object name; the result is nullptr when no child of type W has that name.
template <class W = QWidget>
W* child(QWidget* root, const char* name) {
  return root->findChild<W*>(QString::fromLatin1(name));
}

// A missing label yields "<missing>", so the comparison fails with a readable value instead of
// dereferencing null.
QString text(QWidget* root, const char* name) {
  auto* label = child<QLabel>(root, name);
  return label == nullptr ? QStringLiteral("<missing>") : label->text();
}

// Members are built in declaration order: the temp folder exists before the store opens its file
// there, and the appearance controller and settings both share that one store, which the bridge
// reaches through the controller.
struct Shell {
  testing::TempDir folder;
  std::shared_ptr<KeyValueStore> store = KeyValueStore::open(folder.path() / "defaults.json");
  AppearanceController appearance{store};
  AppSettingsStore settings{store};
  AppearanceBridge bridge{appearance};
};

// ---- About ----

AppMetadata metadata() {
  return AppMetadata(InfoDictionary{{"name", std::string("The Kestrune")},
                                    {"version", std::string("1.4.0")},
                                    {"build", std::string("57")},
                                    {"copyright", std::string("© 2026 Ambervale")}},
                     2026);
}

TEST(AboutView, ShowsTheIdentityAndOnlyLinksThatPassTheirCheck) {
  Shell shell;
  int helps = 0;
  int checks = 0;
  std::vector<std::string> opened;
  // Each call builds a view whose actions only count or record; openAddress answers true at once,
  // so no desktop is involved and no failure alert can appear.
  const auto make =
      [&](std::function<std::optional<std::string>(const KestruneExternalLink&, const AppMetadata&)> address) {
        return std::make_unique<AboutView>(
            shell.bridge, metadata(),
            AboutView::Actions{.openHelp = [&] { ++helps; },
                               .checkForUpdates = [&] { ++checks; },
                               .linkAddress = std::move(address),
                               .openAddress =
                                   [&](const std::string& a, DesktopOpenAnswer answered) {
                                     opened.push_back(a);
                                     answered(true);
                                   }});
      };
  {
    // With no linkAddress function, both links are shown and open KestruneExternalLink's own
    // addresses for this metadata.
    auto view = make({});
    EXPECT_EQ(view->size(), AboutView::kStandardSize);
    EXPECT_EQ(text(view.get(), "about.name"), QStringLiteral("The Kestrune"));
    // The version line joins version and build: "1.4.0" and "57" give "Version 1.4.0 (Build 57)".
    EXPECT_EQ(text(view.get(), "about.version"), QStringLiteral("Version 1.4.0 (Build 57)"));
    EXPECT_EQ(text(view.get(), "about.maker"), QStringLiteral("Ambervale"));
    EXPECT_EQ(text(view.get(), "about.copyright"), QStringLiteral("© 2026 Ambervale"));
    ASSERT_NE(child(view.get(), "about.website"), nullptr);
    ASSERT_NE(child(view.get(), "about.support"), nullptr);
    child<QAbstractButton>(view.get(), "about.website")->click();
    child<QAbstractButton>(view.get(), "about.support")->click();
    EXPECT_EQ(opened, (std::vector<std::string>{*KestruneExternalLink::website.url(metadata()),
                                                *KestruneExternalLink::support.url(metadata())}));
    child<QAbstractButton>(view.get(), "about.help")->click();
    child<QAbstractButton>(view.get(), "about.check-for-updates")->click();
    EXPECT_EQ(helps, 1);
    EXPECT_EQ(checks, 1);
    // The accessibility arrangement resizes the window to its larger fixed size and enlarges the
    // icon to 72 points.
    view->setAccessibilityLayout(true);
    EXPECT_EQ(view->size(), AboutView::kAccessibilitySize);
    EXPECT_EQ(child(view.get(), "about.icon")->width(), 72);
  }
  // A failing address is left out, not shown disabled; a support page that gives way to the
  // website is still shown.
  struct Case {
    const char* name;
    std::optional<std::string> website;
    std::optional<std::string> support;
    bool showsWebsite;
    bool showsSupport;
  };
  // The website address the view itself would use; the support case below returns it to model a
  // support page that falls back to the website.
  const std::string site = *KestruneExternalLink::website.url(metadata());
  for (const Case& c :
       {Case{"plain http", "http://www.ambervale.com/product/the-kestrune/", std::nullopt, false, false},
        Case{"another host", "https://evil.example/product/the-kestrune/", site, false, true},
        Case{"with a query", site + "?x=1", std::nullopt, false, false},
        Case{"none at all", std::nullopt, std::nullopt, false, false}}) {
    SCOPED_TRACE(c.name);
    // The lambda captures the case by reference; it is only used while this iteration's view
    // lives.
    auto view = make([&c](const KestruneExternalLink& link, const AppMetadata&) {
      return link == KestruneExternalLink::website ? c.website : c.support;
    });
    EXPECT_EQ(child(view.get(), "about.website") != nullptr, c.showsWebsite);
    EXPECT_EQ(child(view.get(), "about.support") != nullptr, c.showsSupport);
    EXPECT_NE(child(view.get(), "about.help"), nullptr);
  }
}

// Whether the desktop opener has answered every request made before this call and the main
// thread has run what those answers posted: the opener answers in order, on its own thread,
// and an address that is not valid is answered without asking the desktop.
bool desktopAnsweredEverything() {
  // Shared ownership keeps the flag alive if the answer arrives on the opener's thread after a
  // timed-out wait has already returned.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // An empty QUrl is invalid, so it is answered without asking the desktop; because answers come
  // in order, its answer means every earlier request has been answered too.
  openWithDesktop(QUrl(), [answered](bool) { answered->store(true); });
  if (!QTest::qWaitFor([&] { return answered->load(); }, 60'000)) return false;
  // Posted events first, then a full pass, so the main-thread work that the answers posted runs
  // before the caller looks for an alert.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  return true;
}

// The website link as the user clicks it, opened by the desktop itself (a stand-in desktop):
// one with no web browser says so beside the window; one with a browser opens the page.
TEST(AboutView, TheWebsiteLinkSaysSoWhenNoApplicationCouldOpenIt) {
  Shell shell;
  const std::string site = *KestruneExternalLink::website.url(metadata());
  // An empty name stands for a desktop with no default application for web pages.
  for (const std::string browser : {"", "org.example.Browser.desktop"}) {
    SCOPED_TRACE(browser.empty() ? "no browser" : "a browser");
    const testing::StandInDesktop desktop({.lookup = true, .defaultApplication = browser, .openerExit = 0});
    // Default actions make the view use the real desktop opener, which is what reaches the
    // configured desktop.
    AboutView view(shell.bridge, metadata(), AboutView::Actions{});
    view.show();
    QApplication::processEvents();
    auto* website = child<QAbstractButton>(&view, "about.website");
    ASSERT_NE(website, nullptr);
    // A real mouse click at the button's centre goes through the same event path a user's click
    // would.
    QTest::mouseClick(website, Qt::LeftButton, {}, website->rect().center());

    const auto alert = [&] { return view.findChild<QMessageBox*>(QStringLiteral("about.link-failure")); };
    if (browser.empty()) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return alert() != nullptr; }, 60'000));
      EXPECT_TRUE(alert()->isVisible());
      EXPECT_EQ(alert()->text(), QStringLiteral("The link could not be opened"));
      // The informative text is HTML, so it is parsed and compared as plain text.
      QTextDocument shown;
      shown.setHtml(alert()->informativeText());
      EXPECT_EQ(shown.toPlainText(), QString::fromStdString("No application is set to open web pages. You can visit " +
                                                            site + " in your web browser."));
      // Only the https handler was looked up, and nothing was opened.
      EXPECT_EQ(desktop.asked(), std::vector<std::string>{"x-scheme-handler/https"});
      EXPECT_TRUE(desktop.opened().empty());
      testing::saveScreenshot(*alert(), QStringLiteral("about-link-no-browser"));
    } else {
      ASSERT_TRUE(desktop.waitForOpened(1));
      EXPECT_EQ(desktop.opened(), std::vector<std::string>{site});
      // The opener answers in order: the first answer was sent before the second click was looked up.
      QTest::mouseClick(website, Qt::LeftButton, {}, website->rect().center());
      ASSERT_TRUE(desktop.waitForOpened(2));
      // An alert comes after the desktop's answer, which may come after the opener ran: wait
      // until the desktop has answered both clicks and what the answers posted has run.
      ASSERT_TRUE(desktopAnsweredEverything());
      // After both answers and their posted work have run, no failure alert exists.
      EXPECT_EQ(alert(), nullptr);
    }
  }
}

// ---- Update settings ----

// The engine as the coordinator sees it, with its two settings kept in memory.
class ScriptedUpdater final : public Updater {
 public:
  // Public fields let a test change what the engine reports; the setters below also announce the
  // change on the hub, as the coordinator expects of an engine.
  bool automaticChecks = true;
  bool automaticDownloads = true;
  bool canCheck = true;
  int interactiveChecks = 0;
  std::optional<std::chrono::system_clock::time_point> lastCheck;
  std::shared_ptr<UpdaterChangeHub> hub = UpdaterChangeHub::make();

  std::expected<void, UpdateError> start() override { return {}; }
  // Counts only checks the user asked for; background checks are ignored.
  void checkForUpdates() override { ++interactiveChecks; }
  void checkForUpdatesInBackground() override {}
  bool sessionInProgress() const override { return false; }
  bool canCheckForUpdates() const override { return canCheck; }
  bool automaticallyChecksForUpdates() const override { return automaticChecks; }
  // The value is stored before notifying, so listeners that read it back see the new setting.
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
};

// A feed address, a 32-byte public key, a signed feed, verification before extraction and a
// failure expiry of 0: with these the coordinator reports itself configured, while an empty bundle
// does not.
UpdateBundleSettings strictBundle() {
  Bytes key;
  for (int i = 1; i <= 32; ++i) key.push_back(static_cast<std::uint8_t>(i));
  return {{std::string(AppUpdatePolicy::kFeedURLKey), AppUpdatePolicy::feedURL()},
          {std::string(AppUpdatePolicy::kPublicKeyKey), UpdateSignature::encodeBase64(key)},
          {std::string(AppUpdatePolicy::kRequireSignedFeedKey), true},
          {std::string(AppUpdatePolicy::kVerifyBeforeExtractionKey), true},
          {std::string(AppUpdatePolicy::kFailureExpiryKey), 0.0}};
}

struct Updates {
  // Tasks posted here run only when the test calls runPending, which also serves as the clock
  // behind `now`.
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<KestruneUpdateWorkState> work = KestruneUpdateWorkState::make(main);
  std::shared_ptr<ScriptedUpdater> engine = std::make_shared<ScriptedUpdater>();
  std::shared_ptr<AppUpdateCoordinator> coordinator;

  // The lambdas capture this, so an Updates must stay where it was built while its coordinator
  // lives.
  explicit Updates(UpdateBundleSettings bundle = strictBundle()) {
    work->setLifecycleHooks({[] { return false; }, [] { return true; }, [] {}});
    AppUpdateCoordinator::Environment environment;
    environment.main = main;
    environment.now = [this] { return main->clock().now(); };
    environment.workState = work;
    environment.bundle = std::move(bundle);
    environment.installationIsManagedBySystem = [] { return false; };
    // Every request for an engine gets the same scripted one, whatever delegate it is given.
    environment.makeUpdater = [this](std::weak_ptr<UpdaterDelegate>) -> std::shared_ptr<Updater> { return engine; };
    // The notice is reported closed at once, so nothing waits on a user.
    environment.showNotice = [](const std::string&, const std::string&, std::function<void()> closed) { closed(); };
    environment.diagnostics = std::make_shared<testing::RecordingDiagnostics>();
    coordinator = AppUpdateCoordinator::make(std::move(environment));
  }
  // Runs rounds until one runs nothing, capped at 20, so tasks that post further tasks are drained
  // without looping forever.
  void pump() {
    for (int i = 0; i < 20 && main->runPending() > 0; ++i) {
    }
  }
};

TEST(UpdatesSettingsView, TogglesWriteThroughTheEngineAndDownloadsNeverStayOnWithoutChecks) {
  Shell shell;
  Updates updates;
  UpdatesSettingsView view(shell.bridge, *updates.coordinator, *updates.work);
  auto* checks = child<QAbstractButton>(&view, "account-updates.automatic-checks");
  auto* downloads = child<QAbstractButton>(&view, "account-updates.automatic-installation");
  // Before the start both are disabled; showing the window starts the coordinator.
  EXPECT_FALSE(checks->isEnabled());
  view.show();
  updates.pump();
  QApplication::processEvents();
  ASSERT_TRUE(updates.coordinator->isConfigured());
  EXPECT_TRUE(checks->isChecked());
  EXPECT_TRUE(downloads->isChecked());
  EXPECT_TRUE(downloads->isEnabled());

  // Turning checks off also turns downloads off and disables the downloads toggle, both in the
  // engine and on screen.
  checks->click();
  updates.pump();
  EXPECT_FALSE(updates.engine->automaticChecks);
  EXPECT_FALSE(updates.engine->automaticDownloads);
  EXPECT_FALSE(checks->isChecked());
  EXPECT_FALSE(downloads->isChecked());
  EXPECT_FALSE(downloads->isEnabled());
  // A write of true while checks are off still stores false.
  view.setAutomaticInstallation(true);
  updates.pump();
  EXPECT_FALSE(updates.engine->automaticDownloads);

  checks->click();
  updates.pump();
  EXPECT_TRUE(updates.engine->automaticChecks);
  EXPECT_TRUE(downloads->isEnabled());
  // Once checks are back on, the downloads toggle is enabled again and its click reaches the
  // engine.
  downloads->click();
  updates.pump();
  EXPECT_TRUE(updates.engine->automaticDownloads);
  EXPECT_EQ(view.size(), UpdatesSettingsView::kStandardSize);
  view.setAccessibilityLayout(true);
  // The larger arrangement is taller and wider than the test screen: it takes the screen's room.
  EXPECT_EQ(view.size(), UpdatesSettingsView::kAccessibilitySize.boundedTo(
                             clientSizeWithin(availableScreenArea(view), windowFrameMargins(view))));
}

TEST(UpdatesSettingsView, CheckNowCallsTheCoordinatorAndTheWindowFollowsBusyAndReserved) {
  Shell shell;
  Updates updates;
  UpdatesSettingsView view(shell.bridge, *updates.coordinator, *updates.work);
  view.show();
  updates.pump();
  auto* check = child<QAbstractButton>(&view, "account-updates.check-for-updates");
  ASSERT_TRUE(check->isEnabled());
  check->click();
  updates.pump();
  EXPECT_EQ(text(&view, "account-updates.status"), QString::fromStdString(updates.coordinator->status()));
  // Passes whether the check has already reached the engine or the coordinator is still busy with
  // it.
  EXPECT_TRUE(updates.engine->interactiveChecks > 0 || updates.coordinator->isBusy());

  updates.engine->canCheck = false;
  // The engine reports that it cannot check; after the notification is pumped, the button follows.
  updates.engine->hub->notify(UpdaterSetting::canCheckForUpdates);
  updates.pump();
  EXPECT_FALSE(check->isEnabled());
  // Restored first, so the disabling that follows comes from the reservation alone.
  updates.engine->canCheck = true;
  updates.engine->hub->notify(UpdaterSetting::canCheckForUpdates);
  updates.pump();

  // While an installation is reserved, the toggles and Check Now are disabled; isEnabledTo checks
  // the widgets' state up to the view only.
  ASSERT_TRUE(updates.work->reserveInstallationIfIdle());
  EXPECT_FALSE(child(&view, "account-updates.automatic-checks")->isEnabledTo(&view));
  EXPECT_FALSE(check->isEnabledTo(&view));
}

TEST(UpdatesSettingsView, LastCheckLineFormatsThroughTheLocale) {
  // With no last check there is no line at all.
  EXPECT_EQ(lastUpdateCheckText(std::nullopt), std::nullopt);
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'796'000'000));
  // The same instant as the time_point above, converted to local time the way the view's text
  // should be.
  const QDateTime local = QDateTime::fromSecsSinceEpoch(1'796'000'000).toLocalTime();
  for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German)}) {
    EXPECT_EQ(lastUpdateCheckText(when, locale),
              "Last checked " + locale.toString(local, QLocale::ShortFormat).toStdString());
  }
  // The two locales must give different text, which shows the locale is actually used.
  EXPECT_NE(lastUpdateCheckText(when, QLocale(QLocale::English, QLocale::UnitedStates)),
            lastUpdateCheckText(when, QLocale(QLocale::German)));
}

TEST(UpdatesSettingsView, WithoutTheSigningConfigurationNothingCanBeSwitched) {
  Shell shell;
  // An empty bundle leaves the coordinator unconfigured: both toggles are disabled, yet Check Now
  // stays enabled and the status shows the localized not-configured text.
  Updates updates(UpdateBundleSettings{});
  UpdatesSettingsView view(shell.bridge, *updates.coordinator, *updates.work);
  view.show();
  updates.pump();
  EXPECT_FALSE(child(&view, "account-updates.automatic-checks")->isEnabled());
  EXPECT_FALSE(child(&view, "account-updates.automatic-installation")->isEnabled());
  EXPECT_TRUE(child(&view, "account-updates.check-for-updates")->isEnabled());
  EXPECT_EQ(text(&view, "account-updates.status"),
            QString::fromStdString(L10n::string(AppUpdateCoordinator::kNotConfiguredStatus)));
}

// The real engine keeps the two settings in the settings file; a restart reads them back.
class NoTransport final : public UpdateTransport {
 public:
  // Every fetch fails, so no network is touched.
  std::expected<Response, TransportError> fetch(const Request&, const BodyReceiver&) override {
    return std::unexpected(TransportError::failed);
  }
};

class NoPrompts final : public UpdatePromptPresenter {
 public:
  // Every prompt is ignored and its callback is never called.
  void presentOffer(const UpdateOffer&, std::function<void(UpdateOfferAnswer)>) override {}
  void presentDownloadProgress(const UpdateOffer&, std::function<void()>) override {}
  void showDownloadProgress(std::uint64_t, std::uint64_t) override {}
  void dismissDownloadProgress() override {}
  void presentReadyToInstall(const UpdateOffer&, std::function<void(ReadyToInstallAnswer)>) override {}
  void presentUpToDate(const std::string&) override {}
  void presentCheckFailed(const UpdateError&) override {}
};

TEST(UpdatesSettingsView, ChecksTurnedOffStayOffWithDownloadsAfterARestart) {
  Shell shell;
  testing::TempDir home;
  // Builds a full coordinator over a LinuxUpdater that keeps its settings in the shared store,
  // runs `body`, then shuts down; calling it twice over the same store models a restart.
  const auto launch = [&](auto&& body) {
    auto main = std::make_shared<ManualMainExecutor>();
    auto work = KestruneUpdateWorkState::make(main);
    work->setLifecycleHooks({[] { return false; }, [] { return true; }, [] {}});
    LinuxUpdater::Environment engine;
    engine.main = main;
    // Background work goes to the same manual executor, so it runs only when the test pumps on
    // this thread.
    engine.runInBackground = [main](Task task) { main->post(std::move(task)); };
    engine.transport = std::make_shared<NoTransport>();
    engine.settings = shell.store;
    engine.prompts = std::make_shared<NoPrompts>();
    engine.workState = work;
    engine.bundle = strictBundle();
    engine.layout = UpdateInstallationLayout{home.path() / "lib", home.path() / "bin", home.path() / "applications"};
    engine.runningBuild = "56";
    engine.runningVersion = "1.3.0";
    // Relaunch fails and quitting does nothing, so the engine can never leave the test process.
    engine.relaunch = [](const std::filesystem::path&) { return false; };
    engine.requestQuit = [] {};
    engine.diagnostics = std::make_shared<testing::RecordingDiagnostics>();
    AppUpdateCoordinator::Environment environment;
    environment.main = main;
    environment.now = [main] { return main->clock().now(); };
    environment.workState = work;
    environment.bundle = strictBundle();
    environment.installationIsManagedBySystem = [] { return false; };
    environment.makeUpdater = LinuxUpdater::factory(engine);
    environment.showNotice = [](const std::string&, const std::string&, std::function<void()> closed) { closed(); };
    environment.diagnostics = engine.diagnostics;
    auto coordinator = AppUpdateCoordinator::make(std::move(environment));
    UpdatesSettingsView view(shell.bridge, *coordinator, *work);
    view.show();
    for (int i = 0; i < 20 && main->runPending() > 0; ++i) {
    }
    // An assertion failing inside the lambda returns only from the lambda, skipping body and
    // shutDown.
    ASSERT_TRUE(coordinator->isConfigured());
    body(view, *main);
    coordinator->shutDown();
  };
  launch([&](UpdatesSettingsView& view, ManualMainExecutor& main) {
    // Downloads are turned on first, so the later check toggle must be what turns them off again
    // in the store.
    child<QAbstractButton>(&view, "account-updates.automatic-installation")->click();
    main.runPending();
    EXPECT_EQ(shell.store->boolean(LinuxUpdater::kAutomaticDownloadsKey), true);
    child<QAbstractButton>(&view, "account-updates.automatic-checks")->click();
    main.runPending();
  });
  // Both keys were written false before the second launch reads them back.
  EXPECT_EQ(shell.store->boolean(LinuxUpdater::kAutomaticChecksKey), false);
  EXPECT_EQ(shell.store->boolean(LinuxUpdater::kAutomaticDownloadsKey), false);
  launch([&](UpdatesSettingsView& view, ManualMainExecutor&) {
    EXPECT_FALSE(child<QAbstractButton>(&view, "account-updates.automatic-checks")->isChecked());
    EXPECT_FALSE(child<QAbstractButton>(&view, "account-updates.automatic-installation")->isChecked());
    // Read back with checks off, downloads are both unchecked and disabled.
    EXPECT_FALSE(child<QWidget>(&view, "account-updates.automatic-installation")->isEnabled());
  });
}

// ---- Welcome tour ----

TEST(WelcomeTour, PagesAndTheirTexts) {
  // Five pages, indices 0 to 4; anything outside gives no page.
  EXPECT_EQ(WelcomeTour::page(-1), std::nullopt);
  EXPECT_EQ(WelcomeTour::page(5), std::nullopt);
  EXPECT_EQ(WelcomeTour::page(4), KestruneWelcomeTourPage::privacyHelpLimits);
  // clampedIndex pins an index into 0..4, so -1 gives 0 and 7 gives 4.
  EXPECT_EQ(WelcomeTour::clampedIndex(-1), 0);
  EXPECT_EQ(WelcomeTour::clampedIndex(7), 4);
  // The text is one-based: index 2 reads "Step 3 of 5".
  EXPECT_EQ(WelcomeTour::progressText(2), "Step 3 of 5");
  EXPECT_EQ(WelcomeTour::dotsAccessibleText(2), "Welcome Tour, step 3 of 5");
  EXPECT_EQ(WelcomeTour::body(KestruneWelcomeTourPage::privacyHelpLimits)[0],
            "Photo processing stays on this computer. Photo bytes, filenames, and camera metadata are never uploaded.");
  // Every line of every page is checked.
  for (const KestruneWelcomeTourPage page : WelcomeTour::kAllPages) {
    for (const std::string& line : WelcomeTour::body(page)) {
      // Linux words: no other system's names or keys.
      EXPECT_EQ(line.find("Mac"), std::string::npos) << line;
      EXPECT_EQ(line.find("Command"), std::string::npos) << line;
      EXPECT_EQ(line.find("Finder"), std::string::npos) << line;
    }
  }
  EXPECT_NE(WelcomeTour::body(KestruneWelcomeTourPage::authorizeAndScan)[0].find("authentication dialog"),
            std::string::npos);
}

TEST(WelcomeTour, ButtonsAndKeysMoveThroughThePagesAndFinishingStoresCompletion) {
  Shell shell;
  WelcomeTourView tour(shell.bridge, shell.settings);
  tour.show();
  EXPECT_EQ(tour.size(), WelcomeTourView::kStandardSize);
  // The first page has no Back button.
  EXPECT_TRUE(child(&tour, "welcome-tour.back")->isHidden());
  // Ctrl+Left on the first page does nothing.
  QTest::keyClick(&tour, Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(tour.pageIndex(), 0);
  // Return acts like Next, so Return and then a click leave the tour on index 2.
  QTest::keyClick(&tour, Qt::Key_Return);
  child<QAbstractButton>(&tour, "welcome-tour.next")->click();
  EXPECT_EQ(tour.pageIndex(), 2);
  QApplication::processEvents();
  // Page object names are one-based, so index 2 is "welcome-tour.page.3".
  EXPECT_NE(child(&tour, "welcome-tour.page.3"), nullptr);
  // The section label shows its text in capitals.
  EXPECT_EQ(child<SectionLabel>(&tour, "welcome-tour.progress")->shownText(), QStringLiteral("STEP 3 OF 5"));
  EXPECT_EQ(child(&tour, "welcome-tour.dots")->accessibleName(), QStringLiteral("Welcome Tour, step 3 of 5"));
  EXPECT_FALSE(child(&tour, "welcome-tour.back")->isHidden());
  QTest::keyClick(&tour, Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(tour.pageIndex(), 1);
  // go clamps, so 7 lands on the last page, where Finish replaces Next.
  tour.go(7);
  EXPECT_EQ(tour.pageIndex(), 4);
  EXPECT_EQ(child(&tour, "welcome-tour.next"), nullptr);
  auto* finish = child<QAbstractButton>(&tour, "welcome-tour.finish");
  ASSERT_NE(finish, nullptr);
  EXPECT_EQ(finish->text(), QStringLiteral("Get Started"));
  tour.go(-1);
  EXPECT_EQ(tour.pageIndex(), 0);
  tour.go(4);
  // Reaching the last page stores nothing; Return on Finish stores completion, accepts the dialog
  // and hides it.
  EXPECT_FALSE(shell.settings.hasCompletedWelcomeTour());
  QTest::keyClick(&tour, Qt::Key_Return);
  EXPECT_TRUE(shell.settings.hasCompletedWelcomeTour());
  EXPECT_EQ(tour.result(), QDialog::Accepted);
  EXPECT_FALSE(tour.isVisible());
  // Shown again, it starts on the first page.
  tour.show();
  EXPECT_EQ(tour.pageIndex(), 0);
  tour.setAccessibilityLayout(true);
  EXPECT_EQ(tour.size(), WelcomeTourView::kAccessibilitySize);
}

// Tab until `target` holds the keyboard; false when it never does.
bool tabTo(QWidget* target) {
  // At most 12 Tab presses, each sent to the focused widget or, when nothing has focus, to the
  // target's window.
  for (int press = 0; press < 12; ++press) {
    if (QApplication::focusWidget() == target) return true;
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused != nullptr ? focused : target->window(), Qt::Key_Tab);
  }
  return QApplication::focusWidget() == target;
}

TEST(WelcomeTour, CtrlLeftGoesBackWhicheverButtonHasTheKeyboard) {
  Shell shell;
  WelcomeTourView tour(shell.bridge, shell.settings);
  tour.show();
  // The window must be active before key events can move the keyboard focus between its buttons.
  QApplication::setActiveWindow(&tour);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&tour));
  QApplication::processEvents();
  // For each button, Ctrl+Left from index 3 goes to index 2, and the button, which exists on both
  // pages, keeps the focus.
  for (const char* name : {"welcome-tour.skip", "welcome-tour.back", "welcome-tour.next"}) {
    tour.go(3);
    QApplication::processEvents();
    auto* button = child<QWidget>(&tour, name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(tabTo(button)) << name;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(tour.pageIndex(), 2) << name;
    EXPECT_EQ(QApplication::focusWidget(), button) << name << ": the keyboard stays where it was";
  }
  // The first page has no Back: the keys change nothing, wherever the keyboard is.
  tour.go(0);
  QApplication::processEvents();
  auto* next = child<QWidget>(&tour, "welcome-tour.next");
  ASSERT_TRUE(tabTo(next));
  // Without Back, Ctrl+Left neither moves the page nor closes the tour.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::ControlModifier);
  EXPECT_EQ(tour.pageIndex(), 0);
  EXPECT_TRUE(tour.isVisible());
}

// Where assistive technologies were sent, by the accessible name of the target.
class FocusMoves {
 public:
  // Installs a focus mover that records the accessible name of each target, and restores the
  // previous mover on destruction; copying is deleted so only one object ever restores it.
  FocusMoves() {
    previous_ = KitAccessibility::setFocusMover([this](QWidget* target) {
      QAccessibleInterface* element = QAccessible::queryAccessibleInterface(target);
      // A target without an accessible interface is recorded as an empty name.
      names_.push_back(element != nullptr ? element->text(QAccessible::Name) : QString());
    });
  }
  ~FocusMoves() { KitAccessibility::setFocusMover(previous_); }
  FocusMoves(const FocusMoves&) = delete;
  FocusMoves& operator=(const FocusMoves&) = delete;
  const std::vector<QString>& names() const { return names_; }

 private:
  KitAccessibility::FocusMover previous_;
  std::vector<QString> names_;
};

TEST(WelcomeTour, ScreenReadersMoveToEachShownPagesTitleWhileTheKeyboardStaysOnTheButtons) {
  Shell shell;
  FocusMoves moves;
  const auto focusEvents = [&moves]() -> const std::vector<QString>& { return moves.names(); };
  WelcomeTourView tour(shell.bridge, shell.settings);
  tour.show();
  // Not at once: the title is pointed at a turn later, once it is in place.
  EXPECT_EQ(tour.focusedPage(), std::nullopt);
  QApplication::processEvents();
  EXPECT_EQ(tour.focusedPage(), KestruneWelcomeTourPage::protectSource);
  ASSERT_EQ(focusEvents().size(), 1U);
  EXPECT_EQ(focusEvents().back(), QStringLiteral("Protect the source card"));
  auto* title = child<WelcomeTourTitle>(&tour, "welcome-tour.title");
  ASSERT_NE(title, nullptr);
  QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(title);
  // The title is exposed as a heading and reported as focused for assistive technologies.
  EXPECT_EQ(heading->role(), QAccessible::Heading);
  EXPECT_TRUE(heading->state().focused);

  auto* next = child<QAbstractButton>(&tour, "welcome-tour.next");
  next->setFocus();
  // Return with Next holding the keyboard turns the page.
  QTest::keyClick(&tour, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(tour.focusedPage(), KestruneWelcomeTourPage::authorizeAndScan);
  EXPECT_EQ(focusEvents().back(), QStringLiteral("Authorize, scan, and pause"));
  EXPECT_EQ(tour.focusWidget(), next) << "the keyboard stays where it was";
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(child(&tour, "welcome-tour.title"))->state().focused);

  // Pages turned faster than the event loop: only the page finally shown is announced.
  const std::size_t before = focusEvents().size();
  tour.go(3);
  tour.go(4);
  QApplication::processEvents();
  EXPECT_EQ(tour.focusedPage(), KestruneWelcomeTourPage::privacyHelpLimits);
  ASSERT_EQ(focusEvents().size(), before + 1);
  EXPECT_EQ(focusEvents().back(), QStringLiteral("Private photos and clear limits"));

  // A larger layout draws the same page anew and keeps readers on its title.
  tour.setAccessibilityLayout(true);
  EXPECT_EQ(focusEvents().back(), QStringLiteral("Private photos and clear limits"));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(child(&tour, "welcome-tour.title"))->state().focused);
}

TEST(WelcomeTour, BodyLinesAreSetThreePointsApartAndReadAsPlainText) {
  Shell shell;
  WelcomeTourView tour(shell.bridge, shell.settings);
  tour.show();
  QApplication::processEvents();
  auto* line = child<QLabel>(&tour, "welcome-tour.line.1");
  ASSERT_NE(line, nullptr);
  const QString written = QString::fromStdString(WelcomeTour::body(KestruneWelcomeTourPage::protectSource)[0]);
  // The accessible name is the line exactly as written, with no markup.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name), written);

  // The same text set plainly, for the lines' own height.
  ThemedLabel plain(written, Theme::textPrimary, line->font());
  plain.setWordWrap(true);
  const int width = line->width();
  ASSERT_GT(width, 100);
  const qreal lineHeight = QFontMetricsF(line->font()).lineSpacing();
  // The height gained between the tour's width and an unwrapped 5000-point width is the height of
  // the extra wrapped lines.
  const int plainGrowth = plain.heightForWidth(width) - plain.heightForWidth(5000);
  // Extra lines are that growth divided by the line spacing, rounded; e.g. 34 points of growth at
  // a spacing of 17 gives 2.
  const int extraLines = static_cast<int>(std::lround(plainGrowth / lineHeight));
  ASSERT_GE(extraLines, 1) << "the line wraps at the tour's width";
  const int spacedGrowth = line->heightForWidth(width) - line->heightForWidth(5000);
  // Each extra line adds 3 points of spacing: 2 extra lines should grow 6 points more than the
  // plain label, within 1 point.
  EXPECT_NEAR(spacedGrowth - plainGrowth, 3 * extraLines, 1) << extraLines + 1 << " lines";

  // What is drawn is the line as written, "&" included.
  tour.go(1);
  QApplication::processEvents();
  auto* pause = child<QLabel>(&tour, "welcome-tour.line.3");
  ASSERT_NE(pause, nullptr);
  const QString pauseText = QString::fromStdString(WelcomeTour::body(KestruneWelcomeTourPage::authorizeAndScan)[2]);
  ASSERT_TRUE(pauseText.contains(QStringLiteral("Pause & Show Results")));
  QTextDocument drawn;
  // The label holds rich text; parsing it as HTML must give back the written line, so the "&" was
  // escaped and not taken as markup.
  drawn.setHtml(pause->text());
  EXPECT_EQ(drawn.toPlainText(), pauseText);
}

TEST(WelcomeTour, EscapeSkipsAndClosingAnyOtherWayStoresNothing) {
  {
    Shell shell;
    WelcomeTourView tour(shell.bridge, shell.settings);
    tour.show();
    // Rejecting the dialog directly stores no completion.
    tour.reject();
    EXPECT_FALSE(shell.settings.hasCompletedWelcomeTour());
  }
  Shell shell;
  WelcomeTourView tour(shell.bridge, shell.settings);
  tour.show();
  tour.go(2);
  // Escape counts as skipping: on any page it stores completion and hides the tour.
  QTest::keyClick(&tour, Qt::Key_Escape);
  EXPECT_TRUE(shell.settings.hasCompletedWelcomeTour());
  EXPECT_FALSE(tour.isVisible());
}

}  // namespace
}  // namespace kestrune
