/*
 * Tests AppModel::openFiles, which copies the selected recovered files out of the source into the
 * preview store, asks the desktop to open each copy, and reports the result as a status sentence
 * and a results toast. OpenModel sets up a state in which requests are accepted, and settle pumps
 * the environment until no batch is in flight. One test checks the sentence builder on its own.
 * The others drive whole batches through desktop refusals, failed reads, the selection limits,
 * batches overtaken mid-copy, refused calls and the order of two batches.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::Gate;
using testing::ModelTestEnvironment;
using testing::ScriptedReader;

// 256 KiB of source bytes, so every offset plus size used below falls inside it: 16384 + 4000, or
// 1029 * 16 + 16 = 16480 for the largest selection.
constexpr std::size_t kSourceBytes = 256 * 1024;
// Starts with a space so it follows the previous sentence directly. In the cases below it is
// appended exactly when failed is above zero, and always last, even after the limit sentence.
const std::string kHint = " Try recovering unavailable files to separate storage and opening the recovered copies.";

// Each call gets a fresh random id, so two photos at the same offset are still distinct files.
// Size defaults to 4000 bytes.
SharedRecoveredFile photo(std::int64_t index, std::uint64_t offset, std::uint64_t size = 4000) {
  auto file = std::make_shared<RecoveredFile>();
  file->id = Uuid::random();
  file->index = index;
  file->ext = "jpg";
  file->deviceOffset = offset;
  file->size = size;
  return file;
}

// A model showing results of a source open in a current generation.
struct OpenModel {
  // The constructor begins a generation, installs a reader over patterned bytes (seed 5) wrapped
  // in a read watchdog, and enters the results stage. Tests that want a refusal undo one of these
  // afterwards.
  OpenModel() : model(env.makeModel()) {
    Access::beginMediaGeneration(*model);
    source = ScriptedReader::make(testing::MemoryReader::make(testing::patternedBytes(kSourceBytes, 5)));
    Access::reader(*model) =
        std::make_shared<WatchdogReader>(source, kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
    Access::setStage(*model, AppModel::Stage::results);
  }

  // Returns pumpUntil's own answer, so a batch that never drains makes the ASSERT fail instead of
  // the test hanging.
  bool settle() {
    return env.pumpUntil([&] { return Access::batchOpenInFlight(*model) == 0; });
  }

  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<ScriptedReader> source;
};

TEST(AppModelOpenFiles, OutcomeSentences) {
  const std::string limit6 =
      "6 selected files were not opened because the selection is too large to open at once. Open them in smaller "
      "groups.";
  // A single limited file gets singular wording and different advice ("on its own or with fewer
  // files") from the plural "smaller groups".
  EXPECT_EQ(AppModel::openBatchLimitMessage(1),
            "1 selected file was not opened because the selection is too large to open at once. Open it on its own or "
            "with fewer files.");
  EXPECT_EQ(AppModel::openBatchLimitMessage(6), limit6);

  // refused defaults to 0 and comes last, so the earlier rows can leave it out of aggregate
  // initialisation. The "of N" total is the sum of all four counts: 1 + 1 + 6 + 2 = 10 in the last
  // row.
  struct Case {
    std::int64_t accepted, failed, limited;
    std::string text;
    std::int64_t refused = 0;
  };
  // With nothing refused, failed or limited the sentence drops "of N". With zero accepted it opens
  // with "No Open requests were accepted." Later sentences follow a fixed order: could not be
  // opened, no application, limit, then the hint.
  const Case cases[] = {
      {1, 0, 0, "Open requested for 1 selected file."},
      {5, 0, 0, "Open requested for 5 selected files."},
      {2, 1, 0, "Open requested for 2 of 3 selected files. 1 selected file could not be opened." + kHint},
      {2, 3, 0, "Open requested for 2 of 5 selected files. 3 selected files could not be opened." + kHint},
      {1024, 0, 6, "Open requested for 1024 of 1030 selected files. " + limit6},
      {0, 1, 0, "No Open requests were accepted. 1 selected file could not be opened." + kHint},
      {0, 0, 6, "No Open requests were accepted. " + limit6},
      {3, 2, 6, "Open requested for 3 of 11 selected files. 2 selected files could not be opened. " + limit6 + kHint},
      // Copies made, but no application of the desktop took them: the card is not blamed.
      {0, 0, 0, "No Open requests were accepted. No application could open 1 selected file.", 1},
      {0, 0, 0, "No Open requests were accepted. No application could open 4 selected files.", 4},
      {2, 0, 0, "Open requested for 2 of 3 selected files. No application could open 1 selected file.", 1},
      {1, 1, 6,
       "Open requested for 1 of 10 selected files. 1 selected file could not be opened. No application could open 2 "
       "selected files. " +
           limit6 + kHint,
       2},
  };
  // The streamed counts name the failing row, since the rows share one EXPECT.
  for (const Case& c : cases) {
    EXPECT_EQ(AppModel::openBatchOutcomeMessage(c.accepted, c.failed, c.limited, c.refused), c.text)
        << c.accepted << "/" << c.failed << "/" << c.limited << "/" << c.refused;
  }
}

TEST(AppModelOpenFiles, OneConfirmedOpenNamesTheFile) {
  OpenModel m;
  const auto file = photo(7, 4096);
  // The batch is counted as in flight right after the call returns, before any pumping.
  m.model->openFiles({file});
  EXPECT_EQ(Access::batchOpenInFlight(*m.model), 1);
  ASSERT_TRUE(m.settle());

  ASSERT_EQ(m.env.desktop.opened().size(), 1U);
  // The copy the desktop receives lives in the store's folder named "active".
  EXPECT_EQ(m.env.desktop.opened()[0].parent_path().filename(), "active");
  EXPECT_EQ(m.model->statusMessage(), "Open requested for 1 selected file.");
  ASSERT_TRUE(m.model->resultsToast());
  // With one file fully accepted, the toast names it by its suggested name instead of repeating
  // the status sentence.
  EXPECT_EQ(m.model->resultsToast()->text, "Opened " + file->suggestedName() + ".");
  EXPECT_FALSE(m.model->resultsToast()->isError);
}

TEST(AppModelOpenFiles, OpensTheDesktopRefusedSayNoApplicationCouldOpenThem) {
  {
    OpenModel m;
    // The fake desktop refuses one of the requests. opened() still lists all three, since refused
    // requests are recorded too.
    m.env.desktop.refuseOpen(2);
    m.model->openFiles({photo(1, 0), photo(2, 8192), photo(3, 16384)});
    ASSERT_TRUE(m.settle());
    EXPECT_EQ(m.env.desktop.opened().size(), 3U);
    const std::string expected = "Open requested for 2 of 3 selected files. No application could open 1 selected file.";
    EXPECT_EQ(m.model->statusMessage(), expected);
    ASSERT_TRUE(m.model->resultsToast());
    EXPECT_EQ(m.model->resultsToast()->text, expected);
    // Any refusal makes the toast an error carrying the full status sentence.
    EXPECT_TRUE(m.model->resultsToast()->isError);
  }
  {
    // The only file refused: never "Opened …", and the toast is an error.
    OpenModel m;
    // setAnswer(false) makes the desktop refuse every open, so zero requests are accepted.
    m.env.desktop.setAnswer(false);
    m.model->openFiles({photo(1, 0)});
    ASSERT_TRUE(m.settle());
    const std::string expected = "No Open requests were accepted. No application could open 1 selected file.";
    EXPECT_EQ(m.model->statusMessage(), expected);
    ASSERT_TRUE(m.model->resultsToast());
    EXPECT_EQ(m.model->resultsToast()->text, expected);
    EXPECT_TRUE(m.model->resultsToast()->isError);
  }
}

TEST(AppModelOpenFiles, ACopyThatCannotBeMadeIsAFailure) {
  OpenModel m;
  // The second read of the source fails, so one of the three copies cannot be made and never
  // reaches the desktop. That file counts as failed, which brings in kHint.
  m.source->onCall(2, ScriptedReader::Fail{BlockReaderError::readFailed("bad sector")});
  m.model->openFiles({photo(1, 0), photo(2, 8192), photo(3, 16384)});
  ASSERT_TRUE(m.settle());
  EXPECT_EQ(m.env.desktop.opened().size(), 2U);
  EXPECT_EQ(m.model->statusMessage(),
            "Open requested for 2 of 3 selected files. 1 selected file could not be opened." + kHint);
}

TEST(AppModelOpenFiles, ASelectionOverTheLimitsOpensItsLeadingFiles) {
  OpenModel m;
  std::vector<SharedRecoveredFile> files;
  // 1030 files of 16 bytes each, far below any size limit, so only the count limit applies. 1024
  // are opened and 1030 - 1024 = 6 are limited.
  for (int i = 0; i < 1030; ++i) files.push_back(photo(i + 1, static_cast<std::uint64_t>(i) * 16, 16));
  m.model->openFiles(files);
  const std::string limit6 =
      "6 selected files were not opened because the selection is too large to open at once. Open them in smaller "
      "groups.";
  // The limit sentence is set synchronously by openFiles, before any copy runs.
  EXPECT_EQ(m.model->statusMessage(), limit6) << "the limit is said at once";
  // Waits on the copies' progress, not on a total time a loaded machine can exceed: every wait
  // ends with the batch done or with one more copy in the store.
  const auto store = m.env.environment.previewStore;
  ASSERT_TRUE(store);
  while (Access::batchOpenInFlight(*m.model) != 0) {
    // published counts copies added to the store. Each round of the loop requires it to move or
    // the batch to finish.
    const std::int64_t before = store->accounting().published;
    ASSERT_TRUE(m.env.pumpUntil([&] {
      return Access::batchOpenInFlight(*m.model) == 0 || store->accounting().published != before;
    })) << "no copy made progress; "
        << before << " copied";
  }

  const auto opened = m.env.desktop.opened();
  // The leading 1024 files of the selection are opened.
  EXPECT_EQ(opened.size(), 1024U);
  EXPECT_EQ(m.model->statusMessage(), "Open requested for 1024 of 1030 selected files. " + limit6);
  ASSERT_TRUE(m.model->resultsToast());
  EXPECT_EQ(m.model->resultsToast()->text, m.model->statusMessage());
  EXPECT_FALSE(m.model->resultsToast()->isError);
}

TEST(AppModelOpenFiles, AFileOverTheLimitAloneOpensNothing) {
  OpenModel m;
  // A single file of 4 GiB plus one byte exceeds the size limit by itself, so the batch is
  // rejected before anything is queued.
  m.model->openFiles({photo(1, 0, (4ULL << 30) + 1)});
  EXPECT_EQ(Access::batchOpenInFlight(*m.model), 0);
  EXPECT_EQ(m.model->statusMessage(),
            "1 selected file was not opened because the selection is too large to open at once. Open it on its own or "
            "with fewer files.");
  m.env.pump();
  EXPECT_TRUE(m.env.desktop.opened().empty());
  // A batch rejected up front shows no toast, only the status sentence.
  EXPECT_FALSE(m.model->resultsToast());
}

TEST(AppModelOpenFiles, ABatchOvertakenWhileCopyingPublishesNothing) {
  // Each mode overtakes the batch differently: a recovery starting, a return to the picker, or
  // quit preparation beginning.
  const auto overtake = [](OpenModel& m, const char* how) {
    if (std::string(how) == "recovery") Access::setIsRecovering(*m.model, true);
    if (std::string(how) == "back") m.model->backToPicker();
    if (std::string(how) == "quit") Access::terminationPreparationStarted(*m.model) = true;
  };
  for (const char* how : {"recovery", "back", "quit"}) {
    OpenModel m;
    auto gate = Gate::make();
    // Blocks the first source read until the gate opens. waitForWaiting makes sure the copy is
    // under way before the batch is overtaken.
    m.source->onCall(1, ScriptedReader::Block{gate});
    Access::setStatusMessage(*m.model, "before");
    m.model->openFiles({photo(1, 0), photo(2, 8192)});
    ASSERT_TRUE(gate->waitForWaiting(1));
    overtake(m, how);
    gate->open();
    ASSERT_TRUE(m.settle()) << how;
    EXPECT_TRUE(m.env.desktop.opened().empty()) << how;
    EXPECT_FALSE(m.model->resultsToast()) << how;
    // backToPicker may change the status message itself, so the untouched "before" is checked only
    // for the other two modes.
    if (std::string(how) != "back") {
      EXPECT_EQ(m.model->statusMessage(), "before") << how;
    }
  }
}

// Three refused calls in turn: an empty selection, one made while scanning, and one made with no
// reader installed.
TEST(AppModelOpenFiles, RefusedRequestsLeaveNoTrace) {
  OpenModel m;
  m.model->openFiles({});
  Access::setIsScanning(*m.model, true);
  m.model->openFiles({photo(1, 0)});
  Access::setIsScanning(*m.model, false);
  Access::reader(*m.model).reset();
  m.model->openFiles({photo(1, 0)});
  EXPECT_EQ(Access::batchOpenInFlight(*m.model), 0);
  m.env.pump();
  EXPECT_TRUE(m.env.desktop.opened().empty());
  // Refused calls record no openRequested diagnostic and leave no batch in flight.
  EXPECT_FALSE(m.env.diagnostics->contains(DiagnosticEvent::openRequested));
}

TEST(AppModelOpenFiles, TwoBatchesRunInOrder) {
  OpenModel m;
  const auto a = photo(1, 0);
  const auto b = photo(2, 8192);
  m.model->openFiles({a});
  m.model->openFiles({b});
  // A second batch queued while the first runs is counted separately, making two in flight.
  EXPECT_EQ(Access::batchOpenInFlight(*m.model), 2);
  ASSERT_TRUE(m.settle());
  const auto opened = m.env.desktop.opened();
  ASSERT_EQ(opened.size(), 2U);
  // The desktop gets the copies in request order, at the same paths the model keeps in previewURLs
  // for each file id.
  EXPECT_EQ(opened[0], Access::previewURLs(*m.model).at(a->id));
  EXPECT_EQ(opened[1], Access::previewURLs(*m.model).at(b->id));
}

}  // namespace
}  // namespace kestrune
