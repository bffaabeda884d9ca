#include "app/main_workflow_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_context.hpp"
#include "app/app_windows.hpp"
#include "app/workflow_header.hpp"
#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/appearance_controller.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/desktop_accessibility.hpp"
#include "ui/base/keyboard_order.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/qt_main_executor.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/progress_stage_card.hpp"
#include "ui/kit/theme.hpp"
#include "ui/results/results_action_bar.hpp"
#include "ui/results/results_rail.hpp"
#include "ui/results/results_view.hpp"
#include "ui/sources/disk_picker_view.hpp"
#include "ui/sources/protective_copy_view.hpp"
#include "ui/sources/scanning_view.hpp"
#include "ui/windows/welcome_tour_view.hpp"

namespace kestrune {

namespace {

const char* stageName(ResultsModelView::Stage stage) {
  switch (stage) {
    case ResultsModelView::Stage::picker:
      return "picker";
    case ResultsModelView::Stage::scanning:
      return "scanning";
    case ResultsModelView::Stage::results:
      return "results";
    case ResultsModelView::Stage::copying:
      return "copying";
  }
  return "picker";
}

}  // namespace

QWidget* makePlaceholderStageScreen(ResultsModelView::Stage stage, QWidget* parent) {
  auto* screen = new QWidget(parent);
  screen->setObjectName(QStringLiteral("stage.") + QString::fromLatin1(stageName(stage)));
  return screen;
}

MainWorkflowWindow::MainWorkflowWindow(AppContext& context, AppearanceBridge& appearance,
                                       bool automaticallyPresentsWelcomeTour, StageScreenFactory stageScreens,
                                       QWidget* parent)
    : QWidget(parent),
      context_(context),
      appearance_(appearance),
      automaticallyPresentsWelcomeTour_(automaticallyPresentsWelcomeTour),
      stageScreens_(
          stageScreens ? std::move(stageScreens) : StageScreenFactory([this](auto stage, QWidget* screenParent) {
            // ---- Stage screens ----
            if (stage != ResultsModelView::Stage::results) emit resultsCommandsChanged(std::nullopt);
            if (stage == ResultsModelView::Stage::picker) {
              auto* picker = new DiskPickerView(context_.modelBridge(), PickerModelCalls::forModel(*context_.model()),
                                                screenParent);
              picker->setLargeText(context_.accessibility().largeText());
              return static_cast<QWidget*>(picker);
            }
            if (stage == ResultsModelView::Stage::scanning)
              return static_cast<QWidget*>(new ScanningView(context_.modelBridge(), screenParent));
            if (stage == ResultsModelView::Stage::copying)
              return static_cast<QWidget*>(new ProtectiveCopyView(
                  context_.modelBridge(), PickerModelCalls::forModel(*context_.model()), screenParent));
            if (stage == ResultsModelView::Stage::results) {
              auto* results =
                  new ResultsView(context_.modelBridge(),
                                  ResultsView::Services{context_.mainExecutor(), context_.workState()}, screenParent);
              // The rail, the action bar and the sheet that follows a recovery the bar starts.
              results->setRail(new ResultsRail(context_.modelBridge()));
              auto* bar = new ResultsActionBar(context_.modelBridge());
              bar->setHostedInFrame();
              bar->setLargeText(context_.accessibility().largeText());
              results->setActionBar(bar);
              // Ctrl+R belongs to the search field while it has focus.
              connect(qApp, &QApplication::focusChanged, bar, [bar, results](QWidget*, QWidget* now) {
                bar->setShortcutSuspended(now != nullptr && now == static_cast<QWidget*>(results->searchField()));
              });
              connect(bar, &ResultsActionBar::recoverySheetRequested, results, &ResultsView::showRecoverySheet);
              // The Results menu follows the screen's actions; without the screen it has none.
              connect(results, &ResultsView::commandContextChanged, this,
                      [this, results] { emit resultsCommandsChanged(results->commandContext()); });
              emit resultsCommandsChanged(results->commandContext());
              return static_cast<QWidget*>(results);
            }
            return makePlaceholderStageScreen(stage, screenParent);
          })) {
  setObjectName(QString::fromLatin1(kWindowId));
  setWindowTitle(QString::fromStdString(L10n::string("The Kestrune")));
  // The designed sizes as far as the screen holds them, kept within it as it shows and moves.
  setMinimumSizeWithinScreen(*this, kMinimumSize);
  resize(kDefaultSize.boundedTo(clientSizeWithin(availableScreenArea(*this), windowFrameMargins(*this))));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("workflow.content"));
  outer->addWidget(content_);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new WorkflowHeader(context_.modelBridge(), context_.appearance(), content_);
  column->addWidget(header_);
  // Below the header, the stage screen scrolls where the window is smaller than the screen can
  // shrink to (a scaled screen smaller than the window's designed size); otherwise it fills the
  // window and no scroll bar shows.
  stageHost_ = new ScrolledContentHost;
  stageScroll_ = scrollingWhereShort(content_, stageHost_);
  stageScroll_->setObjectName(QStringLiteral("workflow.stage-scroll"));
  // The scroll area fills its widget with the palette; the window's own background shows instead.
  stageHost_->setAutoFillBackground(false);
  column->addWidget(stageScroll_, 1);
  connect(header_, &WorkflowHeader::helpRequested, this, &MainWorkflowWindow::helpRequested);
  connect(header_, &WorkflowHeader::settingsRequested, this, &MainWorkflowWindow::settingsRequested);
  header_->setLargeText(context_.accessibility().largeText());
  // The desktop's text size switches the header, the picker, the results' action bar and the
  // tour while they are shown.
  connect(&context_.accessibility(), &DesktopAccessibility::changed, this, [this] { followTextSize(); });

  styler_ = new ThemedWindowStyler(this, ThemedWindowStyler::Options{.themeMode = context_.appearance().mode(),
                                                                     .suppressesMinimizeAndZoom = false,
                                                                     .hidesTitleBar = true,
                                                                     .centersTitleBarButtonsInCompactHeader = true});
  appearance.attach(styler_);

  ModelBridge& bridge = context_.modelBridge();
  connect(&bridge, &ModelBridge::stageChanged, this, [this] { showStage(); });
  connect(&bridge, &ModelBridge::isUpdateInstallationReservedChanged, this,
          [this] { content_->setEnabled(!context_.model()->isUpdateInstallationReserved()); });
  content_->setEnabled(!context_.model()->isUpdateInstallationReserved());
  connect(&context_.tourPresenter(), &WelcomeTourPresenter::presentedChanged, this,
          [this](bool presented) { followTourFlag(presented); });
  showStage();
}

void MainWorkflowWindow::followTourFlag(bool presented) {
  if (presented && tourSheet_ == nullptr) {
    // A fresh tour for every presentation, modal to this window only.
    tourSheet_ = new WelcomeTourView(appearance_, context_.settings(), this);
    tourSheet_->setAccessibilityLayout(context_.accessibility().largeText());
    tourSheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(tourSheet_, &QDialog::finished, this, [this] { context_.tourPresenter().setPresented(false); });
    tourSheet_->open();
  } else if (!presented && tourSheet_ != nullptr) {
    // Lowered by someone else: the sheet closes and stores nothing.
    tourSheet_->reject();
  }
}

void MainWorkflowWindow::setMenuBar(QMenuBar* bar) {
  static_cast<QVBoxLayout*>(layout())->setMenuBar(bar);
  // The shortcuts work wherever the focus is in this window, also while no menu is open.
  for (QAction* menu : bar->actions()) {
    if (menu->menu() != nullptr) addActions(menu->menu()->actions());
  }
}

void MainWorkflowWindow::followTextSize() {
  const bool large = context_.accessibility().largeText();
  header_->setLargeText(large);
  if (auto* picker = qobject_cast<DiskPickerView*>(stageScreen_)) picker->setLargeText(large);
  if (auto* results = qobject_cast<ResultsView*>(stageScreen_)) {
    if (auto* bar = qobject_cast<ResultsActionBar*>(results->actionBar())) bar->setLargeText(large);
  }
  if (tourSheet_ != nullptr) tourSheet_->setAccessibilityLayout(large);
}

void MainWorkflowWindow::showStage() {
  const ResultsModelView::Stage stage = context_.model()->stage();
  // The same stage set again (the end of a resumed scan, a card lost) keeps its screen, with its
  // scroll position, focus, inspector and selection.
  if (stageScreen_ != nullptr && shownStage_ == stage) return;
  shownStage_ = stage;
  // A new screen at every stage change, without a transition: nothing of the last stage's
  // screen survives into the next. The old one goes on a later turn, as the change may come
  // from one of its own buttons.
  if (stageScreen_ != nullptr) {
    stageScreen_->hide();
    stageHost_->setContent(nullptr);
    stageScreen_->setParent(content_);
    stageScreen_->deleteLater();
  }
  stageScreen_ = stageScreens_(stage, stageHost_);
  stageHost_->setContent(stageScreen_);
  // The scroll area fills its widget with the palette; the window's own background shows instead.
  stageScreen_->setAutoFillBackground(false);
  stageScroll_->ensureVisible(0, 0);
  stageScreen_->show();
  // The old screen took the keyboard with it, and the window handed it to the header; on the
  // next turn, once the new screen is laid out, it goes where that screen starts.
  QTimer::singleShot(0, stageScreen_, [this, screen = stageScreen_] { focusStageScreen(screen); });
}

void MainWorkflowWindow::focusStageScreen(QWidget* screen) {
  if (screen != stageScreen_) return;
  // A screen that has placed the keyboard itself (an error it reads out, a field) keeps it.
  if (QWidget* focused = focusWidget(); focused != nullptr && screen->isAncestorOf(focused)) return;
  // Before the window is first shown this names the widget that the window's activation gives
  // the keyboard to; otherwise the window would hand it to the first control of the header.
  if (auto* picker = qobject_cast<DiskPickerView*>(screen)) {
    picker->focusSourceList();
  } else if (auto* results = qobject_cast<ResultsView*>(screen)) {
    results->focusGrid();
  } else if (auto* scanning = qobject_cast<ScanningView*>(screen)) {
    scanning->card()->focusStatus();
  } else if (auto* copying = qobject_cast<ProtectiveCopyView*>(screen)) {
    copying->card()->focusStatus();
  }
}

bool MainWorkflowWindow::focusNextPrevChild(bool next) {
  // The screens rebuild parts of themselves (filters, rail rows, banners), which puts the new
  // controls at the end of Qt's chain: Tab follows what the user sees instead.
  return KeyboardOrder::moveFocus(this, next) || QWidget::focusNextPrevChild(next);
}

void MainWorkflowWindow::closeEvent(QCloseEvent* event) {
  // Linux has no dock to bring a hidden window back, and a hidden process could keep the card
  // open or a scan running: closing the window is quitting.
  event->ignore();
  emit closeRequested();
}

void MainWorkflowWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  context_.updates()->start();
  context_.model()->refreshDisks();
  presentTourOnFirstAppearance();
}

void MainWorkflowWindow::presentTourOnFirstAppearance() {
  if (!automaticallyPresentsWelcomeTour_) return;
  AppSettingsStore& settings = context_.settings();
  if (settings.hasCompletedWelcomeTour()) return;
  if (settings.automaticWelcomeTourPresentationClaimed()) return;
  // Claimed before the deferred presentation, so that a second appearance schedules nothing.
  settings.setAutomaticWelcomeTourPresentationClaimed(true);
  QTimer::singleShot(0, this, [this] {
    context_.tourPresenter().setPresented(true);
    raise();
    activateWindow();
  });
}

void MainWorkflowWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::color(Theme::background, this));
}

}  // namespace kestrune
