// The photo grid of the real results screen follows the keyboard: every key that moves the
// keyboard's tile (arrows, Home, End, Page Up, Page Down, with and without Shift) leaves that tile
// whole inside the grid's visible part, while clicks and selections made by other means leave the
// scroll position where the user put it.

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "../ui/screenshots.hpp"
#include "app/main_workflow_window.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "support/model/app_model_test_access.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/grid/photo_grid_view.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

using testing::pump;
using testing::pumpUntil;
using testing::rectText;
using Stage = ResultsModelView::Stage;

constexpr int kPhotos = 200;

// The real window on the results of a finished scan of `kPhotos` photos, at a text scale and
// window size of the test's choosing.
struct GridWindow {
  GridWindow(double textScale, QSize size) {
    if (textScale != 1) testing::fakeDesktopSettings(context).setTextScale(textScale);
    window.resize(size);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    files = testing::showJpegs(model(), kPhotos);
    AppModelTestAccess::setStage(model(), Stage::results);
    pumpUntil([this] { return results() != nullptr && QApplication::focusWidget() == grid(); });
  }
  ~GridWindow() { testing::fakeDesktopSettings(context).setTextScale(1); }

  AppModel& model() { return *context.model(); }
  ResultsView* results() { return qobject_cast<ResultsView*>(window.stageScreen()); }
  PhotoGridView* grid() { return results()->grid()->controller().collectionView(); }
  int scroll() { return grid()->verticalScrollBar()->value(); }
  // A key as the window system delivers it to the window.
  void key(Qt::Key which, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window.windowHandle(), which, modifiers);
    pump(20);
  }
  void click(QWidget* widget, QPoint at) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, widget->mapTo(&window, at));
    pump(20);
  }
  // One notch of the mouse wheel over the middle of the grid (negative: towards the end).
  void wheel(int delta) {
    QWidget* target = grid()->viewport();
    const QPointF at = QPointF(target->rect().center());
    QWheelEvent event(at, QPointF(target->mapToGlobal(at.toPoint())), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
    pump(10);
  }
  int currentRow() { return grid()->currentIndex().isValid() ? grid()->currentIndex().row() : -1; }
  // The current tile's rectangle, in the viewport's coordinates.
  QRect currentTile() { return grid()->visualRect(grid()->currentIndex()); }
  std::vector<int> selectedRows() {
    std::vector<int> rows;
    for (const auto& index : grid()->selectionModel()->selectedIndexes()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  AppContext context{testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>())};
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
  std::vector<SharedRecoveredFile> files;
};

std::vector<int> rowsFrom(int first, int last) {
  std::vector<int> rows;
  for (int row = first; row <= last; ++row) rows.push_back(row);
  return rows;
}

struct Arrangement {
  const char* name;
  double textScale;
  QSize window;
};

std::string arrangementName(const Arrangement& arrangement) {
  return std::string(arrangement.textScale == 1 ? "Text100" : "Text150") + "_" +
         std::to_string(arrangement.window.width()) + "x" + std::to_string(arrangement.window.height());
}

void PrintTo(const Arrangement& arrangement, std::ostream* out) { *out << arrangement.name; }

class ResultsGridKeyboard : public ::testing::TestWithParam<Arrangement> {};

TEST_P(ResultsGridKeyboard, EveryKeyThatMovesTheKeyboardsTileScrollsItIntoView) {
  const Arrangement arrangement = GetParam();
  GridWindow shown(arrangement.textScale, arrangement.window);
  PhotoGridView* grid = shown.grid();
  ASSERT_NE(grid, nullptr);
  // With nothing marked, the first key lands on the first tile; the screen around the grid takes
  // the room a selection needs before the grid's layout is read.
  shown.key(Qt::Key_Down);
  ASSERT_EQ(shown.currentRow(), 0);
  ASSERT_EQ(shown.selectedRows(), std::vector<int>{0});
  const int columns = grid->gridGeometry().columns;
  const int rowPitch = grid->itemSize().height() + GridGeometry::kLineSpacing;
  const int pageRows = std::max(1, grid->viewport()->height() / rowPitch);
  const int last = kPhotos - 1;
  // The grid must scroll at this size, and keys must be able to leave the first page.
  ASSERT_GT(grid->verticalScrollBar()->maximum(), 4 * rowPitch) << arrangement.name;
  ASSERT_LE(pageRows, 4) << arrangement.name << ": four rows down must lie below the first page";
  const QString suffix = QString::fromStdString(arrangementName(arrangement));
  QScrollBar* screenScroll = shown.window.stageScroll()->verticalScrollBar();
  const int screenScrolled = screenScroll->value();

  struct Step {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int current;
    std::vector<int> selected;
    const char* screenshot = nullptr;
  };
  const std::vector<Step> steps{
      {"Down", Qt::Key_Down, {}, columns, {columns}},
      {"Down ×2", Qt::Key_Down, {}, 2 * columns, {2 * columns}},
      {"Down ×3", Qt::Key_Down, {}, 3 * columns, {3 * columns}},
      {"Down ×4", Qt::Key_Down, {}, 4 * columns, {4 * columns}, "down4"},
      {"End", Qt::Key_End, {}, last, {last}, "end"},
      {"Right at the last tile", Qt::Key_Right, {}, last, {last}},
      {"Down on the last row", Qt::Key_Down, {}, last, {last}},
      {"Page Up", Qt::Key_PageUp, {}, last - pageRows * columns, {last - pageRows * columns}},
      {"Page Up again", Qt::Key_PageUp, {}, last - 2 * pageRows * columns, {last - 2 * pageRows * columns}},
      {"Home", Qt::Key_Home, {}, 0, {0}},
      {"Up on the first row", Qt::Key_Up, {}, 0, {0}},
      {"Left at the first tile", Qt::Key_Left, {}, 0, {0}},
      {"Page Down", Qt::Key_PageDown, {}, pageRows * columns, {pageRows * columns}},
      {"Page Down again", Qt::Key_PageDown, {}, 2 * pageRows * columns, {2 * pageRows * columns}},
      {"Shift+End extends to the last tile", Qt::Key_End, Qt::ShiftModifier, last,
       rowsFrom(2 * pageRows * columns, last), "shift-end"},
      {"Shift+Page Up extends back a page", Qt::Key_PageUp, Qt::ShiftModifier, last - pageRows * columns,
       rowsFrom(2 * pageRows * columns, last - pageRows * columns)},
      {"Shift+Home extends to the first tile", Qt::Key_Home, Qt::ShiftModifier, 0,
       rowsFrom(0, 2 * pageRows * columns)},
      {"Shift+Page Down", Qt::Key_PageDown, Qt::ShiftModifier, pageRows * columns,
       rowsFrom(pageRows * columns, 2 * pageRows * columns)},
      {"Shift+Down narrows the range", Qt::Key_Down, Qt::ShiftModifier, (pageRows + 1) * columns,
       rowsFrom((pageRows + 1) * columns, 2 * pageRows * columns)},
      {"End", Qt::Key_End, {}, last, {last}},
      {"Left from the last tile", Qt::Key_Left, {}, last - 1, {last - 1}},
      {"Up from the last row", Qt::Key_Up, {}, last - 1 - columns, {last - 1 - columns}},
      {"Shift+Up", Qt::Key_Up, Qt::ShiftModifier, last - 1 - 2 * columns,
       rowsFrom(last - 1 - 2 * columns, last - 1 - columns)},
      {"Home", Qt::Key_Home, {}, 0, {0}},
      {"Right", Qt::Key_Right, {}, 1, {1}},
  };
  for (const Step& step : steps) {
    shown.key(step.key, step.modifiers);
    const std::string what = std::string(arrangement.name) + ": " + step.what;
    ASSERT_EQ(shown.currentRow(), step.current) << what;
    EXPECT_EQ(shown.selectedRows(), step.selected) << what;
    // The inspector shows the photo the keyboard is on.
    EXPECT_EQ(shown.model().focusedResultID(), shown.files[static_cast<std::size_t>(step.current)]->id) << what;
    const QRect tile = shown.currentTile();
    EXPECT_TRUE(grid->viewport()->rect().contains(tile))
        << what << ": tile " << rectText(tile) << " outside the grid's view " << rectText(grid->viewport()->rect());
    // The key stays with the grid: the screen around it does not scroll in its place.
    EXPECT_EQ(screenScroll->value(), screenScrolled) << what;
    EXPECT_EQ(QApplication::focusWidget(), grid) << what;
    if (step.screenshot != nullptr) {
      const QString name = QStringLiteral("grid-keyboard-%1-%2").arg(QLatin1String(step.screenshot), suffix);
      EXPECT_FALSE(testing::saveScreenshot(shown.window, name).isEmpty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arrangements, ResultsGridKeyboard,
                         ::testing::Values(Arrangement{"text 1.0 at 1440x860", 1.0, QSize(1440, 860)},
                                           Arrangement{"text 1.0 in the default window", 1.0, QSize(1120, 720)},
                                           Arrangement{"text 1.5 in the default window", 1.5, QSize(1120, 720)},
                                           Arrangement{"text 1.5 in the smallest window", 1.5, QSize(1024, 660)}),
                         [](const ::testing::TestParamInfo<Arrangement>& param) {
                           return arrangementName(param.param);
                         });

TEST(ResultsGridKeyboardScroll, ClicksAndSelectionsMadeElsewhereLeaveTheScrollWhereItIs) {
  GridWindow shown(1.0, QSize(1120, 720));
  PhotoGridView* grid = shown.grid();
  ASSERT_NE(grid, nullptr);

  // The wheel takes the view some rows down, where it rests between two rows.
  const int rowPitch = grid->itemSize().height() + GridGeometry::kLineSpacing;
  for (int turn = 0; turn < 100 && shown.scroll() < 8 * rowPitch; ++turn) shown.wheel(-120);
  const int rested = shown.scroll();
  ASSERT_GE(rested, 8 * rowPitch);

  // A click on a tile that lies whole in view selects it and leaves the view.
  const int firstWhole = [&] {
    for (const auto row : grid->visibleItemIndexes()) {
      if (grid->viewport()->rect().contains(grid->visualRect(grid->model()->index(static_cast<int>(row), 0))))
        return static_cast<int>(row);
    }
    return -1;
  }();
  ASSERT_GE(firstWhole, 0);
  const int clicked = firstWhole + 1;
  shown.click(grid->viewport(), grid->visualRect(grid->model()->index(clicked, 0)).center());
  EXPECT_EQ(shown.selectedRows(), std::vector<int>{clicked});
  EXPECT_EQ(shown.currentRow(), clicked);
  EXPECT_EQ(shown.scroll(), rested);

  // Select All from the keyboard and from the toolbar, and the model's own selection: the view
  // stays where it is.
  shown.key(Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(static_cast<int>(shown.model().selection().size()), kPhotos);
  EXPECT_EQ(shown.scroll(), rested);
  auto* deselectAll = shown.results()->findChild<QAbstractButton*>(QStringLiteral("results.deselect-all"));
  ASSERT_NE(deselectAll, nullptr);
  shown.click(deselectAll, deselectAll->rect().center());
  ASSERT_TRUE(shown.model().selection().empty());
  EXPECT_EQ(shown.scroll(), rested);
  auto* selectAll = shown.results()->findChild<QAbstractButton*>(QStringLiteral("results.select-all-shown"));
  ASSERT_NE(selectAll, nullptr);
  shown.click(selectAll, selectAll->rect().center());
  ASSERT_EQ(static_cast<int>(shown.model().selection().size()), kPhotos);
  EXPECT_EQ(shown.scroll(), rested);
  shown.model().setSelection({shown.files[kPhotos - 1]->id});
  pump(20);
  EXPECT_EQ(shown.scroll(), rested);

  // Scrolled back to the top by the wheel, the next key brings the keyboard's tile back into view.
  for (int turn = 0; turn < 100 && shown.scroll() > 0; ++turn) shown.wheel(120);
  ASSERT_EQ(shown.scroll(), 0);
  ASSERT_FALSE(grid->viewport()->rect().intersects(shown.currentTile()));
  shown.key(Qt::Key_Right);
  EXPECT_EQ(shown.currentRow(), clicked + 1);
  EXPECT_TRUE(grid->viewport()->rect().contains(shown.currentTile())) << rectText(shown.currentTile());
}

TEST(ResultsGridKeyboardScroll, AShiftRangeStartsAtTheTileLastClickedAlsoWhenItWasSelectedAlready) {
  GridWindow shown(1.0, QSize(1120, 720));
  PhotoGridView* grid = shown.grid();
  ASSERT_NE(grid, nullptr);
  const auto tileCentre = [&](int row) { return grid->visualRect(grid->model()->index(row, 0)).center(); };
  const auto shiftClick = [&](int row) {
    QTest::mouseClick(shown.window.windowHandle(), Qt::LeftButton, Qt::ShiftModifier,
                      grid->viewport()->mapTo(&shown.window, tileCentre(row)));
    pump(20);
  };

  // Everything selected, then a click on one of the selected tiles: that tile alone.
  shown.key(Qt::Key_A, Qt::ControlModifier);
  ASSERT_EQ(static_cast<int>(shown.selectedRows().size()), kPhotos);
  shown.click(grid->viewport(), tileCentre(2));
  ASSERT_EQ(shown.selectedRows(), std::vector<int>{2});
  // A shift-click ranges from it, and so does Shift with a key.
  shiftClick(5);
  EXPECT_EQ(shown.selectedRows(), rowsFrom(2, 5));
  EXPECT_EQ(shown.model().focusedResultID(), shown.files[5]->id);
  shown.key(Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(shown.selectedRows(), rowsFrom(2, 6));

  // The same after a range made with the keys.
  shown.click(grid->viewport(), tileCentre(4));
  ASSERT_EQ(shown.selectedRows(), std::vector<int>{4});
  shiftClick(1);
  EXPECT_EQ(shown.selectedRows(), rowsFrom(1, 4));
}

}  // namespace
}  // namespace kestrune
