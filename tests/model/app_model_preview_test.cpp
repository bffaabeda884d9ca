/*
 * Tests requestGridPreviewMaterialization, which copies a recovered file's bytes from the source
 * into the preview store's active folder, and materializedPreviewURL, which looks a finished copy
 * up later. PreviewModel opens a source in a fresh generation over a scripted reader. Its request
 * method hands the model a completion that fills a shared slot, await pumps until the slot is
 * filled, and materialize combines the two while expecting acceptance. Tests check each outcome
 * kind, the limit of one request per file in flight, failures remembered per generation with their
 * status sentence, quarantine of a tampered store, refusal conditions, and the recording of a
 * teardown failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/app_model.hpp"
#include "platform/sha256.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;
using Kind = AppModel::PreviewMaterializationOutcome::Kind;
using Outcome = AppModel::PreviewMaterializationOutcome;
using testing::Gate;
using testing::ModelTestEnvironment;
using testing::ScriptedReader;

// 256 KiB of source bytes, so every offset plus size used below stays inside the source.
constexpr std::size_t kSourceBytes = 256 * 1024;

// No index is set here, unlike the open-files tests. Size defaults to 4000 bytes.
SharedRecoveredFile photo(std::uint64_t offset, std::uint64_t size = 4000) {
  auto file = std::make_shared<RecoveredFile>();
  file->id = Uuid::random();
  file->ext = "jpg";
  file->deviceOffset = offset;
  file->size = size;
  return file;
}

// A model with a source open in a current generation, reading through a scripted reader.
class PreviewModel {
 public:
  PreviewModel() : model(env.makeModel()) { openSource(); }

  // Can be called again to start a new generation with a fresh scripted reader over the same
  // bytes. The stored generation is what later calls invalidate.
  void openSource() {
    generation = *Access::beginMediaGeneration(*model);
    source = ScriptedReader::make(testing::MemoryReader::make(bytes));
    Access::reader(*model) =
        std::make_shared<WatchdogReader>(source, kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  }

  // Asks for a copy; the outcome lands in the returned slot once the completion has run.
  std::shared_ptr<std::optional<Outcome>> request(const SharedRecoveredFile& file, bool* accepted = nullptr) {
    // The slot is shared so the completion may run after request returns. The EXPECT inside fails
    // if the model calls the completion a second time.
    auto slot = std::make_shared<std::optional<Outcome>>();
    const bool queued = model->requestGridPreviewMaterialization(file, [slot](Outcome outcome) {
      EXPECT_FALSE(slot->has_value()) << "the completion runs once";
      *slot = std::move(outcome);
    });
    if (accepted) *accepted = queued;
    return slot;
  }

  // If the pump gives up, that failure is already reported, and deferred is returned only so the
  // test can carry on.
  Outcome await(const std::shared_ptr<std::optional<Outcome>>& slot) {
    EXPECT_TRUE(env.pumpUntil([&] { return slot->has_value(); }));
    return slot->value_or(Outcome::of(Kind::deferred));
  }

  Outcome materialize(const SharedRecoveredFile& file) {
    bool accepted = false;
    auto slot = request(file, &accepted);
    EXPECT_TRUE(accepted);
    return await(slot);
  }

  // Built from cacheHome, the app's folder name and the store's two folder constants, so it
  // follows the constants if they change.
  fs::path activeFolder() const {
    return env.cacheHome() / "thekestrune" / std::string(PreviewTempStore::kRootFolderName) /
           std::string(PreviewTempStore::kActiveFolderName);
  }

  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  Bytes bytes = testing::patternedBytes(kSourceBytes, 3);
  std::shared_ptr<ScriptedReader> source;
  MediaGeneration generation;
};

TEST(AppModelPreview, AReadyCopyIsTheFilesBytesAndIsFoundAgain) {
  PreviewModel m;
  // Offset 8192 and size 5000 give a range that starts well after the source's first bytes.
  const auto file = photo(8192, 5000);
  EXPECT_EQ(m.model->materializedPreviewURL(*file), std::nullopt) << "nothing before a request";

  const Outcome outcome = m.materialize(file);
  ASSERT_EQ(outcome.kind, Kind::ready);
  ASSERT_TRUE(outcome.url);
  EXPECT_EQ(outcome.url->parent_path(), m.activeFolder());
  // Comparing digests proves the copy holds exactly the source bytes 8192 through 13191.
  EXPECT_EQ(Sha256::digest(testing::readFile(*outcome.url)), Sha256::digest(ByteView(m.bytes.data() + 8192, 5000)));
  EXPECT_EQ(m.model->materializedPreviewURL(*file), outcome.url);
  EXPECT_EQ(m.model->materializedPreviewURL(*file), outcome.url);
  EXPECT_TRUE(Access::previewRequestsInFlight(*m.model).empty());

  // Asking again reuses the copy without reading the card.
  const auto reads = m.source->callCount();
  // A second materialize of the same file returns an equal outcome, and the call count shows it
  // did not read the source again.
  EXPECT_EQ(m.materialize(file), outcome);
  EXPECT_EQ(m.source->callCount(), reads);
}

TEST(AppModelPreview, OneRequestPerFileIsInFlight) {
  PreviewModel m;
  auto gate = Gate::make();
  // The first read blocks, holding the first copy in flight while the test makes more requests.
  m.source->onCall(1, ScriptedReader::Block{gate});
  const auto file = photo(0);

  bool accepted = false;
  auto first = m.request(file, &accepted);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(gate->waitForWaiting(1));
  // A second request for a file already in flight is refused. While a copy runs, the model also
  // reports itself busy for update installation.
  auto refused = m.request(file, &accepted);
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(m.model->isBusyForUpdateInstallation());
  // Another file is its own request.
  auto other = m.request(photo(16384), &accepted);
  EXPECT_TRUE(accepted);

  gate->open();
  EXPECT_EQ(m.await(first).kind, Kind::ready);
  EXPECT_EQ(m.await(other).kind, Kind::ready);
  m.env.pump();
  // A refused request is never completed, even after the pumps above.
  EXPECT_FALSE(refused->has_value()) << "a refused request is never completed";
  EXPECT_EQ(m.materialize(file).kind, Kind::ready) << "accepted again once the first has completed";
}

TEST(AppModelPreview, AFailedCopyIsRememberedForTheGeneration) {
  PreviewModel m;
  // Every read fails, so the copy cannot be made.
  m.source->onEveryCall(ScriptedReader::Fail{BlockReaderError::readFailed("test")});
  const auto file = photo(0);

  EXPECT_EQ(m.materialize(file).kind, Kind::unavailable);
  EXPECT_EQ(m.model->statusMessage(), AppModel::previewUnavailableMessage());
  // The failure is remembered by file id together with the generation it happened in.
  EXPECT_EQ(Access::previewFailures(*m.model), std::unordered_set<Uuid>{file->id});
  EXPECT_EQ(Access::previewFailureGeneration(*m.model), m.generation);

  // Known bad: refused at once, with the sentence again, without touching the card.
  const auto reads = m.source->callCount();
  // Refusing a known-bad file sets the sentence again, raising the status revision by exactly one,
  // and the notice records that revision.
  const auto revision = Access::statusMessageRevision(*m.model);
  bool accepted = true;
  m.request(file, &accepted);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(Access::statusMessageRevision(*m.model), revision + 1);
  EXPECT_EQ(Access::previewFailureNotice(*m.model).statusRevision, revision + 1);
  EXPECT_EQ(m.source->callCount(), reads);

  // The card opened again: a new generation tries again.
  m.openSource();
  // openSource started a new generation, so the remembered failure no longer applies and the copy
  // is tried again.
  EXPECT_EQ(m.materialize(file).kind, Kind::ready);
  EXPECT_EQ(m.model->statusMessage(), "") << "the success withdrew the sentence";
}

TEST(AppModelPreview, ASuccessWithdrawsOnlyItsOwnSentence) {
  PreviewModel m;
  // Only reads within the first 4000 bytes fail, so photos at other offsets copy normally.
  m.source->onRange(0, 4000, ScriptedReader::Fail{BlockReaderError::readFailed("test")});
  const auto bad = photo(0);

  ASSERT_EQ(m.materialize(bad).kind, Kind::unavailable);
  Access::setStatusMessage(*m.model, "Something else happened.");
  // This success did not set the current sentence, so it leaves it alone.
  EXPECT_EQ(m.materialize(photo(8192)).kind, Kind::ready);
  EXPECT_EQ(m.model->statusMessage(), "Something else happened.");

  ASSERT_EQ(m.materialize(photo(0)).kind, Kind::unavailable);
  ASSERT_EQ(m.model->statusMessage(), AppModel::previewUnavailableMessage());
  EXPECT_EQ(m.materialize(photo(16384)).kind, Kind::ready);
  // This time the sentence is the preview failure's own, so the success withdraws it and clears
  // the notice's request.
  EXPECT_EQ(m.model->statusMessage(), "");
  EXPECT_EQ(Access::previewFailureNotice(*m.model).request, std::nullopt);

  // A lookup that finds a copy withdraws the sentence as well, on a later turn.
  const auto good = photo(32768);
  ASSERT_EQ(m.materialize(good).kind, Kind::ready);
  ASSERT_EQ(m.materialize(photo(0)).kind, Kind::unavailable);
  // A lookup that finds a copy does not withdraw the sentence at once. It clears it on the next
  // pump.
  EXPECT_TRUE(m.model->materializedPreviewURL(*good));
  EXPECT_EQ(m.model->statusMessage(), AppModel::previewUnavailableMessage());
  m.env.pump();
  EXPECT_EQ(m.model->statusMessage(), "");
}

// A recovery starting while a copy runs: the grid is told to wait, and the copy stays.
TEST(AppModelPreview, AResultFileActionStartingMeanwhileDefersAndKeepsTheCopy) {
  // Blocks the first read so the recovery can start while the copy is still under way.
  PreviewModel m;
  auto gate = Gate::make();
  m.source->onCall(1, ScriptedReader::Block{gate});
  const auto file = photo(0);
  auto slot = m.request(file);
  ASSERT_TRUE(gate->waitForWaiting(1));
  Access::setIsRecovering(*m.model, true);
  gate->open();

  // The grid is told to wait, yet the finished copy stays in previewURLs and the file is not
  // marked as failed.
  EXPECT_EQ(m.await(slot).kind, Kind::deferred);
  const auto urls = Access::previewURLs(*m.model);
  ASSERT_TRUE(urls.contains(file->id));
  EXPECT_TRUE(Access::previewFailures(*m.model).empty());

  bool accepted = true;
  // Refused while the recovery flag is set.
  m.request(file, &accepted);
  EXPECT_FALSE(accepted) << "no new request while the recovery runs";
  Access::setIsRecovering(*m.model, false);
  // Once the recovery ends, the lookup returns the copy kept earlier.
  EXPECT_EQ(m.model->materializedPreviewURL(*file), urls.at(file->id));
}

TEST(AppModelPreview, TheSessionEndingOrAClearSupersedesACopyWithoutMarkingItBad) {
  enum class Ending { session, clear };
  for (const Ending ending : {Ending::session, Ending::clear}) {
    SCOPED_TRACE(ending == Ending::session ? "session ended" : "previews cleared");
    PreviewModel m;
    auto gate = Gate::make();
    m.source->onCall(1, ScriptedReader::Block{gate});
    const auto file = photo(0);
    auto slot = m.request(file);
    ASSERT_TRUE(gate->waitForWaiting(1));
    const auto before = Access::activePreviewPublication(*m.model);

    // What ending a media session does for the previews; a clear alone keeps the generation.
    if (ending == Ending::session) m.model->mediaIO()->invalidate(m.generation);
    // tearDownPreviews replaces the publication. The blocked copy then finishes against the old
    // one, so it is superseded rather than published.
    EXPECT_TRUE(Access::tearDownPreviews(*m.model));
    EXPECT_NE(Access::activePreviewPublication(*m.model), before);
    gate->open();

    EXPECT_EQ(m.await(slot).kind, Kind::superseded);
    EXPECT_TRUE(Access::previewFailures(*m.model).empty());
    // Teardown forgets failures and their generation, empties the lookup and the active folder,
    // and leaves no request in flight.
    EXPECT_EQ(Access::previewFailureGeneration(*m.model), std::nullopt);
    EXPECT_TRUE(Access::previewURLs(*m.model).empty());
    EXPECT_TRUE(fs::is_empty(m.activeFolder()));
    EXPECT_TRUE(Access::previewRequestsInFlight(*m.model).empty());
    EXPECT_FALSE(m.env.diagnostics->contains(DiagnosticEvent::previewCacheClearFailed));
  }
}

// The store quarantined its folder: the lookup forgets the copy, and for the rest of the run
// copies are unavailable.
TEST(AppModelPreview, AQuarantinedStoreMakesCopiesUnavailable) {
  PreviewModel m;
  const auto file = photo(0);
  const Outcome ready = m.materialize(file);
  ASSERT_EQ(ready.kind, Kind::ready);
  // Replacing the copy's bytes on disk makes the lookup reject it and the store quarantine its
  // folder.
  fs::remove(*ready.url);
  std::ofstream(*ready.url) << "swapped";

  EXPECT_EQ(m.model->materializedPreviewURL(*file), std::nullopt);
  EXPECT_FALSE(Access::previewURLs(*m.model).contains(file->id));
  EXPECT_FALSE(m.env.environment.previewStore->isAvailable());
  // After quarantine, copies of any file, not just the tampered one, come back unavailable.
  EXPECT_EQ(m.materialize(file).kind, Kind::unavailable);
  EXPECT_EQ(m.materialize(photo(8192)).kind, Kind::unavailable);
}

// Each case applies a single change to a fresh model. The request must then be refused, with no
// completion, nothing in flight and no source read.
TEST(AppModelPreview, RequestsAreRefusedWhenNoCopyMayStart) {
  struct Case {
    const char* what;
    // Captureless lambdas in the table below convert to this plain function pointer.
    void (*change)(PreviewModel&);
  };
  const Case cases[] = {
      {"no source open", [](PreviewModel& m) { Access::reader(*m.model).reset(); }},
      {"quitting", [](PreviewModel& m) { Access::terminationPreparationStarted(*m.model) = true; }},
      {"scanning", [](PreviewModel& m) { Access::setIsScanning(*m.model, true); }},
      {"exporting a report", [](PreviewModel& m) { Access::setIsExportingReport(*m.model, true); }},
      {"the generation ended", [](PreviewModel& m) { m.model->mediaIO()->invalidate(m.generation); }},
      {"reserved for an update", [](PreviewModel& m) { ASSERT_TRUE(m.model->reserveForUpdateInstallation()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewModel m;
    c.change(m);
    bool accepted = true;
    auto slot = m.request(photo(0), &accepted);
    EXPECT_FALSE(accepted);
    m.env.pump();
    EXPECT_FALSE(slot->has_value());
    EXPECT_TRUE(Access::previewRequestsInFlight(*m.model).empty());
    EXPECT_EQ(m.source->callCount(), 0U);
  }
}

// A copy made earlier is no longer returned once quit preparation has begun or the generation has
// been invalidated.
TEST(AppModelPreview, ALookupGivesNothingOnceTheSessionIsOverOrQuitting) {
  PreviewModel m;
  const auto file = photo(0);
  ASSERT_EQ(m.materialize(file).kind, Kind::ready);
  Access::terminationPreparationStarted(*m.model) = true;
  EXPECT_EQ(m.model->materializedPreviewURL(*file), std::nullopt);
  Access::terminationPreparationStarted(*m.model) = false;
  m.model->mediaIO()->invalidate(m.generation);
  EXPECT_EQ(m.model->materializedPreviewURL(*file), std::nullopt);
}

// A store pointed at a folder that does not exist has nothing to clear, so teardown returns false
// and records the failure.
TEST(AppModelPreview, APreviewFolderThatCannotBeClearedIsRecorded) {
  ModelTestEnvironment env;
  // A store whose start-up failed holds no folder to clear.
  env.environment.previewStore = std::make_shared<PreviewTempStore>(env.cacheHome() / "missing");
  auto model = env.makeModel();
  EXPECT_FALSE(Access::tearDownPreviews(*model));
  const auto records = env.diagnostics->records();
  const auto found = std::find_if(records.begin(), records.end(), [](const DiagnosticRecord& record) {
    return record.event == DiagnosticEvent::previewCacheClearFailed;
  });
  ASSERT_NE(found, records.end());
  // The recorded failure is classed as persistence.
  EXPECT_EQ(found->failure, DiagnosticFailureKind::persistence);
  EXPECT_FALSE(AppModel::previewCleanupFailureMessage().empty());
}

}  // namespace
}  // namespace kestrune
