// Using the photo grid with the mouse and the keyboard: clicks and shift ranges written to the
// model, Ctrl+A, arrow keys and the focus mark, the context menu, and opening photos with a
// question before large batches.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "grid_fixture.hpp"
#include "kit_fixture.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/grid/grid_view_controller.hpp"
#include "ui/grid/open_confirmation_policy.hpp"

namespace kestrune {
namespace {

using testing::gridFileID;
using testing::gridPhotos;

// Fixture that puts a GridViewController over the harness's model in a 600 by 410 light window,
// shows rows 0 to 39, and counts how many times the model's selection is written, so each test can
// check what a single gesture writes.
class PhotoGridInteractionTest : public testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    host = std::make_unique<testing::Host>(ThemeMode::light, 0);
    controller = new GridViewController(harness.model, host.get());
    host->add(controller->collectionView());
    host->resize(600, 410);
    host->showActive();
    // Arguments in order: files 0 to 39, an empty selection, preview revision 0, files revision 1,
    // media not busy. processEvents then lets the pending layout and focus work run before any
    // test clicks.
    controller->update(gridPhotos(0, 40), {}, 0, 1, false, true);
    QCoreApplication::processEvents();
    // Only selection changes are counted; tests set selectionWrites back to 0 just before the
    // gesture they measure.
    subscription = harness.model->changes().subscribe([this](ModelProperty property) {
      if (property == ModelProperty::selection) ++selectionWrites;
    });
  }
  void TearDown() override {
    // The subscription is dropped before the host so its callback, which captures this, gets no
    // change while the grid is torn down.
    subscription.reset();
    host.reset();
    KitTest::TearDown();
  }
  PhotoGridView& view() { return *controller->collectionView(); }
  // Clicks the centre of the tile's visual rect on the viewport, so the row has to be laid out on
  // screen for the click to land on it.
  void click(int row, Qt::KeyboardModifiers modifiers = {}) {
    const QRect rect = view().visualRect(controller->items().index(row));
    QTest::mouseClick(view().viewport(), Qt::LeftButton, modifiers, rect.center());
  }
  std::unordered_set<Uuid> ids(std::initializer_list<std::int64_t> rows) {
    std::unordered_set<Uuid> out;
    for (const auto row : rows) out.insert(gridFileID(row));
    return out;
  }
  // Inclusive at both ends: idRange(3, 7) holds the five ids for rows 3, 4, 5, 6 and 7.
  std::unordered_set<Uuid> idRange(std::int64_t from, std::int64_t to) {
    std::unordered_set<Uuid> out;
    for (auto row = from; row <= to; ++row) out.insert(gridFileID(row));
    return out;
  }
  QStringList titles(QMenu* menu) {
    QStringList out;
    // Separators become "-" so a whole menu layout can be compared as one list.
    for (QAction* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
  }
  std::vector<bool> enabled(QMenu* menu) {
    std::vector<bool> out;
    for (QAction* action : menu->actions()) {
      // Separators are skipped, so the result has one entry per real action: "Preview", "Open",
      // "-", "Recover…" gives three entries.
      if (!action->isSeparator()) out.push_back(action->isEnabled());
    }
    return out;
  }

  testing::GridHarness harness;
  std::unique_ptr<testing::Host> host;
  GridViewController* controller = nullptr;
  std::unique_ptr<ChangeHub::Subscription> subscription;
  int selectionWrites = 0;
};

TEST_F(PhotoGridInteractionTest, ClicksShiftRangesAndCtrlClicksWriteTheModel) {
  click(3);
  EXPECT_EQ(harness.model->selection(), ids({3}));
  selectionWrites = 0;
  click(7, Qt::ShiftModifier);
  EXPECT_EQ(harness.model->selection(), idRange(3, 7));
  EXPECT_EQ(view().selectionModel()->selectedIndexes().size(), 5);
  // The whole shift range reaches the model in one write, not one write per tile.
  EXPECT_EQ(selectionWrites, 1);
  EXPECT_EQ(controller->lastClickedID(), gridFileID(7));
  // The anchor stays: a further shift-click ranges from tile 3 again.
  click(1, Qt::ShiftModifier);
  EXPECT_EQ(harness.model->selection(), idRange(1, 3));

  click(9, Qt::ControlModifier);
  auto expected = idRange(1, 3);
  expected.insert(gridFileID(9));
  EXPECT_EQ(harness.model->selection(), expected);
  EXPECT_EQ(controller->lastClickedID(), gridFileID(9));
  // Ctrl-click on an already selected tile takes it out of the selection.
  click(2, Qt::ControlModifier);  // toggles off
  expected.erase(gridFileID(2));
  EXPECT_EQ(harness.model->selection(), expected);
  // Taking a tile out of the selection leaves the anchor where it was.
  click(5, Qt::ShiftModifier);
  // The anchor was last set by the ctrl-click on 9, so this range runs 5 to 9 and replaces 1 to 3
  // instead of adding to it.
  EXPECT_EQ(harness.model->selection(), idRange(5, 9));
}

TEST_F(PhotoGridInteractionTest, CtrlASelectsTheDisplayedFilesAndArrowsMoveTheFocusMark) {
  harness.model->setSelection(ids({1, 9000}));  // 9000 is not displayed
  // The update passes the model's selection to the grid; 9000 has no row among 0 to 39, so Ctrl+A
  // must not keep it.
  controller->update(gridPhotos(0, 40), harness.model->selection(), 0, 1, false, true);
  view().setFocus();
  QTest::keyClick(&view(), Qt::Key_A, Qt::ControlModifier);
  // Ctrl+A replaces the selection with exactly the displayed rows, which drops 9000.
  EXPECT_EQ(harness.model->selection(), idRange(0, 39));

  click(5);
  QCoreApplication::processEvents();
  EXPECT_TRUE(view().tileAt(5)->showsKeyboardFocus());
  QTest::keyClick(&view(), Qt::Key_Right);
  QCoreApplication::processEvents();
  EXPECT_EQ(controller->lastClickedID(), gridFileID(6));
  EXPECT_EQ(harness.model->focusedResultID(), gridFileID(6));
  EXPECT_TRUE(view().tileAt(6)->showsKeyboardFocus());
  EXPECT_FALSE(view().tileAt(5)->showsKeyboardFocus());
  // A plain arrow key moves the selection along with the mark, so only tile 6 is left.
  EXPECT_EQ(harness.model->selection(), ids({6}));
  QTest::keyClick(&view(), Qt::Key_Down, Qt::ShiftModifier);  // four columns: tile 10
  EXPECT_EQ(controller->lastClickedID(), gridFileID(10));
  // The anchor stays on 6, and one row down at four columns is 6 + 4 = 10, so the selection
  // becomes 6 to 10.
  EXPECT_EQ(harness.model->selection(), idRange(6, 10));
}

TEST_F(PhotoGridInteractionTest, TheGridTakesTheKeyboardOnAppearingButFocusAloneMarksNoPhoto) {
  // The fixture's window had nothing focused when the grid came on screen.
  EXPECT_TRUE(view().hasFocus());
  // Having the keyboard does not make a current index, so no tile is marked and the model has no
  // focused result.
  EXPECT_FALSE(view().currentIndex().isValid());
  EXPECT_EQ(harness.model->focusedResultID(), std::nullopt);
  for (const auto& [row, tile] : view().visibleTiles()) EXPECT_FALSE(tile->showsKeyboardFocus()) << row;

  // Focus by keyboard, too, leaves the mark to the keys.
  testing::focusByKeyboard(&view());
  QCoreApplication::processEvents();
  EXPECT_TRUE(view().hasFocus());
  EXPECT_FALSE(view().currentIndex().isValid());
  EXPECT_EQ(harness.model->focusedResultID(), std::nullopt);
  EXPECT_TRUE(harness.model->selection().empty());

  // Space with nothing selected or marked previews nothing.
  int previews = 0;
  // Counts preview requests, so an empty Space press can be shown to ask for nothing.
  controller->onPreviewRequest = [&](const std::vector<SharedRecoveredFile>&) { ++previews; };
  QTest::keyClick(&view(), Qt::Key_Space);
  EXPECT_EQ(previews, 0);

  // Ctrl+A needs no click first.
  QTest::keyClick(&view(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(harness.model->selection(), idRange(0, 39));
  // Selecting everything leaves the focus mark unset.
  EXPECT_EQ(harness.model->focusedResultID(), std::nullopt);
}

TEST_F(PhotoGridInteractionTest, TheFirstArrowKeyStartsAtTheMarkTheSelectionOrTheFirstTile) {
  // Four columns at this width.
  struct Case {
    const char* what;
    std::vector<std::int64_t> selected;
    std::optional<std::int64_t> marked;
    int key;
    std::int64_t lands;
  };
  const std::vector<Case> cases{
      {"nothing: the first tile", {}, std::nullopt, Qt::Key_Right, 0},
      {"nothing: Down also lands on the first tile", {}, std::nullopt, Qt::Key_Down, 0},
      {"nothing: End lands on the last tile", {}, std::nullopt, Qt::Key_End, 39},
      {"one selected: moves on from it", {5}, std::nullopt, Qt::Key_Right, 6},
      {"a range: forwards from its last tile", {5, 6, 7, 8}, std::nullopt, Qt::Key_Down, 12},
      {"a range: backwards from its first tile", {5, 6, 7, 8}, std::nullopt, Qt::Key_Left, 4},
      {"a mark left by an earlier screen", {}, 12, Qt::Key_Down, 16},
      {"the mark wins over the selection", {30}, 12, Qt::Key_Right, 13},
      {"a mark on the first tile stays in the grid", {}, 0, Qt::Key_Up, 0},
  };
  for (const auto& c : cases) {
    // Each case starts with no current index, so the key press goes through the first-arrow path
    // and not the ordinary move.
    view().selectionModel()->clearCurrentIndex();
    // A mark in the model with no current index in the view stands for a mark left by an earlier
    // screen.
    harness.model->setFocusedResultID(c.marked ? std::optional(gridFileID(*c.marked)) : std::nullopt);
    std::unordered_set<Uuid> selection;
    for (const auto row : c.selected) selection.insert(gridFileID(row));
    harness.model->setSelection(selection);
    // The grid is brought up to date with the model's mark and selection before the key press,
    // still with no current index.
    controller->update(gridPhotos(0, 40), harness.model->selection(), 0, 1, false, true);
    ASSERT_FALSE(view().currentIndex().isValid()) << c.what;
    ASSERT_TRUE(view().hasFocus()) << c.what;

    QTest::keyClick(&view(), static_cast<Qt::Key>(c.key));
    QCoreApplication::processEvents();
    EXPECT_EQ(view().currentIndex().row(), c.lands) << c.what;
    EXPECT_EQ(harness.model->focusedResultID(), gridFileID(c.lands)) << c.what;
    // The first arrow key selects only the tile it lands on, whatever was selected before.
    EXPECT_EQ(harness.model->selection(), ids({c.lands})) << c.what;
    // The tile's mark is checked only when tileAt gives a tile for the landing row.
    if (auto* tile = view().tileAt(c.lands)) {
      EXPECT_TRUE(tile->showsKeyboardFocus()) << c.what;
    }
  }
}

TEST(PhotoGridFocus, TheGridTakesTheKeyboardFromNothingTheWindowOrATabOnlyControlAndFirstFromATextEditor) {
  QWidget window;
  QLineEdit line(&window);
  QPlainTextEdit text(&window);
  QPushButton button(&window);
  PhotoGridView other(&window);
  QPushButton tabOnly(&window);
  // TabFocus makes this a control the keyboard reaches by Tab but not by a click.
  tabOnly.setFocusPolicy(Qt::TabFocus);
  struct Case {
    const char* what;
    const QWidget* focused;
    bool first;
    bool again;
  };
  // Each case gives the focused widget, whether the grid takes the keyboard on its first
  // appearance and whether it takes it on a later one. Text inputs give the keyboard up only the
  // first time; a clickable button or another grid never gives it up.
  const std::vector<Case> cases{
      {"nothing", nullptr, true, true},
      {"the window", &window, true, true},
      // The window hands a Tab-only control the keyboard when it opens.
      {"a Tab-only control", &tabOnly, true, true},
      {"a text field", &line, true, false},
      {"a text editor", &text, true, false},
      {"a button that takes clicks", &button, false, false},
      {"another grid", &other, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhotoGridView::takesFocusOnAppearance(c.focused, &window, true), c.first) << c.what;
    EXPECT_EQ(PhotoGridView::takesFocusOnAppearance(c.focused, &window, false), c.again) << c.what;
  }
}

TEST(PhotoGridFocus, AppearingInAWindowTheGridTakesTheKeyboardFromATextFieldButNotFromAButton) {
  // Each time a grid that has never been on screen.
  for (const bool fromField : {true, false}) {
    testing::Host host(ThemeMode::light, 0);
    auto* field = host.add(new QLineEdit);
    auto* button = host.add(new QPushButton(QStringLiteral("Go")));
    auto* grid = host.add(new PhotoGridView);
    // Hidden before the window opens, so the show below is the grid's first appearance.
    grid->hide();
    host.resize(400, 300);
    host.showActive();
    QWidget* holder = fromField ? static_cast<QWidget*>(field) : button;
    holder->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(holder->hasFocus());

    grid->show();
    // The grid waits for the window to settle its own focus first.
    EXPECT_TRUE(holder->hasFocus());
    QCoreApplication::processEvents();
    // On a first appearance the field gives up the keyboard but the button keeps it.
    EXPECT_EQ(grid->hasFocus(), fromField) << fromField;
    EXPECT_EQ(holder->hasFocus(), !fromField) << fromField;
  }
}

TEST(PhotoGridFocus, AGridComingBackLeavesTheKeyboardToTheFieldTheUserTypesIn) {
  testing::Host host(ThemeMode::light, 0);
  auto* field = host.add(new QLineEdit);
  auto* grid = host.add(new PhotoGridView);
  host.resize(400, 300);
  host.showActive();
  QCoreApplication::processEvents();
  // With nothing else focused, a grid shown with its window takes the keyboard.
  ASSERT_TRUE(grid->hasFocus());

  // A search empties the results and the grid gives way to an empty state; editing the search
  // brings it back while the user is still typing.
  field->setFocus(Qt::MouseFocusReason);
  grid->hide();
  QTest::keyClicks(field, QStringLiteral("abc"));
  grid->show();
  QCoreApplication::processEvents();
  // On a return appearance a text field keeps the keyboard, so the user's typing is not cut off.
  EXPECT_TRUE(field->hasFocus());
  QTest::keyClick(field, Qt::Key_Backspace);
  // The Backspace reaches the field, so "abc" becomes "ab".
  EXPECT_EQ(field->text(), QStringLiteral("ab"));

  // With nothing holding the keyboard it comes back to the grid.
  field->clearFocus();
  grid->hide();
  grid->show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(grid->hasFocus());
}

TEST_F(PhotoGridInteractionTest, TheContextMenuNamesItsTargetsAndFollowsTheModelsWork) {
  controller->openFilesHandler = [](const std::vector<SharedRecoveredFile>&) {};
  controller->onPreviewRequest = [](const std::vector<SharedRecoveredFile>&) {};
  click(0);
  // Rows 0 to 4 are selected, so row 8 is outside the selection.
  click(4, Qt::ShiftModifier);
  // A right-click on a tile outside the selection selects it alone.
  std::unique_ptr<QMenu> menu(controller->makeContextMenu(controller->items().index(8)));
  ASSERT_TRUE(menu);
  // One target gives the singular titles.
  EXPECT_EQ(titles(menu.get()), (QStringList{"Preview", "Open", "-", "Recover This…"}));
  EXPECT_EQ(enabled(menu.get()), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(harness.model->selection(), ids({8}));
  EXPECT_EQ(controller->lastClickedID(), gridFileID(8));

  click(0);
  click(4, Qt::ShiftModifier);
  menu.reset(controller->makeContextMenu(controller->items().index(2)));
  // A right-click inside the selection keeps it, so the menu acts on all five selected files and
  // its titles give their number.
  EXPECT_EQ(titles(menu.get()), (QStringList{"Preview", "Open 5 Files", "-", "Recover 5 Selected…"}));
  EXPECT_EQ(controller->menuTargetFiles().size(), 5u);
  // An invalid index, as from a click on empty space, makes no menu.
  EXPECT_EQ(controller->makeContextMenu(QModelIndex()), nullptr);

  // The model's work flags are set directly, with no scan or recovery actually running.
  AppModelTestAccess::setIsScanning(*harness.model, true);
  AppModelTestAccess::setIsRecovering(*harness.model, true);
  menu.reset(controller->makeContextMenu(controller->items().index(2)));
  EXPECT_EQ(titles(menu.get()).last(), "Recover (pause scan first)…");
  // While a scan runs, all three actions are disabled and Recover's title says why.
  EXPECT_EQ(enabled(menu.get()), (std::vector<bool>{false, false, false}));
  AppModelTestAccess::setIsScanning(*harness.model, false);
  menu.reset(controller->makeContextMenu(controller->items().index(2)));
  // With the scan stopped but recovery still going, Recover's title says to wait for the recovery
  // instead.
  EXPECT_EQ(titles(menu.get()).last(), "Recover (wait for recovery)…");
  AppModelTestAccess::setIsRecovering(*harness.model, false);

  // A raw-image export holds the card: Recover is off, the rest stays on.
  AppModelTestAccess::setIsExportingImage(*harness.model, true);
  menu.reset(controller->makeContextMenu(controller->items().index(2)));
  EXPECT_EQ(enabled(menu.get()), (std::vector<bool>{true, true, false}));
  AppModelTestAccess::setIsExportingImage(*harness.model, false);

  // Recover makes exactly the menu's targets the model's selection before the screen's action.
  std::unordered_set<Uuid> selectionAtRecover;
  // Records the selection as it stands when the screen's recover handler runs.
  controller->onRecoverRequest = [&] { selectionAtRecover = harness.model->selection(); };
  harness.model->setSelection(ids({30}));
  controller->ctxRecover();
  // The selection was set to {30} after the menu was made, yet Recover uses the targets of the
  // last menu, the five rows 0 to 4.
  EXPECT_EQ(selectionAtRecover, idRange(0, 4));
}

TEST_F(PhotoGridInteractionTest, OpeningMoreThanTwentyPhotosAsksFirst) {
  // Twenty files open without a question; 21 is the first count that asks.
  EXPECT_FALSE(OpenConfirmationPolicy::prompt(20));
  const auto prompt = OpenConfirmationPolicy::prompt(21);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->message, "Open 21 files?");
  EXPECT_EQ(prompt->confirmTitle, "Open 21 Files");
  EXPECT_EQ(prompt->cancelTitle, "Cancel");

  std::vector<std::size_t> opened;
  controller->openFilesHandler = [&](const std::vector<SharedRecoveredFile>& files) { opened.push_back(files.size()); };
  int asked = 0;
  bool answer = false;
  // A copy of the current runners with only confirm replaced, installed through ScopedPanelRunners
  // for the rest of the test body.
  PanelRunners runners = PanelRunners::current();
  runners.confirm = [&](QWidget*, const ConfirmationRequest& request) {
    ++asked;
    EXPECT_EQ(request.title, "Open 21 files?");
    return answer;
  };
  ScopedPanelRunners scoped(runners);

  click(0);
  click(20, Qt::ShiftModifier);
  // Rows 0 to 20 are 21 files, so the question is asked; the answer is false, so nothing opens.
  controller->openSelection();  // the keyboard's Open
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(opened.empty());
  answer = true;
  // The menu is made over row 3, inside the selection, so ctxOpen targets the same 21 files; it is
  // kept alive until the test ends.
  std::unique_ptr<QMenu> menu(controller->makeContextMenu(controller->items().index(3)));
  controller->ctxOpen();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(opened, (std::vector<std::size_t>{21}));

  click(0);
  click(2, Qt::ShiftModifier);
  controller->openSelection();
  // Three files open without a question, so the ask count stays at 2.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(opened, (std::vector<std::size_t>{21, 3}));
}

}  // namespace
}  // namespace kestrune
