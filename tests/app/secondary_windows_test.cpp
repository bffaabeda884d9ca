// The windows besides the main one, with the real object graph: one window per id, opened from
// the menus and the header, the Settings window's defaults, storage and reset, the welcome-tour
// sheet over the main window, and pictures of the four windows in both modes.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <functional>
#include <optional>

#include "../ui/screenshots.hpp"
#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app/window_manager.hpp"
#include "app/workflow_header.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/desktop_accessibility.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/kit/application_theme.hpp"
#include "ui/kit/motion.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/sources/disk_picker_view.hpp"
#include "ui/windows/about_view.hpp"
#include "ui/windows/help_view.hpp"
#include "ui/windows/settings_view.hpp"
#include "ui/windows/updates_settings_view.hpp"
#include "ui/windows/welcome_tour_view.hpp"

namespace kestrune {
namespace {

using testing::fakeEnvironmentOptions;
using testing::pump;
using testing::pumpUntil;
using Stage = ResultsModelView::Stage;

// Looks up a descendant of `root` by object name, cast to `W`, searching the whole subtree. A null
// `root` gives null, so asking about a window that is not open yields null instead of calling
// through a null pointer.
template <class W = QWidget>
W* child(QWidget* root, const char* name) {
  return root == nullptr ? nullptr : root->findChild<W*>(QString::fromLatin1(name));
}

// Returns the label's text, or the marker "<missing>" when no such label exists, so a failed
// comparison prints the absence instead of crashing on a null label.
QString text(QWidget* root, const char* name) {
  auto* label = child<QLabel>(root, name);
  return label == nullptr ? QStringLiteral("<missing>") : label->text();
}

// The graph, the main window, the windows and the menu, as the program wires them.
struct Application {
  // The recorder is built first and passed to the fake environment. The members below are built in
  // declaration order: the context needs the recorder, the window needs the context and
  // appearance, the windows need the window, and the commands need the windows. Reordering them
  // would hand a member an object that is not built yet.
  std::shared_ptr<testing::RecordingDiagnostics> diagnostics = std::make_shared<testing::RecordingDiagnostics>();
  AppContext context{fakeEnvironmentOptions(diagnostics)};
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
  AppWindows windows{context, appearance, window};
  AppCommands commands{windows.commandHooks([] {}), context.tourPresenter(), *context.workState(),
                       context.diagnostics()};

  // Installs the menu bar on the main window, so its actions and shortcuts live there. It also
  // routes the header's Settings and Help signals to the same AppWindows calls the menu uses. The
  // test that emits `settingsRequested` directly depends on this connection.
  Application() {
    window.setMenuBar(commands.makeMenuBar(&window));
    QObject::connect(&window, &MainWorkflowWindow::settingsRequested, &window, [this] { windows.showSettings(); });
    QObject::connect(&window, &MainWorkflowWindow::helpRequested, &window, [this] { windows.showHelp(); });
  }
  // The body runs before any member is destroyed, so the context still exists when the appearance
  // is set back to light after tests that switched to dark.
  ~Application() { context.appearance().setMode(ThemeMode::light); }

  // Only asks the manager for the window currently registered under `id`; it opens nothing and
  // gives null when that window is closed or was never shown.
  QWidget* open(const char* id) { return windows.manager().window(id); }
  // Counts visible top-level widgets with the given object name. A count of 1 after repeated
  // triggers shows the existing window was brought forward and no second one was made.
  int topLevelsNamed(const char* name) const {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QLatin1String(name) && widget->isVisible()) ++count;
    }
    return count;
  }
};

// The factory counts how often it runs. Reopening an open id must return the same widget and
// restore it from minimised, with one creation. After it closes, the id maps to nothing and the
// next open runs the factory again. An id with no factory gives null, and an adopted widget is
// returned and shown as it is.
TEST(WindowManager, KeepsOneWindowPerIdAndMakesItAnewAfterItClosed) {
  WindowManager manager;
  int made = 0;
  manager.registerFactory("about", [&made] {
    ++made;
    return new QWidget();
  });
  QPointer<QWidget> first = manager.open("about");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  // Minimised before reopening: `open` must bring it back, which `isMinimized()` then checks.
  first->showMinimized();
  EXPECT_EQ(manager.open("about"), first.data());
  EXPECT_FALSE(first->isMinimized());
  EXPECT_EQ(made, 1);
  first->close();
  // The pump gives the event loop a turn before the QPointer is checked, so a deletion queued by
  // the close has run by then.
  pump();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(manager.window("about"), nullptr);
  QWidget* second = manager.open("about");
  EXPECT_EQ(made, 2);
  // No factory was registered for this id, so `open` returns null instead of making anything.
  EXPECT_EQ(manager.open("nothing"), nullptr);
  // The second factory window has no parent and was never closed, so the test deletes it itself.
  delete second;

  QWidget adopted;
  // An adopted widget is one the caller made. Opening its id must show that same object, with no
  // factory involved.
  manager.adopt("recovery-workflow", &adopted);
  EXPECT_EQ(manager.open("recovery-workflow"), &adopted);
  EXPECT_TRUE(adopted.isVisible());
}

TEST(AppWindows, MenusAndHeaderOpenEachWindowOnce) {
  Application app;
  app.window.show();
  struct Case {
    QAction* action;
    const char* id;
    const char* objectName;
  };
  // Each case pairs a menu action with the manager id it should open and the object name that
  // window must carry, so both the routing and the window's identity are checked.
  for (const Case& c : {Case{app.commands.about(), WindowManager::kAbout, "about.window"},
                        Case{app.commands.preferences(), WindowManager::kSettings, "settings.window"},
                        Case{app.commands.updateSettings(), WindowManager::kAccountUpdates, "account-updates.window"},
                        Case{app.commands.help(), WindowManager::kHelp, "help.window"}}) {
    SCOPED_TRACE(c.id);
    // Triggered twice before pumping: the second trigger must front the window the first one made,
    // which the count of 1 below confirms.
    c.action->trigger();
    c.action->trigger();
    pump();
    ASSERT_NE(app.open(c.id), nullptr);
    EXPECT_EQ(app.open(c.id)->objectName(), QLatin1String(c.objectName));
    EXPECT_EQ(app.topLevelsNamed(c.objectName), 1);
  }
  // The header's Settings button fronts the same Settings window.
  QWidget* settings = app.open(WindowManager::kSettings);
  // The constructor connects this signal to `showSettings`, so emitting it stands in for the
  // header button and must reuse the open window.
  emit app.window.settingsRequested();
  EXPECT_EQ(app.open(WindowManager::kSettings), settings);
  EXPECT_EQ(app.topLevelsNamed("settings.window"), 1);
  // The About window's Help link fronts the guide that is already open.
  QWidget* help = app.open(WindowManager::kHelp);
  // The About window's help button must reach the manager and return the guide already open, not a
  // second one.
  child<QAbstractButton>(app.open(WindowManager::kAbout), "about.help")->click();
  EXPECT_EQ(app.open(WindowManager::kHelp), help);
  EXPECT_EQ(app.topLevelsNamed("help.window"), 1);
}

TEST(AppWindows, TheUpdateCoordinatorIsInTheGraphAndStartsWithTheMainWindow) {
  Application app;
  AppUpdateCoordinator& updates = *app.context.updates();
  // Before the main window shows, the coordinator reports its initial status and shares the
  // context's work state.
  EXPECT_EQ(updates.status(), AppUpdateCoordinator::kInitialStatus);
  EXPECT_EQ(updates.workState(), app.context.workState());
  app.window.show();
  pump();
  // A build without its signing configuration turns updates off and says so.
  EXPECT_FALSE(updates.isConfigured());
  EXPECT_EQ(updates.status(), L10n::string(AppUpdateCoordinator::kNotConfiguredStatus));
  EXPECT_EQ(updates.controller(), nullptr);
  EXPECT_FALSE(updates.installation().preparedBuild.has_value());
  // The update settings window shows the coordinator's line; nothing can be switched.
  app.commands.updateSettings()->trigger();
  QWidget* window = app.open(WindowManager::kAccountUpdates);
  // The status label mirrors the coordinator's status string exactly. The two automatic switches
  // are disabled, and the manual check stays enabled.
  EXPECT_EQ(text(window, "account-updates.status"), QString::fromStdString(updates.status()));
  EXPECT_FALSE(child<QWidget>(window, "account-updates.automatic-checks")->isEnabled());
  EXPECT_FALSE(child<QWidget>(window, "account-updates.automatic-installation")->isEnabled());
  EXPECT_TRUE(child<QWidget>(window, "account-updates.check-for-updates")->isEnabled());
  // Called twice on purpose: a second call after the first must not fail.
  app.context.finishUpdatesAtExit();
  app.context.finishUpdatesAtExit();
}

// At the standard text size the window is 760×560 with all five groups in two columns and no page
// picker. With the accessibility layout it becomes 760×700, showing one page of groups at a time
// through a picker.
TEST(SettingsWindow, TwoColumnsAt760By560AndPagedAt760By700WithLargeText) {
  Application app;
  app.windows.showSettings();
  auto* settings = static_cast<SettingsView*>(app.open(WindowManager::kSettings));
  EXPECT_EQ(settings->size(), QSize(760, 560));
  for (const char* group : {"settings.group.results", "settings.group.recovery", "settings.group.storage",
                            "settings.group.appearance", "settings.group.help"}) {
    EXPECT_NE(child(settings, group), nullptr) << group;
  }
  // Results and recovery on the left, the rest on the right.
  EXPECT_LT(child(settings, "settings.group.results")->mapTo(settings, QPoint()).x(),
            child(settings, "settings.group.storage")->mapTo(settings, QPoint()).x());
  EXPECT_EQ(child(settings, "settings.page-picker"), nullptr);

  // Switching to the paged layout shows only the first page's groups: results is present and
  // storage is absent.
  settings->setAccessibilityLayout(true);
  pump();
  EXPECT_EQ(settings->size(), QSize(760, 700));
  EXPECT_NE(child(settings, "settings.page-picker"), nullptr);
  EXPECT_NE(child(settings, "settings.group.results"), nullptr);
  EXPECT_EQ(child(settings, "settings.group.storage"), nullptr);
  settings->setAccessibilityPage(SettingsView::SettingsPage::more);
  pump();
  EXPECT_NE(child(settings, "settings.group.appearance"), nullptr);
  EXPECT_NE(child(settings, "settings.group.help"), nullptr);
  EXPECT_EQ(child(settings, "settings.group.results"), nullptr);
  // The page is kept while the layout changes back and forth.
  settings->setAccessibilityLayout(false);
  settings->setAccessibilityLayout(true);
  EXPECT_EQ(settings->accessibilityPage(), SettingsView::SettingsPage::more);

  // Only the raw value "More" maps to a page here; the lower-case "results" gives no page.
  EXPECT_EQ(SettingsView::pageFromRawValue("More"), SettingsView::SettingsPage::more);
  EXPECT_EQ(SettingsView::pageFromRawValue("results"), std::nullopt);

  // The desktop's text size chooses the paged layout for a window made afterwards, and switches
  // a window that is open.
  settings->close();
  pump();
  testing::fakeDesktopSettings(app.context).setTextScale(1.5);
  app.windows.showSettings();
  auto* large = static_cast<SettingsView*>(app.open(WindowManager::kSettings));
  EXPECT_TRUE(large->accessibilityLayout());
  testing::fakeDesktopSettings(app.context).setTextScale(1.0);
  EXPECT_FALSE(large->accessibilityLayout());
}

TEST(SettingsWindow, ControlsWriteAtOnceAndResetRestoresTheShippedValuesAndLight) {
  Application app;
  auto& store = *app.context.settings().userDefaults();
  app.windows.showSettings();
  QWidget* settings = app.open(WindowManager::kSettings);

  // A click writes the store and the live defaults immediately, with no Apply step.
  child<QAbstractButton>(settings, "settings.show-only-intact")->click();
  EXPECT_EQ(store.boolean(KestruneDefaults::kShowOnlyIntactKey), true);
  EXPECT_TRUE(app.context.settings().defaults().showOnlyIntact);
  child<QAbstractButton>(settings, "settings.use-original-names")->click();
  EXPECT_EQ(store.boolean(KestruneDefaults::kUseOriginalNamesKey), false);
  auto* sort = child<QComboBox>(settings, "settings.sort");
  // The sort menu has six entries, and entry 3, "Largest first", is stored under the raw value
  // "size".
  ASSERT_EQ(sort->count(), 6);
  EXPECT_EQ(sort->itemText(3), QStringLiteral("Largest first"));
  sort->setCurrentIndex(3);
  // `setCurrentIndex` does not emit `activated`, which Qt sends only for user choices, so the test
  // emits it to drive the handler that writes the store.
  emit sort->activated(3);
  EXPECT_EQ(store.text(KestruneDefaults::kResultsSortKey), "size");
  auto* organize = child<QComboBox>(settings, "settings.organize");
  ASSERT_EQ(organize->count(), 5);
  organize->setCurrentIndex(3);
  emit organize->activated(3);
  EXPECT_EQ(store.text(KestruneDefaults::kRecoveryOrganizationKey), "cameraThenDate");

  // A value of the wrong kind and the dark mode: the reset puts both right.
  store.setText(KestruneDefaults::kSkipExactDuplicatesKey, "yes");
  app.context.appearance().setMode(ThemeMode::dark);
  // Pressed twice: a reset over already-restored values must give the same values, footer and
  // light mode again.
  for (int press = 0; press < 2; ++press) {
    child<QAbstractButton>(settings, "settings.reset-defaults")->click();
    EXPECT_EQ(app.context.settings().defaults(), KestruneDefaults{});
    EXPECT_EQ(store.text(KestruneDefaults::kResultsSortKey), "discovery");
    EXPECT_EQ(store.boolean(KestruneDefaults::kShowOnlyIntactKey), false);
    EXPECT_EQ(store.text(KestruneDefaults::kRecoveryOrganizationKey), "oneFolder");
    EXPECT_EQ(store.boolean(KestruneDefaults::kRevealDestinationAfterRecoveryKey), false);
    EXPECT_EQ(store.boolean(KestruneDefaults::kSkipExactDuplicatesKey), true);
    EXPECT_EQ(store.boolean(KestruneDefaults::kUseOriginalNamesKey), true);
    EXPECT_EQ(app.context.appearance().mode(), ThemeMode::light);
    EXPECT_EQ(store.text(AppearanceController::kModeKey), "light");
    // The visible footer is short, while its accessible name states in full what was restored and
    // what was left alone.
    EXPECT_EQ(text(settings, "settings.footer-message"), QStringLiteral("Defaults and Light appearance restored."));
    EXPECT_EQ(child(settings, "settings.footer-message")->accessibleName(),
              QStringLiteral("Restored shipped defaults and Light appearance. Cards, recovered photos, sessions, and "
                             "caches were not changed."));
    // The controls show what was restored.
    EXPECT_FALSE(child<QAbstractButton>(settings, "settings.show-only-intact")->isChecked());
    // The sort menu returns to index 0, matching the stored "discovery".
    EXPECT_EQ(sort->currentIndex(), 0);
  }
  // Resetting defaults does not mark the welcome tour as completed.
  EXPECT_FALSE(app.context.settings().hasCompletedWelcomeTour());
}

TEST(SettingsWindow, StorageGuidanceFollowsTheModel) {
  struct Case {
    const char* name;
    bool atPicker;
    bool available;
    std::optional<std::string> message;
    bool hasSessions;
    std::optional<std::string> expected;
  };
  // Expected lines for each precedence step of `storageGuidanceMessage`.
  const std::string another = "Choose Another Card to return to the card picker before clearing storage.";
  const std::string finish = "Finish current media work before clearing storage.";
  const std::string none = "No saved session is available to clear. Cache cleanup is separate.";
  // The table shows the order the function checks: away from the picker gives "another" even with
  // work running. At the picker with work running gives "finish". A model message is shown next,
  // even with no sessions. With no message and no session it gives "none". Only with everything
  // available and a session stored does it give no guidance.
  for (const Case& c :
       {Case{"away from the picker", false, false, "Cleared.", true, another},
        Case{"media work runs", true, false, "Cleared.", true, finish},
        Case{"the model's message first", true, true, "Cleared 3 sessions.", false, "Cleared 3 sessions."},
        Case{"no saved session", true, true, std::nullopt, false, none},
        Case{"clearing possible", true, true, std::nullopt, true, std::nullopt}}) {
    EXPECT_EQ(storageGuidanceMessage(c.atPicker, c.available, c.message, c.hasSessions), c.expected) << c.name;
  }
}

TEST(SettingsWindow, ClearButtonsFollowTheModelAndClearSessionsAsksFirst) {
  Application app;
  AppModel& model = *app.context.model();
  int refreshes = 0;
  int sessionClears = 0;
  int cacheClears = 0;
  // Built directly with counting storage calls in place of the model's real ones, so the test sees
  // each refresh and clear without touching disk.
  SettingsView view(model, app.context.modelBridge(), app.appearance, app.context.settings(), {},
                    SettingsView::StorageCalls{.refreshStorageStatus = [&] { ++refreshes; },
                                               .clearPreviousSessions = [&] { ++sessionClears; },
                                               .clearPreviewCaches = [&] { ++cacheClears; }});
  view.show();
  pump();
  // Showing the view asks for the storage figures exactly once.
  EXPECT_EQ(refreshes, 1);
  auto* sessions = child<QAbstractButton>(&view, "settings.clear-sessions");
  auto* cache = child<QAbstractButton>(&view, "settings.clear-cache");
  // Summaries set on the model appear in the detail labels with no further call.
  AppModelTestAccess::setSessionStorageSummary(model, "2 of 20 saved · 14 KB");
  AppModelTestAccess::setPreviewCacheStorageSummary(model, "12 thumbnails · 1 MB of 2 GB");
  EXPECT_EQ(text(&view, "settings.sessions-detail"), QStringLiteral("2 of 20 saved · 14 KB"));
  EXPECT_EQ(text(&view, "settings.cache-detail"), QStringLiteral("12 thumbnails · 1 MB of 2 GB"));

  // At the picker, nothing running, no saved session.
  EXPECT_FALSE(sessions->isEnabled());
  EXPECT_TRUE(cache->isEnabled());
  EXPECT_EQ(text(&view, "settings.storage-guidance"),
            QStringLiteral("No saved session is available to clear. Cache cleanup is separate."));
  // Once a session is stored the button enables and the guidance hides, matching the table's last
  // row.
  AppModelTestAccess::setHasStoredSessions(model, true);
  EXPECT_TRUE(sessions->isEnabled());
  EXPECT_TRUE(child(&view, "settings.storage-guidance")->isHidden());

  // Away from the picker both are disabled, with the guidance.
  AppModelTestAccess::setStage(model, Stage::results);
  EXPECT_FALSE(sessions->isEnabled());
  EXPECT_FALSE(cache->isEnabled());
  EXPECT_EQ(text(&view, "settings.storage-guidance"),
            QStringLiteral("Choose Another Card to return to the card picker before clearing storage."));
  AppModelTestAccess::setStage(model, Stage::picker);

  // While a clear runs: the progress line instead of any guidance.
  AppModelTestAccess::setIsStorageMaintenanceActive(model, true);
  EXPECT_FALSE(sessions->isEnabled());
  EXPECT_FALSE(child(&view, "settings.storage-progress")->isHidden());
  EXPECT_TRUE(child(&view, "settings.storage-guidance")->isHidden());
  AppModelTestAccess::setIsStorageMaintenanceActive(model, false);

  // Cancel changes nothing, not even the footer; confirming clears the footer message first.
  view.resetDefaults();
  std::vector<ConfirmationRequest> asked;
  bool answer = false;
  // Replaces the confirmation panel with one that records each request and returns `answer`; the
  // other runners are left empty.
  ScopedPanelRunners runners(PanelRunners{.confirm =
                                              [&](QWidget*, const ConfirmationRequest& request) {
                                                asked.push_back(request);
                                                return answer;
                                              },
                                          .notice = {},
                                          .chooseFolder = {},
                                          .chooseFile = {},
                                          .workState = {},
                                          .lastFolders = {}});
  // With `answer` false the question is asked, marked destructive, and nothing is cleared.
  sessions->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Clear Previous Sessions?");
  EXPECT_EQ(asked[0].confirmTitle, "Clear Previous Sessions");
  EXPECT_TRUE(asked[0].destructive);
  EXPECT_EQ(sessionClears, 0);
  EXPECT_TRUE(view.localMessage().has_value());
  answer = true;
  // With `answer` true the same click clears once and drops the footer message.
  sessions->click();
  EXPECT_EQ(sessionClears, 1);
  EXPECT_FALSE(view.localMessage().has_value());
  // The model's new figures show as they arrive.
  AppModelTestAccess::setHasStoredSessions(model, false);
  AppModelTestAccess::setSessionStorageSummary(model, "No saved scan catalogs · up to 20 retained");
  EXPECT_EQ(text(&view, "settings.sessions-detail"), QStringLiteral("No saved scan catalogs · up to 20 retained"));
  EXPECT_FALSE(sessions->isEnabled());

  // Clearing the cache runs at once: `asked` stays at the 2 session questions.
  cache->click();
  EXPECT_EQ(cacheClears, 1);
  EXPECT_EQ(asked.size(), 2u);

  // The whole window is disabled while an update installation holds the application.
  ASSERT_TRUE(app.context.workState()->lifecycleHooks().reserve());
  EXPECT_FALSE(view.isEnabled());
  app.context.workState()->lifecycleHooks().release();
  EXPECT_TRUE(view.isEnabled());
}

TEST(SettingsWindow, TheRealModelsFiguresShowAndClearingTheCacheRefreshesThem) {
  Application app;
  AppModel& model = *app.context.model();
  app.windows.showSettings();
  QWidget* settings = app.open(WindowManager::kSettings);
  // Showing the window asks the model for its figures, which arrive from its queue.
  ASSERT_TRUE(pumpUntil([&] {
    return text(settings, "settings.sessions-detail") == QStringLiteral("No saved scan catalogs · up to 20 retained");
  })) << text(settings, "settings.sessions-detail").toStdString();
  EXPECT_EQ(text(settings, "settings.cache-detail"), QString::fromStdString(model.previewCacheStorageSummary()));
  EXPECT_FALSE(child<QWidget>(settings, "settings.clear-sessions")->isEnabled());
  EXPECT_TRUE(child<QWidget>(settings, "settings.clear-cache")->isEnabled());
  EXPECT_EQ(text(settings, "settings.storage-guidance"),
            QStringLiteral("No saved session is available to clear. Cache cleanup is separate."));

  // A real cache clear runs as storage maintenance. When it finishes, its message takes the
  // guidance line's place and the button is enabled again.
  child<QAbstractButton>(settings, "settings.clear-cache")->click();
  ASSERT_TRUE(pumpUntil([&] { return !model.isStorageMaintenanceActive(); }));
  // The model's outcome takes the guidance line's place.
  EXPECT_EQ(text(settings, "settings.storage-guidance"),
            QString::fromStdString(model.storageMaintenanceMessage().value_or("<none>")));
  EXPECT_TRUE(child<QWidget>(settings, "settings.clear-cache")->isEnabled());
}

TEST(SettingsWindow, ShowWelcomeTourFrontsTheMainWindowAndPresentsTheTourSheet) {
  Application app;
  app.windows.showSettings();
  // The button in Settings shows the main window and presents the tour as a sheet, modal to that
  // window.
  child<QAbstractButton>(app.open(WindowManager::kSettings), "settings.welcome-tour")->click();
  EXPECT_TRUE(app.window.isVisible());
  EXPECT_TRUE(app.context.tourPresenter().isPresented());
  ASSERT_NE(app.window.tourSheet(), nullptr);
  EXPECT_TRUE(app.window.tourSheet()->isVisible());
  EXPECT_EQ(app.window.tourSheet()->windowModality(), Qt::WindowModal);
  // Lowered by someone else: the sheet closes and stores nothing.
  app.context.tourPresenter().setPresented(false);
  pump();
  EXPECT_EQ(app.window.tourSheet(), nullptr);
  EXPECT_FALSE(app.context.settings().hasCompletedWelcomeTour());
  // Escape skips: completion is stored, the sheet closes and the flag goes down.
  app.context.tourPresenter().setPresented(true);
  ASSERT_NE(app.window.tourSheet(), nullptr);
  // Escape is a skip: completion is stored, the flag goes down and the sheet is gone.
  QTest::keyClick(app.window.tourSheet(), Qt::Key_Escape);
  pump();
  EXPECT_TRUE(app.context.settings().hasCompletedWelcomeTour());
  EXPECT_FALSE(app.context.tourPresenter().isPresented());
  EXPECT_EQ(app.window.tourSheet(), nullptr);
  // Settings' other buttons open their windows.
  QWidget* settings = app.open(WindowManager::kSettings);
  // The Settings buttons for updates and help each leave their window registered with the manager.
  child<QAbstractButton>(settings, "settings.account-updates")->click();
  EXPECT_NE(app.open(WindowManager::kAccountUpdates), nullptr);
  child<QAbstractButton>(settings, "settings.get-help")->click();
  EXPECT_NE(app.open(WindowManager::kHelp), nullptr);
}

// Each secondary window closes from the keyboard as every window of the desktop does: with
// Close Window (Ctrl+W), and with Escape, which means nothing else in them; also while the
// keyboard is in the guide's search field. The tour's Escape skips the tour; Ctrl+W closes the
// sheet as its close button does, storing nothing.
TEST(SecondaryWindows, CloseWithCtrlWAndWithEscape) {
  Application app;
  app.window.show();
  pump();
  struct Case {
    const char* id;
    std::function<void()> open;
    const char* focus;  // the control that holds the keyboard, or none
  };
  // The guide appears twice, once with the keyboard in its search field, so a text field holding
  // the keyboard does not swallow either key.
  const Case cases[] = {
      {WindowManager::kSettings, [&] { app.windows.showSettings(); }, nullptr},
      {WindowManager::kHelp, [&] { app.windows.showHelp(); }, nullptr},
      {WindowManager::kHelp, [&] { app.windows.showHelp(); }, "help.search-field"},
      {WindowManager::kAbout, [&] { app.windows.showAbout(); }, nullptr},
      {WindowManager::kAccountUpdates, [&] { app.windows.showUpdateSettings(); }, nullptr},
  };
  // Each window is opened afresh for each key, giving ten closes in all.
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_W, Qt::ControlModifier},
                                                            {Qt::Key_Escape, Qt::NoModifier}};
  for (const auto& c : cases) {
    for (const auto& [key, modifiers] : keys) {
      SCOPED_TRACE(std::string(c.id) + (c.focus ? std::string(" in ") + c.focus : "") +
                   (key == Qt::Key_W ? " Ctrl+W" : " Escape"));
      c.open();
      QPointer<QWidget> shown = app.open(c.id);
      ASSERT_NE(shown, nullptr);
      // Its title bar on the main window's screen, also where the window is taller than it.
      const QRect area = app.window.screen()->availableGeometry();
      EXPECT_TRUE(area.contains(shown->frameGeometry().topLeft()))
          << testing::rectText(shown->frameGeometry()) << " in " << testing::rectText(area);
      // Activated and waited for, so the key goes to this window and not to the main one.
      QApplication::setActiveWindow(shown);
      ASSERT_TRUE(QTest::qWaitForWindowActive(shown));
      if (c.focus != nullptr) {
        auto* field = child(shown, c.focus);
        ASSERT_NE(field, nullptr);
        field->setFocus(Qt::OtherFocusReason);
      }
      pump();
      // The key goes to whatever holds the keyboard, or to the window itself when nothing does.
      // The assertion ensures it lands inside the secondary window.
      QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : shown.data();
      ASSERT_EQ(target->window(), shown.data());
      QTest::keyClick(target, key, modifiers);
      pump();
      // Closed means deleted or hidden, and the manager no longer lists it; the main window must
      // stay visible.
      EXPECT_TRUE(shown.isNull() || !shown->isVisible());
      EXPECT_EQ(app.open(c.id), nullptr);
      EXPECT_TRUE(app.window.isVisible());
    }
  }

  app.context.tourPresenter().setPresented(true);
  QPointer<WelcomeTourView> tour = app.window.tourSheet();
  ASSERT_NE(tour, nullptr);
  QApplication::setActiveWindow(tour);
  ASSERT_TRUE(QTest::qWaitForWindowActive(tour));
  pump();
  // Ctrl+W on the tour sheet closes it like its close button: the sheet is deleted, the flag goes
  // down and completion is not stored, unlike Escape.
  QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : tour.data(), Qt::Key_W,
                  Qt::ControlModifier);
  pump();
  EXPECT_TRUE(tour.isNull());
  EXPECT_FALSE(app.context.tourPresenter().isPresented());
  EXPECT_FALSE(app.context.settings().hasCompletedWelcomeTour());
  EXPECT_TRUE(app.window.isVisible());
}

// The desktop's text size and animation settings, as the settings portal reports them, reach
// every larger layout from the one source, and follow changes while the windows are shown.
TEST(DesktopTextSize, SwitchesTheHeaderThePickerAndOpenWindowsWhileTheyAreShown) {
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/thekestrune.svg")));
  Application app;
  auto& desktop = testing::fakeDesktopSettings(app.context);
  // The desktop settings source is started once by the graph, before any window is shown.
  EXPECT_EQ(desktop.starts, 1);
  const RemovableDisk card = testing::testCard("sdb", 32ULL << 30);
  // One card is set and selected so the picker screen is built with its rail.
  AppModelTestAccess::setDisks(*app.context.model(), {card});
  app.context.model()->setSelectedDiskID(card.id);
  app.window.show();
  app.windows.showSettings();
  pump(100);
  WorkflowHeader& header = app.window.header();
  auto* picker = qobject_cast<DiskPickerView*>(app.window.stageScreen());
  ASSERT_NE(picker, nullptr);
  QWidget* rail = child(picker, "workflow.picker.rail");
  QWidget* name = child(&header, "workflow.header.name");
  QWidget* subtitle = child(&header, "workflow.header.subtitle");
  QWidget* controls = child(&header, "workflow.header.controls");
  auto* settings = static_cast<SettingsView*>(app.open(WindowManager::kSettings));
  ASSERT_TRUE(rail && name && subtitle && controls && settings);
  // Maps a header child's rectangle into header coordinates, so the row checks compare positions
  // in one frame.
  const auto at = [&](QWidget* widget) { return QRect(widget->mapTo(&header, QPoint(0, 0)), widget->size()); };

  // Normal text: one row of 52, the standard rail and Settings in two columns.
  EXPECT_FALSE(header.largeText());
  EXPECT_EQ(header.height(), WorkflowHeader::kHeight);
  // At normal size the controls start above the subtitle's bottom and to its right, so they sit
  // beside the name and status line on one row.
  EXPECT_LT(at(controls).top(), at(subtitle).bottom()) << "the controls beside the name and status line";
  EXPECT_GT(at(controls).left(), at(subtitle).left());
  EXPECT_EQ(rail->width(), DiskPickerView::kRailWidth);
  EXPECT_FALSE(settings->accessibilityLayout());

  // A scale of 1.25 switches the header, the picker and the open Settings window together, with no
  // reopening.
  desktop.setTextScale(1.25);
  pump(100);
  // Three rows: the name, the status line under it from past the icon, the controls at the end.
  EXPECT_TRUE(header.largeText());
  EXPECT_GT(header.height(), WorkflowHeader::kHeight);
  EXPECT_GE(at(subtitle).top(), at(name).bottom());
  // The status line starts at a fixed offset past the header's leading inset, not under the name's
  // left edge.
  EXPECT_EQ(at(subtitle).left(), WorkflowHeader::kLeadingInset + 42);
  EXPECT_GE(at(controls).top(), at(subtitle).bottom());
  // `QRect::right()` is left + width − 1, so this places the controls' last pixel 16 pixels from
  // the header's edge. With a header width of 1120, that is pixel 1103.
  EXPECT_EQ(at(controls).right(), header.width() - 16 - 1);
  EXPECT_EQ(header.layout()->contentsMargins().top(), 8) << "8 of vertical padding";
  EXPECT_GE(at(name).top(), 8);
  EXPECT_EQ(rail->width(), DiskPickerView::kLargeTextRailWidth);
  EXPECT_TRUE(picker->largeText());
  EXPECT_TRUE(settings->accessibilityLayout());
  // Pictures in both modes at large text; the mode is then put back to light.
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    app.context.appearance().setMode(mode);
    pump(100);
    const QString suffix = mode == ThemeMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    EXPECT_FALSE(testing::saveScreenshot(app.window, "main-window-large-text" + suffix).isEmpty());
    EXPECT_FALSE(testing::saveScreenshot(*settings, "settings-window-large-text" + suffix).isEmpty());
  }
  app.context.appearance().setMode(ThemeMode::light);

  // A picker made while large text is in force starts with it.
  AppModelTestAccess::setStage(*app.context.model(), Stage::scanning);
  AppModelTestAccess::setStage(*app.context.model(), Stage::picker);
  pump();
  auto* again = qobject_cast<DiskPickerView*>(app.window.stageScreen());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->largeText());

  // Back to 1.0, the header and the open windows return to their standard layout.
  desktop.setTextScale(1.0);
  pump(100);
  EXPECT_FALSE(header.largeText());
  EXPECT_EQ(header.height(), WorkflowHeader::kHeight);
  EXPECT_FALSE(again->largeText());
  EXPECT_FALSE(settings->accessibilityLayout());

  // Animations off on the desktop: the controls change state at once.
  desktop.setAnimationsEnabled(false);
  EXPECT_TRUE(app.context.accessibility().reducesMotion());
  EXPECT_TRUE(Motion::reducesMotion());
  desktop.setAnimationsEnabled(true);
  EXPECT_FALSE(Motion::reducesMotion());
}

TEST(DesktopTextSize, TheDesktopsFontDecidesUntilTheDesktopGivesATextScale) {
  struct Case {
    const char* what;
    double pointSize;             // the desktop's font
    std::optional<double> scale;  // what the portal says, if it answers
    bool large;
    double textScale;
  };
  // With no portal scale, the scale is the font size over 10 points: 12.5 gives 1.25 and large, 15
  // gives 1.5, and 8 keeps 1. A portal scale overrides the font. 1.25 counts as large but 1.2 does
  // not. 40 is clamped to the largest scale, and NaN or zero fall back to 1.
  const Case cases[] = {
      {"a standard font", 10, std::nullopt, false, 1},
      {"a smaller font keeps the design's sizes", 8, std::nullopt, false, 1},
      {"a font a quarter larger", 12.5, std::nullopt, true, 1.25},
      {"a 15-point font", 15, std::nullopt, true, 1.5},
      {"the portal's scale wins over the font", 14, 1.0, false, 1},
      {"GNOME's Large Text", 10, 1.25, true, 1.25},
      {"a larger scale", 10, 2.0, true, 2},
      {"just below", 10, 1.2, false, 1.2},
      {"a smaller scale", 10, 0.8, false, 0.8},
      {"beyond what a desktop offers", 10, 40.0, true, DesktopAccessibility::kLargestTextScale},
      {"not a number", 10, std::nan(""), false, 1},
      {"zero", 10, 0.0, false, 1},
  };
  // The body font's point size before any case runs, taken as the size at scale 1.
  const double bodyAtOne = Theme::Typography::body().pointSizeF();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* fake = new testing::FakeDesktopSettings;
    fake->fontPointSize = c.pointSize;
    {
      DesktopAccessibility accessibility(fake);
      int changes = 0;
      QObject::connect(&accessibility, &DesktopAccessibility::changed, [&] { ++changes; });
      if (c.scale) fake->setTextScale(*c.scale);
      // The application's theme fixes the application font after the desktop was read (as the
      // program starts): the desktop's size still decides, and the theme's type grows with it.
      installApplicationTheme(ThemeMode::light);
      EXPECT_EQ(accessibility.largeText(), c.large);
      EXPECT_DOUBLE_EQ(accessibility.textScale(), c.textScale);
      EXPECT_NEAR(QApplication::font().pointSizeF(), bodyAtOne * c.textScale, 0.01);
      // The desktop's font changing while no scale is known is followed.
      if (!c.scale) {
        fake->setDesktopFont(c.large ? 10 : 13);
        EXPECT_EQ(accessibility.largeText(), !c.large);
        EXPECT_EQ(changes, 1);
      }
    }
    // With the settings gone, the type is the design's again.
    EXPECT_NEAR(QApplication::font().pointSizeF(), bodyAtOne, 0.01);
  }
  // Reinstalls the light theme so the application font is at its design size once the test ends.
  installApplicationTheme(ThemeMode::light);
}

TEST(SecondaryWindows, PicturesOfTheFourWindowsInLightAndDark) {
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/thekestrune.svg")));
  Application app;
  app.window.show();
  app.windows.showAbout();
  app.windows.showSettings();
  app.windows.showUpdateSettings();
  AppModelTestAccess::setSessionStorageSummary(*app.context.model(), "2 of 20 saved · 14.2 MB");
  AppModelTestAccess::setPreviewCacheStorageSummary(*app.context.model(), "1,204 thumbnails · 38 MB of 2 GB");
  app.context.tourPresenter().setPresented(true);
  ASSERT_NE(app.window.tourSheet(), nullptr);
  // The tour is moved to page 2 before its pictures are taken.
  app.window.tourSheet()->go(2);
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    app.context.appearance().setMode(mode);
    pump(100);
    const QString suffix = mode == ThemeMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    EXPECT_FALSE(testing::saveScreenshot(*app.open(WindowManager::kAbout), "about-window" + suffix).isEmpty());
    EXPECT_FALSE(testing::saveScreenshot(*app.open(WindowManager::kSettings), "settings-window" + suffix).isEmpty());
    EXPECT_FALSE(testing::saveScreenshot(*app.open(WindowManager::kAccountUpdates), "update-settings-window" + suffix)
                     .isEmpty());
    EXPECT_FALSE(testing::saveScreenshot(*app.window.tourSheet(), "welcome-tour" + suffix).isEmpty());
  }
  // The loop above ends in dark mode, so this paged picture at the storage page is the dark one
  // its name says.
  auto* settings = static_cast<SettingsView*>(app.open(WindowManager::kSettings));
  settings->setAccessibilityLayout(true);
  settings->setAccessibilityPage(SettingsView::SettingsPage::storage);
  pump(100);
  EXPECT_FALSE(testing::saveScreenshot(*settings, "settings-window-paged-dark").isEmpty());
}

}  // namespace
}  // namespace kestrune
