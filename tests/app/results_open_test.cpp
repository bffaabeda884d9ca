// Opening photos from the real main window: Ctrl+O opens the selected photos through the Results
// menu, the inspector's Open opens the photo the grid's keyboard mark rests on, and more than
// twenty photos open only after the question. The desktop's opener is the only stand-in: the
// copies it receives are the model's real copies of the photos' bytes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "../ui/screenshots.hpp"
#include "app/app_commands.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app_fixture.hpp"
#include "model/app_model.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/grid/photo_grid_view.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_inspector.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

using testing::pump;
using testing::pumpUntil;
using Access = AppModelTestAccess;
using Stage = ResultsModelView::Stage;

constexpr int kPhotos = 21;
constexpr std::uint64_t kPhotoBytes = 4000;
constexpr std::uint64_t kPhotoSpacing = 8192;

// The program's graph and windows with its menu, over a source open in the model whose bytes
// the test knows, showing `kPhotos` photos.
struct OpenWindow {
  OpenWindow() {
    window.setMenuBar(commands.makeMenuBar(&window));
    QObject::connect(&window, &MainWorkflowWindow::resultsCommandsChanged, &window,
                     [this](std::optional<ResultsCommandContext> results) {
                       commands.setResultsContext(std::move(results));
                     });
    window.resize(1120, 720);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));

    Access::beginMediaGeneration(model());
    Access::reader(model()) = std::make_shared<WatchdogReader>(testing::MemoryReader::make(source),
                                                               kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
    UuidSet ids;
    for (int n = 0; n < kPhotos; ++n) {
      auto file = std::make_shared<RecoveredFile>();
      file->id = Uuid::random();
      file->index = n;
      file->ext = "jpg";
      file->originalName = "IMG_" + std::to_string(1000 + n) + ".JPG";
      file->deviceOffset = static_cast<std::uint64_t>(n) * kPhotoSpacing;
      file->size = kPhotoBytes;
      ids.insert(file->id);
      files.push_back(file);
    }
    Access::setFiles(model(), FileList::of(files));
    Access::setDisplayedFilesCache(model(), files, ids);
    Access::setStage(model(), Stage::results);
    pumpUntil([this] { return results() != nullptr && QApplication::focusWidget() == grid(); });
  }

  static AppContext::Options options(testing::FakeDesktopServices& desktop) {
    AppContext::Options options = testing::fakeEnvironmentOptions(std::make_shared<testing::RecordingDiagnostics>());
    options.adjustEnvironment = [adjust = options.adjustEnvironment,
                                 port = desktop.port()](ModelEnvironment& environment) {
      adjust(environment);
      environment.desktop = port;
    };
    return options;
  }

  AppModel& model() { return *context.model(); }
  ResultsView* results() { return qobject_cast<ResultsView*>(window.stageScreen()); }
  PhotoGridView* grid() { return results()->grid()->controller().collectionView(); }
  void key(Qt::Key which, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window.windowHandle(), which, modifiers);
    pump(20);
  }
  void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    // Where the user can reach it: not scrolled out of its column.
    ASSERT_TRUE(widget->isVisible() && widget->visibleRegion().contains(widget->rect().center()));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, widget->mapTo(&window, widget->rect().center()));
    pump(20);
  }
  void clickTile(int row) {
    const QRect tile = grid()->visualRect(grid()->model()->index(row, 0));
    ASSERT_TRUE(grid()->viewport()->rect().contains(tile.center())) << row;
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, grid()->viewport()->mapTo(&window, tile.center()));
    pump(20);
  }
  std::vector<SharedRecoveredFile> photos(int first, int last) {
    return {files.begin() + first, files.begin() + last + 1};
  }
  int openRequests() {
    const auto events = diagnostics().events();
    return static_cast<int>(std::count(events.begin(), events.end(), DiagnosticEvent::openRequested));
  }
  testing::RecordingDiagnostics& diagnostics() {
    return static_cast<testing::RecordingDiagnostics&>(*context.model()->diagnostics());
  }
  // Waits for every open handed over, then names the photos whose bytes the desktop received
  // since `before`, in the order it received them.
  std::vector<int> openedSince(std::size_t before) {
    pumpUntil([this] { return Access::batchOpenInFlight(model()) == 0; }, 20000);
    std::vector<int> named;
    const auto opened = desktop.opened();
    for (std::size_t at = before; at < opened.size(); ++at) {
      std::ifstream in(opened[at], std::ios::binary);
      const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      int which = -1;
      for (int n = 0; n < kPhotos; ++n) {
        const auto from = source.begin() + static_cast<std::ptrdiff_t>(files[static_cast<std::size_t>(n)]->deviceOffset);
        if (bytes.size() == kPhotoBytes && std::equal(bytes.begin(), bytes.end(), from)) which = n;
      }
      named.push_back(which);
    }
    return named;
  }

  testing::FakeDesktopServices desktop;
  Bytes source = testing::patternedBytes(kPhotoSpacing * kPhotos, 11);
  AppContext context{options(desktop)};
  AppearanceBridge appearance{context.appearance()};
  MainWorkflowWindow window{context, appearance, false};
  AppWindows windows{context, appearance, window};
  AppCommands commands{windows.commandHooks([] {}), context.tourPresenter(), *context.workState(),
                       context.diagnostics()};
  std::vector<SharedRecoveredFile> files;
};

std::vector<int> rowsFrom(int first, int last) {
  std::vector<int> rows;
  for (int row = first; row <= last; ++row) rows.push_back(row);
  return rows;
}

TEST(ResultsOpen, CtrlOAndTheInspectorsOpenReachTheDesktopWithTheRightPhotos) {
  OpenWindow shown;
  std::vector<ConfirmationRequest> asked;
  bool answer = false;
  PanelRunners runners;
  runners.confirm = [&](QWidget*, const ConfirmationRequest& request) {
    asked.push_back(request);
    return answer;
  };
  ScopedPanelRunners questions(runners);
  VeltraButton* inspectorOpen = shown.results()->inspector()->openButton();
  ASSERT_NE(inspectorOpen, nullptr);

  // Nothing selected: Ctrl+O opens nothing.
  shown.key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(shown.openRequests(), 0);

  // One photo clicked: Ctrl+O opens it, without a question.
  shown.clickTile(2);
  ASSERT_EQ(shown.model().selection(), (AppModel::Selection{shown.files[2]->id}));
  shown.key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(shown.openedSince(0), std::vector<int>{2});
  EXPECT_TRUE(asked.empty());

  // Two selected, the mark on the second: Ctrl+O opens both, the inspector's Open the marked one.
  shown.key(Qt::Key_Right, Qt::ShiftModifier);
  ASSERT_EQ(shown.model().focusedResultID(), shown.files[3]->id);
  ASSERT_EQ(shown.model().selection().size(), 2U);
  EXPECT_FALSE(testing::saveScreenshot(shown.window, QStringLiteral("results-open-two-selected")).isEmpty());
  std::size_t before = shown.desktop.opened().size();
  shown.key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(shown.openedSince(before), (std::vector<int>{2, 3}));
  before = shown.desktop.opened().size();
  shown.click(inspectorOpen);
  EXPECT_EQ(shown.openedSince(before), std::vector<int>{3});
  EXPECT_TRUE(asked.empty());

  // All 21: Ctrl+O asks first; Cancel opens nothing, the first button opens all of them.
  shown.clickTile(0);
  shown.key(Qt::Key_End, Qt::ShiftModifier);
  ASSERT_EQ(static_cast<int>(shown.model().selection().size()), kPhotos);
  const int requests = shown.openRequests();
  before = shown.desktop.opened().size();
  shown.key(Qt::Key_O, Qt::ControlModifier);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].title, "Open 21 files?");
  EXPECT_EQ(asked[0].message,
            "Each file is copied from the card to temporary storage and opened in its default app. Opening this many "
            "at once can take a while and open many windows.");
  EXPECT_EQ(asked[0].confirmTitle, "Open 21 Files");
  EXPECT_EQ(asked[0].cancelTitle, "Cancel");
  EXPECT_EQ(shown.openRequests(), requests);
  EXPECT_TRUE(shown.openedSince(before).empty());
  answer = true;
  shown.key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(asked.size(), 2U);
  EXPECT_EQ(shown.openedSince(before), rowsFrom(0, kPhotos - 1));

  // Ctrl+O belongs to the whole window: it opens the selection while the search field has the
  // keyboard too.
  shown.click(shown.results()->searchField());
  ASSERT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(shown.results()->searchField()));
  before = shown.desktop.opened().size();
  shown.key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(asked.size(), 3U);
  EXPECT_EQ(shown.openedSince(before), rowsFrom(0, kPhotos - 1));
  shown.clickTile(20);
  shown.key(Qt::Key_Left);
  shown.key(Qt::Key_Home, Qt::ShiftModifier);

  // Twenty open without asking; the inspector's Open stays with the one marked photo.
  ASSERT_EQ(shown.model().selection().size(), 20U);
  ASSERT_EQ(shown.model().focusedResultID(), shown.files[0]->id);
  before = shown.desktop.opened().size();
  shown.key(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(shown.openedSince(before), rowsFrom(0, 19));
  before = shown.desktop.opened().size();
  shown.click(inspectorOpen);
  EXPECT_EQ(shown.openedSince(before), std::vector<int>{0});
  EXPECT_EQ(asked.size(), 3U);
}

}  // namespace
}  // namespace kestrune
