/*
 * Exercises the main workflow window over a real model built from fake environment options, moving
 * the model's stage through AppModelTestAccess and checking which stage screen the window shows.
 * Each test builds an AppContext, then an AppearanceBridge over its appearance, then the window,
 * in that order, since each is built from the one before. Most steps call pump() after a model
 * change, so queued Qt events settle before focus, visibility or destroyed screens are checked.
 * ShownWindow bundles a shown, active window with a catalog of generated photos for the tests that
 * click the grid and its context menu.
 */
#include "app/main_workflow_window.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include "../ui/screenshots.hpp"
#include "app/workflow_header.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/grid/photo_grid_view.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_inspector.hpp"
#include "ui/results/results_recovery_sheet.hpp"
#include "ui/results/results_view.hpp"
#include "ui/sources/disk_rail_row.hpp"

namespace kestrune {
namespace {

using testing::fakeEnvironmentOptions;
using testing::pump;
using testing::pumpUntil;
using Stage = ResultsModelView::Stage;

// Counts appStarted events rather than checking the last one, so a duplicate start record fails as
// surely as a missing one. The carver options and copy tuning are read statically and compared
// with fixed values, so changing any of the program's limits means changing its expectation here.
TEST(AppContext, BuildsTheGraphWithTheProgramsLimitsAndRecordsOneStart) {
  auto diagnostics = std::make_shared<testing::RecordingDiagnostics>();
  AppContext context(fakeEnvironmentOptions(diagnostics));
  // The events are read once, right after construction, so only what was recorded while the
  // context was built is counted.
  const auto events = diagnostics->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), DiagnosticEvent::appStarted), 1);
  EXPECT_EQ(AppContext::carverOptions().sectorSize, 512);
  EXPECT_EQ(AppContext::carverOptions().chunkSize, 8'388'608);
  EXPECT_EQ(AppContext::carverOptions().maxFileSize, 268'435'456u);
  EXPECT_EQ(AppContext::carverOptions().structuralWorkMultiplier, 8u);
  EXPECT_EQ(AppContext::carverOptions().structuralWorkAllowance, 1'073'741'824u);
  EXPECT_EQ(AppContext::carverOptions().maxCatalogFiles, 100'000);
  EXPECT_EQ(AppContext::protectiveCopyTuning(), (ProtectiveCopyTuning{4.0, 8, 60.0, 67'108'864}));
  // Building the context alone does not present the tour; the tour test below shows the window
  // doing that.
  EXPECT_FALSE(context.tourPresenter().isPresented());
  // The hooks hold the model weakly and reach it: an idle model can be reserved and released.
  const auto& hooks = context.workState()->lifecycleHooks();
  EXPECT_FALSE(hooks.isBusy());
  EXPECT_TRUE(hooks.reserve());
  EXPECT_TRUE(context.model()->isUpdateInstallationReserved());
  // release() clears the reservation made through the hooks, so the flag the model reports goes
  // back to false.
  hooks.release();
  EXPECT_FALSE(context.model()->isUpdateInstallationReserved());
}

TEST(MainWorkflowWindow, OpensAt1120By720AndCannotShrinkBelow1024By660) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  // Every test passes false here except the tour test, which uses the two-argument form and sees
  // the tour presented.
  MainWorkflowWindow window(context, appearance, false);
  window.show();
  // The size is read only after pump(), so the events posted by show() have been handled.
  pump();
  EXPECT_EQ(window.size(), QSize(1120, 720));
  EXPECT_EQ(window.minimumSize(), QSize(1024, 660));
  // Asking for 800 by 500 is clamped on both axes, so the size read back is exactly the 1024 by
  // 660 minimum.
  window.resize(800, 500);
  EXPECT_EQ(window.size(), QSize(1024, 660));
  EXPECT_EQ(window.header().height(), WorkflowHeader::kHeight);
}

// The new screen exists as soon as the stage is set, with no pump() needed, while the old one is
// only gone after pump(); the QPointer checks therefore wait for it.
TEST(MainWorkflowWindow, MakesANewStageScreenAtEveryStageChange) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  EXPECT_EQ(window.stageScreen()->objectName(), QStringLiteral("stage.picker"));
  // A QPointer turns null when its widget is destroyed, so it can show whether the window deleted
  // the old screen without touching a dangling pointer.
  QPointer<QWidget> picker = window.stageScreen();
  AppModelTestAccess::setStage(*context.model(), Stage::scanning);
  EXPECT_EQ(window.stageScreen()->objectName(), QStringLiteral("stage.scanning"));
  QPointer<QWidget> scanning = window.stageScreen();
  // The same stage again keeps its screen.
  AppModelTestAccess::setStage(*context.model(), Stage::scanning);
  EXPECT_EQ(window.stageScreen(), scanning.data());
  pump();
  // By now the picker screen has been destroyed, while the scanning screen, kept through the
  // repeated stage, is still alive.
  EXPECT_TRUE(picker.isNull());
  EXPECT_FALSE(scanning.isNull());
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  EXPECT_EQ(window.stageScreen()->objectName(), QStringLiteral("stage.results"));
  AppModelTestAccess::setStage(*context.model(), Stage::copying);
  EXPECT_EQ(window.stageScreen()->objectName(), QStringLiteral("stage.copying"));
}

TEST(MainWorkflowWindow, TheResultsScreenPublishesTheResultsMenusActionsWhileItHasPhotos) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  std::vector<bool> published;
  // Records has_value() of every emission, so the last entry always holds the most recently
  // published state.
  QObject::connect(&window, &MainWorkflowWindow::resultsCommandsChanged,
                   [&](std::optional<ResultsCommandContext> results) { published.push_back(results.has_value()); });
  auto file = std::make_shared<RecoveredFile>();
  file->id = Uuid::random();
  file->ext = "jpg";
  // The file is set before the stage, so the results screen is built over a catalog that already
  // has a photo.
  AppModelTestAccess::setFiles(*context.model(), FileList::of(std::vector<SharedRecoveredFile>{file}));
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  auto* results = qobject_cast<ResultsView*>(window.stageScreen());
  ASSERT_NE(results, nullptr);
  // The grid's context menu recovers through the action bar, like the Recover button.
  EXPECT_TRUE(static_cast<bool>(results->grid()->controller().onRecoverRequest));
  ASSERT_FALSE(published.empty());
  EXPECT_TRUE(published.back());
  AppModelTestAccess::setStage(*context.model(), Stage::picker);
  // Leaving the results stage must publish an empty optional, withdrawing the results commands.
  EXPECT_FALSE(published.back());
}

TEST(MainWorkflowWindow, TheResultsScreensGridTakesTheKeyboardWithoutFocusingAPhoto) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.resize(1024, 700);
  window.show();
  // Focus checks need an active window; qWaitForWindowActive waits for the window system to
  // confirm it.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  pump();
  std::vector<SharedRecoveredFile> files;
  UuidSet ids;
  for (int n = 0; n < 8; ++n) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->ext = "jpg";
    ids.insert(file->id);
    files.push_back(file);
  }
  AppModelTestAccess::setFiles(*context.model(), FileList::of(files));
  // Both the catalog and the displayed-files cache hold the same eight photos, so the grid has
  // rows for the arrow key to reach.
  AppModelTestAccess::setDisplayedFilesCache(*context.model(), files, ids);
  // Runs twice, arriving at results from the picker and from scanning, so the keyboard hand-off
  // must not depend on the earlier stage.
  for (const Stage before : {Stage::picker, Stage::scanning}) {
    AppModelTestAccess::setStage(*context.model(), before);
    pump();
    AppModelTestAccess::setStage(*context.model(), Stage::results);
    pump();
    auto* results = qobject_cast<ResultsView*>(window.stageScreen());
    ASSERT_NE(results, nullptr);
    // The earlier stage is streamed into the failure message, so a failure says which pass it came
    // from.
    EXPECT_TRUE(results->grid()->controller().collectionView()->hasFocus()) << static_cast<int>(before);
    EXPECT_EQ(context.model()->focusedResultID(), std::nullopt);
    EXPECT_FALSE(results->inspector()->isVisible());
    // The keys work at once: the first arrow focuses the first photo, and the inspector shows it.
    QTest::keyClick(results->grid()->controller().collectionView(), Qt::Key_Right);
    pump();
    EXPECT_EQ(context.model()->focusedResultID(), files.front()->id);
    EXPECT_TRUE(results->inspector()->isVisible());
    // Focus and selection are cleared at the end of each pass, so the next pass again starts with
    // no focused photo and a hidden inspector.
    context.model()->setFocusedResultID(std::nullopt);
    context.model()->setSelection({});
  }
}

// The only way back to the picker is in view at the smallest window, however long the filters.
TEST(MainWorkflowWindow, ChooseAnotherCardIsInViewAtTheSmallestWindowWithoutScrolling) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.resize(1024, 660);
  window.show();
  pump();
  auto& model = *context.model();
  testing::showTwentyFourPhotos(model, true);
  AppModelTestAccess::setStage(model, Stage::results);
  // The same placement is checked in light and in dark, each after pump() so the new mode has
  // reached the window.
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
    context.appearance().setMode(mode);
    pump();
    // Guards that the mode change did not resize the window, so the check is still made at the
    // smallest size.
    ASSERT_EQ(window.size(), QSize(1024, 660));
    auto* back = window.findChild<QWidget*>(QStringLiteral("results.choose-another-card"));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->isVisible());
    // Wholly on screen: nothing of it is clipped away by the scrolling part of the rail.
    EXPECT_EQ(back->visibleRegion().boundingRect(), back->rect());
    // Maps the button's origin into window coordinates, so its rectangle can be compared with the
    // window's own.
    const QRect inWindow(back->mapTo(&window, QPoint()), back->size());
    EXPECT_TRUE(window.rect().contains(inWindow));
    testing::saveScreenshot(window,
                            QStringLiteral("results-rail-1024x660-%1")
                                .arg(mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light")));
  }
  // Leaves the appearance in light mode at the end, as the other theme-switching tests here also
  // do.
  context.appearance().setMode(ThemeMode::light);
}

// A shown, active main window over the real model with `count` photos in its catalog.
struct ShownWindow {
  // The members below are built in declaration order, context then appearance then window, before
  // this body runs. Photos are named from 1000 upward by index: with a count of 6 they run from
  // IMG_1000.JPG to IMG_1005.JPG.
  explicit ShownWindow(int count) {
    window.resize(1120, 720);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    pump();
    for (int n = 0; n < count; ++n) {
      auto file = std::make_shared<RecoveredFile>();
      file->id = Uuid::random();
      file->ext = "jpg";
      file->originalName = "IMG_" + std::to_string(1000 + n) + ".JPG";
      ids.insert(file->id);
      files.push_back(file);
    }
    AppModelTestAccess::setFiles(*context.model(), FileList::of(files));
    AppModelTestAccess::setDisplayedFilesCache(*context.model(), files, ids);
  }
  // Null when the current stage screen is not a ResultsView, so callers assert on it before going
  // further.
  ResultsView* results() { return qobject_cast<ResultsView*>(window.stageScreen()); }
  PhotoGridView* grid() { return results()->grid()->controller().collectionView(); }
  // Right-clicks the photo in `row` as the window system delivers it, and answers the open menu.
  QMenu* contextMenuOn(std::int64_t row) {
    // Takes the center of the row's visual rectangle in viewport coordinates and maps it into the
    // window, so the click goes through the window handle as a real event would rather than
    // straight to the view.
    const QPoint inView = grid()->visualRect(grid()->model()->index(static_cast<int>(row), 0)).center();
    const QPoint inWindow = grid()->viewport()->mapTo(&window, inView);
    QTest::mouseClick(window.windowHandle(), Qt::RightButton, {}, inWindow);
    // The menu shows up only after events are processed, so this waits until a QMenu is the active
    // popup; if none appears the return is null and the caller's assertion fails.
    pumpUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; });
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
  }
  // Matches by prefix, so labels that carry a count can be found; the first match wins, and null
  // comes back when nothing matches.
  static QAction* item(QMenu* menu, const QString& startingWith) {
    for (QAction* action : menu->actions()) {
      if (action->text().startsWith(startingWith)) return action;
    }
    return nullptr;
  }
  static void choose(QMenu* menu, QAction* action) {
    // Clicks the center of the action's geometry inside the menu, then pumps so the triggered
    // handler and anything it queues have run.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    pump();
  }

  AppContext context{fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>())};
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
  std::vector<SharedRecoveredFile> files;
  UuidSet ids;
};

// Three update passes, each selecting a different photo, show that the recover hook survives grid
// updates; the right-click on row 1 then makes that photo the selection, which the check on
// files[1] confirms.
TEST(MainWorkflowWindow, TheGridsRecoverItemRecoversThroughTheActionBarAfterTheGridWasUpdated) {
  const testing::TempDir folder;
  ShownWindow shown(6);
  AppModelTestAccess::setStage(*shown.context.model(), Stage::results);
  pump();
  ASSERT_NE(shown.results(), nullptr);
  // The model moves on, and the grid runs its update pass more than once.
  for (int pass = 0; pass < 3; ++pass) {
    AppModelTestAccess::setDisplayedFilesCache(*shown.context.model(), shown.files, shown.ids);
    shown.context.model()->setSelection({shown.files[static_cast<std::size_t>(pass)]->id});
    pump();
  }
  // A destination folder is set first, so the request reaches the model with somewhere to recover
  // to.
  shown.context.model()->setChosenRecoveryFolder(folder.path());
  // No sheet exists before the click, so a sheet afterwards can only have come from the menu
  // action.
  EXPECT_EQ(shown.results()->recoverySheetWindow(), nullptr);

  QMenu* menu = shown.contextMenuOn(1);
  ASSERT_NE(menu, nullptr);
  QAction* recover = ShownWindow::item(menu, QStringLiteral("Recover This"));
  ASSERT_NE(recover, nullptr);
  ASSERT_TRUE(recover->isEnabled());
  ShownWindow::choose(menu, recover);

  // The bar asked the model, which has no card open: the sheet says why nothing started.
  ASSERT_TRUE(pumpUntil([&] { return shown.results()->recoverySheetWindow() != nullptr; }));
  EXPECT_EQ(shown.context.model()->selection(), AppModel::Selection{shown.files[1]->id});
  auto* sheet = shown.results()->recoverySheetWindow()->findChild<ResultsRecoverySheet*>();
  ASSERT_NE(sheet, nullptr);
  // The sheet shows a message rather than progress, since nothing started.
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::message);
  EXPECT_EQ(sheet->headline()->text(), QStringLiteral("Recovery did not start"));
  // Rejecting the dialog closes it before the window is torn down.
  shown.results()->recoverySheetWindow()->reject();
  pump();
}

TEST(MainWorkflowWindow, OpeningFromTheGridHoldsAnUpdateWorkTokenWhileItAsks) {
  ShownWindow shown(24);
  AppModelTestAccess::setStage(*shown.context.model(), Stage::results);
  pump();
  ASSERT_NE(shown.results(), nullptr);
  const auto work = shown.context.workState();
  std::vector<std::size_t> workDuringQuestion;
  PanelRunners runners;
  // Replaces the confirmation with one that records the active work count at the moment of the
  // question and answers false, so nothing is opened.
  runners.confirm = [&](QWidget*, const ConfirmationRequest&) {
    workDuringQuestion.push_back(work->activeWorkCount());
    return false;
  };
  ScopedPanelRunners scoped(runners);
  QTest::mouseClick(shown.results()->selectAllButton(), Qt::LeftButton);
  pump();
  // All 24 are selected, so both the menu label and the confirmation follow from the selection
  // size.
  ASSERT_EQ(shown.context.model()->selection().size(), 24u);

  QMenu* menu = shown.contextMenuOn(0);
  ASSERT_NE(menu, nullptr);
  QAction* open = ShownWindow::item(menu, QStringLiteral("Open 24 Files"));
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(open->isEnabled());
  ShownWindow::choose(menu, open);
  // Asked first (more than twenty), while the update machinery saw the application busy.
  EXPECT_EQ(workDuringQuestion, (std::vector<std::size_t>{1}));
  // Zero afterwards shows the token was given back once the question was declined.
  EXPECT_EQ(work->activeWorkCount(), 0u);
}

TEST(MainWorkflowWindow, TheSameStageSetAgainKeepsTheResultsScreenAsTheUserLeftIt) {
  // 400 photos make the grid tall enough to scroll, so a kept scroll position can be told apart
  // from a reset one.
  ShownWindow shown(400);
  AppModelTestAccess::setStage(*shown.context.model(), Stage::results);
  pump();
  QPointer<ResultsView> results = shown.results();
  ASSERT_NE(results, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return shown.grid()->hasFocus(); }));
  // The user walks down the grid: a photo is focused, the inspector shows it, the grid scrolled.
  for (int press = 0; press < 3; ++press) QTest::keyClick(shown.grid(), Qt::Key_Down);
  pump();
  const auto focused = shown.context.model()->focusedResultID();
  ASSERT_TRUE(focused.has_value());
  QScrollBar* scroll = shown.grid()->verticalScrollBar();
  // Scrolls to half the range, so the kept position is neither the top nor the end, where a
  // rebuilt grid might land by chance.
  scroll->setValue(scroll->maximum() / 2);
  pump();
  const int scrolled = scroll->value();
  ASSERT_GT(scrolled, 0);
  ASSERT_TRUE(results->inspector()->isVisible());

  // A resumed scan ends, or the card goes: the stage is set to results again.
  AppModelTestAccess::setStage(*shown.context.model(), Stage::results);
  pump();
  // The same pointer and a live QPointer show the screen was not replaced; focus, scroll position,
  // focused photo and inspector must all come through unchanged.
  EXPECT_EQ(shown.results(), results.data());
  ASSERT_FALSE(results.isNull());
  EXPECT_TRUE(shown.grid()->hasFocus());
  EXPECT_EQ(shown.grid()->verticalScrollBar()->value(), scrolled);
  EXPECT_EQ(shown.context.model()->focusedResultID(), focused);
  EXPECT_TRUE(results->inspector()->isVisible());
}

TEST(MainWorkflowWindow, EachStagesScreenTakesTheKeyboardWhereItStarts) {
  ShownWindow shown(8);
  auto& model = *shown.context.model();
  // Two cards with sdb selected let the test check that focus lands on the selected card's row,
  // not simply on the first row.
  AppModelTestAccess::setDisks(model, {testing::testCard("sda"), testing::testCard("sdb")});
  model.setSelectedDiskID("sdb");
  pump();
  // The keyboard was on the header when the stage changed.
  auto* help = shown.window.header().findChild<QWidget*>(QStringLiteral("workflow.header.get-help"));
  ASSERT_NE(help, nullptr);
  // Puts the keyboard on the header's help button before each stage change, so the new screen must
  // take focus itself rather than inherit it.
  const auto fromHeader = [&](Stage stage) {
    help->setFocus(Qt::TabFocusReason);
    AppModelTestAccess::setStage(model, stage);
    pump();
  };
  // Returns to the picker from scanning and from results; each time the focused widget must be the
  // rail row of the selected card.
  for (const Stage before : {Stage::scanning, Stage::results}) {
    fromHeader(before);
    fromHeader(Stage::picker);
    auto* row = qobject_cast<PickerRailRow*>(QApplication::focusWidget());
    ASSERT_NE(row, nullptr) << "after " << static_cast<int>(before);
    EXPECT_EQ(row->diskID(), "sdb");
  }
  // Results is reached through scanning, and afterwards the grid itself, not a photo, must hold
  // the keyboard.
  fromHeader(Stage::scanning);
  fromHeader(Stage::results);
  ASSERT_NE(shown.results(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), shown.grid());
  // The arrows work at once.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
  pump();
  EXPECT_EQ(model.focusedResultID(), shown.files.front()->id);
  // Captured in light and then dark after the arrow key, so both images show the keyboard state
  // with the first photo focused.
  EXPECT_FALSE(testing::saveScreenshot(shown.window, QStringLiteral("main-window-results-keyboard-light")).isEmpty());
  shown.context.appearance().setMode(ThemeMode::dark);
  pump();
  EXPECT_FALSE(testing::saveScreenshot(shown.window, QStringLiteral("main-window-results-keyboard-dark")).isEmpty());
  shown.context.appearance().setMode(ThemeMode::light);
}

TEST(MainWorkflowWindow, AResultsScreenMadeWhileARecoveryRunsShowsTheRecoverySheet) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.show();
  pump();
  // The first results screen, made with no recovery running, has no sheet; the second, made while
  // isRecovering is true, must open one by itself.
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  pump();
  auto* results = qobject_cast<ResultsView*>(window.stageScreen());
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->recoverySheetWindow(), nullptr);

  // Back from another stage while a recovery runs.
  AppModelTestAccess::setStage(*context.model(), Stage::picker);
  pump();
  AppModelTestAccess::setIsRecovering(*context.model(), true);
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  pump();
  results = qobject_cast<ResultsView*>(window.stageScreen());
  ASSERT_NE(results, nullptr);
  ASSERT_NE(results->recoverySheetWindow(), nullptr);
  EXPECT_TRUE(results->recoverySheetWindow()->isVisible());
  EXPECT_EQ(results->recoverySheetWindow()->windowTitle(), QStringLiteral("The Kestrune"));
  // Recovery is switched off again and events are pumped before the window and context go away.
  AppModelTestAccess::setIsRecovering(*context.model(), false);
  pump();
}

TEST(MainWorkflowWindow, DisablesItsContentWhileAnUpdateInstallationHoldsTheApplication) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  // The content follows the reservation both ways with no pump() in between, so the change reaches
  // content() at once.
  EXPECT_TRUE(window.content()->isEnabled());
  ASSERT_TRUE(context.model()->reserveForUpdateInstallation());
  EXPECT_FALSE(window.content()->isEnabled());
  context.model()->releaseUpdateInstallationReservation();
  EXPECT_TRUE(window.content()->isEnabled());
}

TEST(MainWorkflowWindow, ClosingAsksTheApplicationToQuitInsteadOfHiding) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  int requests = 0;
  QObject::connect(&window, &MainWorkflowWindow::closeRequested, [&] { ++requests; });
  window.show();
  pump();
  // close() returns false because the close is refused; the window stays visible and instead emits
  // closeRequested exactly once.
  EXPECT_FALSE(window.close());
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(window.isVisible());
}

// Two launches are simulated with two contexts; what the first writes to its settings is read back
// by the second.
TEST(MainWorkflowWindow, PresentsTheTourOncePerLaunchUntilItIsCompleted) {
  {
    AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
    AppearanceBridge appearance(context.appearance());
    ASSERT_FALSE(context.settings().hasCompletedWelcomeTour());
    {
      MainWorkflowWindow window(context, appearance);
      window.show();
      // The claim is made as soon as the window is shown, while the presentation arrives later,
      // hence pumpUntil.
      EXPECT_TRUE(context.settings().automaticWelcomeTourPresentationClaimed());
      EXPECT_TRUE(pumpUntil([&] { return context.tourPresenter().isPresented(); }));
    }
    // Dismissed, then a second main window in the same run: no second presentation.
    context.tourPresenter().setPresented(false);
    MainWorkflowWindow again(context, appearance);
    again.show();
    pump();
    EXPECT_FALSE(context.tourPresenter().isPresented());
    // Completing the tour here is what the next context reads back as already completed.
    context.settings().completeWelcomeTour();
  }
  // The next launch, after the tour was completed.
  AppContext next(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(next.appearance());
  EXPECT_TRUE(next.settings().hasCompletedWelcomeTour());
  MainWorkflowWindow window(next, appearance);
  window.show();
  pump();
  EXPECT_FALSE(next.tourPresenter().isPresented());
  // Once the tour is completed, the new run makes no claim at all.
  EXPECT_FALSE(next.settings().automaticWelcomeTourPresentationClaimed());
}

TEST(MainWorkflowWindow, EmptyPickerInLightAndDark) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.show();
  pump();
  // Light is set explicitly first, so the first screenshot is light whatever mode the context
  // started in.
  context.appearance().setMode(ThemeMode::light);
  pump();
  EXPECT_FALSE(testing::saveScreenshot(window, QStringLiteral("main-window-picker-light")).isEmpty());
  context.appearance().setMode(ThemeMode::dark);
  pump();
  EXPECT_FALSE(testing::saveScreenshot(window, QStringLiteral("main-window-picker-dark")).isEmpty());
  context.appearance().setMode(ThemeMode::light);
}

}  // namespace
}  // namespace kestrune
