// The windows as a user meets them on a small screen at large text: the real windows on an X
// server with a window manager that frames them, the desktop's text size 1.5 from a stand-in
// settings portal. Every window's frame (title bar, borders and handle, not only its client
// area) lies on the screen, and the controls that end each step of the work are in view
// without scrolling. CTest runs this at 1366×768 with 144 dpi fonts and at 1440×900; the
// pictures are of the whole X screen, so that the frames show.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "../app_fixture.hpp"
#include "../stand_in_settings_portal.hpp"
#include "app/app_commands.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app/window_manager.hpp"
#include "app/workflow_header.hpp"
#include "disk/file_source_descriptor.hpp"
#include "model/app_model.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/results/results_view.hpp"
#include "ui/sources/disk_rail_row.hpp"
#include "x_session.hpp"

namespace kestrune {
namespace {

using testing::pump;
using testing::pumpUntil;
using Stage = ResultsModelView::Stage;

std::string text(const QRect& rect) { return testing::rectText(rect); }

// "1366x768-144dpi": the screen, in its own pixels, and the font resolution the pictures are
// named after.
QString setUpName(const QPixmap& screen) {
  QString name = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
  if (const QByteArray dpi = qgetenv("QT_FONT_DPI"); !dpi.isEmpty()) name += QStringLiteral("-%1dpi").arg(dpi);
  return name;
}

// The whole X screen, the window manager's frames with it.
void pictureOfTheScreen(const QString& what) {
  const QString folder = QStringLiteral(KESTRUNE_UI_ARTEFACTS_DIR);
  ASSERT_TRUE(QDir().mkpath(folder));
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
  ASSERT_FALSE(picture.isNull());
  EXPECT_TRUE(picture.save(folder + QStringLiteral("/desktop-%1-%2.png").arg(setUpName(picture), what), "PNG"));
}

// Waits until the window manager has framed `window` and stopped moving it.
void settle(QWidget& window) {
  const auto framed = [&] { return window.isVisible() && windowFrameMargins(window) != QMargins(); };
  bool known = pumpUntil(framed, 10000);
  if (!known) {
    // The toolkit reads the frame again only with a configure event from the server; on a loaded
    // machine the last one may come before the window manager has drawn the frame, which then
    // stays unknown to it. Shown again, the window is framed anew.
    window.hide();
    pump(100);
    window.show();
    known = pumpUntil(framed, 30000);
  }
  EXPECT_TRUE(known) << window.objectName().toStdString() << " was never framed";
  // Still for a second and a half: the window manager may place a window again after framing it.
  QRect last;
  for (int still = 0; still < 15;) {
    pump(100);
    still = window.frameGeometry() == last ? still + 1 : 0;
    last = window.frameGeometry();
  }
}

void expectFrameOnScreen(QWidget& window) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(area.contains(window.frameGeometry()))
      << window.objectName().toStdString() << " frame " << text(window.frameGeometry()) << " (client "
      << text(window.geometry()) << ") on a screen of " << text(area);
}

// `control` wholly in view: no enclosing widget cuts it, and it lies within its window's client
// area and on the screen.
void expectInView(QWidget* control, const char* name) {
  ASSERT_NE(control, nullptr) << name;
  ASSERT_TRUE(control->isVisible()) << name;
  QWidget& window = *control->window();
  const QRect inWindow(control->mapTo(&window, QPoint()), control->size());
  for (QWidget* up = control->parentWidget(); up != &window; up = up->parentWidget()) {
    const QRect ancestor(up->mapTo(&window, QPoint()), up->size());
    EXPECT_TRUE(ancestor.contains(inWindow)) << name << " at " << text(inWindow) << " is cut by "
                                             << up->metaObject()->className() << " '" << up->objectName().toStdString()
                                             << "' at " << text(ancestor);
  }
  const QRect global(control->mapToGlobal(QPoint()), control->size());
  EXPECT_TRUE(window.geometry().contains(global)) << name << " at " << text(global) << " outside the window's "
                                                  << text(window.geometry());
  EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(global))
      << name << " at " << text(global) << " off the screen";
}

// The stage screen lies in its scroll area without scrolling: no scroll bar shows, the toolbar
// and the bottom bar are where the window shows them.
void expectTheScreenFits(MainWorkflowWindow& window) {
  QScrollArea* outer = window.stageScroll();
  EXPECT_FALSE(outer->horizontalScrollBar()->isVisible())
      << "the screen scrolls sideways: " << outer->widget()->minimumSizeHint().width() << " wide content in "
      << outer->viewport()->width();
  EXPECT_FALSE(outer->verticalScrollBar()->isVisible())
      << "the screen scrolls: " << outer->widget()->minimumSizeHint().height() << " high content in "
      << outer->viewport()->height();
  EXPECT_EQ(outer->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(outer->verticalScrollBar()->value(), 0);
}

struct Program : testing::ProgramOnPortal {
  using ProgramOnPortal::ProgramOnPortal;
  QWidget* named(const char* name) { return window.findChild<QWidget*>(QString::fromLatin1(name)); }
};

RemovableDisk diskImage(const std::string& path) {
  RawImageSource raw{.url = path, .payloadLength = 64ULL << 20};
  return RemovableDisk(FileSourceDescriptor{.url = path, .kind = FileSourceDescriptor::RawImage{raw}});
}

class UnderWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::desktopMissing().empty()) GTEST_SKIP() << "no desktop of the test's own: " << testing::desktopMissing();
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    portal.textScale = 1.5;
    ASSERT_TRUE(testing::servePortal(portal, bus));
    program = std::make_unique<Program>(bus.address());
    program->window.show();
    ASSERT_TRUE(pumpUntil([&] { return program->window.header().largeText(); }, 30000))
        << "the portal's 1.5 never reached the window";
    settle(program->window);
  }
  void TearDown() override { program.reset(); }

  AppModel& model() { return *program->context.model(); }
  MainWorkflowWindow& window() { return program->window; }

  testing::PrivateBus bus;
  testing::StandInSettingsPortal portal;
  std::unique_ptr<Program> program;
};

TEST_F(UnderWindowManager, ThePickerWithTwoImagesKeepsScanForPhotosAndTheNewImageInView) {
  expectFrameOnScreen(window());
  // Two images opened, the second one chosen as the open panel leaves it.
  std::vector<RemovableDisk> images{diskImage("/home/user/Pictures/Holiday Card.img"),
                                    diskImage("/home/user/Pictures/Second Card.img")};
  AppModelTestAccess::setFileSources(model(), images);
  AppModelTestAccess::setDisks(model(), images);
  model().setSelectedDiskID(images[1].id);
  pump(300);
  expectFrameOnScreen(window());
  expectTheScreenFits(window());
  expectInView(program->named("workflow.picker.scan"), "Scan for Photos");
  QWidget* remove = nullptr;
  for (auto* button : window().findChildren<QAbstractButton*>()) {
    if (button->isVisible() && button->text() == QLatin1String("Remove from List")) remove = button;
  }
  // The image's actions scroll with the workspace's text where the window is short; scrolled
  // to, each is wholly in view.
  ASSERT_NE(remove, nullptr);
  auto* workspace = window().findChild<QScrollArea*>(QStringLiteral("workflow.picker.workspace"));
  ASSERT_NE(workspace, nullptr);
  workspace->ensureWidgetVisible(remove, 0, 0);
  pump();
  expectInView(remove, "Remove from List");
  workspace->ensureVisible(0, 0);
  QWidget* newRow = nullptr;
  for (auto* row : window().findChildren<PickerRailRow*>()) {
    if (row->isVisible() && row->diskID() == images[1].id) newRow = row;
  }
  expectInView(newRow, "the new image's row");
  pictureOfTheScreen(QStringLiteral("picker-two-images"));
}

TEST_F(UnderWindowManager, TheResultsKeepTheirToolbarAndBottomBarInViewWithAnySelection) {
  const auto files = testing::showTwentyFourPhotos(model());
  AppModelTestAccess::setStage(model(), Stage::results);
  pump(300);
  auto* results = qobject_cast<ResultsView*>(window().stageScreen());
  ASSERT_NE(results, nullptr);
  AppModel::Selection all;
  for (const auto& file : files) all.insert(file->id);
  struct Selection {
    const char* name;
    AppModel::Selection ids;
    bool focused;
  };
  const Selection selections[] = {
      {"nothing", {}, false}, {"one-photo", {files[3]->id}, true}, {"all-photos", all, true}};
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.name);
    model().setSelection(selection.ids);
    model().setFocusedResultID(selection.focused ? std::optional<Uuid>(files[3]->id) : std::nullopt);
    pump(300);
    // As it opens and at the smallest the window can be made.
    for (const bool smallest : {false, true}) {
      SCOPED_TRACE(smallest ? "smallest" : "as opened");
      const QSize opened = window().size();
      if (smallest) {
        window().resize(window().minimumSize());
        pump(300);
      }
      expectFrameOnScreen(window());
      expectTheScreenFits(window());
      expectInView(program->named("results.more"), "More actions");
      expectInView(program->named("results.choose-folder"), "Choose Folder…");
      expectInView(program->named("workflow.results.recover-selected"), "Recover");
      if (!smallest) pictureOfTheScreen(QStringLiteral("results-%1").arg(QString::fromLatin1(selection.name)));
      window().resize(opened);
      pump(300);
    }
  }
  // Tab through every control of the screen: the screen never scrolls to reach one.
  results->focusGrid();
  for (int n = 0; n < 40; ++n) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    pump(20);
    ASSERT_FALSE(window().stageScroll()->horizontalScrollBar()->isVisible()) << "after Tab " << n + 1;
    ASSERT_EQ(window().stageScroll()->horizontalScrollBar()->value(), 0) << "after Tab " << n + 1;
  }
}

// Settings, the guide, the update settings and the preview, opened as the user opens them.
TEST_F(UnderWindowManager, EverySecondaryWindowsFrameLiesOnTheScreen) {
  const auto files = testing::showTwentyFourPhotos(model());
  AppModelTestAccess::setStage(model(), Stage::results);
  pump(300);
  auto* results = qobject_cast<ResultsView*>(window().stageScreen());
  ASSERT_NE(results, nullptr);
  const auto managed = [&](const char* id) {
    return [this, id] { return program->windows.manager().window(id); };
  };
  const auto preview = []() -> QWidget* {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() == QLatin1String("preview.window") && top->isVisible()) return top;
    }
    return nullptr;
  };
  struct Opening {
    const char* name;
    std::function<void()> open;
    std::function<QWidget*()> shown;
  };
  const Opening openings[] = {
      {"settings", [&] { QTest::keyClick(&window(), Qt::Key_Comma, Qt::ControlModifier); },
       managed(WindowManager::kSettings)},
      {"guide", [&] { QTest::keyClick(&window(), Qt::Key_F1); }, managed(WindowManager::kHelp)},
      {"update-settings", [&] { program->commands.updateSettings()->trigger(); },
       managed(WindowManager::kAccountUpdates)},
      {"preview",
       [&] {
         model().setSelection({files[3]->id});
         model().setFocusedResultID(files[3]->id);
         results->focusGrid();
         pump();
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
       },
       preview},
  };
  for (const auto& opening : openings) {
    SCOPED_TRACE(opening.name);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window(), 30000));
    opening.open();
    ASSERT_TRUE(pumpUntil([&] { return opening.shown() != nullptr && opening.shown()->isVisible(); }, 30000));
    QPointer<QWidget> shown = opening.shown();
    settle(*shown);
    expectFrameOnScreen(*shown);
    expectFrameOnScreen(window());
    pictureOfTheScreen(QString::fromLatin1(opening.name));
    shown->close();
    ASSERT_TRUE(pumpUntil([&] { return shown.isNull() || !shown->isVisible(); }, 30000));
  }
}

}  // namespace
}  // namespace kestrune
