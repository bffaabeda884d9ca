// Recovery through the model after a scan of a FAT32 card made by independent tools: the folder
// and the source are checked (through a fake folder resolver that pins the real folder, and a
// fake source identity), the photos written by the live writer or a scripted one, and the
// outcome published.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "decode/decode_client.hpp"
#include "model_test_files.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/pinned_destination.hpp"
#include "support/scoped_time_zone.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Access = AppModelTestAccess;
using namespace testing;
namespace fs = std::filesystem;
using O = RecoveryWriter::FileOutcome;

// Settles every file as written without touching the disk, and waits at the latch once the
// given number of files has settled.
class ScriptedWriter final : public RecoveryBatchWriting {
 public:
  // Passed once the writer has settled holdAfter files; the batch blocks there until the test
  // opens it.
  std::shared_ptr<Gate> latch = Gate::make();
  // Count of settled files after which the writer waits; -1 matches no count, so by default it
  // never waits.
  std::int64_t holdAfter = -1;
  // Outcomes to hand back instead, by position.
  std::map<std::size_t, std::function<O(const RecoveredFile&)>> script;

  // Settles files in order. While cancellation is reported, a file gets NotAttemptedCancelled and
  // no progress. A scripted position returns its own outcome, and any other file is reported
  // Written at the path the request gives.
  RecoveryWriter::BatchResult writeAll(const std::vector<RecoveredFile>& files, BlockReader&,
                                       const ValidatedRecoveryDestination& to, const RecoveryRequest& request,
                                       const RecoveryWriter::IsCancelled& isCancelled,
                                       const RecoveryWriter::Progress& progress) const override {
    RecoveryWriter::BatchResult result;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const RecoveredFile& file = files[i];
      if (isCancelled()) {
        result.outcomes.push_back(O{O::NotAttemptedCancelled{file}});
        continue;
      }
      const auto scripted = script.find(i);
      if (scripted != script.end()) {
        result.outcomes.push_back(scripted->second(file));
      } else {
        // Built from the destination's canonical folder and the request's subpath and name;
        // nothing is created there.
        const fs::path url = to.identity().canonicalURL / request.subpath(file) / request.name(file);
        result.outcomes.push_back(O{O::Written{file, url, file.size}});
      }
      // Progress carries a one-based count, so after the first file it reports 1 of N.
      progress(static_cast<std::int64_t>(i) + 1, static_cast<std::int64_t>(files.size()), file);
      // With holdAfter 2, the writer waits after the second file, once its progress has been sent.
      if (static_cast<std::int64_t>(i) + 1 == holdAfter) latch->pass();
    }
    return result;
  }
};

const RecoveredFile::Date kTaken = RecoveredFile::Date(std::chrono::duration<double>(1'620'000'000.0));  // 2021-05-03

class AppModelRecovery : public ::testing::Test {
 public:
  // Each test builds a fresh FAT32 card image, and is skipped before anything else is set when the
  // tools to build it are missing.
  void SetUp() override {
    card = makeScanCard(cardDir);
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    destination = outDir.path() / "Photos";
    fs::create_directories(destination);
    // Every photo reads as taken at kTaken by Model A1, serial 0123, except PNGs, which read with
    // no date, model or serial.
    env.decode.setReading(CameraMetadataReading{kTaken, "Model A1", "0123", 2, nullptr});
    env.decode.setReading("png", CameraMetadataReading{std::nullopt, std::nullopt, std::nullopt, 0, nullptr});
    // Reads destinationStore through a pointer each time a resolver is made, so a change a test
    // makes before recover takes effect.
    env.environment.makeDestinationResolver = [store = &destinationStore] {
      return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<PinningResolver>(*store));
    };
    const RemovableDisk disk = testCard("sdb", card.size);
    // Kept as a member so tests can hook beforeAnswer.
    sourceIdentity = std::make_shared<FixedSourceIdentity>(cardIdentity(disk, card.size));
    env.environment.sourceIdentityResolver = sourceIdentity;
  }
  void scan() {
    auto made = modelOnImage(env, card);
    model = made.model;
    model->startScan();
    // The status message is printed if the scan does not complete.
    ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
    // Also waits for the metadata sweep that follows the scan, so its reads are done before a test
    // begins.
    ASSERT_TRUE(metadataSweepSettled(env, *model));
  }
  // Finds a scanned file by its original name, or returns null when there is none.
  SharedRecoveredFile file(std::string_view name) const {
    for (const auto& f : model->files()) {
      if (f->originalName == name) return f;
    }
    return nullptr;
  }
  bool recoveryEnded() const { return !model->isRecovering() && model->recoverResult().has_value(); }
  // Every regular file under the destination, relative to it and sorted, so comparisons do not
  // depend on directory order.
  std::vector<fs::path> written() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
      if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), destination));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // UTC pins the date folders, so kTaken lands in 2021-05-03.
  ScopedTimeZone zone{"UTC"};
  TempDir cardDir;
  TempDir outDir;
  ScanCard card;
  fs::path destination;
  // Store the pinning resolver reports for the destination; sdb is the card's own disk.
  std::string destinationStore = "nvme0n1";
  std::shared_ptr<FixedSourceIdentity> sourceIdentity;
  ModelTestEnvironment env;
  // Declared after env, so it is destroyed first, while the environment it uses still exists.
  std::shared_ptr<AppModel> model;
};

TEST_F(AppModelRecovery, ThreeSelectedPhotosGoByCameraThenDateByteExactWithTheDuplicateSkipped) {
  scan();
  // A second record of the first photo's bytes, as a carve can find next to its listing.
  auto clone = std::make_shared<RecoveredFile>(*file("IMG_0001.JPG"));
  // A new id, index and name, but copied from IMG_0001.JPG, so its bytes are the same.
  clone->id = modelFileID(77);
  clone->index = 5;
  clone->originalName = "COPY.JPG";
  // The file list becomes the scanned files plus the clone.
  Access::setFiles(*model, FileList::of([&] {
    auto all = model->files().toVector();
    all.push_back(clone);
    return all;
  }()));
  model->setSelection({file("IMG_0001.JPG")->id, clone->id, file("IMG_0042.JPG")->id});
  model->setOrganizeMode(OrganizeMode::byCameraThenDate);
  model->setRevealDestinationAfterRecovery(true);

  model->recover(destination);
  EXPECT_TRUE(model->isRecovering());
  // Three are selected, so the total is three even though only two are written.
  EXPECT_EQ(model->recoverTotal(), 3);
  ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); })) << model->recoverResult().value_or("");

  EXPECT_EQ(model->recoverResult(),
            "Recovered 2 files to Photos. 1 exact duplicate skipped (identical bytes, saved once).");
  EXPECT_FALSE(model->recoverResultIsError());
  // byCameraThenDate with the camera reading and kTaken in UTC gives Model_A1_SN_0123/2021-05-03.
  const fs::path folder = fs::path("Model_A1_SN_0123") / "2021-05-03";
  ASSERT_EQ(written(), (std::vector<fs::path>{folder / "IMG_0001.JPG", folder / "IMG_0042.JPG"}));
  // Byte-exact: the hash of each written file matches that of the photo built into the card.
  EXPECT_EQ(sha256(fileBytes(destination / folder / "IMG_0001.JPG")), sha256(card.photo("IMG_0001.JPG").bytes));
  EXPECT_EQ(sha256(fileBytes(destination / folder / "IMG_0042.JPG")), sha256(card.photo("IMG_0042.JPG").bytes));
  EXPECT_EQ(model->lastRecoveryFolder(), fs::canonical(destination));
  ASSERT_TRUE(model->lastRecoveryOutcome().has_value());
  EXPECT_EQ(model->lastRecoveryOutcome()->saved, 2);
  EXPECT_EQ(model->lastRecoveryOutcome()->duplicatesSkipped, 1);
  EXPECT_EQ(model->lastRecoveryOutcome()->folderName, "Photos");
  EXPECT_EQ(env.desktop.revealed(), (std::vector<fs::path>{fs::canonical(destination)}));
  // The reveal's answer arrives later, so the test waits for it.
  ASSERT_TRUE(env.pumpUntil([&] { return model->lastRevealSucceeded().has_value(); }));
  EXPECT_EQ(model->lastRevealSucceeded(), true);
  // The last field carries the saved count, 2.
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::recoveryCompleted),
            (DiagnosticRecord{DiagnosticEvent::recoveryCompleted, std::nullopt, 2}));
  // The finished recovery's gate is no longer held by the model.
  EXPECT_EQ(Access::activeRecoveryOperation(*model), nullptr);
}

TEST_F(AppModelRecovery, ADecoderThatExitsAtStartIsSaidOnceAndNoDateIsClaimed) {
  // A decode port over a service that ends before it answers: each request is a start that
  // fails, until the client gives the service up after the third (the client's own giving up,
  // with its growing pauses, is tested with a real program that exits at start in its own tests).
  auto starts = std::make_shared<std::atomic<int>>(0);
  // Counts up to three calls and then stops, so starts stays at 3 however many reads follow; every
  // read returns an empty reading.
  env.environment.decode.readMetadata = [starts](const DecodeRange&, std::string_view, std::uint64_t) {
    if (starts->load() < 3) ++*starts;
    return CameraMetadataReading{};
  };
  // The service counts as unavailable from the third start on.
  env.environment.decode.serviceUnavailable = [starts] { return starts->load() >= 3; };
  const auto connectionsCreated = [starts] { return starts->load(); };
  const std::string kUnavailable = "Previews and camera details are unavailable: the photo decoder could not start.";

  scan();
  // The metadata sweep after the scan asks the service for each photo.
  ASSERT_TRUE(env.pumpUntil([&] {
    // Each pump step moves the clock half a second, for the client's pauses and the model's
    // progress sampling.
    env.advance(500ms);
    return env.environment.decode.serviceUnavailable();
  }));
  // The progress sampling of the results says it, as a failure the screen keeps until dismissed.
  ASSERT_TRUE(env.pumpUntil([&] {
    env.advance(500ms);
    return model->resultsToast().has_value();
  }));
  EXPECT_EQ(model->resultsToast()->text, kUnavailable);
  EXPECT_TRUE(model->resultsToast()->isError);
  const Uuid said = model->resultsToast()->id;
  // Three more seconds, six steps of 500 ms, must not post a new toast.
  for (int i = 0; i < 6; ++i) env.advance(500ms);
  EXPECT_EQ(model->resultsToast()->id, said) << "said once";
  // Three starts in all, however many photos asked.
  EXPECT_EQ(connectionsCreated(), 3);

  model->setSelection({file("IMG_0001.JPG")->id, file("IMG_0042.JPG")->id});
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); })) << model->recoverResult().value_or("");
  EXPECT_EQ(model->recoverResult(),
            "Recovered 2 files to Photos. The photo decoder could not start, so the capture dates of 2 files could "
            "not be read; they carry the time they were saved.");
  EXPECT_FALSE(model->recoverResultIsError());
  // No organize mode is set here, and both files land at the top of the destination.
  EXPECT_EQ(written(), (std::vector<fs::path>{"IMG_0001.JPG", "IMG_0042.JPG"}));
  EXPECT_EQ(connectionsCreated(), 3) << "no start for the recovery";
  // The toast from the sweep is still the one shown; the recovery posts no second one.
  EXPECT_EQ(model->resultsToast()->id, said);
}

TEST_F(AppModelRecovery, ARevealThatFailsIsNeverReportedAsShown) {
  scan();
  // The desktop answers every reveal with a failure.
  env.desktop.setAnswer(false);
  model->setRevealDestinationAfterRecovery(true);
  model->setSelection({file("IMG_0042.JPG")->id});
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); }));
  EXPECT_EQ(model->recoverResult(), "Recovered 1 file to Photos.");
  ASSERT_TRUE(env.pumpUntil([&] { return model->lastRevealSucceeded().has_value(); }));
  EXPECT_EQ(model->lastRevealSucceeded(), false);
  // The failed reveal is recorded with the unavailable failure kind.
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::finderRevealRequested)->failure, DiagnosticFailureKind::unavailable);
}

TEST_F(AppModelRecovery, RefusalsSayWhyAndWriteNothing) {
  const std::string unsafe = "Recovery could not start safely. ";
  struct Case {
    const char* name;
    std::function<void(AppModelRecovery&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases{
      {"a folder on the card's own disk", [](AppModelRecovery& t) { t.destinationStore = "sdb"; },
       unsafe + "Choose a destination on a different physical disk from the card being recovered."},
      {"another drive at the remembered folder's path",
       [](AppModelRecovery& t) {
         // Remembers the destination, then puts a different folder at the same path.
         t.model->setChosenRecoveryFolder(t.destination);
         fs::rename(t.destination, t.outDir.path() / "Photos-old");
         fs::create_directories(t.destination);
       },
       unsafe + AppModel::recoveryFolderChangedText()},
      {"a byte changed in the fingerprinted start",
       [](AppModelRecovery& t) {
         // Writes one byte into the card image at 3 << 20 = 3,145,728 bytes, inside the
         // fingerprinted start this case names.
         std::fstream image(t.card.image, std::ios::in | std::ios::out | std::ios::binary);
         image.seekp(3 << 20);
         image.put('\x5A');
       },
       unsafe + "The card changed before recovery could begin. No recovery files were written; reconnect the same card "
                "and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scans a new model on the same card image.
    scan();
    c.arrange(*this);
    model->recover(destination);
    ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); }));
    EXPECT_EQ(model->recoverResult(), c.text);
    EXPECT_TRUE(model->recoverResultIsError());
    EXPECT_TRUE(written().empty());
    // Every refusal, whatever its text, is recorded as a destination validation failure with no
    // count.
    EXPECT_EQ(lastRecord(env, DiagnosticEvent::destinationValidationFailed),
              (DiagnosticRecord{DiagnosticEvent::destinationValidationFailed,
                                DiagnosticFailureKind::destinationValidation, std::nullopt}));
    // Put the folders back for the next case; the changed card comes last.
    destinationStore = "nvme0n1";
    // Removing the whole output folder also drops the Photos-old folder left by the second case.
    fs::remove_all(outDir.path());
    fs::create_directories(destination);
  }
}

TEST_F(AppModelRecovery, RecoverIsRefusedWhileScanningAndOnceTheCardIsGone) {
  scan();
  // Sets the scanning flag without running a scan, so recover sees a scan in progress.
  Access::setIsScanning(*model, true);
  model->recover(destination);
  EXPECT_EQ(model->recoverResult(), "Pause the scan before recovering, so the card isn't overworked by both at once.");
  EXPECT_TRUE(model->recoverResultIsError());
  // The refusal comes before any operation gate is made.
  EXPECT_EQ(Access::activeRecoveryOperation(*model), nullptr);
  EXPECT_FALSE(model->isRecovering());

  // No scan, but the media session ended under a reader still set: the card is gone.
  Access::setIsScanning(*model, false);
  model->mediaIO()->invalidate(model->currentGeneration());
  model->recover(destination);
  EXPECT_EQ(model->recoverResult(), AppModel::recoveryCardUnavailableText());
  EXPECT_FALSE(model->isRecovering());
}

TEST_F(AppModelRecovery, GoingBackDuringValidationEndsItCancelledAndRecordsThatOnce) {
  scan();
  const auto validation = Gate::make();
  // Each identity answer blocks at the gate, so recover is held inside validation.
  sourceIdentity->beforeAnswer = [validation] { validation->pass(); };
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return validation->waiting() == 1; }));
  const auto gate = Access::activeRecoveryOperation(*model);
  ASSERT_NE(gate, nullptr);
  // Going back cancels the gate at once, while the validation call is still blocked.
  model->backToPicker();
  EXPECT_EQ(gate->phase(), RecoveryOperationGate::Phase::terminal(RecoveryOperationGate::Terminal::cancelled));
  EXPECT_FALSE(model->isRecovering());

  validation->open();
  // Waits for the blocked validation to return and its queued work to end, then pumps once more
  // for anything it posted.
  ASSERT_TRUE(env.pumpUntil([&] { return !Access::queues(*model).recover.hasOutstandingWork(); }));
  env.pump();
  const auto events = env.diagnostics->events();
  // Exactly one cancel record, even after the held validation has returned.
  EXPECT_EQ(std::count(events.begin(), events.end(), DiagnosticEvent::recoveryCancelled), 1);
  // A validation cut short by going back is not recorded as failed.
  EXPECT_FALSE(lastRecord(env, DiagnosticEvent::destinationValidationFailed));
  EXPECT_FALSE(model->recoverResult().has_value()) << "the picker keeps what going back left";
  EXPECT_TRUE(written().empty());
}

TEST_F(AppModelRecovery, ACancelBeforeTheLeaseIsGrantedEndsAtOnceAndTheWorkerOnlyRestartsTheSweeps) {
  scan();
  // A read in flight keeps the exclusive lease waiting.
  auto shared = model->mediaIO()->acquireShared(MediaIOCoordinator::SharedUse::thumbnail, model->currentGeneration());
  ASSERT_NE(shared, nullptr);
  model->recover(destination);
  ASSERT_TRUE(model->isRecovering());
  model->cancelRecovery();
  EXPECT_FALSE(model->isRecovering());
  EXPECT_EQ(model->recoverResult(), "Recovery cancelled before any files were written.");
  EXPECT_FALSE(model->recoverResultIsError());
  EXPECT_EQ(Access::activeRecoveryOperation(*model), nullptr);

  // Dropping the shared lease lets the queued exclusive request go ahead, on an operation that is
  // already cancelled.
  shared.reset();
  // Waits until no lease is held or pending.
  ASSERT_TRUE(env.pumpUntil([&] { return !model->mediaIO()->hasLeaseActivity(); }));
  env.pump();
  const auto events = env.diagnostics->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), DiagnosticEvent::recoveryCancelled), 1);
  EXPECT_FALSE(lastRecord(env, DiagnosticEvent::destinationValidationStarted)) << "validation never began";
  // The cancel result stays as it was after the worker finishes.
  EXPECT_EQ(model->recoverResult(), "Recovery cancelled before any files were written.");
  EXPECT_TRUE(written().empty());
}

class AppModelScriptedRecovery : public AppModelRecovery {
 protected:
  void SetUp() override {
    AppModelRecovery::SetUp();
    // The scripted writer replaces the live one, so these tests write no photos to disk.
    env.environment.recoveryWriter = writer;
  }
  // All four photos and a fifth record of the first one's bytes.
  void selectFive() {
    // The clone copies IMG_0001.JPG's record apart from id and index, and keeps its name.
    auto clone = std::make_shared<RecoveredFile>(*file("IMG_0001.JPG"));
    clone->id = modelFileID(77);
    clone->index = 5;
    auto all = model->files().toVector();
    all.push_back(clone);
    Access::setFiles(*model, FileList::of(all));
    // With no selection, the results below count every listed file, five here.
    model->setSelection({});
  }
  // Scans with the writer set to hold at its first photo, keeps how often the scan's sweep read
  // each photo, and forgets every reading: the recovery then reads every photo's details itself.
  void scanAndForgetTheDetails() {
    // Takes the per-offset read counts when the writer returns, before the restarted sweep can
    // read more.
    env.environment.afterRecoveryWriterReturns = [this] { readsWhenWritten = env.decode.metadataReadsByOffset(); };
    // Holding after one file keeps the writer busy while the details of later photos are read.
    writer->holdAfter = 1;
    scan();
    readsByTheScan = env.decode.metadataReadsByOffset();
    // Clears every reading, so the recovery has none to reuse.
    Access::setMeta(*model, emptyMetaMap());
  }
  // Lets the held writer go on to the end, and checks that the recovery read each photo once.
  void finishExpectingEachPhotoReadOnce() {
    ASSERT_TRUE(env.pumpUntil([&] { return writer->latch->waiting() == 1; }));
    writer->latch->open();
    ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); })) << model->recoverResult().value_or("");
    EXPECT_EQ(model->recoverResult(), "Recovered 4 files to Photos.");
    ASSERT_EQ(readsWhenWritten.size(), 4U);
    for (const auto& [offset, reads] : readsWhenWritten) {
      // Each photo is read exactly once more than the scan's sweep read it: once, by the recovery.
      EXPECT_EQ(reads, readsByTheScan.at(offset) + 1) << "the photo at " << offset;
    }
  }
  const std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
  std::map<std::uint64_t, int> readsByTheScan;
  std::map<std::uint64_t, int> readsWhenWritten;  // when the writer returned
};

TEST_F(AppModelScriptedRecovery, CancelAfterTwoOfFiveCountsWhatWasSavedAndRevealsNothing) {
  writer->holdAfter = 2;
  scan();
  selectFive();
  model->setRevealDestinationAfterRecovery(true);
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return writer->latch->waiting() == 1; }));
  // Progress for two files has reached the model before the cancel.
  ASSERT_TRUE(env.pumpUntil([&] { return model->recoverDone() == 2; }));
  model->cancelRecovery();
  EXPECT_TRUE(model->isRecovering()) << "a writing recovery only asks the writer to stop";
  writer->latch->open();
  ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); }));

  EXPECT_EQ(model->recoverResult(), "Recovery cancelled. 2 of 5 files saved to Photos.");
  EXPECT_FALSE(model->recoverResultIsError());
  // A cancelled recovery reveals nothing, though a reveal was asked for.
  EXPECT_TRUE(env.desktop.revealed().empty());
  ASSERT_TRUE(model->lastRecoveryOutcome());
  EXPECT_TRUE(model->lastRecoveryOutcome()->cancelled);
  EXPECT_EQ(model->lastRecoveryOutcome()->saved, 2);
  // Five files, two saved: the writer reports the other three as not attempted once it sees the
  // cancel.
  EXPECT_EQ(model->lastRecoveryOutcome()->notAttempted, 3);
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::recoveryCancelled),
            (DiagnosticRecord{DiagnosticEvent::recoveryCancelled, std::nullopt, 2}));
  EXPECT_TRUE(lastRecord(env, DiagnosticEvent::recoveryCancelRequested));
}

TEST_F(AppModelScriptedRecovery, ThePhotosDetailsAreReadAheadOfTheWriterEachOnce) {
  scanAndForgetTheDetails();
  ASSERT_EQ(readsByTheScan.size(), 4U);
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return writer->latch->waiting() == 1; }));
  // The writer stays at its first photo while the details of those after it are read.
  EXPECT_TRUE(env.pumpUntil([&] { return env.decode.metadataReads() == 8; })) << env.decode.metadataReads();
  finishExpectingEachPhotoReadOnce();
}

TEST_F(AppModelScriptedRecovery, ThePhotosDetailsAreReadByAsManyReadersAsTheSweepRuns) {
  scanAndForgetTheDetails();
  const auto gate = Gate::make();
  // Every read blocks at the gate, so the number waiting shows how many readers run at once.
  env.decode.holdReadsAt(gate);
  const std::size_t readers = static_cast<std::size_t>(model->metadataWorkers());
  // At least two readers are needed for the count to tell one reader from several.
  ASSERT_GE(readers, 2U);
  model->recover(destination);
  // One reader waiting on each answer in turn would leave only one request with the service.
  EXPECT_TRUE(env.pumpUntil([&] { return gate->waiting() >= readers; })) << gate->waiting();
  gate->open();
  finishExpectingEachPhotoReadOnce();
}

TEST_F(AppModelScriptedRecovery, GoingBackWhileWritingOnlyRecordsTheEnd) {
  writer->holdAfter = 2;
  scan();
  selectFive();
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return writer->latch->waiting() == 1; }));
  // Goes back while the writer is held after its second file.
  model->backToPicker();
  EXPECT_FALSE(model->isRecovering());
  EXPECT_FALSE(lastRecord(env, DiagnosticEvent::recoveryCancelled)) << "the writer's path records it";
  writer->latch->open();
  // Once released, the writer finishes on a cancelled operation and its path records the cancel.
  ASSERT_TRUE(env.pumpUntil([&] { return lastRecord(env, DiagnosticEvent::recoveryCancelled).has_value(); }));
  env.pump();
  // No saved count is recorded for a recovery abandoned by going back.
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::recoveryCancelled),
            (DiagnosticRecord{DiagnosticEvent::recoveryCancelled, std::nullopt, std::nullopt}));
  EXPECT_FALSE(model->recoverResult().has_value()) << "nothing is published into the picker";
  EXPECT_FALSE(model->lastRecoveryOutcome().has_value());
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
}

TEST_F(AppModelScriptedRecovery, TheResultTextCountsFailuresAsTheOutcomeSheetDoes) {
  using W = RecoveryWriter::WriteError;
  // Position 1 fails reading the source, 2 is hidden by the system and 3 is not attempted; only
  // position 0 is plainly written.
  writer->script[1] = [](const RecoveredFile& f) { return O{O::Failed{f, W(W::SourceReadFailed{0, 0})}}; };
  writer->script[2] = [](const RecoveredFile& f) { return O{O::Failed{f, W(W::HiddenBySystem{})}}; };
  writer->script[3] = [](const RecoveredFile& f) { return O{O::NotAttempted{f, W(W::SourceReadFailed{0, 0})}}; };
  scan();
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); }));

  const auto& summary = *model->lastRecoveryOutcome();
  EXPECT_EQ(summary.saved, 1);
  EXPECT_EQ(summary.failed, 1);
  EXPECT_EQ(summary.hiddenBySystem, 1);
  EXPECT_EQ(summary.notAttempted, 1);
  // Hidden files count as recovered: 1 written plus 1 hidden gives 2 recovered, and 1 failed plus
  // 1 not attempted gives 2 failed.
  EXPECT_EQ(model->recoverResult(), "Recovered 2 files; 2 failed. 1 saved file is hidden by the system.");
  EXPECT_TRUE(model->recoverResultIsError());
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::recoveryCompletedWithFailures),
            (DiagnosticRecord{DiagnosticEvent::recoveryCompletedWithFailures, DiagnosticFailureKind::sourceRead, 2}));
}

TEST_F(AppModelScriptedRecovery, FilesTheSystemHidesAreCountedAsSavedAndAreNoFailure) {
  using W = RecoveryWriter::WriteError;
  writer->script[1] = [](const RecoveredFile& f) { return O{O::Failed{f, W(W::HiddenBySystem{})}}; };
  writer->script[3] = [](const RecoveredFile& f) { return O{O::Failed{f, W(W::HiddenBySystem{})}}; };
  scan();
  model->setRevealDestinationAfterRecovery(true);
  model->recover(destination);
  ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); }));

  // Four recovered, two plainly written and two hidden, which the summary still keeps apart as
  // saved 2 and hiddenBySystem 2.
  EXPECT_EQ(model->recoverResult(), "Recovered 4 files to Photos. 2 saved files are hidden by the system.");
  EXPECT_FALSE(model->recoverResultIsError());
  ASSERT_TRUE(model->lastRecoveryOutcome());
  EXPECT_EQ(model->lastRecoveryOutcome()->saved, 2);
  EXPECT_EQ(model->lastRecoveryOutcome()->hiddenBySystem, 2);
  EXPECT_EQ(model->lastRecoveryOutcome()->failed, 0);
  EXPECT_EQ(model->lastRecoveryFolder(), fs::canonical(destination));
  // Hidden files are no failure, so the reveal still happens.
  EXPECT_EQ(env.desktop.revealed(), (std::vector<fs::path>{fs::canonical(destination)}));
}

// A recovery started while the metadata sweep is reading: the sweep (one worker) is held in its
// first read when the recovery asks for the card, and lets go only then.
class AppModelRecoveryMidSweep : public AppModelRecovery {
 protected:
  void SetUp() override {
    AppModelRecovery::SetUp();
    // Stops here when the base SetUp skipped the test, so nothing is set for a test that will not
    // run.
    if (IsSkipped()) return;
    // One metadata worker, so a single held read holds the whole sweep.
    env.environment.metadataWorkerLimit = 1;
    // Every decode read blocks at held until it is opened.
    env.decode.holdReadsAt(held);
    // The reads while the writer ran, before the sweep that restarts after the outcome.
    env.environment.afterRecoveryWriterReturns = [this] { readsDuringRecovery = env.decode.metadataReadsByOffset(); };
  }
  void recoverMidSweep() {
    auto made = modelOnImage(env, card);
    model = made.model;
    model->startScan();
    ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
    // The sweep's single worker is now held in its first read.
    ASSERT_TRUE(held->waitForWaiting(1));
    ASSERT_NE(Access::activeMetadataSweep(*model), nullptr);
    // Recover is called while the sweep's read is held, and that read is let go only afterwards.
    model->recover(destination);
    held->open();
    ASSERT_TRUE(env.pumpUntil([&] { return recoveryEnded(); })) << model->recoverResult().value_or("");
    ASSERT_EQ(model->recoverResult(), "Recovered 4 files to Photos.");
  }

  const std::shared_ptr<Gate> held = Gate::make();
  std::map<std::uint64_t, int> readsDuringRecovery;
};

TEST_F(AppModelRecoveryMidSweep, EachPhotoIsReadOnceWhatTheSweepReadIsTakenOver) {
  recoverMidSweep();
  ASSERT_EQ(readsDuringRecovery.size(), 4U) << "every photo read, by the sweep or by the recovery";
  // Counts taken during the recovery only, so each photo shows one read whether the sweep or the
  // recovery made it.
  for (const auto& [offset, reads] : readsDuringRecovery) EXPECT_EQ(reads, 1) << "the photo at " << offset;
  EXPECT_EQ(written().size(), 4U);
}

TEST_F(AppModelRecoveryMidSweep, TheSweepAfterTheOutcomeDoesNotReadAgainWhatTheRecoveryRead) {
  recoverMidSweep();
  ASSERT_TRUE(metadataSweepSettled(env, *model));
  // Counts taken after the sweep that restarts after the outcome; still one read for each photo.
  const auto reads = env.decode.metadataReadsByOffset();
  ASSERT_EQ(reads.size(), 4U);
  for (const auto& [offset, count] : reads) EXPECT_EQ(count, 1) << "the photo at " << offset;
  // What was read is the catalog's now, verdicts included, and saved with the session.
  for (const auto& photo : model->files()) {
    const auto found = model->meta()->find(photo->id);
    ASSERT_NE(found, model->meta()->end()) << photo->index;
    // A known integrity verdict for every photo shows the readings were stored, not only counted.
    EXPECT_NE(found->second.integrity, Integrity::unknown) << photo->index;
  }
  // The saved session for the card carries all four readings.
  const auto loaded = env.environment.sessions->load(testCard("sdb", card.size).sessionIdentity());
  ASSERT_NE(loaded.loaded(), nullptr);
  EXPECT_EQ(loaded.loaded()->meta.size(), 4U);
}

TEST_F(AppModelRecoveryMidSweep, PhotosThatCouldNotBeReadCountAsSavedAsTheyAreWithoutWaitingForTheSweep) {
  // The PNG answers "could not be read": its verdict is known only from a reading.
  recoverMidSweep();
  ASSERT_TRUE(model->lastRecoveryOutcome());
  EXPECT_EQ(model->lastRecoveryOutcome()->saved, 4);
  // The PNG is the one file saved as it is, among the four saved.
  EXPECT_EQ(model->lastRecoveryOutcome()->savedAsIs, 1);
}

}  // namespace
}  // namespace kestrune
