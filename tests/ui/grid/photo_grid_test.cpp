// The photo grid: its catalogue index and geometry, the update pass against a real model and a
// real thumbnailer, the viewport it publishes, the retry of failed thumbnails, and its tiles.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>

#include <algorithm>
#include <set>

#include "grid_fixture.hpp"
#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "ui/grid/grid_catalog_index.hpp"
#include "ui/grid/grid_geometry.hpp"
#include "ui/grid/grid_view_controller.hpp"
#include "ui/grid/recovered_grid.hpp"
#include "ui/grid/thumb_cell_item.hpp"
#include "ui/kit/application_theme.hpp"

namespace kestrune {
namespace {

using testing::gridFileID;
using testing::gridPhoto;
using testing::gridPhotos;
using Kind = GridCatalogIndex::Change::Kind;

std::function<Uuid(std::int64_t)> idsFrom(const std::vector<std::int64_t>& numbers) {
  return [numbers](std::int64_t i) { return gridFileID(numbers[static_cast<std::size_t>(i)]); };
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto n = from; n < to; ++n) out.push_back(n);
  return out;
}

// ---- Catalogue index ----

TEST(GridCatalogIndexTest, AppendsInsertAnythingElseReloads) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> after;
    GridCatalogIndex::Change expected;
  };
  auto reordered = range(0, 500);
  std::swap(reordered[3], reordered[4]);
  auto replaced = range(0, 500);
  replaced[250] = 9999;
  const Case cases[] = {
      {"first list", {}, range(0, 500), GridCatalogIndex::Change::inserted(0, 500)},
      {"first empty list", {}, {}, GridCatalogIndex::Change::unchanged()},
      {"append", range(0, 500), range(0, 700), GridCatalogIndex::Change::inserted(500, 700)},
      {"same ids", range(0, 500), range(0, 500), GridCatalogIndex::Change::unchanged()},
      {"one removed", range(0, 500), range(0, 499), GridCatalogIndex::Change::reload()},
      {"reordered", range(0, 500), reordered, GridCatalogIndex::Change::reload()},
      {"one replaced", range(0, 500), replaced, GridCatalogIndex::Change::reload()},
  };
  for (const auto& c : cases) {
    GridCatalogIndex index;
    std::uint64_t revision = 1;
    if (!c.before.empty()) index.reconcile(static_cast<std::int64_t>(c.before.size()), revision++, idsFrom(c.before));
    EXPECT_EQ(index.reconcile(static_cast<std::int64_t>(c.after.size()), revision, idsFrom(c.after)), c.expected)
        << c.name;
    ASSERT_EQ(index.ids.size(), c.after.size()) << c.name;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      ASSERT_EQ(index.ids[i], gridFileID(c.after[i])) << c.name;
      ASSERT_EQ(index.indexesByID.at(gridFileID(c.after[i])), static_cast<std::int64_t>(i)) << c.name;
    }
  }
}

TEST(GridCatalogIndexTest, ASameRevisionReadsNoIdAndARepeatedIdMapsToItsLastItem) {
  GridCatalogIndex index;
  index.reconcile(3, 7, idsFrom({1, 2, 1}));
  EXPECT_EQ(index.indexesByID.at(gridFileID(1)), 2);
  int reads = 0;
  EXPECT_EQ(index.reconcile(1, 7, [&](std::int64_t) { return ++reads, gridFileID(5); }).kind, Kind::unchanged);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(index.ids.size(), 3u);
  EXPECT_EQ(index.selectedIndexes({gridFileID(2), gridFileID(77)}), (std::set<std::int64_t>{1}));
}

// ---- Geometry and visible range ----

TEST(GridGeometryTest, ItemSizesAndJustifiedColumns) {
  EXPECT_EQ(GridGeometry::itemSize(false), QSize(136, 130));
  EXPECT_EQ(GridGeometry::itemSize(true), QSize(104, 109));
  // Larger text grows the tile and its label rows; smaller text never shrinks them.
  EXPECT_EQ(GridGeometry::itemSize(false, 1.5), QSize(204, 131 + 4 + 6 + 23 + 1 + 21 + 5));
  EXPECT_EQ(GridGeometry::itemSize(false, 0.5), QSize(136, 130));
  // 600 − 24 = 576 points of room: four 136-point items and three gaps of 32 / 3.
  const auto g = GridGeometry::make(false, 600, 10);
  EXPECT_EQ(g.columns, 4);
  EXPECT_EQ(g.itemRect(0), QRect(12, 4, 136, 130));
  EXPECT_EQ(g.itemRect(3).right(), 600 - 12 - 1);
  EXPECT_EQ(g.itemRect(5).topLeft(), QPoint(12 + 146, 4 + 138));
  EXPECT_EQ(g.contentHeight(), 4 + 3 * 130 + 2 * 8 + 16);
  EXPECT_EQ(g.indexAt(20, 10), 0);
  EXPECT_EQ(g.indexAt(20, 4 + 132), -1);  // the line gap
  EXPECT_EQ(g.indexAt(5, 10), -1);        // the inset
  EXPECT_EQ(g.indexAt(20, 4 + 2 * 138 + 10), 8);
  EXPECT_EQ(g.indexAt(600 - 20, 4 + 2 * 138 + 10), -1);  // past the last item
  EXPECT_EQ(GridGeometry::make(false, 100, 3).columns, 1);
}

TEST(GridViewControllerTest, VisibleRangeRunsFromTheSmallestToTheLargestIndexBelowTheCount) {
  EXPECT_EQ(GridViewController::visibleItemRange({7, 3, 12, 40}, 20), (ViewportRange{3, 13}));
  EXPECT_EQ(GridViewController::visibleItemRange({20, 40}, 20), (ViewportRange{0, 0}));
  EXPECT_EQ(GridViewController::visibleItemRange({}, 20), (ViewportRange{0, 0}));
}

// ---- The grid on a real model ----

class PhotoGridTest : public testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    host = std::make_unique<testing::Host>(ThemeMode::light, 0);
    controller = new GridViewController(harness.model, host.get());
    host->add(controller->collectionView());
    host->resize(600, 410);
    host->showActive();
    turn();
  }
  void TearDown() override {
    host.reset();
    KitTest::TearDown();
  }
  void turn() { testing::GridHarness::turn(); }
  void update(const std::vector<SharedRecoveredFile>& files, std::uint64_t revision, bool mediaBusy = false,
              std::uint64_t previewRevision = 0, const std::unordered_set<Uuid>& selection = {}) {
    controller->update(files, selection, previewRevision, revision, mediaBusy, true);
  }
  PhotoGridView& view() { return *controller->collectionView(); }
  ViewportPriority published() { return harness.thumbnailer->viewport()->snapshot(); }
  std::set<std::int64_t> visibleNumbers() {
    std::set<std::int64_t> out;
    for (const auto& [row, tile] : view().visibleTiles()) out.insert(static_cast<std::int64_t>(tile->file()->index));
    return out;
  }
  std::set<std::int64_t> decoded() {
    const auto calls = harness.decode.calls();
    return {calls.begin(), calls.end()};
  }

  testing::GridHarness harness;
  std::unique_ptr<testing::Host> host;
  GridViewController* controller = nullptr;
};

TEST_F(PhotoGridTest, AnAppendInsertsRowsAndAReSortResetsBothKeepingTheScrollValue) {
  QSignalSpy inserted(&controller->items(), &QAbstractItemModel::rowsInserted);
  QSignalSpy resets(&controller->items(), &QAbstractItemModel::modelReset);
  update(gridPhotos(0, 500), 1);
  ASSERT_EQ(inserted.count(), 1);
  view().verticalScrollBar()->setValue(3000);
  turn();
  const auto versionBefore = controller->viewportCatalogVersion();

  update(gridPhotos(0, 700), 2);
  ASSERT_EQ(inserted.count(), 2);
  EXPECT_EQ(inserted.last().at(1).toInt(), 500);
  EXPECT_EQ(inserted.last().at(2).toInt(), 699);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(view().verticalScrollBar()->value(), 3000);
  turn();
  EXPECT_EQ(published().displayedCount(), 700);

  auto resorted = gridPhotos(0, 700);
  std::reverse(resorted.begin(), resorted.end());
  const auto publishedBefore = published();
  update(resorted, 3);
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(view().verticalScrollBar()->value(), 3000);
  EXPECT_GT(controller->viewportCatalogVersion(), versionBefore + 1);
  turn();
  // The thumbnail workers rank by the new order even though the same rows are in view.
  const auto after = published();
  EXPECT_EQ(after.version, publishedBefore.version + 1);
  EXPECT_EQ(after.visible, publishedBefore.visible);
  EXPECT_EQ(after.displayedIDs[0], gridFileID(699));
  // The tiles in view now show the re-sorted files at their rows.
  for (const auto& [row, tile] : view().visibleTiles()) EXPECT_EQ(tile->file()->index, 699 - row);
}

TEST_F(PhotoGridTest, TheFilesLineageIsTrustedOnlyForThePublicationAfterTheOneShown) {
  using Lineage = AppModel::DisplayedFilesLineage;
  QSignalSpy inserted(&controller->items(), &QAbstractItemModel::rowsInserted);
  QSignalSpy resets(&controller->items(), &QAbstractItemModel::modelReset);
  const auto all = gridPhotos(0, 900);
  const std::vector<SharedRecoveredFile> first(all.begin(), all.begin() + 500);
  controller->update(first, {}, 0, 1, false, true, Lineage{1, 0});
  turn();
  const auto before = published();

  // The next publication keeps the 500 records shown and adds 200: rows are inserted, and the
  // ids shared with the thumbnailer grow while the list taken before stays as it was.
  const std::vector<SharedRecoveredFile> appended(all.begin(), all.begin() + 700);
  controller->update(appended, {}, 0, 2, false, true, Lineage{2, 500});
  ASSERT_EQ(inserted.count(), 2);
  EXPECT_EQ(inserted.last().at(1).toInt(), 500);
  EXPECT_EQ(resets.count(), 0);
  turn();
  const auto after = published();
  EXPECT_EQ(after.displayedCount(), 700);
  EXPECT_EQ(after.displayedIndex(gridFileID(650)), 650);
  EXPECT_EQ(before.displayedCount(), 500);
  EXPECT_EQ(before.displayedIndex(gridFileID(650)), std::nullopt);
  EXPECT_EQ(before.displayedIndex(gridFileID(499)), 499);

  // A publication was missed: its claim of kept records is about a list never shown here, so
  // the rows are compared, and a re-sort resets them.
  auto resorted = appended;
  std::reverse(resorted.begin(), resorted.end());
  controller->update(resorted, {}, 0, 4, false, true, Lineage{4, 700});
  EXPECT_EQ(resets.count(), 1);
  for (const auto& [row, tile] : view().visibleTiles()) EXPECT_EQ(tile->file()->index, 699 - row);
  turn();
  EXPECT_EQ(published().displayedIndex(gridFileID(699)), 0);

  // The same publication again shows the same list: nothing changes.
  controller->update(resorted, {}, 0, 4, false, true, Lineage{4, 700});
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(inserted.count(), 2);
}

TEST_F(PhotoGridTest, ScrollEventsOfOneTurnPublishOnceAndOnlyRowsInViewAskForThumbnails) {
  update(gridPhotos(0, 500), 1);
  turn();
  const auto start = published();
  EXPECT_EQ(start.visible.lower, 0);
  EXPECT_EQ(start.visible.upper, 12);  // four columns, three rows in 410 points
  EXPECT_EQ(visibleNumbers(), (std::set<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  for (int i = 1; i <= 10; ++i) view().verticalScrollBar()->setValue(i * 150);
  turn();
  const auto scrolled = published();
  EXPECT_EQ(scrolled.version, start.version + 1);
  const auto shown = visibleNumbers();
  EXPECT_EQ(scrolled.visible.lower, *shown.begin());
  EXPECT_EQ(scrolled.visible.upper, *shown.rbegin() + 1);

  // A scroll of a few points that brings no new row stores nothing.
  view().verticalScrollBar()->setValue(view().verticalScrollBar()->value() + 2);
  turn();
  EXPECT_EQ(published().version, scrolled.version);

  // The rows scrolled past cancelled their requests before any worker ran: only the rows in view
  // are decoded.
  harness.pumpThumbnails();
  EXPECT_EQ(decoded(), shown);
  for (const auto& [row, tile] : view().visibleTiles()) EXPECT_TRUE(tile->hasRenderedImage()) << row;
}

TEST_F(PhotoGridTest, ThumbnailRetryStates) {
  update(gridPhotos(0, 500), 1, /*mediaBusy=*/true);
  harness.decode.failTimes(2, 1);
  harness.pumpThumbnails();
  auto* failed = view().tileAt(2);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->hasRenderedImage());
  EXPECT_TRUE(failed->needsThumbnailRetry());
  EXPECT_TRUE(view().tileAt(3)->hasRenderedImage());

  // Failed: media work ending retries the marked tile once; busy to busy does not.
  harness.decode.clearCalls();
  update(gridPhotos(0, 500), 1, true);
  harness.pumpThumbnails();
  EXPECT_TRUE(harness.decode.calls().empty());
  update(gridPhotos(0, 500), 1, false);
  harness.pumpThumbnails();
  EXPECT_EQ(harness.decode.calls(), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(failed->hasRenderedImage());
  EXPECT_FALSE(failed->needsThumbnailRetry());

  // Card unavailable: the thumbnailer refuses at once; the tiles stay marked and ask when work ends.
  harness.media->setGranting(false);
  harness.thumbnailer->cancelAllPending();
  view().verticalScrollBar()->setValue(view().verticalScrollBar()->maximum());
  turn();
  harness.pumpThumbnails();
  for (const auto& [row, tile] : view().visibleTiles()) {
    EXPECT_FALSE(tile->hasRenderedImage()) << row;
    EXPECT_TRUE(tile->needsThumbnailRetry()) << row;
    EXPECT_FALSE(tile->hasPendingRequest()) << row;
  }
  harness.thumbnailer->configure(harness.media, MediaGeneration{1});
  harness.media->setGranting(true);
  update(gridPhotos(0, 500), 1, true);
  update(gridPhotos(0, 500), 1, false);
  harness.pumpThumbnails();
  for (const auto& [row, tile] : view().visibleTiles()) EXPECT_TRUE(tile->hasRenderedImage()) << row;

  // Cache unavailable (the preview caches cleared): every tile in view goes back to its
  // placeholder, asks nothing in this turn, and asks again on the next one.
  harness.decode.clearCalls();
  harness.thumbnailer->cancelAllPending();  // the model empties the thumbnail caches as it clears
  harness.thumbnailer->configure(harness.media, MediaGeneration{1});
  update(gridPhotos(0, 500), 1, false, /*previewRevision=*/1);
  EXPECT_TRUE(controller->thumbnailRequestsSuppressed());
  for (const auto& [row, tile] : view().visibleTiles()) {
    EXPECT_FALSE(tile->hasRenderedImage()) << row;
    EXPECT_TRUE(tile->needsThumbnailRetry()) << row;
  }
  harness.pumpThumbnails();
  EXPECT_TRUE(harness.decode.calls().empty());
  turn();
  EXPECT_FALSE(controller->thumbnailRequestsSuppressed());
  harness.pumpThumbnails();
  EXPECT_EQ(decoded().size(), view().visibleTiles().size());
  for (const auto& [row, tile] : view().visibleTiles()) EXPECT_TRUE(tile->hasRenderedImage()) << row;
}

// The card is still held when the workers try the tiles' requests, and the refusals reach the
// main thread only after the update that saw media work end: the retry asked for then is not
// lost on tiles whose request was still out.
TEST_F(PhotoGridTest, ARefusalThatArrivesAfterMediaWorkEndedIsRetriedOnce) {
  harness.media->setGranting(false);
  update(gridPhotos(0, 500), 1, /*mediaBusy=*/true);
  harness.work->runAll();  // every request refused; the answers wait on the main thread
  for (const auto& [row, tile] : view().visibleTiles()) ASSERT_TRUE(tile->hasPendingRequest()) << row;

  harness.media->setGranting(true);
  update(gridPhotos(0, 500), 1, false);
  harness.pumpThumbnails();
  for (const auto& [row, tile] : view().visibleTiles()) {
    EXPECT_TRUE(tile->hasRenderedImage()) << row;
    EXPECT_FALSE(tile->needsThumbnailRetry()) << row;
  }

  // Once: a tile whose repeated request is refused again stays marked until the next retry.
  harness.media->setGranting(false);
  view().verticalScrollBar()->setValue(view().verticalScrollBar()->maximum());
  turn();
  update(gridPhotos(0, 500), 1, true);
  harness.work->runAll();
  update(gridPhotos(0, 500), 1, false);
  harness.decode.clearCalls();
  harness.pumpThumbnails();
  EXPECT_TRUE(harness.decode.calls().empty());
  for (const auto& [row, tile] : view().visibleTiles()) {
    EXPECT_FALSE(tile->hasRenderedImage()) << row;
    EXPECT_TRUE(tile->needsThumbnailRetry()) << row;
    EXPECT_FALSE(tile->hasPendingRequest()) << row;
  }
}

TEST_F(PhotoGridTest, ACompletionForARecycledTileIsDropped) {
  update(gridPhotos(0, 500), 1);
  ThumbCellItem* tile = view().tileAt(0);
  ASSERT_TRUE(tile && tile->hasPendingRequest());
  // Superseded: the tile is rebound to another file before its request completes.
  tile->configure(*gridPhoto(400), harness.thumbnailer, std::nullopt, /*requestThumbnail=*/false, false);
  harness.pumpThumbnails();
  EXPECT_EQ(tile->fileID(), gridFileID(400));
  EXPECT_FALSE(tile->hasRenderedImage());
  EXPECT_TRUE(tile->needsThumbnailRetry());
}

TEST_F(PhotoGridTest, TheModelsSelectionIsShownWithoutWritingItBack) {
  std::unordered_set<Uuid> selection{gridFileID(1), gridFileID(5), gridFileID(9000)};
  harness.model->setSelection(selection);
  int writes = 0;
  const auto subscription = harness.model->changes().subscribe([&](ModelProperty property) {
    if (property == ModelProperty::selection) ++writes;
  });
  update(gridPhotos(0, 500), 1, false, 0, selection);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(view().tileAt(1)->isSelected());
  EXPECT_TRUE(view().tileAt(5)->isSelected());
  EXPECT_FALSE(view().tileAt(2)->isSelected());
  EXPECT_EQ(view().selectionModel()->selectedIndexes().size(), 2);
}

TEST_F(PhotoGridTest, AScreenReaderFindsEveryPhotoAsAnItemOfTheGrid) {
  const std::unordered_set<Uuid> selection{gridFileID(4)};
  update(gridPhotos(0, 500), 1, false, 0, selection);
  turn();
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(&view());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->role(), QAccessible::List);
  ASSERT_EQ(grid->childCount(), 500);

  struct Case {
    int row;
    bool selected;
    bool onScreen;
  };
  for (const auto& c : {Case{0, false, true}, Case{4, true, true}, Case{499, false, false}}) {
    SCOPED_TRACE(c.row);
    QAccessibleInterface* item = grid->child(c.row);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(item->parent(), grid);
    EXPECT_EQ(grid->indexOfChild(item), c.row);
    EXPECT_EQ(grid->child(c.row), item) << "one interface per item";
    // The tile's own description: name, type, size, condition and how it was found.
    const auto& file = *controller->files()[static_cast<std::size_t>(c.row)];
    EXPECT_EQ(item->text(QAccessible::Name), ThumbCellItem::accessibilityDescription(file, std::nullopt));
    EXPECT_TRUE(item->text(QAccessible::Name).contains(QString::fromStdString(file.suggestedName())));
    EXPECT_EQ(item->state().selected, c.selected);
    EXPECT_EQ(item->state().offscreen, !c.onScreen);
    if (c.onScreen) {
      const QRect tile = view().visualRect(view().model()->index(c.row, 0));
      EXPECT_EQ(item->rect(), QRect(view().viewport()->mapToGlobal(tile.topLeft()), tile.size()));
      // A reader pointing at the tile finds this item.
      EXPECT_EQ(grid->childAt(item->rect().center().x(), item->rect().center().y()), item);
    }
  }
  EXPECT_EQ(grid->child(500), nullptr);

  // The item the keyboard rests on is the one in focus.
  view().setFocus();
  view().setCurrentIndex(view().model()->index(4, 0));
  ASSERT_NE(grid->focusChild(), nullptr);
  EXPECT_EQ(grid->indexOfChild(grid->focusChild()), 4);
  EXPECT_TRUE(grid->child(4)->state().focused);

  // A shorter list: items past its end are gone.
  QAccessibleInterface* last = grid->child(499);
  update(gridPhotos(0, 20), 2);
  turn();
  EXPECT_EQ(grid->childCount(), 20);
  EXPECT_FALSE(last->isValid());
}

TEST_F(PhotoGridTest, CompactTilesChangeTheItemSizeWithoutRebindingTiles) {
  update(gridPhotos(0, 50), 1);
  auto* tile = view().tileAt(0);
  controller->setCompactTiles(true);
  EXPECT_EQ(view().itemSize(), QSize(104, 109));
  EXPECT_EQ(view().tileAt(0), tile);
  EXPECT_TRUE(tile->compact());
  controller->setCompactTiles(false);
  EXPECT_EQ(view().itemSize(), QSize(136, 130));
}

TEST_F(PhotoGridTest, TheGridFollowsTheModelThroughTheBridge) {
  RecoveredGrid grid(harness.model, *harness.bridge, false);
  grid.resize(600, 400);
  grid.show();
  AppModelTestAccess::setDisplayedFilesCache(*harness.model, gridPhotos(0, 30), {});
  EXPECT_EQ(grid.controller().files().size(), 0u);  // one pass per turn, not per change
  turn();
  EXPECT_EQ(grid.controller().files().size(), 30u);
}

// ---- Tiles ----

TEST(ThumbCellItemTest, TextsOfATile) {
  RecoveredFile deleted = *gridPhoto(7);
  deleted.origin = RecoveredFileOrigin::listedDeleted;
  deleted.originalName = std::string(120, 'A') + "\u202Egpj.exe";
  FileMeta meta;
  meta.cameraModel = "";
  meta.integrity = Integrity::partial;
  const QString label = ThumbCellItem::accessibilityDescription(deleted, meta);
  EXPECT_TRUE(label.startsWith(QString(120, QLatin1Char('A')) + QChar(0xFFFD) + "gpj.exe, JPG, "));
  EXPECT_TRUE(label.endsWith(", Partial, Deleted but listed")) << label.toStdString();
  EXPECT_FALSE(label.contains(QChar(0x202E)));
  meta.cameraModel = "Model X";
  EXPECT_TRUE(ThumbCellItem::accessibilityDescription(deleted, meta).contains(", JPG, Model X, Partial, "));

  EXPECT_EQ(ThumbCellItem::tooltip(deleted, false), "Deleted but listed");
  EXPECT_EQ(ThumbCellItem::tooltip(deleted, true),
            "Deleted but listed\nPart of this photo sits where the card could not be read.");
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  RecoveredFile sized = deleted;
  sized.size = 2'400'000;
  EXPECT_EQ(ThumbCellItem::supportingText(sized, std::nullopt, english), "2.4 MB");
  const auto date = RecoveredFile::Date(std::chrono::seconds(1'700'000'000));  // 14 Nov 2023
  // The day of the month is each locale's own form of it, as German writes it "14. Nov.".
  const std::pair<QLocale, QString> days[] = {
      {english, QStringLiteral("2.4 MB · Nov 14")},
      {QLocale(QLocale::German, QLocale::Germany), QStringLiteral("2.4 MB · 14. Nov.")},
      {QLocale(QLocale::French, QLocale::France), QStringLiteral("2.4 MB · 14 nov.")},
      {QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("2.4 MB · 11月14日")},
  };
  for (const auto& [locale, expected] : days)
    EXPECT_EQ(ThumbCellItem::supportingText(sized, date, locale), expected) << locale.name().toStdString();
}

TEST(ThumbCellItemTest, ConditionDecidesChipAndWellAndMetadataRefreshesOnlyTheBoundFile) {
  struct Case {
    Integrity integrity;
    const char* title;
    std::string_view symbol;
    double opacity;
  };
  const Case cases[] = {{Integrity::unknown, "Not checked yet", "clock", 0.6},
                        {Integrity::failed, "Could not be read", "xmark.circle", 1.0},
                        {Integrity::partial, "Partial", "exclamationmark.triangle", 1.0},
                        {Integrity::intact, "Looks intact", "checkmark.circle", 1.0}};
  const auto tile = ThumbCellItem::make({});
  for (const auto& c : cases) {
    FileMeta meta;
    meta.integrity = c.integrity;
    tile->configure(*gridPhoto(1), nullptr, meta, false, false);
    EXPECT_EQ(tile->chipTitle(), c.title);
    EXPECT_EQ(ThumbCellItem::conditionSymbol(c.integrity), c.symbol);
    EXPECT_EQ(ThumbCellItem::wellOpacity(c.integrity), c.opacity);
  }
  // Withheld: no request, marked for a retry; without a thumbnailer a retry asks nothing.
  EXPECT_TRUE(tile->needsThumbnailRetry());
  tile->retryThumbnailIfNeeded();
  EXPECT_FALSE(tile->hasPendingRequest());

  FileMeta intact;
  intact.integrity = Integrity::intact;
  tile->updateMeta(*gridPhoto(2), std::nullopt, true);  // another file: nothing changes
  EXPECT_EQ(tile->chipTitle(), "Looks intact");
  EXPECT_FALSE(tile->chipToolTip().contains("could not be read"));
  tile->updateMeta(*gridPhoto(1), intact, true);  // same integrity, missing bytes now
  EXPECT_EQ(tile->chipToolTip(), "Looks intact\nPart of this photo sits where the card could not be read.");
  EXPECT_TRUE(tile->toolTip().endsWith("could not be read."));

  tile->setShowsKeyboardFocus(true);
  tile->prepareForReuse();
  EXPECT_TRUE(tile->toolTip().isEmpty());
  EXPECT_FALSE(tile->showsKeyboardFocus());
  EXPECT_EQ(tile->nameText(), "IMG_00001.jpg");  // until the next binding
}

// Pixels of one tile painted on a window of the mode.
QImage paintedTile(ThemeMode mode, ThumbCellItem& tile, QWidget& on) {
  QImage image(136, 130, QImage::Format_RGB32);
  image.fill(Theme::background.resolved(mode));
  QPainter painter(&image);
  tile.paint(painter, QRect(0, 0, 136, 130), &on);
  painter.end();
  return image;
}

TEST_F(PhotoGridTest, TilesPaintTheirConditionAndSelectionInBothModes) {
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    testing::Host window(mode);
    const auto tile = ThumbCellItem::make({});
    FileMeta meta;
    meta.integrity = Integrity::failed;
    tile->configure(*gridPhoto(1), nullptr, meta, false, false);
    QImage image = paintedTile(mode, *tile, window);
    const QColor background = Theme::background.resolved(mode);
    EXPECT_TRUE(testing::colorNear(image.pixelColor(2, 60), background)) << testing::modeName(mode);
    // The well's subtle fill, the chip's label in the error colour, no disc.
    EXPECT_TRUE(testing::colorNear(image.pixelColor(100, 30), Theme::surfaceSubtle.resolved(mode)));
    EXPECT_TRUE(testing::containsColor(image, tile->chipRect(image.rect()), Theme::error.resolved(mode), 40))
        << testing::modeName(mode);
    EXPECT_FALSE(testing::containsColor(image, QRect(12, 12, 14, 14), Theme::accent.resolved(mode), 10));

    tile->setSelected(true);
    image = paintedTile(mode, *tile, window);
    EXPECT_TRUE(testing::colorNear(image.pixelColor(2, 60), Theme::accentTint.resolved(mode)))
        << testing::modeName(mode);
    EXPECT_TRUE(testing::colorNear(image.pixelColor(12, 19), Theme::accent.resolved(mode), 6));
    EXPECT_TRUE(testing::containsColor(image, QRect(12, 12, 14, 14), Theme::onAccent.resolved(mode), 40));

    tile->setSelected(false);
    tile->setHovering(true);
    image = paintedTile(mode, *tile, window);
    EXPECT_TRUE(testing::colorNear(image.pixelColor(2, 60),
                                   testing::composite(background, Theme::control.resolved(mode), 0.6)));

    // Not checked yet: the well is dimmed to 0.6 over the tile.
    tile->setHovering(false);
    tile->updateMeta(*gridPhoto(1), std::nullopt, false);
    image = paintedTile(mode, *tile, window);
    EXPECT_TRUE(testing::colorNear(image.pixelColor(100, 30),
                                   testing::composite(background, Theme::surfaceSubtle.resolved(mode), 0.6)));
    EXPECT_TRUE(testing::containsColor(image, tile->chipRect(image.rect()), Theme::textSecondary.resolved(mode), 40));
  }
}

// A tile stays bound while the desktop's text scale goes up and back: at 1 again it paints as
// it did before, its chip no wider and its title no larger than a tile that never saw 1.5.
TEST_F(PhotoGridTest, ATileKeptThroughATextScaleChangePaintsAsBeforeWhenTheScaleReturns) {
  testing::Host window(ThemeMode::light);
  const auto tile = ThumbCellItem::make({});
  tile->configure(*gridPhoto(1), nullptr, std::nullopt, false, false);
  const QRect atOne = tile->chipRect(QRect(0, 0, 136, 130));
  const QImage before = paintedTile(ThemeMode::light, *tile, window);
  applyTextScale(1.5);
  const QImage large = paintedTile(ThemeMode::light, *tile, window);
  const QRect chipLarge = tile->chipRect(QRect(0, 0, 136, 130));
  applyTextScale(1);
  EXPECT_NE(large, before);
  EXPECT_GT(chipLarge.width(), atOne.width());
  EXPECT_EQ(tile->chipRect(QRect(0, 0, 136, 130)), atOne);
  EXPECT_EQ(paintedTile(ThemeMode::light, *tile, window), before);
}

// The grid in each mode, with ordinary and then compact tiles: listed names beside numbered
// ones, every condition, two photos selected, the keyboard resting on one of them, and one
// photo whose thumbnail could not be made.
TEST_F(PhotoGridTest, ScreenshotsOfTheGridInBothModes) {
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(testing::modeName(mode));
    testing::Host window(mode, 0);
    auto* grid = new GridViewController(harness.model, &window);
    window.add(grid->collectionView());
    window.resize(640, 470);
    window.showActive();
    turn();
    auto files = gridPhotos(0, 60);
    std::vector<SharedRecoveredFile> named;
    MetaMap meta;
    for (const auto& file : files) {
      RecoveredFile copy = *file;
      if (copy.index % 3 == 0) {
        copy.origin = RecoveredFileOrigin::listedDeleted;
        copy.originalName = copy.index == 3 ? "DSC_0042 holiday panorama stitched final.JPG"
                                            : "DSC_00" + std::to_string(copy.index) + ".JPG";
      }
      copy.listedDate = RecoveredFile::Date(std::chrono::seconds(1'700'000'000 + copy.index * 86'400));
      FileMeta m;
      m.integrity = std::array{Integrity::intact, Integrity::intact, Integrity::partial, Integrity::failed,
                               Integrity::unknown}[static_cast<std::size_t>(copy.index % 5)];
      meta[copy.id] = m;
      named.push_back(std::make_shared<const RecoveredFile>(std::move(copy)));
    }
    AppModelTestAccess::setMeta(*harness.model, std::make_shared<const MetaMap>(meta));
    harness.decode.failTimes(5, 1);
    grid->update(named, {gridFileID(1), gridFileID(6)}, 0, 1, false, true);
    harness.pumpThumbnails();
    grid->collectionView()->setFocus();
    grid->setLastClickedID(gridFileID(6));
    turn();
    // Each tile in view shows its own photo as the screenshot means to: its condition, whether
    // it is selected or has the keyboard, and its thumbnail, but for the one that failed.
    const auto tilesShowTheirPhotos = [&](bool compact) {
      const auto tiles = grid->collectionView()->visibleTiles();
      EXPECT_GE(tiles.size(), compact ? 20U : 12U);
      for (const auto& [row, tile] : tiles) {
        SCOPED_TRACE(row);
        const RecoveredFile& file = *named[static_cast<std::size_t>(row)];
        if (!tile->file() || tile->file()->id != file.id) {
          ADD_FAILURE() << "the tile shows another photo";
          continue;
        }
        EXPECT_EQ(tile->compact(), compact);
        EXPECT_EQ(tile->chipTitle(), ThumbCellItem::conditionTitle(meta.valueOf(file.id)->integrity));
        EXPECT_EQ(tile->isSelected(), file.index == 1 || file.index == 6);
        EXPECT_EQ(tile->showsKeyboardFocus(), file.index == 6);
        EXPECT_EQ(tile->hasRenderedImage(), file.index != 5);
        if (file.originalName) {
          EXPECT_EQ(tile->nameText(), QString::fromStdString(*file.originalName));
        }
      }
      return tiles.size();
    };
    const std::size_t ordinary = tilesShowTheirPhotos(false);
    testing::saveScreenshot(window, QStringLiteral("photo-grid-%1").arg(testing::modeName(mode)));
    grid->setCompactTiles(true);
    harness.pumpThumbnails();
    turn();
    EXPECT_GT(tilesShowTheirPhotos(true), ordinary);
    testing::saveScreenshot(window, QStringLiteral("photo-grid-compact-%1").arg(testing::modeName(mode)));
  }
}

}  // namespace
}  // namespace kestrune
