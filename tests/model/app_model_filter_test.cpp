#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalog/catalog_filter.hpp"
#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Access = AppModelTestAccess;
using testing::Gate;
using testing::modelFile;
using testing::ModelTestEnvironment;

// A photo listed under a name, so that search and name order have something to work on.
SharedRecoveredFile named(std::int64_t index, std::string name, std::string ext = "jpg") {
  auto file = std::make_shared<RecoveredFile>(*modelFile(index, std::move(ext)));
  file->origin = RecoveredFileOrigin::listedLive;
  file->originalName = std::move(name);
  file->originalFolder = "DCIM/100CANON";
  return file;
}

std::vector<std::int64_t> indices(const std::vector<SharedRecoveredFile>& files) {
  std::vector<std::int64_t> out;
  for (const auto& file : files) out.push_back(file->index);
  return out;
}

class AppModelFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    model = env.makeModel();
    subscription = model->changes().subscribe([this](ModelProperty property) {
      if (property == ModelProperty::displayedFilesCache) ++published;
      if (property == ModelProperty::catalogSummary) ++summaries;
    });
    // Long after the model was made, so that the first request meets no cool-down.
    env.advance(1s);
  }

  // Lets the filter queue finish what it holds, then publishes on the main thread. Waiting on
  // that queue from the test thread is safe: a filter run never asks the main thread.
  void settleFilter() {
    Access::queues(*model).filter.sync([] {});
    env.pump();
  }
  void settleSummary() {
    Access::queues(*model).catalogSummary.sync([] {});
    env.pump();
  }
  // Holds the filter queue until the gate opens.
  std::shared_ptr<Gate> holdFilterQueue() {
    auto gate = Gate::make();
    Access::queues(*model).filter.async([gate] { gate->pass(); });
    EXPECT_TRUE(gate->waitForWaiting(1));
    return gate;
  }
  std::chrono::steady_clock::time_point now() const { return env.main->clock().now(); }

  // IMG_0005 … IMG_0001, then a beach photo, a CR2 and a HEIC.
  void installSmallCatalog() {
    std::vector<SharedRecoveredFile> files;
    for (std::int64_t i = 1; i <= 5; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "IMG_%04lld.JPG", static_cast<long long>(6 - i));
      files.push_back(named(i, name));
    }
    files.push_back(named(6, "beach.jpg"));
    files.push_back(named(7, "RAW_0001.CR2", "cr2"));
    files.push_back(named(8, "IMG_9999.HEIC", "heic"));
    Access::setFiles(*model, FileList::of(files));
    settleFilter();
    settleSummary();
    env.advance(1s);  // past the cool-down of that run
  }

  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ChangeHub::Subscription> subscription;
  int published = 0;
  int summaries = 0;
};

TEST_F(AppModelFilter, TwoRequestsFiftyMillisecondsApartPublishOnlyTheSecondAfterTheCoolDown) {
  installSmallCatalog();
  const int before = published;
  const auto gate = holdFilterQueue();

  const auto t0 = now();
  model->setSearchText("img_0");
  EXPECT_EQ(Access::lastFilterFire(*model), t0) << "the first starts at once";
  env.advance(50ms);
  model->setSearchText("beach");
  EXPECT_EQ(Access::lastFilterFire(*model), t0) << "a delayed run leaves the fire time";
  EXPECT_EQ(Access::filterRunsInFlight(*model), 1U) << "the first gave way";

  gate->open();
  settleFilter();
  EXPECT_EQ(published, before) << "the first run was withdrawn";
  env.advance(199ms);  // t0 + 249 ms
  settleFilter();
  EXPECT_EQ(published, before);
  env.advance(1ms);  // t0 + 250 ms: 0.2 s after the second request
  settleFilter();
  EXPECT_EQ(published, before + 1);
  EXPECT_EQ(indices(model->displayedFilesCache()), std::vector<std::int64_t>{6});
  EXPECT_EQ(Access::lastFilterFire(*model), t0);
  EXPECT_EQ(Access::filterRunsInFlight(*model), 0U);
}

TEST_F(AppModelFilter, ARequestAfterTheCoolDownStartsAtOnceAndDropsTheWaitingOne) {
  installSmallCatalog();
  const int before = published;
  const auto t0 = now();
  model->setSearchText("img");
  settleFilter();
  EXPECT_EQ(published, before + 1);

  env.advance(100ms);
  model->setSearchText("raw");  // waits until t0 + 300 ms
  settleFilter();
  EXPECT_EQ(published, before + 1);
  env.advance(150ms);  // t0 + 250 ms
  model->setSearchText("heic");
  EXPECT_EQ(Access::lastFilterFire(*model), t0 + 250ms);
  settleFilter();
  EXPECT_EQ(published, before + 2);
  EXPECT_EQ(indices(model->displayedFilesCache()), std::vector<std::int64_t>{8});

  env.advance(100ms);  // past the withdrawn run's time
  settleFilter();
  EXPECT_EQ(published, before + 2);
  EXPECT_EQ(indices(model->displayedFilesCache()), std::vector<std::int64_t>{8});
}

TEST_F(AppModelFilter, AnImmediateRequestNeverWaits) {
  installSmallCatalog();
  model->setSearchText("img");  // fires now: the cool-down starts
  settleFilter();
  const int before = published;
  Access::scheduleFilter(*model, false);
  settleFilter();
  EXPECT_EQ(published, before) << "an ordinary request waits";
  Access::scheduleFilter(*model, true);
  EXPECT_EQ(Access::lastFilterFire(*model), now());
  settleFilter();
  EXPECT_EQ(published, before + 1);
}

TEST_F(AppModelFilter, AResultForAnEndedMediaSessionIsDropped) {
  const std::vector<std::pair<const char*, std::function<void(AppModel&)>>> endings = {
      {"a new media generation began", [](AppModel& m) { ASSERT_TRUE(Access::beginMediaGeneration(m)); }},
      {"publication closed", [](AppModel& m) { Access::filterPublicationGenerationField(m) = std::nullopt; }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    model = env.makeModel();
    subscription = model->changes().subscribe([this](ModelProperty property) {
      if (property == ModelProperty::displayedFilesCache) ++published;
      if (property == ModelProperty::catalogSummary) ++summaries;
    });
    ASSERT_TRUE(Access::beginMediaGeneration(*model));
    published = summaries = 0;
    const auto filterGate = holdFilterQueue();
    const auto summaryGate = Gate::make();
    Access::queues(*model).catalogSummary.async([summaryGate] { summaryGate->pass(); });
    ASSERT_TRUE(summaryGate->waitForWaiting(1));

    Access::setFiles(*model, FileList::of(testing::modelFiles(1, 4)));
    Access::scheduleFilter(*model, true);
    end(*model);
    const int summariesBefore = summaries;  // a new generation publishes its empty summary itself
    filterGate->open();
    summaryGate->open();
    settleFilter();
    settleSummary();
    EXPECT_EQ(published, 0);
    EXPECT_EQ(summaries, summariesBefore);
    EXPECT_TRUE(model->displayedFilesCache().empty());
    EXPECT_EQ(model->catalogSummary().total, 0);
  }
}

TEST_F(AppModelFilter, TheRevisionMovesWithTheDisplayedOrderOnly) {
  installSmallCatalog();
  EXPECT_EQ(indices(model->displayedFilesCache()), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Access::displayedFileIDs(*model).size(), 8U);
  const auto revision = model->displayedFilesRevision();
  EXPECT_EQ(revision, 1U);

  struct Step {
    const char* name;
    std::function<void(AppModel&)> change;
    std::vector<std::int64_t> shown;
    bool bumps;
  };
  const Step steps[] = {
      {"name order reverses the camera's numbers",
       [](AppModel& m) { m.setSortOrder(SortOrder::name); },
       {6, 5, 4, 3, 2, 1, 8, 7},
       true},
      {"the same order again", [](AppModel& m) { m.setSortOrder(SortOrder::name); }, {6, 5, 4, 3, 2, 1, 8, 7}, false},
      {"a search that keeps every file", [](AppModel& m) { m.setSearchText("DCIM"); }, {6, 5, 4, 3, 2, 1, 8, 7}, false},
      {"a type filter that narrows",
       [](AppModel& m) {
         m.setTypeFilter({"heic", "cr2"});
       },
       {8, 7},
       true},
      {"back to discovery order",
       [](AppModel& m) {
         m.clearResultFilters();
         m.setSortOrder(SortOrder::discovery);
       },
       {1, 2, 3, 4, 5, 6, 7, 8},
       true},
  };
  std::uint64_t expected = revision;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = published;
    step.change(*model);
    env.advance(1s);
    settleFilter();
    EXPECT_EQ(published, before + 1);
    EXPECT_EQ(indices(model->displayedFilesCache()), step.shown);
    expected += step.bumps ? 1 : 0;
    EXPECT_EQ(model->displayedFilesRevision(), expected);
  }
}

TEST_F(AppModelFilter, TheLineageCountsTheRecordsEachPublicationKeeps) {
  installSmallCatalog();
  const auto start = model->displayedFilesLineage();
  struct Step {
    const char* name;
    std::function<void(AppModel&)> change;
    std::size_t kept;
  };
  const Step steps[] = {
      {"a scan appends two files",
       [](AppModel& m) {
         const std::vector<SharedRecoveredFile> batch{named(9, "IMG_0100.JPG"), named(10, "IMG_0101.JPG")};
         Access::setFiles(m, m.files().appending(batch));
       },
       8},
      {"name order moves the first file", [](AppModel& m) { m.setSortOrder(SortOrder::name); }, 0},
      {"the same order again", [](AppModel& m) { m.setSortOrder(SortOrder::name); }, 10},
      {"a type filter drops the last two", [](AppModel& m) { m.setTypeFilter({"jpg"}); }, 8},
  };
  std::uint64_t publication = start.publication;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*model);
    env.advance(1s);
    settleFilter();
    EXPECT_EQ(model->displayedFilesLineage(), (AppModel::DisplayedFilesLineage{++publication, step.kept}));
  }
}

TEST_F(AppModelFilter, ClearingTheFiltersLeavesTheOrderAndOneRun) {
  installSmallCatalog();
  model->setSortOrder(SortOrder::size);
  model->setSearchText("img");
  model->setCameraFilter({"Canon"});
  model->setShowOnlyIntact(true);
  env.advance(1s);
  settleFilter();
  const int before = published;
  model->clearResultFilters();
  EXPECT_EQ(model->sortOrder(), SortOrder::size);
  EXPECT_FALSE(model->hasResultFilters());
  EXPECT_EQ(Access::filterRunsInFlight(*model) - Access::filterRunsBegun(*model), 1U) << "one waiting run";
  env.advance(1s);
  settleFilter();
  EXPECT_EQ(published, before + 1);
  EXPECT_EQ(model->displayedFilesCache().size(), 8U);
}

TEST_F(AppModelFilter, WhatTheScreensReadOfTheFilters) {
  installSmallCatalog();
  struct Case {
    const char* name;
    std::function<void(AppModel&)> set;
    bool hasFilters;
    bool narrows;
  };
  const Case cases[] = {
      {"nothing", [](AppModel&) {}, false, false},
      {"three spaces", [](AppModel& m) { m.setSearchText("   "); }, true, false},
      {"a sort order alone", [](AppModel& m) { m.setSortOrder(SortOrder::name); }, false, false},
      {"intact only while scanning",
       [](AppModel& m) {
         Access::setIsScanning(m, true);
         m.setShowOnlyIntact(true);
       },
       true, false},
      {"intact only after the scan", [](AppModel& m) { m.setShowOnlyIntact(true); }, true, true},
      {"an origin", [](AppModel& m) { m.setOriginFilter({RecoveredFileOrigin::carved}); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->clearResultFilters();
    model->setSortOrder(SortOrder::discovery);
    Access::setIsScanning(*model, false);
    c.set(*model);
    env.advance(1s);
    settleFilter();
    EXPECT_EQ(model->hasResultFilters(), c.hasFilters);
    EXPECT_EQ(model->filtersNarrowCatalog(), c.narrows);
    const auto visible = indices(model->visibleFiles());
    if (c.narrows) {
      EXPECT_EQ(visible, indices(model->displayedFilesCache()));
    } else {
      EXPECT_EQ(visible, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "the catalog, in discovery order";
    }
  }
  // While scanning, intact-only hides nothing: no file has been checked yet.
  model->clearResultFilters();
  Access::setIsScanning(*model, true);
  model->setShowOnlyIntact(true);
  env.advance(1s);
  settleFilter();
  EXPECT_EQ(model->displayedFilesCache().size(), 8U);
}

// Readings merged batch by batch while a camera filter and intact-only are set: the filter's
// kept keys learn each batch's changes from comparing the map with the one before, and after
// every merge the displayed list equals a fresh compute over the same catalog and metadata.
TEST_F(AppModelFilter, EachMergedBatchIsSeenByTheFilterAsAFreshComputeSeesIt) {
  ASSERT_TRUE(Access::beginMediaGeneration(*model));
  installSmallCatalog();
  const auto reading = [](std::optional<std::string> camera, Integrity integrity) {
    return FileMeta{
        .date = std::nullopt, .cameraModel = std::move(camera), .cameraSerial = std::nullopt, .integrity = integrity};
  };
  model->setCameraFilter({"EOS R5"});
  model->setShowOnlyIntact(true);
  env.advance(1s);
  settleFilter();

  struct Merge {
    const char* what;
    std::vector<std::pair<std::int64_t, FileMeta>> readings;  // by file index
    std::vector<std::int64_t> shown;                          // in discovery order
  };
  const Merge merges[] = {
      {"first readings",
       {{1, reading("EOS R5", Integrity::intact)},
        {2, reading("EOS R5", Integrity::intact)},
        {3, reading("EOS R5", Integrity::partial)},
        {6, reading("Z6", Integrity::intact)}},
       {1, 2}},
      {"a camera replaced", {{2, reading("Z6", Integrity::intact)}}, {1}},
      {"a reading without a verdict keeps the one before", {{1, reading(std::nullopt, Integrity::unknown)}}, {1}},
      {"a verdict replaced and a new file",
       {{3, reading("EOS R5", Integrity::intact)}, {7, reading("EOS R5", Integrity::intact)}},
       {1, 3, 7}},
      {"the same readings again", {{3, reading("EOS R5", Integrity::intact)}}, {1, 3, 7}},
  };
  for (const Merge& merge : merges) {
    SCOPED_TRACE(merge.what);
    std::unordered_map<Uuid, FileMeta> readings;
    for (const auto& [index, meta] : merge.readings) readings.emplace(modelFile(index)->id, meta);
    Access::mergeReadings(*model, readings);
    env.advance(1s);
    settleFilter();

    std::vector<std::int64_t> shown;
    for (const auto& file : model->displayedFilesCache()) shown.push_back(file->index);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, merge.shown);
    CatalogFilter::Inputs inputs;
    inputs.files = model->files().toVector();
    inputs.meta = model->meta();
    inputs.cameras = model->cameraFilter();
    inputs.onlyIntact = true;
    inputs.sort = model->sortOrder();
    const auto fresh = CatalogFilter::compute(inputs, nullptr, [] { return false; });
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->files, model->displayedFilesCache());
  }
}

TEST_F(AppModelFilter, TheSummaryCountsTheCatalogAndDropsWhatIsStale) {
  // An empty catalog publishes the empty summary at once, even with publication closed.
  Access::filterPublicationGenerationField(*model) = std::nullopt;
  CatalogSummary nonEmpty;
  nonEmpty.total = 3;
  Access::setCatalogSummary(*model, nonEmpty);
  const int before = summaries;
  Access::setFiles(*model, FileList());
  EXPECT_EQ(summaries, before + 1);
  EXPECT_EQ(model->catalogSummary(), CatalogSummary{});

  ASSERT_TRUE(Access::beginMediaGeneration(*model));
  installSmallCatalog();
  MetaMap meta;
  meta[modelFile(1)->id] =
      FileMeta{.date = std::nullopt, .cameraModel = "EOS R5", .cameraSerial = "11", .integrity = Integrity::intact};
  meta[modelFile(2)->id] =
      FileMeta{.date = std::nullopt, .cameraModel = "EOS R5", .cameraSerial = "11", .integrity = Integrity::failed};
  Access::setMeta(*model, std::make_shared<const MetaMap>(std::move(meta)));
  settleSummary();
  EXPECT_EQ(model->integritySummary(), (AppModel::IntegritySummary{1, 2, 8}));
  EXPECT_EQ(model->catalogSummary().typeCounts.at("jpg"), 6);
  EXPECT_EQ(model->cameraDisplayName("EOS R5 \u00B7 SN 11"), "EOS R5 \u00B7 SN 11");
  EXPECT_EQ(model->cameraDisplayName("Nikon Z6"), "Nikon Z6") << "a key the summary does not know";

  // A summary that arrives after the media session ended is not shown.
  const auto gate = Gate::make();
  Access::queues(*model).catalogSummary.async([gate] { gate->pass(); });
  ASSERT_TRUE(gate->waitForWaiting(1));
  Access::setFiles(*model, model->files().appending(testing::modelFiles(100, 2)));
  Access::filterPublicationGenerationField(*model) = std::nullopt;
  gate->open();
  settleSummary();
  EXPECT_EQ(model->catalogSummary().total, 8);
}

// Files streaming in during a scan: a batch every 50 ms of virtual time while a search and name
// order are set. Each batch that comes after the cool-down starts a run at once; the next batch
// only grows the catalog, so the running computation is left to finish. The test waits for that
// run to begin before sending the next batch, and for a publication before each window of 0.2 s
// closes, without moving the clock: were the running computation cancelled by the next batch,
// nothing would be published until the clock moved on.
TEST_F(AppModelFilter, FilesStreamingInArePublishedInEveryWindowAndTheEndEqualsAFreshCompute) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The same interleavings on a fifth of the catalog: a sanitized filter run is many times slower.
  constexpr std::int64_t kTotal = 20'000;
#else
  constexpr std::int64_t kTotal = 100'000;
#endif
  constexpr std::int64_t kBatch = 256;
  std::vector<SharedRecoveredFile> all;
  all.reserve(kTotal);
  for (std::int64_t i = 1; i <= kTotal; ++i) {
    char name[24];
    // Camera counters that wrap, so that name order differs from discovery order.
    std::snprintf(name, sizeof name, "IMG_%04lld.JPG", static_cast<long long>((i * 7919) % 10'000));
    all.push_back(named(i, name));
  }
  ASSERT_TRUE(Access::beginMediaGeneration(*model));
  model->setSearchText("img_1");
  model->setSortOrder(SortOrder::name);
  env.advance(1s);
  settleFilter();

  int windowStart = published;
  int windows = 0;
  std::size_t appended = 0;
  for (std::int64_t batch = 0; appended < all.size(); ++batch) {
    env.advance(50ms);
    const std::size_t count = std::min<std::size_t>(kBatch, all.size() - appended);
    const auto before = Access::lastFilterFire(*model);
    Access::setFiles(*model, model->files().appending(std::span(all).subspan(appended, count)));
    appended += count;
    const bool fired = Access::lastFilterFire(*model) != before;
    // At most one run waits; the rest have begun (one computing, any others on their way).
    ASSERT_LE(Access::filterRunsInFlight(*model) - Access::filterRunsBegun(*model), 1U);
    if (fired) {
      ASSERT_TRUE(env.pumpUntil([&] { return Access::newestFilterRunBegun(*model); }));
    }
    if (batch % 4 == 3) {
      ASSERT_TRUE(env.pumpUntil([&] { return published > windowStart; }, 30s))
          << "nothing published in the window ending at batch " << batch;
      windowStart = published;
      ++windows;
    }
  }
  EXPECT_EQ(windows, (kTotal + kBatch - 1) / kBatch / 4);

  env.advance(1s);
  ASSERT_TRUE(env.pumpUntil([&] { return Access::filterRunsInFlight(*model) == 0; }, 30s));
  settleFilter();
  CatalogFilter::Inputs inputs;
  inputs.files = all;
  inputs.search = "img_1";
  inputs.sort = SortOrder::name;
  const auto fresh = CatalogFilter::compute(inputs, nullptr, [] { return false; });
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(model->displayedFilesCache(), fresh->files);
  EXPECT_GE(fresh->files.size(), static_cast<std::size_t>(kTotal / 10));

  settleSummary();
  ASSERT_TRUE(env.pumpUntil([&] { return Access::summaryRunsInFlight(*model) == 0; }, 30s));
  EXPECT_EQ(model->catalogSummary().total, kTotal);
}

TEST_F(AppModelFilter, AChangeOfChoicesDuringTheStreamCancelsTheRunningComputation) {
  std::vector<SharedRecoveredFile> all;
  for (std::int64_t i = 1; i <= 20'000; ++i) all.push_back(named(i, "IMG_" + std::to_string(i % 9973) + ".JPG"));
  model->setSortOrder(SortOrder::name);
  env.advance(1s);
  settleFilter();
  const int before = published;
  const auto gate = holdFilterQueue();
  Access::setFiles(*model, FileList::of(all));  // starts at once, waits behind the gate
  env.advance(50ms);
  Access::setFiles(*model, model->files().appending(std::vector{named(30'000, "late.jpg")}));
  EXPECT_EQ(Access::filterRunsInFlight(*model), 1U) << "the waiting run gave way to the grown catalog";
  gate->open();
  env.advance(200ms);  // the grown catalog's run goes to the queue

  // Begun, and computing or done, but not published: the main thread is not pumped meanwhile.
  while (!Access::newestFilterRunBegun(*model)) std::this_thread::sleep_for(1ms);
  model->setSearchText("IMG_1");  // typing cancels it, along with anything waiting
  EXPECT_EQ(Access::filterRunsInFlight(*model), 1U);
  EXPECT_EQ(Access::filterRunsBegun(*model), 0U);
  env.advance(1s);
  settleFilter();
  EXPECT_EQ(published, before + 1) << "only the search's result is shown";
  ASSERT_FALSE(model->displayedFilesCache().empty());
  for (const auto& file : model->displayedFilesCache()) EXPECT_TRUE(file->originalName->starts_with("IMG_1"));
}

}  // namespace
}  // namespace kestrune
