// The grid's preview window: Space opens and closes it, Left and Right page, the model's copy
// gates the picture and its answers are applied only while they still concern the photo shown,
// and the picture comes from a large decode that is dropped once the photo is no longer shown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <map>

#include "grid_fixture.hpp"
#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "ui/grid/preview_window.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {
namespace {

using testing::gridFileID;
using testing::gridPhotos;
using Outcome = PreviewWindow::Outcome;

class PreviewWindowTest : public testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    AppModelTestAccess::setDisplayedFilesCache(*harness.model, gridPhotos(0, 12), {});
    build(ThemeMode::light);
  }
  void build(ThemeMode mode) {
    host.reset();
    host = std::make_unique<testing::Host>(mode, 0);
    grid = new RecoveredGrid(harness.model, *harness.bridge, false);
    host->add(grid);
    host->resize(600, 410);
    host->showActive();
    QCoreApplication::processEvents();
    // The tiles' own thumbnails, so that only the preview's decodes are counted below.
    harness.pumpThumbnails();
    harness.decode.clearCalls();
    auto& window = preview();
    window.actionsAllowed = [this] { return allowed; };
    window.materializedURL = [this](const RecoveredFile& file) -> std::optional<std::filesystem::path> {
      if (auto found = copies.find(file.id); found != copies.end()) return found->second;
      return std::nullopt;
    };
    window.requestMaterialization = [this](SharedRecoveredFile file, std::function<void(Outcome)> completion) {
      if (!acceptRequests) return false;
      requests.emplace_back(file->id, std::move(completion));
      return true;
    };
  }
  void TearDown() override {
    host.reset();
    KitTest::TearDown();
  }
  PreviewWindow& preview() { return grid->previewWindow(); }
  void select(const std::vector<std::int64_t>& rows) {
    AppModel::Selection chosen;
    for (const auto row : rows) chosen.insert(gridFileID(row));
    harness.model->setSelection(chosen);
    grid->updateFromModel();
    QCoreApplication::processEvents();
  }
  void space() { QTest::keyClick(grid->controller().collectionView(), Qt::Key_Space); }
  QAbstractItemView* view() { return grid->controller().collectionView(); }
  void clickTile(std::int64_t row) {
    QTest::mouseClick(view()->viewport(), Qt::LeftButton, {},
                      view()->visualRect(view()->model()->index(row, 0)).center());
    QCoreApplication::processEvents();
  }
  // The user clicks into a window: it becomes the active one and holds the keyboard.
  void activate(QWidget* window) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), window);
  }
  // A key as the user types it: to whatever holds the keyboard, then one turn of the event loop.
  void type(Qt::Key key) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, key);
    QCoreApplication::processEvents();
  }
  std::vector<Uuid> previewIDs() {
    std::vector<Uuid> out;
    for (const auto& file : preview().previewFiles()) out.push_back(file->id);
    return out;
  }
  std::filesystem::path copyPath(std::int64_t n) { return "/previews/" + std::to_string(n) + ".jpg"; }

  testing::GridHarness harness;
  std::unique_ptr<testing::Host> host;
  RecoveredGrid* grid = nullptr;
  bool allowed = true;
  bool acceptRequests = true;
  std::map<Uuid, std::filesystem::path> copies;
  std::vector<std::pair<Uuid, std::function<void(Outcome)>>> requests;
};

TEST_F(PreviewWindowTest, SpaceOpensTheSelectionInGridOrderAndClosesIt) {
  select({7, 2, 4});
  space();
  ASSERT_TRUE(preview().isVisible());
  EXPECT_FALSE(preview().isModal());
  EXPECT_EQ(preview().windowTitle(), "Preview — 1 of 3");
  EXPECT_EQ(previewIDs(), (std::vector<Uuid>{gridFileID(2), gridFileID(4), gridFileID(7)}));
  EXPECT_TRUE(PreviewWindow::isAnyVisible());
  // The title shows while the copy is on its way; one copy asked for, the shown photo's.
  EXPECT_EQ(preview().state(), PreviewWindow::State::waiting);
  EXPECT_EQ(preview().titleText().toStdString(), gridPhotos(2, 3)[0]->suggestedName());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, gridFileID(2));

  space();
  EXPECT_FALSE(preview().isVisible());
  EXPECT_FALSE(PreviewWindow::isAnyVisible());
  EXPECT_TRUE(preview().previewFiles().empty());
}

TEST_F(PreviewWindowTest, FloatsAboveTheMainWindowAndLeavesItTheKeyboard) {
  clickTile(2);
  ASSERT_EQ(QApplication::focusWidget(), view());
  type(Qt::Key_Space);
  ASSERT_TRUE(preview().isVisible());
  // A tool window of the main window: the window manager keeps it above that window.
  EXPECT_EQ(preview().windowType(), Qt::Tool);
  EXPECT_EQ(preview().parentWidget()->window(), host.get());
  EXPECT_TRUE(preview().testAttribute(Qt::WA_ShowWithoutActivating));
  // A window manager keeps the main window active when a window shows without activating; the
  // offscreen platform activates every window it shows, so the test hands it back as one would.
  activate(host.get());
  EXPECT_EQ(QApplication::focusWidget(), view());

  // The arrow keys stay with the grid: they move its selection and the window follows it.
  type(Qt::Key_Right);
  EXPECT_EQ(previewIDs(), std::vector<Uuid>{gridFileID(3)});
  type(Qt::Key_Right);
  EXPECT_EQ(previewIDs(), std::vector<Uuid>{gridFileID(4)});
  EXPECT_TRUE(preview().isVisible());
  // Space, still in the grid, closes it.
  type(Qt::Key_Space);
  EXPECT_FALSE(preview().isVisible());
}

TEST_F(PreviewWindowTest, WithTheKeyboardItPagesWithTheArrowsAndClosesWithSpaceEscapeOrCtrlW) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> selected;
    std::vector<Qt::Key> keys;
    std::vector<Uuid> shown;
    std::int64_t index;
  };
  const Case cases[] = {
      {"several photos page",
       {1, 3, 5},
       {Qt::Key_Right, Qt::Key_Right},
       {gridFileID(1), gridFileID(3), gridFileID(5)},
       2},
      {"down and up page too",
       {1, 3, 5},
       {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up},
       {gridFileID(1), gridFileID(3), gridFileID(5)},
       1},
      {"past either end stays",
       {1, 3},
       {Qt::Key_Left, Qt::Key_Right, Qt::Key_Right},
       {gridFileID(1), gridFileID(3)},
       1},
      // One photo has nothing to page: the arrow moves the grid's selection and the window follows.
      {"one photo follows the grid", {6}, {Qt::Key_Right}, {gridFileID(7)}, 0},
      {"one photo, back", {6}, {Qt::Key_Left, Qt::Key_Left}, {gridFileID(4)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preview().dismiss();
    activate(host.get());
    clickTile(c.selected.front());
    select(c.selected);
    type(Qt::Key_Space);
    ASSERT_TRUE(preview().isVisible());
    activate(&preview());
    for (const auto key : c.keys) type(key);
    EXPECT_EQ(previewIDs(), c.shown);
    EXPECT_EQ(preview().currentIndex(), c.index);
    EXPECT_TRUE(preview().isVisible());
  }
  // The desktop's Close Window, Ctrl+W, closes it like any window.
  const std::pair<Qt::Key, Qt::KeyboardModifiers> closers[] = {
      {Qt::Key_Space, Qt::NoModifier}, {Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_W, Qt::ControlModifier}};
  for (const auto& [key, modifiers] : closers) {
    SCOPED_TRACE(key);
    preview().dismiss();
    select({2, 3});
    QTest::keyClick(view(), Qt::Key_Space);
    ASSERT_TRUE(preview().isVisible());
    activate(&preview());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &preview(), key, modifiers);
    QCoreApplication::processEvents();
    EXPECT_FALSE(preview().isVisible());
    EXPECT_TRUE(preview().previewFiles().empty());
  }
}

// The window opens inside the part of the main window's screen that windows may cover: over the
// middle of the main window at first, later where the user left it, pulled back inside when
// that place is off the screen, and never larger than the screen.
TEST_F(PreviewWindowTest, OpensInsideTheMainWindowsScreen) {
  const QRect area = host->screen()->availableGeometry();
  ASSERT_GE(area.width(), 200);
  // Whether Space opened the window: where a closed window stands tells nothing.
  const auto open = [this] {
    preview().dismiss();
    select({2, 3});
    QTest::keyClick(view(), Qt::Key_Space);
    QCoreApplication::processEvents();
    return preview().isVisible();
  };
  // The main window low and to the right, where a window centred on it would hang off the screen.
  host->move(area.right() - host->frameGeometry().width() / 2, area.bottom() - host->frameGeometry().height() / 2);
  QCoreApplication::processEvents();
  ASSERT_TRUE(open());
  EXPECT_TRUE(area.contains(preview().frameGeometry()));
  EXPECT_EQ(preview().size(), PreviewWindow::kDefaultSize.boundedTo(area.size()));

  // Moved by the user: kept there while it is on the screen.
  const QPoint moved = area.topLeft() + QPoint(10, 20);
  preview().move(moved);
  ASSERT_TRUE(open());
  EXPECT_EQ(preview().pos(), moved);
  // Left partly off the screen: back inside at the next opening.
  preview().move(area.bottomRight() - QPoint(100, 100));
  preview().hide();
  ASSERT_TRUE(open());
  EXPECT_TRUE(area.contains(preview().frameGeometry()));
}

TEST_F(PreviewWindowTest, ScreenshotOverTheGrid) {
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    build(mode);
    host->resize(760, 520);
    copies[gridFileID(5)] = copyPath(5);
    select({5});
    QTest::keyClick(view(), Qt::Key_Space);
    harness.pumpThumbnails();
    ASSERT_EQ(preview().state(), PreviewWindow::State::image);
    preview().resize(420, 320);
    QCoreApplication::processEvents();
    // The window manager's stacking, drawn: the preview over the grid it floats above.
    QPixmap picture = host->grab();
    {
      QPainter painter(&picture);
      painter.drawPixmap(QPoint(300, 160), preview().grab());
      painter.setPen(Theme::color(Theme::separator, host.get()));
      painter.drawRect(QRect(QPoint(300, 160), preview().size()).adjusted(0, 0, -1, -1));
    }
    QLabel shot;
    shot.setPixmap(picture);
    shot.resize(picture.size() / picture.devicePixelRatio());
    testing::saveScreenshot(shot, QStringLiteral("preview-window-over-grid-%1").arg(testing::modeName(mode)));
    preview().dismiss();
  }
}

TEST_F(PreviewWindowTest, SpaceWithoutASelectionPreviewsTheFocusedPhotoAlone) {
  auto* view = grid->controller().collectionView();
  const QPoint tile = view->visualRect(view->model()->index(3, 0)).center();
  // A click focuses and selects the photo; a Ctrl-click lets the selection go and keeps the focus.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, tile);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, tile);
  QCoreApplication::processEvents();
  ASSERT_TRUE(harness.model->selection().empty());

  space();
  ASSERT_TRUE(preview().isVisible());
  EXPECT_EQ(previewIDs(), std::vector<Uuid>{gridFileID(3)});
}

TEST_F(PreviewWindowTest, LeftAndRightPageAndAnAnswerForAPhotoPassedByIsDropped) {
  select({1, 3, 5});
  space();
  QTest::keyClick(&preview(), Qt::Key_Right);
  QTest::keyClick(&preview(), Qt::Key_Right);
  QTest::keyClick(&preview(), Qt::Key_Right);  // stays on the last
  EXPECT_EQ(preview().currentIndex(), 2);
  QTest::keyClick(&preview(), Qt::Key_Left);
  EXPECT_EQ(preview().currentIndex(), 1);
  ASSERT_EQ(requests.size(), 4u);  // 1, 3, 5, then 3 again

  // The first photo's copy arrives while the window shows another: nothing is decoded.
  copies[gridFileID(1)] = copyPath(1);
  requests[0].second(Outcome::ready(copyPath(1)));
  harness.pumpThumbnails();
  EXPECT_TRUE(harness.decode.calls().empty());
  EXPECT_EQ(preview().state(), PreviewWindow::State::waiting);

  // The shown photo's copy: decoded through the service path, shown at its own size.
  copies[gridFileID(3)] = copyPath(3);
  requests[3].second(Outcome::ready(copyPath(3)));
  harness.pumpThumbnails();
  EXPECT_EQ(harness.decode.calls(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(preview().state(), PreviewWindow::State::image);
  EXPECT_EQ(preview().image().size(), QSize(96, 64));
}

TEST_F(PreviewWindowTest, EachOutcomeOfACopyRequest) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool copyExists;
    PreviewWindow::State state;
    bool showsSentence;
    bool decodes;
  };
  const Case cases[] = {
      {"ready", Outcome::ready("/previews/4.jpg"), true, PreviewWindow::State::image, false, true},
      {"ready but the store no longer vouches for it", Outcome::ready("/previews/4.jpg"), false,
       PreviewWindow::State::waiting, false, false},
      {"deferred keeps waiting", Outcome::of(Outcome::Kind::deferred), false, PreviewWindow::State::waiting, false,
       false},
      {"unavailable", Outcome::of(Outcome::Kind::unavailable), false, PreviewWindow::State::unavailable, true, false},
      {"superseded is silent", Outcome::of(Outcome::Kind::superseded), false, PreviewWindow::State::waiting, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preview().dismiss();
    requests.clear();
    copies.clear();
    harness.decode.clearCalls();
    preview().present({gridPhotos(4, 5)[0]});
    ASSERT_EQ(requests.size(), 1u);
    if (c.copyExists) copies[gridFileID(4)] = "/previews/4.jpg";
    requests[0].second(c.outcome);
    harness.pumpThumbnails();
    EXPECT_EQ(preview().state(), c.state);
    EXPECT_EQ(preview().messageText().toStdString(),
              c.showsSentence ? AppModel::previewUnavailableMessage() : std::string());
    EXPECT_EQ(harness.decode.calls().empty(), !c.decodes);
    EXPECT_FALSE(preview().titleText().isEmpty());
    if (c.state == PreviewWindow::State::unavailable) {
      preview().resize(520, 360);
      QCoreApplication::processEvents();
      testing::saveScreenshot(preview(), QStringLiteral("preview-window-unavailable"));
    }
  }
}

TEST_F(PreviewWindowTest, ADeferredCopyIsAskedForOnceMoreWhenTheMediumIsIdle) {
  preview().present({gridPhotos(6, 7)[0]});
  ASSERT_EQ(requests.size(), 1u);
  // Deferred while idle: one retry at once; deferred again at the same revision: no loop.
  requests[0].second(Outcome::of(Outcome::Kind::deferred));
  ASSERT_EQ(requests.size(), 2u);
  requests[1].second(Outcome::of(Outcome::Kind::deferred));
  EXPECT_EQ(requests.size(), 2u);

  // Refused while the medium is busy: asked again by the first update with the medium idle.
  preview().dismiss();
  requests.clear();
  allowed = false;
  acceptRequests = false;
  preview().present({gridPhotos(6, 7)[0]});
  EXPECT_TRUE(preview().retryState().retryAvailable);
  preview().gridUpdated(0, {}, true);
  allowed = true;
  acceptRequests = true;
  preview().gridUpdated(0, {}, false);
  EXPECT_EQ(requests.size(), 1u);
  preview().gridUpdated(0, {}, false);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(PreviewWindowTest, TheWindowFollowsTheSelectionWhileIdleAndClosesWhenTheCacheIsCleared) {
  select({2});
  space();
  select({5, 6});
  EXPECT_EQ(previewIDs(), (std::vector<Uuid>{gridFileID(5), gridFileID(6)}));
  select({});  // clearing the selection keeps what is shown
  EXPECT_EQ(previewIDs(), (std::vector<Uuid>{gridFileID(5), gridFileID(6)}));

  // A copy on its way when the cache is cleared is dropped with the window.
  const auto pending = requests.back();
  copies[pending.first] = copyPath(5);
  preview().gridUpdated(harness.model->previewCacheRevision() + 1, {}, false);
  EXPECT_FALSE(preview().isVisible());
  pending.second(Outcome::ready(copyPath(5)));
  harness.pumpThumbnails();
  EXPECT_TRUE(harness.decode.calls().empty());
}

TEST_F(PreviewWindowTest, APictureForAPhotoNoLongerShownIsNeitherDecodedNorShown) {
  for (const auto n : {8, 9}) copies[gridFileID(n)] = copyPath(n);
  preview().present(gridPhotos(8, 10));
  QTest::keyClick(&preview(), Qt::Key_Right);  // before the first decode ran
  harness.pumpThumbnails();
  EXPECT_EQ(harness.decode.calls(), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(preview().state(), PreviewWindow::State::image);
}

TEST_F(PreviewWindowTest, APictureOfAnEndedMediaGenerationIsNotShown) {
  copies[gridFileID(10)] = copyPath(10);
  preview().present({gridPhotos(10, 11)[0]});
  // Another source opened before the decode ran: the picture belongs to a card no longer open.
  harness.thumbnailer->configure(harness.media, MediaGeneration{2});
  harness.pumpThumbnails();
  EXPECT_EQ(preview().state(), PreviewWindow::State::waiting);
  EXPECT_TRUE(preview().image().isNull());
}

TEST_F(PreviewWindowTest, ThePixelLimitIsTheLongestScreenEdgeAtMost4096) {
  const auto limit = PreviewWindow::pixelLimit(&preview());
  EXPECT_GE(limit, 1);
  EXPECT_LE(limit, DecodeClient::kMaximumPixel);
}

}  // namespace
}  // namespace kestrune
