// The main window on the screen it shows on: it asks for no more than the screen's available
// area, and every control of the picker and the results screen is within reach there, in view
// or scrolled into view where a scroll area holds it. CTest runs these on an ordinary desktop's
// screen and again on a 1366×768 screen at 150 % (911×512), which is smaller than the window's
// designed 1120×720 and its 1024×660 minimum; the pictures are named after the screen.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../ui/screenshots.hpp"
#include "app/app_commands.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app/window_manager.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "model/model_environment.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/windows/about_view.hpp"
#include "ui/windows/settings_view.hpp"
#include "ui/windows/updates_settings_view.hpp"
#include "ui/windows/welcome_tour_view.hpp"

namespace kestrune {
namespace {

using testing::fakeEnvironmentOptions;
using testing::pump;
using Stage = ResultsModelView::Stage;

// What the user operates: buttons, fields, menus and every other widget the Tab key reaches.
// Scroll areas are the means of reaching, not controls; what lies inside the grid's own
// scrolling is reached by scrolling the grid, which is a control itself.
bool isControl(const QWidget& widget) {
  if (qobject_cast<const QAbstractItemView*>(&widget) != nullptr) return true;
  if (qobject_cast<const QAbstractScrollArea*>(&widget) != nullptr) return false;
  return qobject_cast<const QAbstractButton*>(&widget) != nullptr ||
         qobject_cast<const QLineEdit*>(&widget) != nullptr || qobject_cast<const QComboBox*>(&widget) != nullptr ||
         (widget.focusPolicy() & Qt::TabFocus) != 0;
}

bool insideItemView(const QWidget& widget, const QWidget& window) {
  for (const QWidget* up = widget.parentWidget(); up != nullptr && up != &window; up = up->parentWidget()) {
    if (qobject_cast<const QAbstractItemView*>(up) != nullptr) return true;
  }
  return false;
}

QRect inWindow(const QWidget& widget, const QWidget& window) {
  return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

std::string describe(const QWidget& widget, const QWidget& window) {
  return std::string(widget.metaObject()->className()) + " '" + widget.objectName().toStdString() + "' '" +
         widget.accessibleName().toStdString() + "' at " + testing::rectText(inWindow(widget, window));
}

// The visible controls of `window` that cannot be brought wholly into view: each enclosing
// scroll area, innermost first, scrolls to it, and then no ancestor, the window included, may
// cut any of it off.
std::vector<std::string> controlsOutOfReach(QWidget& window) {
  std::vector<std::string> out;
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->window() != &window || !isControl(*widget)) continue;
    if (insideItemView(*widget, window)) continue;
    for (QWidget* up = widget->parentWidget(); up != nullptr && up != &window; up = up->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(up); area != nullptr && area->widget() != nullptr) {
        area->ensureWidgetVisible(widget, 0, 0);
      }
    }
    const QRect rect = inWindow(*widget, window);
    for (const QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (!inWindow(*up, window).contains(rect)) {
        out.push_back(describe(*widget, window) + " cut off by " + describe(*up, window));
        break;
      }
      if (up == &window) break;
    }
  }
  return out;
}

void expectInside(const QRect& area, const QRect& frame) {
  EXPECT_TRUE(area.contains(frame)) << testing::rectText(frame) << " in " << testing::rectText(area);
}

QString screenName(const QWidget& window) {
  const QScreen* screen = window.screen();
  return QStringLiteral("%1x%2@%3")
      .arg(screen->availableGeometry().width())
      .arg(screen->availableGeometry().height())
      .arg(screen->devicePixelRatio());
}

// The program's graph, main window and menu bar, with two cards and a catalog of photos.
struct Application {
  Application() {
    window.setMenuBar(commands.makeMenuBar(&window));
    auto& model = *context.model();
    model.setSelectedDiskID("sdb");
    files = testing::showTwentyFourPhotos(model);
  }

  // Two cards in the readers, listed again each time the window shows.
  static AppContext::Options withCards() {
    AppContext::Options options = fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>());
    options.adjustEnvironment = [adjust = options.adjustEnvironment](ModelEnvironment& environment) {
      adjust(environment);
      environment.enumerateDisks = [] {
        return std::vector<RemovableDisk>{testing::testCard("sdb", 32ULL << 30), testing::testCard("sdc")};
      };
    };
    return options;
  }

  AppContext context{withCards()};
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
  AppWindows windows{context, appearance, window};
  AppCommands commands{windows.commandHooks([] {}), context.tourPresenter(), *context.workState(),
                       context.diagnostics()};
  std::vector<SharedRecoveredFile> files;
};

TEST(ScreenFit, TheMainWindowAsksForNoMoreThanItsScreen) {
  Application app;
  app.window.show();
  pump();
  const QRect area = availableScreenArea(app.window);
  ASSERT_FALSE(area.isEmpty());
  // The designed sizes where the screen holds them, the screen's room where it does not.
  EXPECT_EQ(app.window.size(), MainWorkflowWindow::kDefaultSize.boundedTo(area.size()));
  EXPECT_EQ(app.window.minimumSize(), MainWorkflowWindow::kMinimumSize.boundedTo(area.size()));
  expectInside(area, app.window.frameGeometry());
  // Maximised, it is the screen's area, no larger.
  app.window.showMaximized();
  pump();
  expectInside(area, app.window.frameGeometry());
  app.window.showNormal();
  pump();
  expectInside(area, app.window.frameGeometry());
}

TEST(ScreenFit, EveryControlOfThePickerAndTheResultsIsWithinReach) {
  Application app;
  app.window.show();
  pump();
  const QRect area = availableScreenArea(app.window);
  struct Screen {
    Stage stage;
    const char* name;
    const char* landmark;  // a control that must be on this screen
  };
  const Screen screens[] = {{Stage::picker, "picker", "workflow.picker.scan"},
                            {Stage::results, "results", "workflow.results.recover-selected"}};
  ASSERT_TRUE(testing::pumpUntil([&] { return app.context.model()->disks().size() == 2; }));
  app.context.model()->setSelectedDiskID("sdb");
  for (const auto& screen : screens) {
    AppModelTestAccess::setStage(*app.context.model(), screen.stage);
    if (screen.stage == Stage::results) {
      // The widest arrangement: the inspector beside the grid.
      app.context.model()->setSelection({app.files[3]->id});
      app.context.model()->setFocusedResultID(app.files[3]->id);
    }
    pump();
    // At the size it opens with and at the smallest it can be made.
    for (const QSize size : {app.window.size(), app.window.minimumSize()}) {
      SCOPED_TRACE(std::string(screen.name) + " at " + std::to_string(size.width()) + "x" +
                   std::to_string(size.height()));
      app.window.resize(size);
      pump();
      expectInside(area, app.window.frameGeometry());
      const std::vector<std::string> out = controlsOutOfReach(app.window);
      for (const auto& control : out) ADD_FAILURE() << control;
      auto* landmark = app.window.findChild<QWidget*>(QString::fromLatin1(screen.landmark));
      ASSERT_NE(landmark, nullptr);
      EXPECT_TRUE(landmark->isVisible());
    }
    app.window.stageScroll()->ensureVisible(0, 0);
    pump();
    testing::saveScreenshot(app.window,
                            QStringLiteral("screen-fit-%1-%2").arg(QString::fromLatin1(screen.name), screenName(app.window)));
  }
}

// Settings, the update settings, About, the guide and the welcome tour, each opened as the user
// opens it: the designed size where the screen holds it, the screen's room where it does not,
// and every control in view or scrolled into view.
TEST(ScreenFit, EverySecondaryWindowAsksForNoMoreThanItsScreenAndKeepsItsControlsWithinReach) {
  Application app;
  app.window.show();
  pump();
  const QRect area = availableScreenArea(app.window);
  ASSERT_FALSE(area.isEmpty());
  const auto managed = [&](const char* id) { return [&app, id] { return app.windows.manager().window(id); }; };
  struct Opening {
    const char* name;
    std::function<void()> open;
    std::function<QWidget*()> shown;
    std::optional<QSize> designed;  // its fixed size, where it has one
  };
  const Opening openings[] = {
      {"settings", [&] { QTest::keyClick(&app.window, Qt::Key_Comma, Qt::ControlModifier); },
       managed(WindowManager::kSettings), SettingsView::kStandardSize},
      {"update-settings", [&] { app.commands.updateSettings()->trigger(); }, managed(WindowManager::kAccountUpdates),
       UpdatesSettingsView::kStandardSize},
      {"about", [&] { app.commands.about()->trigger(); }, managed(WindowManager::kAbout), AboutView::kStandardSize},
      {"guide", [&] { QTest::keyClick(&app.window, Qt::Key_F1); }, managed(WindowManager::kHelp), std::nullopt},
      {"welcome-tour", [&] { app.commands.showWelcomeTour()->trigger(); },
       [&]() -> QWidget* { return app.window.tourSheet(); }, WelcomeTourView::kStandardSize},
  };
  for (const auto& opening : openings) {
    SCOPED_TRACE(opening.name);
    // The menu's shortcuts belong to the main window, which has the keyboard again after each.
    QApplication::setActiveWindow(&app.window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window));
    opening.open();
    ASSERT_TRUE(testing::pumpUntil([&] { return opening.shown() != nullptr && opening.shown()->isVisible(); }));
    // The desktop's frame comes a turn after the showing, and the window fits it then.
    pump();
    QPointer<QWidget> window = opening.shown();
    expectInside(area, window->frameGeometry());
    const QSize room = clientSizeWithin(area, windowFrameMargins(*window));
    if (opening.designed && room.expandedTo(*opening.designed) == room) {
      EXPECT_EQ(window->size(), *opening.designed);
    } else if (opening.designed) {
      // Cut short to the room, and no narrower or lower than designed where the room holds that.
      EXPECT_TRUE(window->size().expandedTo(opening.designed->boundedTo(room)) == window->size())
          << window->width() << "x" << window->height();
    }
    EXPECT_TRUE(room.expandedTo(window->minimumSize()) == room)
        << "minimum " << window->minimumSize().width() << "x" << window->minimumSize().height();
    for (const auto& control : controlsOutOfReach(*window)) ADD_FAILURE() << control;
    for (auto* scroll : window->findChildren<QScrollArea*>()) scroll->ensureVisible(0, 0);
    pump();
    testing::saveScreenshot(*window, QStringLiteral("screen-fit-%1-%2").arg(QString::fromLatin1(opening.name),
                                                                             screenName(app.window)));
    window->close();
    ASSERT_TRUE(testing::pumpUntil([&] { return window.isNull() || !window->isVisible(); }));
  }
}

}  // namespace
}  // namespace kestrune
