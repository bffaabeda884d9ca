/*
 * Covers refreshDisks. The listing runs on the device-refresh queue, and its result is merged on
 * the main thread. The merge puts enumerator cards first and the model's own file sources after
 * them, repairs the selection, starts a new saved-scan lookup and clears the picker notice and
 * resumable summary. Once quitting has begun or the model is reserved for an update, no refresh
 * starts and a listing that arrives later is not merged. The tests drive the two halves apart:
 * syncing the queue finishes the listing, and pumping the main executor performs the merge.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::ModelTestEnvironment;
using testing::testCard;

// An opened raw image as the picker lists it; nothing on disk is needed to list one.
RemovableDisk testImage(const std::string& name) {
  // Only the URL and lengths are filled in, enough for the picker to list the image.
  RawImageSource source;
  source.url = "/images/" + name + ".img";
  source.payloadLength = 8ULL << 20;
  source.fileSize = source.payloadLength;
  return RemovableDisk(FileSourceDescriptor{.url = source.url, .kind = FileSourceDescriptor::RawImage{source}});
}

std::vector<std::string> ids(const std::vector<RemovableDisk>& disks) {
  std::vector<std::string> out;
  for (const auto& disk : disks) out.push_back(disk.id);
  return out;
}

// Keeps only refresh request and completion events, in logged order, so tests can count and
// compare them.
std::vector<DiagnosticRecord> refreshRecords(const ModelTestEnvironment& env) {
  std::vector<DiagnosticRecord> out;
  for (const auto& record : env.diagnostics->records()) {
    if (record.event == DiagnosticEvent::deviceRefreshRequested ||
        record.event == DiagnosticEvent::deviceRefreshCompleted) {
      out.push_back(record);
    }
  }
  return out;
}

// Runs the listing on the device-refresh queue to its end, then the merge on the main thread.
// Waiting on that queue from the test thread is safe: the listing never asks the main thread.
void finishRefresh(ModelTestEnvironment& env, AppModel& model) {
  // An empty sync returns only after everything queued before it on this serial queue has run.
  Access::queues(model).deviceRefresh.sync([] {});
  env.pump();
}

TEST(AppModelDisks, RefreshListsCardsThenFileSourcesAndSelectsTheFirst) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const RemovableDisk image = testImage("holiday");
  Access::setFileSources(*model, {image});
  Access::setPickerNotice(*model, "an earlier notice");
  Access::setResumableSummary(*model, AppModel::ResumableSummary{});
  // The lookup token is kept so a new lookup can be detected after the merge.
  const auto tokenBefore = Access::activeSessionLookup(*model);

  // The enumerator's own file-backed entries are not shown: the model's file sources are.
  RemovableDisk listedImage = testImage("listed-by-the-enumerator");
  // The enumerator lists a file-backed entry among its cards. The expected list drops it and
  // appends the model's own image instead.
  env.enumerator.setDisks({testCard("sdb"), listedImage, testCard("sdc")});
  model->refreshDisks();
  EXPECT_TRUE(model->disks().empty()) << "merged on the main thread only";
  finishRefresh(env, *model);

  EXPECT_EQ(env.enumerator.calls(), 1);
  EXPECT_EQ(ids(model->disks()), (std::vector<std::string>{"sdb", "sdc", image.id}));
  EXPECT_EQ(model->selectedDiskID(), "sdb");
  EXPECT_NE(Access::activeSessionLookup(*model), tokenBefore) << "a new saved-scan lookup";
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_EQ(model->resumableSummary(), std::nullopt);
  // The completion record's last field is 3, matching the two cards and one image merged.
  EXPECT_EQ(refreshRecords(env),
            (std::vector<DiagnosticRecord>{{DiagnosticEvent::deviceRefreshRequested, std::nullopt, std::nullopt},
                                           {DiagnosticEvent::deviceRefreshCompleted, std::nullopt, 3}}));
}

TEST(AppModelDisks, RefreshesAreAppliedInTheOrderTheyArrive) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  env.enumerator.setDisks({testCard("sdb")});
  model->refreshDisks();
  // The first listing finishes before the second is queued, but neither merge runs until the pump.
  // The second list must win because merges apply in arrival order.
  Access::queues(*model).deviceRefresh.sync([] {});
  env.enumerator.setDisks({testCard("sdc")});
  model->refreshDisks();
  finishRefresh(env, *model);
  EXPECT_EQ(env.enumerator.calls(), 2) << "not coalesced";
  EXPECT_EQ(ids(model->disks()), std::vector<std::string>{"sdc"});
  EXPECT_EQ(model->selectedDiskID(), "sdc");
}

TEST(AppModelDisks, SelectionRepairAcrossRefreshes) {
  const RemovableDisk first = testImage("first");
  const RemovableDisk second = testImage("second");

  // References to the per-case environment and model, handed to each case's hooks.
  struct Fixture {
    ModelTestEnvironment& env;
    AppModel& model;
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;      // before the refresh is asked for
    std::vector<RemovableDisk> listed;          // what the enumerator answers
    std::function<void(Fixture&)> beforeMerge;  // after the listing, before its merge
    std::vector<std::string> disks;
    std::optional<std::string> selected;
    bool lookupAgain;         // a new saved-scan lookup token
    bool noticeKept;          // picker notice and copy suggestion survive
    bool completionRecorded;  // "device_refresh_completed" logged
  };
  // Builds an arrange step that selects the given id and then sets a notice and a copy suggestion,
  // so each case can tell whether the merge kept them.
  const auto select = [](std::string id) {
    return [id](Fixture& f) {
      f.model.setSelectedDiskID(id);
      Access::setPickerNotice(f.model, "notice");
      Access::setProtectiveCopySuggestion(f.model, true);
    };
  };
  // Reading the rows: the repair keeps the old selection if it is still listed, else takes the
  // first entry, else selects nothing. Notice and suggestion survive only when the selection is
  // kept. A merge blocked by quitting or a reservation changes nothing, starts no lookup and logs
  // no completion.
  const Case cases[] = {
      {"no card and two opened images: the first image is selected",
       [&](Fixture& f) {
         Access::setFileSources(f.model, {first, second});
       },
       {},
       nullptr,
       {first.id, second.id},
       first.id,
       true,
       false,
       true},
      {"the selected card vanishes: the first remaining entry is selected and looked up",
       [&](Fixture& f) {
         Access::setDisks(f.model, {testCard("sdb"), testCard("sdc")});
         select("sdc")(f);
       },
       {testCard("sdb")},
       nullptr,
       {"sdb"},
       "sdb",
       true,
       false,
       true},
      {"a still-present selection is kept, looked up again, its notice and suggestion kept",
       [&](Fixture& f) {
         Access::setDisks(f.model, {testCard("sdb"), testCard("sdc")});
         select("sdc")(f);
       },
       {testCard("sdc"), testCard("sdd")},
       nullptr,
       {"sdc", "sdd"},
       "sdc",
       true,
       true,
       true},
      {"a card that reappears is listed first; the selected file source stays selected",
       [&](Fixture& f) {
         Access::setFileSources(f.model, {first});
         Access::setDisks(f.model, {first});
         select(first.id)(f);
       },
       {testCard("sdb")},
       nullptr,
       {"sdb", first.id},
       first.id,
       true,
       true,
       true},
      {"a list that arrives after quitting began changes nothing",
       [&](Fixture& f) {
         Access::setDisks(f.model, {testCard("sdb")});
         select("sdb")(f);
       },
       {testCard("sdc")},
       [](Fixture& f) { Access::terminationPreparationStarted(f.model) = true; },
       {"sdb"},
       "sdb",
       false,
       true,
       false},
      {"a list that arrives while reserved for an update changes nothing",
       [&](Fixture& f) {
         Access::setDisks(f.model, {testCard("sdb")});
         select("sdb")(f);
         // The selection's saved-scan lookup keeps the meta queue busy for a moment.
         ASSERT_TRUE(f.env.pumpUntil([&] { return !Access::queues(f.model).meta.hasOutstandingWork(); }));
       },
       {testCard("sdc")},
       [](Fixture& f) { ASSERT_TRUE(f.model.reserveForUpdateInstallation()); },
       {"sdb"},
       "sdb",
       false,
       true,
       false},
      {"an empty list with nothing opened selects nothing",
       [&](Fixture& f) {
         Access::setDisks(f.model, {testCard("sdb")});
         select("sdb")(f);
       },
       {},
       nullptr,
       {},
       std::nullopt,
       true,
       false,
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment and model per case keeps enumerator calls and diagnostic records from
    // carrying over.
    ModelTestEnvironment env;
    auto model = env.makeModel();
    Fixture fixture{env, *model};
    c.arrange(fixture);
    const auto token = Access::activeSessionLookup(*model);
    env.enumerator.setDisks(c.listed);
    model->refreshDisks();
    // Finishing the listing before the beforeMerge hook lets a case change the model between
    // listing and merge.
    Access::queues(*model).deviceRefresh.sync([] {});
    if (c.beforeMerge) c.beforeMerge(fixture);
    env.pump();

    EXPECT_EQ(ids(model->disks()), c.disks);
    EXPECT_EQ(model->selectedDiskID(), c.selected);
    EXPECT_EQ(Access::activeSessionLookup(*model) != token, c.lookupAgain);
    EXPECT_EQ(model->pickerNotice().has_value(), c.noticeKept);
    EXPECT_EQ(model->protectiveCopySuggestion(), c.noticeKept);
    const auto records = refreshRecords(env);
    // The request is always logged; a second record appears only when the merge ran.
    EXPECT_EQ(records.size(), c.completionRecorded ? 2U : 1U);
  }
}

TEST(AppModelDisks, NoRefreshStartsWhileQuittingOrReserved) {
  // Both blocks are tried; each must stop refreshDisks before any listing or log entry.
  for (const bool quitting : {true, false}) {
    ModelTestEnvironment env;
    auto model = env.makeModel();
    if (quitting) {
      Access::terminationPreparationStarted(*model) = true;
    } else {
      ASSERT_TRUE(model->reserveForUpdateInstallation());
    }
    model->refreshDisks();
    Access::queues(*model).deviceRefresh.sync([] {});
    env.pump();
    EXPECT_EQ(env.enumerator.calls(), 0);
    EXPECT_TRUE(refreshRecords(env).empty());
  }
}

// Reselecting the same id still restarts the saved-scan lookup and clears notice and summary; only
// the copy suggestion depends on the id changing.
TEST(AppModelDisks, AssigningTheSameSelectionClearsTheNoticeButKeepsTheSuggestion) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  Access::setDisks(*model, {testCard("sdb")});
  model->setSelectedDiskID("sdb");
  Access::setPickerNotice(*model, "notice");
  Access::setResumableSummary(*model, AppModel::ResumableSummary{});
  Access::setProtectiveCopySuggestion(*model, true);
  const auto token = Access::activeSessionLookup(*model);

  model->setSelectedDiskID("sdb");
  EXPECT_NE(Access::activeSessionLookup(*model), token);
  EXPECT_EQ(model->pickerNotice(), std::nullopt);
  EXPECT_EQ(model->resumableSummary(), std::nullopt);
  EXPECT_TRUE(model->protectiveCopySuggestion()) << "only a different selection drops the suggestion";

  // During storage maintenance the summary is still cleared.
  Access::setIsStorageMaintenanceActive(*model, true);
  Access::setResumableSummary(*model, AppModel::ResumableSummary{});
  model->setSelectedDiskID(std::nullopt);
  EXPECT_EQ(model->resumableSummary(), std::nullopt);
  EXPECT_FALSE(model->protectiveCopySuggestion());
}

TEST(AppModelDisks, ARefreshStillListingDoesNotKeepTheModelAlive) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  std::weak_ptr<AppModel> weak = model;
  env.enumerator.setDisks({testCard("sdb")});
  model->refreshDisks();
  model.reset();  // joins the device-refresh queue; the posted merge finds no model
  EXPECT_TRUE(weak.expired());
  env.pump();
  // The listing still ran once, though its merge had no model to apply to.
  EXPECT_EQ(env.enumerator.calls(), 1);
}

}  // namespace
}  // namespace kestrune
