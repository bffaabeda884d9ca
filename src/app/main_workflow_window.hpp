#pragma once
// The one window in which the whole recovery workflow runs: the workflow header above the
// screen of the current stage. The stage screen is made anew at every change of stage; the
// same stage set again keeps its screen. While an update installation holds the application,
// the whole content is disabled. Closing the window does not close it: it asks the application
// to quit, which may ask the user first. While the welcome-tour flag is up, the tour shows as a
// sheet over the window; closing the sheet lowers the flag. Each time the window comes on
// screen it starts the update coordinator (a no-op after the first time) and lists the cards
// again. The window never asks for more than its screen's available area: on a screen smaller
// than its designed size its limits shrink to the screen, and the stage screen scrolls where it
// cannot shrink with them.

#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "catalog/results_command_context.hpp"
#include "catalog/results_model_view.hpp"
#include "ui/windows/welcome_tour_view.hpp"

class QMenuBar;
class QScrollArea;

namespace kestrune {

class AppContext;
class AppearanceBridge;
class ScrolledContentHost;
class ThemedWindowStyler;
class WorkflowHeader;

class MainWorkflowWindow : public QWidget {
  Q_OBJECT

 public:
  // As far as the screen's available area holds them.
  static constexpr QSize kDefaultSize{1120, 720};
  static constexpr QSize kMinimumSize{1024, 660};
  // The window manager's id of this window.
  static constexpr const char* kWindowId = "recovery-workflow";

  // Makes the screen of a stage; the default makes an empty placeholder named "stage.<stage>".
  using StageScreenFactory = std::function<QWidget*(ResultsModelView::Stage stage, QWidget* parent)>;

  MainWorkflowWindow(AppContext& context, AppearanceBridge& appearance, bool automaticallyPresentsWelcomeTour = true,
                     StageScreenFactory stageScreens = {}, QWidget* parent = nullptr);

  // Puts the menu bar above the header; the window keeps it.
  void setMenuBar(QMenuBar* bar);

  WorkflowHeader& header() { return *header_; }
  QWidget* content() { return content_; }
  QWidget* stageScreen() { return stageScreen_; }
  // Holds the stage screen; scrolls only where the window is smaller than the screen's minimum.
  QScrollArea* stageScroll() { return stageScroll_; }
  ThemedWindowStyler& styler() { return *styler_; }
  // The open welcome-tour sheet, or null.
  WelcomeTourView* tourSheet() const { return tourSheet_; }

 signals:
  // The user closed the window: the application runs its quit path.
  void closeRequested();
  void helpRequested();
  void settingsRequested();
  // The results screen's actions for the Results menu, or none when no results screen is shown.
  void resultsCommandsChanged(std::optional<kestrune::ResultsCommandContext> context);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void showStage();
  void focusStageScreen(QWidget* screen);
  void presentTourOnFirstAppearance();
  void followTourFlag(bool presented);
  void followTextSize();

  AppContext& context_;
  AppearanceBridge& appearance_;
  QPointer<WelcomeTourView> tourSheet_;
  bool automaticallyPresentsWelcomeTour_;
  StageScreenFactory stageScreens_;
  QWidget* content_ = nullptr;
  WorkflowHeader* header_ = nullptr;
  QWidget* stageScreen_ = nullptr;
  QScrollArea* stageScroll_ = nullptr;
  ScrolledContentHost* stageHost_ = nullptr;
  std::optional<ResultsModelView::Stage> shownStage_;
  ThemedWindowStyler* styler_ = nullptr;
};

// The placeholder screen of a stage until the stage's own screen exists.
QWidget* makePlaceholderStageScreen(ResultsModelView::Stage stage, QWidget* parent);

}  // namespace kestrune
