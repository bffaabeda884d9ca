/*
 * Tests how the app model begins media generations and opens sources for them. Each begun
 * generation resets the decode service, rebinds the thumbnailer to the model's coordinator and
 * replaces the catalog summary token. A generation is refused while a gate is closed or a recovery
 * holds the medium, when its number is stale, or when the counter is spent. Opening runs on the
 * scan queue through OpenOnScanQueue while the test pumps the main thread. Authorization and media
 * events are recorded only while their generation is still current in the coordinator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::Gate;
using testing::ModelTestEnvironment;
using Opened = std::expected<std::optional<AppModel::OpenedMedia>, SourceOpenError>;

// makeReader run where the scan worker runs it, on the scan queue, while the test pumps the
// main thread for the worker's questions.
class OpenOnScanQueue {
 public:
  // Queues makeReader on the scan queue at once, so the test must pump the main thread until
  // done(). The lambda captures this and the model by reference, so both must outlive the queued
  // work.
  OpenOnScanQueue(AppModel& model, RemovableDisk disk, MediaGeneration generation) {
    Access::queues(model).scan.async([this, &model, disk = std::move(disk), generation] {
      Opened opened = Access::makeReader(model, disk, generation);
      // The lock guards result_ against take() on the main thread. done_ is raised only after
      // result_ holds the outcome, so a caller that saw done() true always finds it filled.
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(opened));
      done_ = true;
    });
  }
  // Atomic load, so the main thread can poll without taking the mutex.
  bool done() const { return done_.load(); }
  // Call only after done() returned true; before then result_ is empty and dereferencing it is
  // undefined.
  Opened take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::optional<Opened> result_;
  std::atomic<bool> done_ = false;
};

// Fresh snapshot of the recorded diagnostics on each call, so events added since the last call are
// included.
std::vector<DiagnosticRecord> records(const ModelTestEnvironment& env) { return env.diagnostics->records(); }

TEST(AppModelMedia, EachGenerationResetsTheDecodeServiceAndRebindsTheThumbnailer) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto coordinator = model->mediaIO();

  // A fresh environment numbers generations from 1, and each begin moves the model, the filter
  // publication and the coordinator to the new number.
  const auto first = Access::beginMediaGeneration(*model);
  ASSERT_EQ(first, MediaGeneration{1});
  EXPECT_EQ(model->currentGeneration(), MediaGeneration{1});
  EXPECT_EQ(Access::filterPublicationGeneration(*model), MediaGeneration{1});
  const auto second = Access::beginMediaGeneration(*model);
  ASSERT_EQ(second, MediaGeneration{2});
  // Beginning 2 retires 1 in the coordinator, so work tagged with 1 is no longer current.
  EXPECT_FALSE(coordinator->isCurrent(MediaGeneration{1}));
  EXPECT_TRUE(coordinator->isCurrent(MediaGeneration{2}));
  // One decode reset per begun generation, carrying its number: 1, then 2.
  EXPECT_EQ(env.decode.resets(), (std::vector<std::uint64_t>{1, 2}));

  // The thumbnailer now decodes for generation 2, under the model's coordinator.
  auto gate = Gate::make();
  // Holding the thumbnail decode at the gate keeps it in flight while the test checks its
  // generation and lease.
  env.thumbnailDecode.holdAt(gate);
  model->thumbnailer()->thumbnail(*testing::modelFile(1), 64, nullptr);
  ASSERT_TRUE(gate->waitForWaiting(1));
  EXPECT_EQ(env.thumbnailDecode.generations(), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(coordinator->hasLeaseActivity()) << "the decode holds a shared lease of the model's coordinator";
  gate->open();
  // After the gate opens, pump until the worker is gone so the test ends with no decode running.
  EXPECT_TRUE(env.pumpUntil([&] { return model->thumbnailer()->activeWorkerCount() == 0; }));

  // Exactly one mediaOperationStarted is expected per begun generation, so two here.
  std::vector<DiagnosticEvent> started;
  for (const auto& record : records(env)) {
    if (record.event == DiagnosticEvent::mediaOperationStarted) started.push_back(record.event);
  }
  EXPECT_EQ(started.size(), 2U);
}

TEST(AppModelMedia, ANewGenerationStartsWithAnEmptySummaryAndANewSummaryToken) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  CatalogSummary summary;
  summary.total = 12;
  summary.typeCounts["jpg"] = 12;
  // Seed a non-empty summary and keep its publication token to compare after the new generation.
  Access::setCatalogSummary(*model, summary);
  const auto token = Access::activeCatalogSummaryPublication(*model);

  ASSERT_TRUE(Access::beginMediaGeneration(*model));
  EXPECT_EQ(model->catalogSummary(), CatalogSummary{});
  EXPECT_NE(Access::activeCatalogSummaryPublication(*model), token);
  // The old publication's token is cancelled, but the model's summary-cancelled flag stays down,
  // so the new publication is live.
  EXPECT_TRUE(std::static_pointer_cast<const AppModel::CancellationToken>(token)->isCancelled());
  EXPECT_FALSE(Access::catalogSummaryCancelled(*model));
}

// Each case blocks a generation in a different way. Every refusal must leave no current
// generation, no decode reset, no error message and no started event.
TEST(AppModelMedia, AGenerationIsRefusedWhileAGateIsClosedOrARecoveryHoldsTheMedium) {
  struct Case {
    std::string name;
    std::function<void(AppModel&)> close;
  };
  const std::vector<Case> cases = {
      {"quitting", [](AppModel& m) { Access::terminationPreparationStarted(m) = true; }},
      {"reserved for an update", [](AppModel& m) { ASSERT_TRUE(m.reserveForUpdateInstallation()); }},
      {"recovering", [](AppModel& m) { Access::setIsRecovering(m, true); }},
      {"a recovery gate exists though the flag is down",
       [](AppModel& m) {
         // Only the gate object is installed, with the recovering flag left false, so the refusal
         // must come from the gate alone.
         Access::activeRecoveryOperation(m) = std::make_shared<RecoveryOperationGate>(m.diagnostics());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case keeps one case's closed gate from reaching the next.
    ModelTestEnvironment env;
    auto model = env.makeModel();
    c.close(*model);
    EXPECT_EQ(Access::beginMediaGeneration(*model), std::nullopt);
    EXPECT_EQ(model->currentGeneration(), MediaGeneration{});
    EXPECT_TRUE(env.decode.resets().empty());
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    EXPECT_FALSE(env.diagnostics->contains(DiagnosticEvent::mediaOperationStarted));
  }
}

TEST(AppModelMedia, ARefusedGenerationStillUsesUpItsNumber) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  // The coordinator already stands at 2: the numbers 1 and 2 are refused, and used up.
  ASSERT_TRUE(model->mediaIO()->begin(MediaGeneration{2}));
  EXPECT_EQ(Access::beginMediaGeneration(*model), std::nullopt);
  EXPECT_EQ(model->currentGeneration(), MediaGeneration{});
  EXPECT_EQ(Access::beginMediaGeneration(*model), std::nullopt);
  // The third draw is 3, which the coordinator accepts, and it is the only decode reset.
  EXPECT_EQ(Access::beginMediaGeneration(*model), MediaGeneration{3});
  EXPECT_EQ(env.decode.resets(), std::vector<std::uint64_t>{3});
}

TEST(AppModelMedia, SpentGenerationNumbersAreReportedAndNothingElseChanges) {
  ModelTestEnvironment env;
  // Starting the counter at max - 1 makes the first begin yield max, as asserted next, and leaves
  // the counter with nothing to give for the second.
  env.generations = std::make_shared<MediaGenerationCounter>(std::numeric_limits<std::uint64_t>::max() - 1);
  // Route the model's generation draws through this counter.
  env.environment.nextGeneration = [counter = env.generations] { return counter->next(); };
  auto model = env.makeModel();
  ASSERT_EQ(Access::beginMediaGeneration(*model), MediaGeneration{std::numeric_limits<std::uint64_t>::max()});
  // Exhaustion sets an error message, but max stays the current generation and no second decode
  // reset happens.
  EXPECT_EQ(Access::beginMediaGeneration(*model), std::nullopt);
  EXPECT_EQ(model->errorMessage(),
            "The media operation counter was exhausted. Quit and reopen the app before reading another card.");
  EXPECT_EQ(model->currentGeneration(), MediaGeneration{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(env.decode.resets().size(), 1U);
}

TEST(AppModelMedia, OpeningASourceGivesAWatchdogOverTheOpenedReader) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto generation = Access::beginMediaGeneration(*model);
  ASSERT_TRUE(generation);
  // A card named sdb of 32ULL << 20 = 33,554,432 bytes, the length the opened reader must report.
  OpenOnScanQueue open(*model, testing::testCard("sdb", 32ULL << 20), *generation);
  ASSERT_TRUE(env.pumpUntil([&] { return open.done(); }));
  Opened opened = open.take();
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value());
  const AppModel::OpenedMedia& media = **opened;
  EXPECT_EQ(media.reader->length(), 32ULL << 20);
  EXPECT_EQ(media.reader->readAlignment(), 512);
  // The watchdog wraps the tracked reader that the test opener produced.
  EXPECT_NE(dynamic_cast<testing::TrackedReader*>(media.reader->inner().get()), nullptr);
  EXPECT_EQ(media.identity.rawBSDName, "sdb");
  // The opener counts its live readers, which shows when the descriptor is released.
  EXPECT_EQ(env.opener->openReaders(), 1);

  const auto all = records(env);
  ASSERT_GE(all.size(), 3U);
  // A successful open ends the record list with authorizationRequested followed by
  // authorizationSucceeded, both with empty kind and value.
  EXPECT_EQ(all[all.size() - 2], (DiagnosticRecord{DiagnosticEvent::authorizationRequested, {}, {}}));
  EXPECT_EQ(all.back(), (DiagnosticRecord{DiagnosticEvent::authorizationSucceeded, {}, {}}));
  // Dropping the opened media releases the reader, and the opener's live count returns to 0.
  opened = Opened(std::nullopt);
  EXPECT_EQ(env.opener->openReaders(), 0);
}

TEST(AppModelMedia, AFailedOpenIsRecordedWithItsKindAndPassedOnUnchanged) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto generation = Access::beginMediaGeneration(*model);
  const SourceOpenError refused = BlockReaderError::authorizationCancelled();
  // The opener fails for sdb with the cancelled-authorization error.
  env.opener->failWith("sdb", refused);
  OpenOnScanQueue open(*model, testing::testCard("sdb"), *generation);
  ASSERT_TRUE(env.pumpUntil([&] { return open.done(); }));
  const Opened opened = open.take();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), refused);
  EXPECT_EQ(opened.error().description(), "Administrator permission was not granted.");
  // The failure is recorded with its cancelled kind as the last record.
  EXPECT_EQ(records(env).back(),
            (DiagnosticRecord{DiagnosticEvent::authorizationFailed, DiagnosticFailureKind::cancelled, {}}));
}

TEST(AppModelMedia, NothingIsOpenedForAGenerationThatAlreadyEnded) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto generation = Access::beginMediaGeneration(*model);
  // Ending the generation before the open makes makeReader return an empty optional: success with
  // no media, not an error. The opener is never called and no authorization is requested.
  model->mediaIO()->invalidate(*generation);
  OpenOnScanQueue open(*model, testing::testCard("sdb"), *generation);
  ASSERT_TRUE(env.pumpUntil([&] { return open.done(); }));
  const Opened opened = open.take();
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->has_value());
  EXPECT_EQ(env.opener->openCalls(), 0);
  EXPECT_FALSE(env.diagnostics->contains(DiagnosticEvent::authorizationRequested));
}

// The consent prompt is answered after the user went back: the device opened for the ended
// generation is closed at once and never counted as authorised.
TEST(AppModelMedia, ADeviceOpenedAfterItsGenerationEndedIsClosedAndNotRecordedAsAuthorised) {
  // Two ways to end the generation while the consent prompt is still pending.
  struct Case {
    std::string name;
    std::function<void(AppModel&, MediaGeneration)> endGeneration;
  };
  const std::vector<Case> cases = {
      {"the session ended", [](AppModel& m, MediaGeneration g) { m.mediaIO()->invalidate(g); }},
      {"a newer session began", [](AppModel& m, MediaGeneration) { ASSERT_TRUE(Access::beginMediaGeneration(m)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTestEnvironment env;
    auto model = env.makeModel();
    const auto generation = Access::beginMediaGeneration(*model);
    auto consent = Gate::make();
    // The opener blocks at this gate, standing in for the user's pending answer.
    env.opener->holdAt(consent);
    OpenOnScanQueue open(*model, testing::testCard("sdb"), *generation);
    // Wait until the worker is inside the opener, so the generation ends mid-open.
    ASSERT_TRUE(consent->waitForWaiting(1));

    c.endGeneration(*model, *generation);
    consent->open();
    ASSERT_TRUE(env.pumpUntil([&] { return open.done(); }));
    const Opened opened = open.take();
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->has_value());
    // The opener ran once, its reader was closed straight away, and only the request was recorded.
    EXPECT_EQ(env.opener->openCalls(), 1);
    EXPECT_EQ(env.opener->openReaders(), 0) << "the descriptor was closed";
    EXPECT_TRUE(env.diagnostics->contains(DiagnosticEvent::authorizationRequested));
    EXPECT_FALSE(env.diagnostics->contains(DiagnosticEvent::authorizationSucceeded));
  }
}

TEST(AppModelMedia, AFailureOfAnEndedGenerationIsNotRecorded) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto generation = Access::beginMediaGeneration(*model);
  // The failure is combined with a held opener, so the error arrives only after the generation has
  // ended.
  env.opener->failWith("sdb", BlockReaderError::openFailed("busy"));
  auto consent = Gate::make();
  env.opener->holdAt(consent);
  OpenOnScanQueue open(*model, testing::testCard("sdb"), *generation);
  ASSERT_TRUE(consent->waitForWaiting(1));
  model->mediaIO()->invalidate(*generation);
  consent->open();
  ASSERT_TRUE(env.pumpUntil([&] { return open.done(); }));
  // The open error still comes back from makeReader, but no authorizationFailed record is made for
  // the ended generation.
  EXPECT_FALSE(open.take().has_value()) << "the error still reaches the caller";
  EXPECT_FALSE(env.diagnostics->contains(DiagnosticEvent::authorizationFailed));
}

TEST(AppModelMedia, MediaEventsAreRecordedOnlyWhileTheirGenerationIsCurrent) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto generation = Access::beginMediaGeneration(*model);
  // Calls recordMediaEvent on the scan queue and pumps the main thread until it answers. -1 means
  // no answer yet, 1 means recorded and 0 means refused.
  const auto recordFromScanQueue = [&](MediaGeneration g) {
    std::atomic<int> answer = -1;
    AppModel* raw = model.get();
    Access::queues(*model).scan.async([raw, g, &answer] {
      answer =
          Access::recordMediaEvent(*raw, DiagnosticEvent::scanStarted, DiagnosticFailureKind::timeout, 42, g) ? 1 : 0;
    });
    EXPECT_TRUE(env.pumpUntil([&] { return answer.load() != -1; }));
    return answer.load() == 1;
  };
  EXPECT_TRUE(recordFromScanQueue(*generation));
  EXPECT_EQ(records(env).back(), (DiagnosticRecord{DiagnosticEvent::scanStarted, DiagnosticFailureKind::timeout, 42}));
  const auto count = records(env).size();

  // A number seven above the model's generation is refused. Being newer is not enough; it must be
  // the model's own current generation.
  EXPECT_FALSE(recordFromScanQueue(MediaGeneration{generation->rawValue + 7})) << "not the model's generation";
  model->mediaIO()->invalidate(*generation);
  EXPECT_FALSE(recordFromScanQueue(*generation)) << "invalidated in the coordinator";
  EXPECT_FALSE(Access::recordAuthorization(*model, DiagnosticEvent::authorizationSucceeded, {}, *generation))
      << "asked on the main thread itself";
  // No refused call added a record.
  EXPECT_EQ(records(env).size(), count);
}

TEST(AppModelMedia, OpeningErrorsMapToTheirDiagnosticKinds) {
  using E = AuthorizedMediaIdentityError;
  using K = DiagnosticFailureKind;
  // The mapping follows the error's cause. Descriptor checks map to descriptor, and size, UUID and
  // file changes map to identity. Whole-disk, topology and drive checks map to topology, reads and
  // unexpected counts to sourceRead, and a package error to unknown.
  const std::vector<std::pair<SourceOpenError, K>> cases = {
      {BlockReaderError::openFailed("x"), K::open},
      {BlockReaderError::readFailed("x"), K::sourceRead},
      {BlockReaderError::unexpectedReadCount(0, 512, 0), K::sourceRead},
      {BlockReaderError::authorizationCancelled(), K::cancelled},
      {BlockReaderError::readTimedOut(), K::timeout},
      {E(E::DescriptorInspectionFailed{5}), K::descriptor},
      {E(E::DescriptorPathChanged{"/dev/sdb", "/dev/sdc"}), K::descriptor},
      {E(E::DescriptorNotReadOnly{}), K::descriptor},
      {E(E::CloseOnExecUnavailable{}), K::descriptor},
      {E(E::NotBlockDevice{}), K::descriptor},
      {E(E::DescriptorPathUnavailable{}), K::descriptor},
      {E(E::DescriptorDeviceChanged{}), K::descriptor},
      {E(E::SourceSizeChanged{100, 200}), K::identity},
      {E(E::SourceUUIDChanged{}), K::identity},
      {E(E::FileSourceChanged{}), K::identity},
      {E(E::TopologyUnavailable{}), K::topology},
      {E(E::SourceNotSinglePhysicalWholeDisk{}), K::topology},
      {E(E::FileSourceDriveUnidentified{}), K::topology},
      {PackageOpenError{"not a package", {}}, K::unknown},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(Access::diagnosticFailure(error), kind) << error.description();
  }
}

}  // namespace
}  // namespace kestrune
