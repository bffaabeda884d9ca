/*
 * Checks the model's starting state, how it reads the stored scan start date, which change
 * announcements each setter makes, and how derived values such as progress, focus and recovery
 * targets follow from stored ones. Announcements subscribes to the model's change hub when it is
 * built and appends each announced property in order, so a test can compare the exact sequence a
 * call produced. The table test builds a fresh environment and model for each row. It runs the
 * row's set-up before subscribing, so only the action's announcements are counted, and checks that
 * the model's revision rose by one for each announcement.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog/card_condition_text.hpp"
#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::modelFile;
using testing::modelFiles;
using testing::ModelTestEnvironment;
using Stage = AppModel::Stage;

// Every property the hub announced, in order.
struct Announcements {
  // The callback writes into this object's own list, so the object must stay in place while the
  // subscription lives.
  explicit Announcements(AppModel& model)
      : subscription(model.changes().subscribe([this](ModelProperty p) { seen.push_back(p); })) {}
  // Members are built in declaration order, so the list exists before the subscription's callback
  // can first run.
  std::vector<ModelProperty> seen;
  std::unique_ptr<ChangeHub::Subscription> subscription;
};

TEST(AppModelState, AFreshModelIsAtThePickerWithNothingOpenAndNothingRunning) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const AppModel& m = *model;

  EXPECT_EQ(m.stage(), Stage::picker);
  EXPECT_TRUE(m.disks().empty() && m.fileSources().empty() && m.files().empty() && m.selection().empty());
  EXPECT_TRUE(m.meta()->empty() && m.displayedFilesCache().empty() && m.cameraFilter().empty());
  EXPECT_TRUE(m.typeFilter().empty() && m.originFilter().empty() && m.searchText().empty());
  EXPECT_EQ(m.catalogSummary(), CatalogSummary{});
  // Every one of these flags starts false.
  for (bool flag : {m.isUpdateInstallationReserved(), m.isScanning(), m.isRecovering(), m.recoverResultIsError(),
                    m.isRefreshingPreviews(), m.hasStoredSessions(), m.isStorageMaintenanceActive(), m.isCopying(),
                    m.copyEngineRunning(), m.copyPauseRequested(), m.protectiveCopySuggestion(), m.isExportingImage(),
                    m.imageExportIsError(), m.reportExportIsError(), m.isExportingReport(), m.showOnlyIntact(),
                    m.listingUnavailable(), m.destinationPickerIsPresented()}) {
    EXPECT_FALSE(flag);
  }
  // The two recovery options that ship switched on.
  EXPECT_TRUE(Access::skipExactDuplicates(m));
  EXPECT_TRUE(Access::useOriginalNames(m));
  EXPECT_FALSE(Access::revealDestinationAfterRecovery(m));
  EXPECT_EQ(m.sessionStorageSummary(), "Checking saved sessions…");
  EXPECT_EQ(m.previewCacheStorageSummary(), "Checking preview cache…");
  EXPECT_EQ(m.currentGeneration(), MediaGeneration{});
  EXPECT_EQ(Access::filterPublicationGeneration(m), MediaGeneration{});
  EXPECT_EQ(m.sortOrder(), SortOrder::discovery);
  EXPECT_EQ(m.organizeMode(), OrganizeMode::oneFolder);
  EXPECT_EQ(m.thumbnailProgress(), ThumbnailSweepProgress{});
  EXPECT_EQ(m.selectedDiskID(), std::nullopt);
  EXPECT_EQ(m.lastScanStarted(), std::nullopt);
  EXPECT_EQ(m.progressFraction(), 0.0);
  EXPECT_EQ(m.selectedDisk(), std::nullopt);
  EXPECT_EQ(m.focusedResult(), nullptr);
  EXPECT_FALSE(m.filtersNarrowCatalog());
  EXPECT_EQ(m.recoveryTargetCount(), 0);
  EXPECT_EQ(m.scanCheckpointOnQuit(), ScanCheckpointOnQuit::savesNothing);
  EXPECT_EQ(m.metadataWorkers(), 4);  // eight processors
  // Construction records nothing, starts nothing and touches no card.
  EXPECT_TRUE(env.diagnostics->records().empty());
  EXPECT_EQ(env.opener->openCalls(), 0);
  EXPECT_EQ(env.enumerator.calls(), 0);
  EXPECT_TRUE(env.decode.resets().empty());
  // pump returns how many queued items it ran, so 0 means constructing the model queued no work.
  EXPECT_EQ(env.pump(), 0U);
}

TEST(AppModelState, LastScanStartedIsReadOnlyWhenStoredAsADate) {
  {
    ModelTestEnvironment env;
    // A value stored as text, even one that reads like a date, is not taken as the start date.
    env.defaults->setText("lastScanStarted", "2024-03-05T14:07:09Z");
    EXPECT_EQ(env.makeModel()->lastScanStarted(), std::nullopt);
  }
  {
    ModelTestEnvironment env;
    const auto when = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14);
    // A value stored as a date is read back unchanged.
    env.defaults->setDate("lastScanStarted", when);
    EXPECT_EQ(env.makeModel()->lastScanStarted(), std::optional<AppModel::Date>(when));
  }
}

// What each assignment runs after it, and everything the hub announces on the way.
TEST(AppModelState, ObserversRunAfterEveryAssignmentEqualValuesIncluded) {
  // A map with one range marked readable and a second range marked unreadable, so its summary has
  // a condition sentence to produce.
  ProtectiveCopyMap map = ProtectiveCopyMap::fresh(1'000'000, 512);
  map.mark(ByteRange{0, 600'000}, ProtectiveCopyRegionState::readable);
  map.mark(ByteRange{600'000, 700'000}, ProtectiveCopyRegionState::unreadable);

  struct Row {
    std::string name;
    std::function<void(AppModel&)> before;
    std::function<void(AppModel&)> act;
    std::vector<ModelProperty> announced;
    // check receives the session lookup the model held before the action, so it can tell whether
    // the action replaced it.
    std::function<void(AppModel&, const std::shared_ptr<const void>& lookupBefore)> check;
  };
  // Fills in everything that a change of source may clear, so each row can show what it clears and
  // what it keeps.
  const auto primeSelection = [](AppModel& m) {
    m.setSelectedDiskID("sdb");
    Access::setPickerNotice(m, "That item could not be opened.");
    Access::setProtectiveCopySuggestion(m, true);
    Access::setResumableSummary(m, AppModel::ResumableSummary{{}, 12, false});
    Access::pendingResumeSession(m) = SessionSummary{};
  };
  using P = ModelProperty;
  const std::vector<Row> rows = {
      {"selecting another source clears the saved-scan state and the copy suggestion",
       primeSelection,
       [](AppModel& m) { m.setSelectedDiskID("sdc"); },
       {P::selectedDiskID, P::resumableSummary, P::pickerNotice, P::protectiveCopySuggestion},
       [](AppModel& m, const std::shared_ptr<const void>& lookup) {
         // Selecting a source starts a new lookup object in place of the old one.
         EXPECT_NE(Access::activeSessionLookup(m), lookup);
         EXPECT_EQ(Access::pendingResumeSession(m), std::nullopt);
         EXPECT_EQ(m.resumableSummary(), std::nullopt);
         EXPECT_EQ(m.pickerNotice(), std::nullopt);
         EXPECT_FALSE(m.protectiveCopySuggestion());
       }},
      {"selecting the same source again starts a new lookup but keeps the copy suggestion",
       primeSelection,
       [](AppModel& m) { m.setSelectedDiskID("sdb"); },
       {P::selectedDiskID, P::resumableSummary, P::pickerNotice},
       [](AppModel& m, const std::shared_ptr<const void>& lookup) {
         EXPECT_NE(Access::activeSessionLookup(m), lookup);
         EXPECT_EQ(Access::pendingResumeSession(m), std::nullopt);
         EXPECT_EQ(m.pickerNotice(), std::nullopt);
         // Selecting the same source again leaves the copy suggestion as it was, unlike selecting
         // a different one.
         EXPECT_TRUE(m.protectiveCopySuggestion());
       }},
      {"nothing selected twice counts as unchanged",
       [](AppModel& m) { Access::setProtectiveCopySuggestion(m, true); },
       [](AppModel& m) { m.setSelectedDiskID(std::nullopt); },
       {P::selectedDiskID, P::resumableSummary, P::pickerNotice},
       [](AppModel& m, const std::shared_ptr<const void>&) { EXPECT_TRUE(m.protectiveCopySuggestion()); }},
      {"the same status text twice counts twice",
       [](AppModel&) {},
       [](AppModel& m) {
         // Identical text set twice is announced twice, and the status revision counts both: 2.
         Access::setStatusMessage(m, "Scanning…");
         Access::setStatusMessage(m, "Scanning…");
       },
       {P::statusMessage, P::statusMessage},
       [](AppModel& m, const std::shared_ptr<const void>&) { EXPECT_EQ(Access::statusMessageRevision(m), 2U); }},
      {"an empty displayed list takes its ids with it",
       [](AppModel& m) {
         UuidSet ids;
         ids.insert(modelFile(1)->id);
         // The displayed list and its ids are set first, so the action can clear the list while
         // handing back the same ids.
         Access::setDisplayedFilesCache(m, {modelFile(1)}, std::move(ids));
       },
       [](AppModel& m) { Access::setDisplayedFilesCache(m, {}, Access::displayedFileIDs(m)); },
       {P::displayedFilesCache},
       [](AppModel& m, const std::shared_ptr<const void>&) { EXPECT_TRUE(Access::displayedFileIDs(m).empty()); }},
      {"a non-empty displayed list leaves the ids to the filter",
       [](AppModel&) {},
       [](AppModel& m) {
         UuidSet ids;
         ids.insert(modelFile(1)->id);
         Access::setDisplayedFilesCache(m, {modelFile(1)}, std::move(ids));
       },
       {P::displayedFilesCache},
       [](AppModel& m, const std::shared_ptr<const void>&) { EXPECT_EQ(Access::displayedFileIDs(m).size(), 1U); }},
      {"a copy's map brings its condition sentence",
       [](AppModel&) {},
       [map](AppModel& m) { Access::setCurrentSourceMap(m, map); },
       {P::currentSourceMap, P::currentSourceConditionText},
       [map](AppModel& m, const std::shared_ptr<const void>&) {
         // The sentence is derived from the map's summary at the moment the map is set.
         EXPECT_EQ(m.currentSourceConditionText(), CardConditionText::describe(map.summary()));
       }},
      {"no map, no sentence",
       [map](AppModel& m) { Access::setCurrentSourceMap(m, map); },
       [](AppModel& m) { Access::setCurrentSourceMap(m, std::nullopt); },
       {P::currentSourceMap, P::currentSourceConditionText},
       [](AppModel& m, const std::shared_ptr<const void>&) {
         EXPECT_EQ(m.currentSourceConditionText(), std::nullopt);
       }},
      {"a filter set to what it was still announces",
       [](AppModel&) {},
       [](AppModel& m) {
         // Each of these is set to the value it already has, and each still makes one
         // announcement.
         m.setSearchText("");
         m.setShowOnlyIntact(false);
         m.setSortOrder(SortOrder::discovery);
       },
       {P::searchText, P::showOnlyIntact, P::sortOrder},
       [](AppModel&, const std::shared_ptr<const void>&) {}},
      {"clearing the filters sets each in turn and leaves the order",
       [](AppModel& m) {
         m.setSortOrder(SortOrder::name);
         m.setSearchText("canon");
       },
       [](AppModel& m) { m.clearResultFilters(); },
       {P::searchText, P::typeFilter, P::cameraFilter, P::originFilter, P::showOnlyIntact},
       [](AppModel& m, const std::shared_ptr<const void>&) {
         EXPECT_EQ(m.sortOrder(), SortOrder::name);
         EXPECT_FALSE(m.hasResultFilters());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ModelTestEnvironment env;
    auto model = env.makeModel();
    row.before(*model);
    // The lookup and the revision are read after the set-up, so only the action is measured
    // against them.
    const auto lookup = Access::activeSessionLookup(*model);
    const auto revision = model->revision();
    Announcements announcements(*model);
    row.act(*model);
    EXPECT_EQ(announcements.seen, row.announced);
    // The revision goes up by exactly one for each announcement.
    EXPECT_EQ(model->revision(), revision + row.announced.size());
    row.check(*model, lookup);
  }
}

TEST(AppModelState, DerivedValuesFollowTheirRules) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  AppModel& m = *model;

  // Progress: 0 without a total, capped at 1 when the scan overshoots.
  Access::setBytesScanned(m, 50);
  EXPECT_EQ(m.progressFraction(), 0.0);
  Access::setTotalBytes(m, 200);
  EXPECT_EQ(m.progressFraction(), 0.25);
  Access::setBytesScanned(m, 300);
  EXPECT_EQ(m.progressFraction(), 1.0);

  // The selected disk is looked up by id.
  Access::setDisks(m, {testing::testCard("sdb"), testing::testCard("sdc")});
  m.setSelectedDiskID("sdc");
  ASSERT_TRUE(m.selectedDisk());
  EXPECT_EQ(m.selectedDisk()->id, "sdc");
  // An id that matches no disk gives no selected disk and no error.
  m.setSelectedDiskID("sdx");
  EXPECT_EQ(m.selectedDisk(), std::nullopt);

  // Intact-only narrows only when no scan runs; a search of spaces is a filter but narrows nothing.
  m.setShowOnlyIntact(true);
  Access::setIsScanning(m, true);
  // Intact-only counts as a filter while a scan runs, but it narrows nothing until the scan stops.
  EXPECT_FALSE(m.filtersNarrowCatalog());
  EXPECT_TRUE(m.hasResultFilters());
  Access::setIsScanning(m, false);
  EXPECT_TRUE(m.filtersNarrowCatalog());
  m.setShowOnlyIntact(false);
  // A search made only of spaces counts as a filter but narrows nothing.
  m.setSearchText("   ");
  EXPECT_TRUE(m.hasResultFilters());
  EXPECT_FALSE(m.filtersNarrowCatalog());
  m.setSearchText("");

  // A focused file hidden by active filters is not shown in the inspector.
  Access::setFiles(m, FileList::of(modelFiles(1, 3)));
  m.setFocusedResultID(modelFile(2)->id);
  ASSERT_NE(m.focusedResult(), nullptr);
  EXPECT_EQ(m.focusedResult()->index, 2);
  UuidSet shown;
  shown.insert(modelFile(1)->id);
  Access::setDisplayedFilesCache(m, {modelFile(1)}, shown);
  // The png filter narrows the catalog, so the displayed cache, which shows only file 1, decides
  // visibility, and focused file 2 is hidden.
  m.setTypeFilter({"png"});
  EXPECT_EQ(m.focusedResult(), nullptr);
  m.setFocusedResultID(modelFile(1)->id);
  EXPECT_EQ(m.focusedResult()->index, 1);

  // Recovery targets: what is visible, or the visible part of the selection.
  EXPECT_EQ(m.recoveryTargetCount(), 1);
  m.setSelection({modelFile(1)->id, modelFile(2)->id, modelFile(3)->id});
  EXPECT_EQ(m.visibleSelectionCount(), 1);
  EXPECT_EQ(m.recoveryTargetCount(), 1);
  // Without a narrowing filter the displayed cache is ignored, so all 3 selected files count as
  // visible even though the cache still holds only file 1.
  m.setTypeFilter({});
  EXPECT_EQ(m.visibleSelectionCount(), 3);
  m.setSelection({});
  EXPECT_EQ(m.recoveryTargetCount(), 3);
  EXPECT_EQ(m.catalogFileCount(), 3);

  EXPECT_EQ(AppModel::protectiveCopySuggestionText(),
            "Part of this card isn't reading reliably. Make a protective copy first, free, then scan the copy.");
}

TEST(AppModelState, ImplementsTheResultsView) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  // The same model is used through its results-view interface, so the checks go through that
  // interface's members.
  const ResultsModelView& view = *model;
  EXPECT_EQ(view.stage(), ResultsModelView::Stage::picker);
  EXPECT_EQ(view.listing(), std::nullopt);
  EXPECT_TRUE(view.canStartMediaWork());
  EXPECT_TRUE(view.canContinueResultFileAction());
  // No open source: nothing to report on.
  Access::setStage(*model, ResultsModelView::Stage::results);
  Access::setFiles(*model, FileList::of(modelFiles(1, 2)));
  // The stage and the files are set, but no source is open, so there is nothing to report on.
  EXPECT_FALSE(view.canExportReport());
}

}  // namespace
}  // namespace kestrune
