#include "app/main_workflow_window.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>

#include "../ui/screenshots.hpp"
#include "app/workflow_header.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "support/model/app_model_test_access.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/results/results_inspector.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

using testing::fakeEnvironmentOptions;
using testing::pump;
using testing::pumpUntil;
using Stage = ResultsModelView::Stage;

TEST(AppContext, BuildsTheGraphWithTheProgramsLimitsAndRecordsOneStart) {
  auto diagnostics = std::make_shared<testing::RecordingDiagnostics>();
  AppContext context(fakeEnvironmentOptions(diagnostics));
  const auto events = diagnostics->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), DiagnosticEvent::appStarted), 1);
  EXPECT_EQ(AppContext::carverOptions().sectorSize, 512);
  EXPECT_EQ(AppContext::carverOptions().chunkSize, 8'388'608);
  EXPECT_EQ(AppContext::carverOptions().maxFileSize, 268'435'456u);
  EXPECT_EQ(AppContext::carverOptions().structuralWorkMultiplier, 8u);
  EXPECT_EQ(AppContext::carverOptions().structuralWorkAllowance, 1'073'741'824u);
  EXPECT_EQ(AppContext::carverOptions().maxCatalogFiles, 100'000);
  EXPECT_EQ(AppContext::protectiveCopyTuning(), (ProtectiveCopyTuning{4.0, 8, 60.0, 67'108'864}));
  EXPECT_FALSE(context.tourPresenter().isPresented());
  // The hooks hold the model weakly and reach it: an idle model can be reserved and released.
  const auto& hooks = context.workState()->lifecycleHooks();
  EXPECT_FALSE(hooks.isBusy());
  EXPECT_TRUE(hooks.reserve());
  EXPECT_TRUE(context.model()->isUpdateInstallationReserved());
  hooks.release();
  EXPECT_FALSE(context.model()->isUpdateInstallationReserved());
}

TEST(MainWorkflowWindow, OpensAt1120By720AndCannotShrinkBelow1024By660) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.show();
  pump();
  EXPECT_EQ(window.size(), QSize(1120, 720));
  EXPECT_EQ(window.minimumSize(), QSize(1024, 660));
  window.resize(800, 500);
  EXPECT_EQ(window.size(), QSize(1024, 660));
  EXPECT_EQ(window.header().height(), WorkflowHeader::kHeight);
}

TEST(MainWorkflowWindow, MakesANewStageScreenAtEveryStageChange) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  EXPECT_EQ(window.stageScreen()->objectName(), QStringLiteral("stage.picker"));
  QPointer<QWidget> picker = window.stageScreen();
  AppModelTestAccess::setStage(*context.model(), Stage::scanning);
  EXPECT_EQ(window.stageScreen()->objectName(), QStringLiteral("stage.scanning"));
  QPointer<QWidget> scanning = window.stageScreen();
  // The same stage again still gets a fresh screen.
  AppModelTestAccess::setStage(*context.model(), Stage::scanning);
  EXPECT_NE(window.stageScreen(), scanning.data());
  pump();
  EXPECT_TRUE(picker.isNull());
  EXPECT_TRUE(scanning.isNull());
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
  QObject::connect(&window, &MainWorkflowWindow::resultsCommandsChanged,
                   [&](std::optional<ResultsCommandContext> results) { published.push_back(results.has_value()); });
  auto file = std::make_shared<RecoveredFile>();
  file->id = Uuid::random();
  file->ext = "jpg";
  AppModelTestAccess::setFiles(*context.model(), FileList::of(std::vector<SharedRecoveredFile>{file}));
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  auto* results = qobject_cast<ResultsView*>(window.stageScreen());
  ASSERT_NE(results, nullptr);
  // The grid's context menu recovers through the action bar, like the Recover button.
  EXPECT_TRUE(static_cast<bool>(results->grid()->controller().onRecoverRequest));
  ASSERT_FALSE(published.empty());
  EXPECT_TRUE(published.back());
  AppModelTestAccess::setStage(*context.model(), Stage::picker);
  EXPECT_FALSE(published.back());
}

TEST(MainWorkflowWindow, TheResultsScreensGridTakesTheKeyboardWithoutFocusingAPhoto) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.resize(1024, 700);
  window.show();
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
  AppModelTestAccess::setDisplayedFilesCache(*context.model(), files, ids);
  for (const Stage before : {Stage::picker, Stage::scanning}) {
    AppModelTestAccess::setStage(*context.model(), before);
    pump();
    AppModelTestAccess::setStage(*context.model(), Stage::results);
    pump();
    auto* results = qobject_cast<ResultsView*>(window.stageScreen());
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->grid()->controller().collectionView()->hasFocus()) << static_cast<int>(before);
    EXPECT_EQ(context.model()->focusedResultID(), std::nullopt);
    EXPECT_FALSE(results->inspector()->isVisible());
    // The keys work at once: the first arrow focuses the first photo, and the inspector shows it.
    QTest::keyClick(results->grid()->controller().collectionView(), Qt::Key_Right);
    pump();
    EXPECT_EQ(context.model()->focusedResultID(), files.front()->id);
    EXPECT_TRUE(results->inspector()->isVisible());
    context.model()->setFocusedResultID(std::nullopt);
    context.model()->setSelection({});
  }
}

TEST(MainWorkflowWindow, AResultsScreenMadeWhileARecoveryRunsShowsTheRecoverySheet) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.show();
  pump();
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  pump();
  auto* results = qobject_cast<ResultsView*>(window.stageScreen());
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->recoverySheetWindow(), nullptr);

  AppModelTestAccess::setIsRecovering(*context.model(), true);
  AppModelTestAccess::setStage(*context.model(), Stage::results);
  pump();
  results = qobject_cast<ResultsView*>(window.stageScreen());
  ASSERT_NE(results, nullptr);
  ASSERT_NE(results->recoverySheetWindow(), nullptr);
  EXPECT_TRUE(results->recoverySheetWindow()->isVisible());
  AppModelTestAccess::setIsRecovering(*context.model(), false);
  pump();
}

TEST(MainWorkflowWindow, DisablesItsContentWhileAnUpdateInstallationHoldsTheApplication) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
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
  EXPECT_FALSE(window.close());
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(window.isVisible());
}

TEST(MainWorkflowWindow, PresentsTheTourOncePerLaunchUntilItIsCompleted) {
  {
    AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
    AppearanceBridge appearance(context.appearance());
    ASSERT_FALSE(context.settings().hasCompletedWelcomeTour());
    {
      MainWorkflowWindow window(context, appearance);
      window.show();
      EXPECT_TRUE(context.settings().automaticWelcomeTourPresentationClaimed());
      EXPECT_TRUE(pumpUntil([&] { return context.tourPresenter().isPresented(); }));
    }
    // Dismissed, then a second main window in the same run: no second presentation.
    context.tourPresenter().setPresented(false);
    MainWorkflowWindow again(context, appearance);
    again.show();
    pump();
    EXPECT_FALSE(context.tourPresenter().isPresented());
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
  EXPECT_FALSE(next.settings().automaticWelcomeTourPresentationClaimed());
}

TEST(MainWorkflowWindow, EmptyPickerInLightAndDark) {
  AppContext context(fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>()));
  AppearanceBridge appearance(context.appearance());
  MainWorkflowWindow window(context, appearance, false);
  window.show();
  pump();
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
