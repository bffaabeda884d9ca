// The results screen over the real model, with a real thumbnailer over a fake decode.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "grid_fixture.hpp"
#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/kit/date_text.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/inspector_thumbnail.hpp"
#include "ui/results/results_action_bar.hpp"
#include "ui/results/results_inspector.hpp"
#include "ui/results/results_progress_bar.hpp"
#include "ui/results/results_recovery_sheet.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

using testing::GridHarness;
using Access = AppModelTestAccess;

// Twelve photos as a card listing gives them: names, folders, three deleted.
std::vector<SharedRecoveredFile> cardPhotos() {
  std::vector<SharedRecoveredFile> files;
  for (int n = 1; n <= 12; ++n) {
    RecoveredFile file;
    file.id = testing::gridFileID(n);
    file.index = n;
    file.ext = "jpg";
    file.label = "JPEG";
    file.deviceOffset = static_cast<std::uint64_t>(n);
    file.size = 2'400'000 + static_cast<std::uint64_t>(n) * 10'000;
    file.origin = n <= 3 ? RecoveredFileOrigin::listedDeleted : RecoveredFileOrigin::listedLive;
    file.originalName = QStringLiteral("DSC_%1.JPG").arg(n, 4, 10, QLatin1Char('0')).toStdString();
    file.originalFolder = "DCIM/100CANON";
    files.push_back(std::make_shared<const RecoveredFile>(std::move(file)));
  }
  return files;
}

struct ResultsHarness : GridHarness {
  explicit ResultsHarness(ThemeMode mode = ThemeMode::light) : host(mode, 0) {
    files = cardPhotos();
    Access::setStage(*model, AppModel::Stage::results);
    Access::setTotalBytes(*model, 64'000'000);
    Access::setBytesScanned(*model, 64'000'000);
    Access::setFiles(*model, FileList::of(files));
    UuidSet ids;
    for (const auto& f : files) ids.insert(f->id);
    Access::setDisplayedFilesCache(*model, files, ids);
    view = new ResultsView(*bridge, ResultsView::Services{env.main, nullptr});
    host.add(view);
    host.resize(1120, 720);
  }
  void settle() {
    for (int i = 0; i < 6; ++i) {
      pumpThumbnails();
      turn();
    }
  }
  // Lets the model's filter pass run after its debounce.
  bool filterUntil(std::size_t count) {
    env.advance(std::chrono::milliseconds(250));
    return env.pumpUntil([&] {
      env.advance(std::chrono::milliseconds(50));
      return model->displayedFilesCache().size() == count;
    });
  }
  testing::Host host;
  std::vector<SharedRecoveredFile> files;
  ResultsView* view = nullptr;
};

TEST(ResultsView, SearchNarrowsTheGridFindFocusesTheFieldAndClearingRestoresEverything) {
  ResultsHarness h;
  h.host.showActive();
  h.settle();
  EXPECT_EQ(h.view->showingCount()->text(), QStringLiteral("Showing 12 of 12"));
  EXPECT_TRUE(h.view->toolbar()->isVisible());

  auto context = h.view->commandContext();
  ASSERT_TRUE(context.has_value());
  EXPECT_FALSE(context->canClearFilters);
  context->findPhotos();
  EXPECT_TRUE(h.view->searchField()->hasFocus());

  QTest::keyClicks(h.view->searchField(), QStringLiteral("0007"));
  EXPECT_EQ(h.model->searchText(), "0007");
  ASSERT_TRUE(h.filterUntil(1));
  h.turn();
  EXPECT_EQ(h.view->showingCount()->text(), QStringLiteral("Showing 1 of 12"));
  context = h.view->commandContext();
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(context->canClearFilters);

  // Escape in the field clears the search.
  QTest::keyClick(h.view->searchField(), Qt::Key_Escape);
  EXPECT_EQ(h.model->searchText(), "");
  ASSERT_TRUE(h.filterUntil(12));

  h.view->searchField()->setText({});
  QTest::keyClicks(h.view->searchField(), QStringLiteral("nothing like it"));
  ASSERT_TRUE(h.filterUntil(0));
  h.turn();
  ASSERT_EQ(h.view->shownEmptyState(), ResultsEmptyState::filteredOut);
  EXPECT_FALSE(h.view->selectAllButton()->isEnabled());
  auto* clear = h.view->emptyStateView()->findChild<VeltraButton*>(QStringLiteral("results.clear-filters"));
  ASSERT_NE(clear, nullptr);
  EXPECT_TRUE(clear->isVisible());
  clear->click();
  ASSERT_TRUE(h.filterUntil(12));
  h.turn();
  EXPECT_FALSE(h.view->shownEmptyState().has_value());
  EXPECT_EQ(h.view->showingCount()->text(), QStringLiteral("Showing 12 of 12"));
}

TEST(ResultsView, TheGridHoldsTheKeyboardFromTheStartAndLeavesItToTheSearchBeingTyped) {
  ResultsHarness h;
  h.host.resize(1000, 720);  // narrow: the inspector shows only for a focused photo
  h.host.showActive();
  h.settle();
  PhotoGridView* grid = h.view->grid()->controller().collectionView();
  EXPECT_TRUE(grid->hasFocus());
  EXPECT_EQ(h.model->focusedResultID(), std::nullopt);
  EXPECT_FALSE(h.view->inspector()->isVisible());

  // Typing a search that finds nothing and then a different one: the field keeps the keyboard
  // while the grid comes back.
  h.view->commandContext()->findPhotos();
  QTest::keyClicks(h.view->searchField(), QStringLiteral("zz"));
  ASSERT_TRUE(h.filterUntil(0));
  h.turn();
  ASSERT_EQ(h.view->shownEmptyState(), ResultsEmptyState::filteredOut);
  QTest::keyClick(h.view->searchField(), Qt::Key_Backspace);
  QTest::keyClick(h.view->searchField(), Qt::Key_Backspace);
  ASSERT_TRUE(h.filterUntil(12));
  h.settle();
  EXPECT_TRUE(grid->isVisible());
  EXPECT_TRUE(h.view->searchField()->hasFocus());
  QTest::keyClicks(h.view->searchField(), QStringLiteral("0007"));
  EXPECT_EQ(h.model->searchText(), "0007");

  // Back in the grid, the first arrow focuses the first photo and the inspector shows it.
  QTest::keyClick(h.view->searchField(), Qt::Key_Escape);
  ASSERT_TRUE(h.filterUntil(12));
  grid->setFocus(Qt::TabFocusReason);
  h.settle();
  EXPECT_EQ(h.model->focusedResultID(), std::nullopt);
  QTest::keyClick(grid, Qt::Key_Right);
  h.settle();
  EXPECT_EQ(h.model->focusedResultID(), h.files.front()->id);
  EXPECT_TRUE(h.view->inspector()->isVisible());
}

// Every key pressed on the recovery sheet ends there, wherever its keyboard is: the sheet's own
// keys do what its content says, and the rest change nothing.
TEST(ResultsView, EveryKeyOnTheRecoverySheetEndsAndItsOwnKeysFollowItsContent) {
  enum class Content { progress, outcome, refusal };
  struct Case {
    const char* name;
    Content content;
    int key;
    bool staysOpen;
    bool cancels;
  };
  const std::vector<Case> cases{
      {"Escape while recovering is Cancel", Content::progress, Qt::Key_Escape, true, true},
      {"Return while recovering does nothing", Content::progress, Qt::Key_Return, true, false},
      {"Enter while recovering does nothing", Content::progress, Qt::Key_Enter, true, false},
      {"Return on an outcome is Done", Content::outcome, Qt::Key_Return, false, false},
      {"Enter on an outcome is Done", Content::outcome, Qt::Key_Enter, false, false},
      {"Escape on an outcome closes the sheet", Content::outcome, Qt::Key_Escape, false, false},
      {"a letter on an outcome does nothing", Content::outcome, Qt::Key_A, true, false},
      {"Return on a refusal is Done", Content::refusal, Qt::Key_Return, false, false},
      {"Escape on a refusal closes the sheet", Content::refusal, Qt::Key_Escape, false, false},
  };
  for (const Case& c : cases) {
    for (const bool onButton : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (onButton ? ", keyboard on its button" : ", keyboard on its window"));
      ResultsHarness h;
      h.host.showActive();
      h.settle();
      switch (c.content) {
        case Content::progress:
          // The screen opens the sheet by itself when a recovery starts.
          Access::setIsRecovering(*h.model, true);
          break;
        case Content::outcome: {
          RecoveryOutcomeSummary outcome;
          outcome.requested = 2;
          outcome.saved = 2;
          Access::setLastRecoveryOutcome(*h.model, outcome);
          h.view->showRecoverySheet(QStringLiteral("Photos"));
          break;
        }
        case Content::refusal:
          Access::setRecoverResult(*h.model, "The folder is on the card.", true);
          h.view->showRecoverySheet(QStringLiteral("Photos"));
          break;
      }
      h.settle();
      const QPointer<QDialog> window = h.view->recoverySheetWindow();
      ASSERT_FALSE(window.isNull());
      QApplication::setActiveWindow(window);
      ASSERT_TRUE(QTest::qWaitForWindowActive(window));
      auto* sheet = window->findChild<ResultsRecoverySheet*>();
      ASSERT_NE(sheet, nullptr);
      int cancels = 0;
      QObject::connect(sheet->cancelButton(), &QAbstractButton::clicked, [&] { ++cancels; });
      QWidget* button = c.content == Content::progress ? sheet->cancelButton() : sheet->doneButton();
      QWidget* target = onButton ? button : window.data();
      target->setFocus(Qt::TabFocusReason);
      h.turn();
      ASSERT_EQ(QApplication::focusWidget(), target);

      QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(c.key));
      h.settle();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(!window.isNull() && window->isVisible(), c.staysOpen);
      EXPECT_EQ(cancels, c.cancels ? 1 : 0);
      EXPECT_EQ(h.view->showingRecoverySheet(), c.staysOpen);
      Access::setIsRecovering(*h.model, false);
      h.settle();
    }
  }
}

// A raw-image export started from the results screen is cancelled from its progress row.
TEST(ResultsView, TheActionBarsExportProgressCancelsTheExport) {
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    ResultsHarness h(mode);
    auto* bar = new ResultsActionBar(*h.bridge);
    bar->setHostedInFrame();
    h.view->setActionBar(bar);
    h.host.showActive();
    h.settle();

    const auto token = std::make_shared<CancellationToken>();
    Access::imageExportCancellation(*h.model) = token;
    Access::setImageExportFraction(*h.model, 0.427);
    Access::setIsExportingImage(*h.model, true);
    h.settle();
    auto* cancel = bar->findChild<VeltraButton*>(QStringLiteral("results.export-image.cancel"));
    ASSERT_NE(cancel, nullptr);
    ASSERT_TRUE(cancel->isVisible());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(cancel->accessibleName(), QStringLiteral("Cancel"));
    EXPECT_FALSE(bar->recoverButton()->isEnabled());
    testing::saveScreenshot(*bar, QStringLiteral("results-action-bar-exporting-%1").arg(testing::modeName(mode)));

    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(token->isCancelled());
    // Until the export has wound down the row stays; a second click changes nothing.
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(token->isCancelled());
    Access::setIsExportingImage(*h.model, false);
    Access::imageExportCancellation(*h.model).reset();
    h.settle();
    EXPECT_FALSE(cancel->isVisible());
  }
}

TEST(ResultsView, EmptyStatesFollowTheCatalogTheScanAndTheFilters) {
  struct Case {
    bool catalogEmpty;
    bool scanning;
    std::uint64_t total;
    std::uint64_t scanned;
    bool narrowed;
    ResultsEmptyState expected;
    const char* title;
    const char* explanation;
  };
  const Case cases[] = {
      {true, true, 100, 10, false, ResultsEmptyState::stillScanning, "No photos found yet",
       "Photos will appear here as the scan finds them."},
      {true, false, 100, 10, false, ResultsEmptyState::scanIncomplete, "No photos found so far",
       "The scan has not examined the whole card. Resume the scan when the card is available."},
      {true, false, 0, 0, false, ResultsEmptyState::scanIncomplete, "No photos found so far", nullptr},
      {true, false, 100, 100, false, ResultsEmptyState::scanComplete, "No recoverable photos found",
       "The deleted files may already have been overwritten."},
      {false, false, 100, 100, true, ResultsEmptyState::filteredOut, "No photos match these filters",
       "Change the search or filters, or clear them to show all photos found."},
      {false, true, 100, 50, false, ResultsEmptyState::preparing, "Preparing photos…",
       "The results are being updated."},
  };
  for (const Case& c : cases) {
    const auto state = resultsEmptyState(c.catalogEmpty, c.scanning, c.total, c.scanned, c.narrowed);
    EXPECT_EQ(state, c.expected) << c.title;
    EXPECT_EQ(resultsEmptyTitle(state), c.title);
    if (c.explanation != nullptr) {
      EXPECT_EQ(resultsEmptyExplanation(state), c.explanation);
    }
  }

  // On screen: a scan still running with nothing found yet; no toolbar, no context for the menu.
  GridHarness g;
  Access::setStage(*g.model, AppModel::Stage::results);
  Access::setIsScanning(*g.model, true);
  Access::setTotalBytes(*g.model, 100);
  testing::Host host(ThemeMode::light, 0);
  auto* view = host.add(new ResultsView(*g.bridge, ResultsView::Services{g.env.main, nullptr}));
  host.resize(1120, 720);
  host.show();
  g.turn();
  EXPECT_EQ(view->shownEmptyState(), ResultsEmptyState::stillScanning);
  EXPECT_FALSE(view->toolbar()->isVisible());
  EXPECT_FALSE(view->commandContext().has_value());
  EXPECT_EQ(view->emptyStateView()->findChild<ThemedLabel*>(QStringLiteral("results.empty.title"))->text(),
            QStringLiteral("No photos found yet"));
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    testing::Host shot(mode, 0);
    Access::setIsScanning(*g.model, false);
    Access::setBytesScanned(*g.model, 100);
    auto* empty = shot.add(new ResultsView(*g.bridge, ResultsView::Services{g.env.main, nullptr}));
    shot.resize(1120, 660);
    shot.show();
    g.turn();
    EXPECT_EQ(empty->shownEmptyState(), ResultsEmptyState::scanComplete);
    testing::saveScreenshot(shot, QStringLiteral("results-empty-%1").arg(testing::modeName(mode)));
  }
}

TEST(ResultsView, ModelMessagesBecomeToastsOrDismissableNotices) {
  ResultsHarness h;
  h.host.show();
  h.turn();
  EXPECT_TRUE(h.view->noticeText().isEmpty());

  Access::setReportExportMessage(*h.model, "Saved “Scan Report.csv”.", false);
  ASSERT_TRUE(h.view->toast().has_value());
  EXPECT_EQ(h.view->toast()->text, "Saved “Scan Report.csv”.");
  EXPECT_EQ(h.view->toast()->systemImage, std::optional<std::string>("doc.text"));
  EXPECT_FALSE(h.view->actionError().has_value());

  Access::setReportExportMessage(*h.model, std::nullopt, false);
  Access::setReportExportMessage(*h.model, "The folder is on the card.", true);
  EXPECT_EQ(h.view->actionError(), std::optional<std::string>("The folder is on the card."));
  Access::setErrorMessage(*h.model, "The card was removed.");
  h.turn();
  // The screen's own failure comes first, with a dismiss button; behind it the model's message.
  EXPECT_EQ(h.view->noticeText(), QStringLiteral("The folder is on the card."));
  EXPECT_TRUE(h.view->noticeDismissButton()->isVisible());
  h.view->noticeDismissButton()->click();
  EXPECT_EQ(h.view->noticeText(), QStringLiteral("The card was removed."));
  EXPECT_FALSE(h.view->noticeDismissButton()->isVisible());

  // A results message marked as an error never becomes a toast.
  const auto before = h.view->toast();
  h.model->setResultsToast(AppModel::ResultsToast::make("Could not open 2 photos.", true));
  EXPECT_EQ(h.view->actionError(), std::optional<std::string>("Could not open 2 photos."));
  EXPECT_EQ(h.view->toast(), before);
}

TEST(ResultsView, RevealingTheLastRecoveryConfirmsOnlyWhenTheFileManagerShowedIt) {
  ResultsHarness h;
  h.host.show();
  h.view->revealLastRecovery();  // no recovery yet: nothing at all
  h.env.pump();
  EXPECT_FALSE(h.view->toast().has_value());
  EXPECT_FALSE(h.view->actionError().has_value());

  // Nothing is said before the file manager answered.
  Access::setLastRecoveryFolder(*h.model, h.env.folders.path() / "Recovered");
  h.env.desktop.holdReveals();
  h.env.desktop.setAnswer(false);
  h.view->revealLastRecovery();
  h.env.pump();
  EXPECT_FALSE(h.view->toast().has_value());
  EXPECT_FALSE(h.view->actionError().has_value());
  h.env.desktop.answerHeldReveals();
  ASSERT_TRUE(h.env.pumpUntil([&] { return h.view->actionError().has_value(); }));
  EXPECT_FALSE(h.view->toast().has_value());

  h.env.desktop.setAnswer(true);
  h.view->revealLastRecovery();
  h.env.desktop.answerHeldReveals();
  ASSERT_TRUE(h.env.pumpUntil([&] { return h.view->toast().has_value(); }));
  EXPECT_EQ(h.view->toast()->text, "Opened the destination folder in the file manager.");
  EXPECT_EQ(h.view->toast()->systemImage, std::optional<std::string>("folder"));
}

TEST(ResultsView, AReportExportWithoutDestinationRulesShowsNoPanel) {
  ResultsHarness h;
  int panels = 0;
  PanelRunners scripted;
  scripted.chooseFolder = [&](QWidget*, const FolderPanelRequest&) {
    ++panels;
    return std::optional<std::string>();
  };
  ScopedPanelRunners runners(scripted);
  h.view->chooseFolderAndExportReport();
  EXPECT_EQ(panels, 0);
  EXPECT_FALSE(h.model->destinationPickerIsPresented());
}

TEST(ResultsView, TheInspectorShowsFromElevenHundredPointsOrWhileAPhotoIsFocused) {
  EXPECT_TRUE(resultsShowsInspector(1100, false));
  EXPECT_FALSE(resultsShowsInspector(1099, false));
  EXPECT_TRUE(resultsShowsInspector(1099, true));

  ResultsHarness h;
  h.host.resize(1099, 720);
  h.host.show();
  h.turn();
  ASSERT_EQ(h.view->width(), 1099);
  EXPECT_FALSE(h.view->inspector()->isVisible());
  h.model->setFocusedResultID(h.files[1]->id);
  h.turn();
  EXPECT_TRUE(h.view->inspector()->isVisible());
  h.model->setFocusedResultID(std::nullopt);
  h.turn();
  EXPECT_FALSE(h.view->inspector()->isVisible());
  h.host.resize(1100, 720);
  h.turn();
  EXPECT_TRUE(h.view->inspector()->isVisible());
  EXPECT_TRUE(h.view->inspector()->showsHint());
}

TEST(ResultsView, TheInspectorDescribesAListedDeletedPhotoWithCameraDetails) {
  ResultsHarness h;
  MetaMap meta;
  FileMeta m;
  m.cameraModel = "Canon EOS R6\u202E";
  m.cameraSerial = "0123456789";
  m.integrity = Integrity::intact;
  meta[h.files[0]->id] = m;
  Access::setMeta(*h.model, std::make_shared<const MetaMap>(meta));
  h.host.show();
  h.model->setFocusedResultID(h.files[0]->id);
  h.turn();
  ResultsInspector* inspector = h.view->inspector();
  ASSERT_FALSE(inspector->showsHint());
  EXPECT_EQ(inspector->conditionTitle(), QStringLiteral("Looks intact"));
  EXPECT_EQ(inspector->thumbnail()->contentOpacity(), 1.0);
  const auto rows = inspector->detailRows();
  std::vector<QString> labels;
  for (const auto& [label, value] : rows) {
    labels.push_back(label);
    // Card-derived text never carries bidirectional controls onto the screen.
    EXPECT_FALSE(value.contains(QChar(0x202E))) << label.toStdString();
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), QStringLiteral("Camera")), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), QStringLiteral("Serial")), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), QStringLiteral("Listed as")), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), QStringLiteral("Bytes missing")), labels.end());

  // The pill toggles the photo in the selection.
  inspector->selectPill()->click();
  EXPECT_TRUE(h.model->selection().contains(h.files[0]->id));
  EXPECT_TRUE(inspector->selectPill()->selectedLook());
  inspector->selectPill()->click();
  EXPECT_FALSE(h.model->selection().contains(h.files[0]->id));

  // A photo without metadata is dimmed and not checked yet.
  h.model->setFocusedResultID(h.files[5]->id);
  h.turn();
  EXPECT_EQ(inspector->conditionTitle(), QStringLiteral("Not checked yet"));
  EXPECT_DOUBLE_EQ(inspector->thumbnail()->contentOpacity(), 0.6);
}

// The picture's colour at its centre: each fixture photo has a hue of its own.
QColor centreOf(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }
QColor centreOfPhoto(std::int64_t n) {
  const auto bitmap = testing::GridDecode::bitmap(n);
  QImage image(bitmap.pixels.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
               static_cast<qsizetype>(bitmap.bytesPerRow), QImage::Format_ARGB32_Premultiplied);
  return centreOf(image);
}

TEST(ResultsView, TheInspectorThumbnailAsksOncePerPhotoAndRevisionAndDropsStaleDeliveries) {
  ResultsHarness h;
  h.host.show();
  h.model->setFocusedResultID(h.files[2]->id);
  h.turn();
  InspectorThumbnail* thumbnail = h.view->inspector()->thumbnail();
  EXPECT_TRUE(thumbnail->showsPlaceholder());
  h.settle();
  ASSERT_FALSE(thumbnail->showsPlaceholder());
  EXPECT_EQ(centreOf(thumbnail->image()), centreOfPhoto(3));

  // A selection change redraws without asking again and keeps the picture.
  h.decode.clearCalls();
  h.view->inspector()->selectPill()->click();
  h.settle();
  EXPECT_TRUE(h.decode.calls().empty());
  EXPECT_FALSE(thumbnail->showsPlaceholder());

  // Moving on before the picture arrives: only the last photo's picture is ever shown.
  h.model->setFocusedResultID(h.files[3]->id);
  EXPECT_TRUE(thumbnail->showsPlaceholder());
  h.model->setFocusedResultID(h.files[4]->id);
  h.settle();
  ASSERT_FALSE(thumbnail->showsPlaceholder());
  EXPECT_EQ(centreOf(thumbnail->image()), centreOfPhoto(5));

  // Focus cleared: the hint, and the slot's request is gone with it.
  h.model->setFocusedResultID(std::nullopt);
  EXPECT_TRUE(h.view->inspector()->showsHint());
  EXPECT_FALSE(h.view->inspector()->thumbnail()->hasPendingRequest());
}

// While the card was held the inspector's request came back empty; the grid's tile of the same
// photo got its thumbnail once the card was free, and the inspector draws the photo with it.
TEST(ResultsView, TheInspectorsPictureComesWhenTheGridsTileOfThatPhotoGetsItsThumbnail) {
  ResultsHarness h;
  h.media->setGranting(false);
  h.host.show();
  h.model->setFocusedResultID(h.files[2]->id);
  h.settle();
  InspectorThumbnail* thumbnail = h.view->inspector()->thumbnail();
  ASSERT_TRUE(thumbnail->showsPlaceholder());

  // A scan holds the card and lets it go: the grid asks its tiles in view again.
  Access::setIsScanning(*h.model, true);
  h.settle();
  h.media->setGranting(true);
  Access::setIsScanning(*h.model, false);
  h.settle();
  auto* grid = h.view->findChild<RecoveredGrid*>();
  ASSERT_NE(grid, nullptr);
  bool tileDrawn = false;
  for (const auto& [row, tile] : grid->controller().collectionView()->visibleTiles())
    if (tile->fileID() == h.files[2]->id) tileDrawn = tile->hasRenderedImage();
  ASSERT_TRUE(tileDrawn);
  ASSERT_FALSE(thumbnail->showsPlaceholder());
  EXPECT_EQ(centreOf(thumbnail->image()), centreOfPhoto(3));
}

// The inspector's Preview is the grid's preview of the focused photo: a real click records the
// request as Space does and leaves the keyboard on the grid, where Space closes it again.
TEST(ResultsView, ThePreviewButtonPreviewsThroughTheGridAsSpaceDoes) {
  ResultsHarness h;
  h.host.showActive();
  h.model->setFocusedResultID(h.files[2]->id);
  h.settle();
  auto* grid = h.view->findChild<RecoveredGrid*>();
  ASSERT_NE(grid, nullptr);
  PhotoGridView* gridView = grid->controller().collectionView();
  const auto previewRequests = [&] {
    std::vector<std::optional<std::int64_t>> counts;
    for (const auto& record : h.env.diagnostics->records())
      if (record.event == DiagnosticEvent::quickLookRequested) counts.push_back(record.count);
    return counts;
  };
  VeltraButton* button = h.view->inspector()->quickLookButton();
  ASSERT_TRUE(button->isVisible() && button->isEnabled());

  QTest::mouseClick(button, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(previewRequests(), (std::vector<std::optional<std::int64_t>>{1}));
  EXPECT_TRUE(grid->previewWindow().isVisible());
  // The offscreen platform activates every window it shows; a window manager keeps the main
  // window active when the preview shows without activating, as it does.
  QApplication::setActiveWindow(h.host.window());
  h.turn();
  EXPECT_EQ(QApplication::focusWidget(), gridView);
  EXPECT_TRUE(h.model->selection().empty()) << "the preview of one photo selects nothing";

  QTest::keyClick(gridView, Qt::Key_Space);
  h.settle();
  EXPECT_FALSE(grid->previewWindow().isVisible());
  QTest::keyClick(gridView, Qt::Key_Space);
  h.settle();
  EXPECT_TRUE(grid->previewWindow().isVisible());
  EXPECT_EQ(previewRequests(), (std::vector<std::optional<std::int64_t>>{1, 1}));
  grid->previewWindow().dismiss();
}

TEST(ResultsView, TheMoreActionsMenuFollowsTheModel) {
  ResultsHarness h;
  const auto items = [&] {
    emit h.view->moreMenu()->aboutToShow();
    std::vector<QString> names;
    for (QAction* action : h.view->moreMenu()->actions())
      names.push_back(action->isSeparator() ? QStringLiteral("|") : action->objectName());
    return names;
  };
  // A card's results: no raw image to export, the separator follows the report directly.
  EXPECT_EQ(items(),
            (std::vector<QString>{QStringLiteral("results.refresh-previews"), QStringLiteral("results.export-report"),
                                  QStringLiteral("|"), QStringLiteral("results.organize")}));
  QMenu* organize = h.view->moreMenu()->actions().back()->menu();
  ASSERT_NE(organize, nullptr);
  EXPECT_TRUE(organize->isEnabled());
  organize->actions()[2]->trigger();
  EXPECT_EQ(h.model->organizeMode(), OrganizeMode::byDate);
  Access::setIsScanning(*h.model, true);
  items();
  EXPECT_FALSE(h.view->moreMenu()->actions().back()->menu()->isEnabled());
}

// The toolbar's menu buttons are borderless: while their menu is open and after it closed, in
// both modes, they sit on the toolbar's own colour, also when the menu closes with the pointer
// still over the button (where the window system leaves its hover on it).
TEST(ResultsView, TheToolbarsMenuButtonsKeepTheirLookWhileAndAfterTheirMenusAreOpen) {
  enum class Close { escape, choosingAnItem, clickElsewhere };
  struct Case {
    const char* name;
    Close close;
  };
  const std::vector<Case> cases{
      {"closed with Escape", Close::escape},
      {"closed by choosing an item", Close::choosingAnItem},
      {"closed by a click outside it", Close::clickElsewhere},
  };
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    ResultsHarness h(mode);
    h.host.showActive();
    h.settle();
    auto* sort = h.view->toolbar()->findChild<QToolButton*>(QStringLiteral("results.sort"));
    auto* more = h.view->toolbar()->findChild<QToolButton*>(QStringLiteral("results.more"));
    ASSERT_NE(sort, nullptr);
    ASSERT_NE(more, nullptr);
    const auto corner = [&](QWidget* button) {
      const QImage picture = h.view->toolbar()->grab().toImage();
      const QPoint point = button->mapTo(h.view->toolbar(), QPoint(2, 2)) * picture.devicePixelRatio();
      return picture.pixelColor(point);
    };
    // The toolbar's own colour, beside its controls.
    const QColor toolbar = h.view->toolbar()->grab().toImage().pixelColor(1, 1);
    for (const Case& c : cases) {
      for (QToolButton* button : {sort, more}) {
        SCOPED_TRACE(std::string(testing::modeName(mode)) + ", " + button->objectName().toStdString() + ", " + c.name);
        QColor whileOpen;
        bool opened = false;
        bool closedByUser = false;
        // The pointer comes to the button and stays there.
        QTest::mouseMove(button);
        h.turn();
        QTimer::singleShot(0, [&] {
          QWidget* menu = QApplication::activePopupWidget();
          if (menu == nullptr) return;
          opened = true;
          whileOpen = corner(button);
          switch (c.close) {
            case Close::escape:
              QTest::keyClick(menu, Qt::Key_Escape);
              break;
            case Close::choosingAnItem:
              // The last item: the sort order "Condition", or the submenu of organisations.
              QTest::keyClick(menu, Qt::Key_Up);
              if (button == more) {
                QTest::keyClick(menu, Qt::Key_Right);
                menu = QApplication::activePopupWidget();
              }
              QTest::keyClick(menu, Qt::Key_Return);
              break;
            case Close::clickElsewhere:
              QTest::mouseClick(menu, Qt::LeftButton, {}, QPoint(-40, menu->height() + 40));
              break;
          }
          closedByUser = QApplication::activePopupWidget() == nullptr;
          // A menu left open would hold the test in its loop.
          for (int left = 0; left < 3 && QApplication::activePopupWidget() != nullptr; ++left)
            QApplication::activePopupWidget()->close();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        h.settle();
        ASSERT_TRUE(opened);
        EXPECT_TRUE(closedByUser);
        EXPECT_TRUE(testing::colorNear(whileOpen, toolbar, 6)) << "while its menu is open";
        for (QToolButton* shown : {sort, more}) {
          EXPECT_TRUE(testing::colorNear(corner(shown), toolbar, 6)) << shown->objectName().toStdString();
        }
      }
    }
    testing::saveScreenshot(*h.view->toolbar(),
                            QStringLiteral("results-toolbar-after-menus-%1").arg(testing::modeName(mode)));
  }
}

// A change of mode redraws the toolbar's symbols in the new mode's colours: a symbol left in
// the old mode's colour all but vanishes on the new background.
TEST(ResultsView, TheToolbarsSymbolsFollowTheWindowIntoTheOtherMode) {
  for (const auto from : {ThemeMode::light, ThemeMode::dark}) {
    const ThemeMode to = from == ThemeMode::light ? ThemeMode::dark : ThemeMode::light;
    SCOPED_TRACE(std::string("from ") + testing::modeName(from));
    ResultsHarness h(from);
    h.host.showActive();
    h.settle();
    // A search, so that the field's clear button shows too.
    QTest::keyClicks(h.view->searchField(), QStringLiteral("IMG"));
    h.settle();
    auto* styler = h.host.findChild<ThemedWindowStyler*>();
    ASSERT_NE(styler, nullptr);
    styler->setThemeMode(to);
    h.settle();
    struct Symbol {
      const char* button;
      ColorToken tint;
    };
    for (const Symbol& s : {Symbol{"results.sort", Theme::textPrimary}, Symbol{"results.more", Theme::textSecondary},
                            Symbol{"results.search.clear", Theme::textSecondary}}) {
      SCOPED_TRACE(s.button);
      auto* button = h.view->findChild<QToolButton*>(QString::fromLatin1(s.button));
      ASSERT_NE(button, nullptr);
      ASSERT_TRUE(button->isVisible());
      const QImage picture = h.view->toolbar()->grab().toImage();
      const qreal ratio = picture.devicePixelRatio();
      // The symbol is the first thing on the button; the sort button's title follows it.
      const QRect onButton(button->mapTo(h.view->toolbar(), QPoint(0, 0)),
                           QSize(std::min(button->width(), button->iconSize().width() + 4), button->height()));
      const QRect area(onButton.topLeft() * ratio, onButton.size() * ratio);
      const QColor surface = picture.pixelColor(area.topLeft());
      // The symbol's solid strokes are the pixels furthest from the surface under it.
      const auto distance = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
      };
      QColor strongest = surface;
      for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
          const QColor pixel = picture.pixelColor(x, y);
          if (distance(pixel, surface) > distance(strongest, surface)) strongest = pixel;
        }
      }
      // Drawn in the new mode's colour, not the old one's, and standing out from the surface.
      EXPECT_LT(distance(strongest, s.tint.resolved(to)), distance(strongest, s.tint.resolved(from)))
          << strongest.name().toStdString();
      EXPECT_GT(distance(strongest, surface), 90) << strongest.name().toStdString();
    }
    // The sort button keeps its symbol beside its title.
    auto* sort = h.view->sortButton();
    EXPECT_GE(sort->sizeHint().width(),
              QFontMetrics(sort->font()).horizontalAdvance(sort->text()) + sort->iconSize().width());
    // The search typed before the change reads in the new mode's text colour.
    const QImage field = h.view->searchField()->grab().toImage();
    EXPECT_TRUE(testing::containsColor(field, field.rect(), Theme::textPrimary.resolved(to), 24));
    testing::saveScreenshot(*h.view->toolbar(),
                            QStringLiteral("results-toolbar-after-switch-to-%1").arg(testing::modeName(to)));
  }
}

// The sheet's window gives the window system nothing to show until the sheet has painted, so a
// compositing window manager never shows it as an unpainted box; its first frame is the sheet.
TEST(ResultsView, TheRecoverySheetsWindowShowsOnlyOnceItsFirstFrameIsPainted) {
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    ResultsHarness h(mode);
    h.host.showActive();
    h.settle();
    struct Watch : QObject {
      std::optional<qreal> opacityWhenShown;
      std::optional<qreal> opacityAtFirstPaint;
      bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr) return false;
        if (event->type() == QEvent::Show && widget->objectName() == QLatin1String("results.recovery-sheet-window")) {
          opacityWhenShown = widget->windowOpacity();
        }
        if (event->type() == QEvent::Paint && !opacityAtFirstPaint &&
            widget->objectName() == QLatin1String("results.recovery-sheet")) {
          opacityAtFirstPaint = widget->window()->windowOpacity();
        }
        return false;
      }
    } watch;
    qApp->installEventFilter(&watch);
    // The screen opens the sheet by itself when a recovery starts.
    Access::setIsRecovering(*h.model, true);
    h.settle();
    qApp->removeEventFilter(&watch);
    QDialog* window = h.view->recoverySheetWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    ASSERT_TRUE(watch.opacityWhenShown.has_value());
    ASSERT_TRUE(watch.opacityAtFirstPaint.has_value());
    EXPECT_EQ(*watch.opacityWhenShown, 0.0);
    EXPECT_EQ(*watch.opacityAtFirstPaint, 0.0);
    EXPECT_EQ(window->windowOpacity(), 1.0);
    // What it then shows is the sheet on its card colour, without an unpainted pixel.
    const QImage frame = window->grab().toImage();
    EXPECT_FALSE(testing::containsColor(frame, frame.rect(), Qt::black, 0));
    const QColor card = Theme::card.resolved(mode);
    EXPECT_TRUE(testing::colorNear(frame.pixelColor(2, 2), card, 2));
    EXPECT_TRUE(testing::colorNear(frame.pixelColor(frame.width() - 3, frame.height() - 3), card, 2));
    // No screenshot here: the recovery is only marked as running, so the sheet has nothing real
    // to say. Its look over a real recovery is saved by the rail's recovery tests.
    Access::setIsRecovering(*h.model, false);
    h.settle();
  }
}

TEST(ResultsView, ProgressBarClampsItsFraction) {
  EXPECT_EQ(ResultsProgressBar::fillWidth(-0.5, 200), 0);
  EXPECT_EQ(ResultsProgressBar::fillWidth(0.25, 200), 50);
  EXPECT_EQ(ResultsProgressBar::fillWidth(1.7, 200), 200);
  EXPECT_EQ(ResultsProgressBar::fillWidth(std::nan(""), 200), 0);
}

// The results screen in each mode, wide and then narrow: the grid with its selection, the
// inspector describing the focused photo, and a failure the screen reports above the grid.
TEST(ResultsView, ScreenshotsInBothModes) {
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    ResultsHarness h(mode);
    MetaMap meta;
    FileMeta m;
    m.cameraModel = "Canon EOS R6";
    m.integrity = Integrity::intact;
    meta[h.files[0]->id] = m;
    FileMeta partial;
    partial.integrity = Integrity::partial;
    meta[h.files[1]->id] = partial;
    Access::setMeta(*h.model, std::make_shared<const MetaMap>(meta));
    h.model->setSelection({h.files[0]->id, h.files[3]->id});
    h.model->setFocusedResultID(h.files[0]->id);
    h.host.show();
    h.settle();
    ResultsInspector* inspector = h.view->inspector();
    PhotoGridView* grid = h.view->grid()->controller().collectionView();
    for (const std::int64_t row : {0, 1, 2, 3}) {
      ASSERT_NE(grid->tileAt(row), nullptr) << row;
      EXPECT_EQ(grid->tileAt(row)->isSelected(), row == 0 || row == 3) << row;
    }
    EXPECT_TRUE(inspector->isVisible());
    ASSERT_FALSE(inspector->showsHint());
    EXPECT_EQ(inspector->conditionTitle(), QStringLiteral("Looks intact"));
    EXPECT_TRUE(inspector->selectPill()->selectedLook());
    const auto rows = inspector->detailRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::pair{QStringLiteral("Camera"), QStringLiteral("Canon EOS R6")}),
              rows.end());
    // The grid's empty space below its last row, painted in the mode's own background.
    const QPoint belowTheRows =
        grid->viewport()->mapTo(&h.host, QPoint(grid->viewport()->width() / 2, grid->viewport()->height() - 8));
    EXPECT_TRUE(testing::colorNear(h.host.grab().toImage().pixelColor(belowTheRows), Theme::background.resolved(mode), 3));
    testing::saveScreenshot(h.host, QStringLiteral("results-%1").arg(testing::modeName(mode)));

    // Narrow, another photo focused, and a report that could not be written.
    h.model->setFocusedResultID(h.files[1]->id);
    Access::setReportExportMessage(*h.model, "The folder is on the card and cannot hold the report.", true);
    h.host.resize(1024, 660);
    h.settle();
    ASSERT_EQ(h.view->width(), 1024);
    EXPECT_TRUE(inspector->isVisible());
    EXPECT_EQ(inspector->conditionTitle(), QStringLiteral("Partial"));
    EXPECT_FALSE(inspector->selectPill()->selectedLook());
    EXPECT_TRUE(h.view->noticeStrip()->isVisible());
    EXPECT_EQ(h.view->noticeText(), QStringLiteral("The folder is on the card and cannot hold the report."));
    EXPECT_TRUE(h.view->noticeDismissButton()->isVisible());
    // The grid, the notice and the inspector share the narrower window side by side.
    EXPECT_LE(h.view->noticeStrip()->mapTo(&h.host, QPoint(h.view->noticeStrip()->width(), 0)).x(),
              inspector->mapTo(&h.host, QPoint()).x());
    EXPECT_LE(inspector->mapTo(&h.host, QPoint(inspector->width(), 0)).x(), h.host.width());
    testing::saveScreenshot(h.host, QStringLiteral("results-narrow-%1").arg(testing::modeName(mode)));
  }
}

// Every date on the screen follows the one locale the windows use, also the inspector's date
// taken, which is written below the windows.
TEST(ResultsView, TheInspectorsDatesFollowTheWindowsLocale) {
  const QLocale saved;
  const QLocale british(QLocale::English, QLocale::UnitedKingdom);
  QLocale::setDefault(british);
  {
    ResultsHarness h;
    const auto taken = RecoveredFile::Date(std::chrono::duration<double>(1'690'005'780.0));  // 22 July 2023
    MetaMap meta;
    FileMeta m;
    m.date = taken;
    meta[h.files[0]->id] = m;
    Access::setMeta(*h.model, std::make_shared<const MetaMap>(meta));
    h.model->setFocusedResultID(h.files[0]->id);
    h.host.show();
    h.settle();
    auto* row = h.view->inspector()->findChild<QWidget*>(QStringLiteral("Taken"));
    ASSERT_NE(row, nullptr);
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1'690'005'780).toLocalTime();
    EXPECT_EQ(row->accessibleName(), QStringLiteral("Taken: ") + DateText::mediumDateTime(when, british));
    EXPECT_TRUE(row->accessibleName().contains(QStringLiteral("Jul 2023"))) << row->accessibleName().toStdString();
  }
  QLocale::setDefault(saved);
}

}  // namespace
}  // namespace kestrune
