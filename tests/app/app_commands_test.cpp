/*
 * Tests the application commands against a fixture that wires AppCommands to a counting workflow
 * hook, a welcome-tour presenter, an update work state on a manually driven executor, and
 * recording diagnostics. The tests check the shortcut table and item titles; how the results items
 * follow the focused results context and the tour; how the tour item depends on an update
 * installation reservation; diagnostic events; and the menu bar's menus and literal menu text.
 */
#include "app/app_commands.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenuBar>

#include "app/app_context.hpp"
#include "app/main_workflow_window.hpp"
#include "app_fixture.hpp"
#include "platform/main_executor.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "support/recording_diagnostics.hpp"
#include "ui/kit/safe_display_text.hpp"

namespace kestrune {
namespace {

// Members are initialised in declaration order, so commands comes last and can take references to
// the tour, work state, diagnostics and counter declared before it.
struct CommandsFixture {
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<KestruneUpdateWorkState> workState = KestruneUpdateWorkState::make(main);
  std::shared_ptr<testing::RecordingDiagnostics> diagnostics = std::make_shared<testing::RecordingDiagnostics>();
  WelcomeTourPresenter tour;
  int presented = 0;
  int found = 0;
  // Only presentWorkflow is hooked; it counts how often the main window is asked to show.
  AppCommands commands{AppCommands::Hooks{.presentWorkflow = [this] { ++presented; }}, tour, *workState, diagnostics};
};

// found is captured by reference, so the counter must outlive the returned context; in these tests
// it is the fixture's.
ResultsCommandContext contextWith(int& found, bool canClear, bool canOpen, bool canExport) {
  return ResultsCommandContext{.findPhotos = [&found] { ++found; },
                               .clearFilters = [] {},
                               .canClearFilters = canClear,
                               .openSelection = [] {},
                               .canOpenSelection = canOpen,
                               .exportReport = [] {},
                               .canExportReport = canExport};
}

TEST(AppCommands, ShortcutTable) {
  CommandsFixture f;
  const struct {
    QAction* action;
    QKeySequence keys;
  } table[] = {
      {f.commands.findPhotos(), QKeySequence(QStringLiteral("Ctrl+F"))},
      {f.commands.clearFilters(), QKeySequence(QStringLiteral("Shift+Ctrl+F"))},
      {f.commands.openSelection(), QKeySequence(QStringLiteral("Ctrl+O"))},
      {f.commands.help(), QKeySequence(QStringLiteral("F1"))},
      {f.commands.preferences(), QKeySequence(QStringLiteral("Ctrl+,"))},
      {f.commands.quit(), QKeySequence(QStringLiteral("Ctrl+Q"))},
      {f.commands.exportReport(), QKeySequence()},
  };
  // The action's text is printed on failure, so a mismatch names the item rather than just the
  // row.
  for (const auto& row : table) EXPECT_EQ(row.action->shortcut(), row.keys) << row.action->text().toStdString();
  EXPECT_EQ(f.commands.exportReport()->text(), QStringLiteral("Export Scan Report…"));
  EXPECT_EQ(f.commands.checkForUpdates()->text(), QStringLiteral("Check for Updates…"));
}

TEST(AppCommands, ResultsItemsFollowTheFocusedContextAndTheTour) {
  CommandsFixture f;
  const auto enabled = [&] {
    return std::vector<bool>{f.commands.findPhotos()->isEnabled(), f.commands.clearFilters()->isEnabled(),
                             f.commands.openSelection()->isEnabled(), f.commands.exportReport()->isEnabled()};
  };
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false}));
  // With no results context, every item is disabled and triggering Find does not reach any
  // handler, so found stays 0.
  f.commands.findPhotos()->trigger();
  EXPECT_EQ(f.found, 0);
  f.commands.setResultsContext(contextWith(f.found, true, false, true));
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false, true}));
  f.commands.findPhotos()->trigger();
  EXPECT_EQ(f.found, 1);
  // A presented tour disables all four items even though the context still allows them. Hiding the
  // tour brings back exactly the context's values.
  f.tour.setPresented(true);
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false}));
  f.tour.setPresented(false);
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false, true}));
  // Clearing the context disables everything again.
  f.commands.setResultsContext(std::nullopt);
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false}));
}

TEST(AppCommands, TourItemShowsTheWindowThenTheTourUnlessAnUpdateIsReserved) {
  CommandsFixture f;
  // The tour item asks for the workflow window first and then marks the tour as presented.
  f.commands.showWelcomeTour()->trigger();
  EXPECT_EQ(f.presented, 1);
  EXPECT_TRUE(f.tour.isPresented());
  f.tour.setPresented(false);
  // While an installation is reserved, only the tour item turns off; About and Help stay enabled.
  // Releasing the reservation re-enables the tour item.
  ASSERT_TRUE(f.workState->reserveInstallationIfIdle());
  EXPECT_FALSE(f.commands.showWelcomeTour()->isEnabled());
  EXPECT_TRUE(f.commands.about()->isEnabled());
  EXPECT_TRUE(f.commands.help()->isEnabled());
  f.workState->releaseInstallationReservation();
  EXPECT_TRUE(f.commands.showWelcomeTour()->isEnabled());
}

TEST(AppCommands, AboutRecordsOneEventPerChoice) {
  CommandsFixture f;
  f.commands.about()->trigger();
  f.commands.about()->trigger();
  const auto events = f.diagnostics->events();
  // Each choice of About adds exactly one aboutOpened event, with no collapsing of repeats.
  EXPECT_EQ(std::count(events.begin(), events.end(), DiagnosticEvent::aboutOpened), 2);
}

TEST(AppCommands, MenuBarHasTheLinuxMenusAndACardNameStaysLiteralInAMenu) {
  CommandsFixture f;
  QWidget window;
  QMenuBar* bar = f.commands.makeMenuBar(&window);
  QStringList titles;
  for (QAction* menu : bar->actions()) titles << menu->text();
  EXPECT_EQ(titles, (QStringList{"&File", "&Edit", "&Results", "&Window", "&Help"}));
  // The name mixes markup, an ampersand and a right-to-left override character (U+202E). The
  // expectation shows the markup and the ampersand kept as literal text, and the override replaced
  // by U+FFFD.
  const QString name = QStringLiteral("<b>x</b>&y") + QChar(0x202E) + QStringLiteral("gpj.exe");
  QAction* item = bar->actions().front()->menu()->addAction(safeMenuText(name));
  EXPECT_EQ(item->iconText(), QStringLiteral("<b>x</b>&y\uFFFDgpj.exe"));
}

}  // namespace
}  // namespace kestrune
