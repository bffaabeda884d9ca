// A scan that stops before the end of the card keeps what it found: the user's pause (and the
// continuation on the same reader), a card that fails mid-scan (a retry checkpoint after the
// last photo found, continued from the saved scan), and a rescan of a saved scan that must not replace
// the saved one until it is complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "model_test_files.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
// The model tests' fixtures, fakes and scan steps.
using namespace testing;

// Status after a user pause whose checkpoint was saved.
const std::string kPausedSaved = "Scan paused. This checkpoint is saved for reopening.";

// Original names in catalog order, with "?" for a file without one.
std::vector<std::string> names(const AppModel& model) {
  std::vector<std::string> out;
  for (const auto& file : model.files()) out.push_back(file->originalName.value_or("?"));
  return out;
}

// Equals the file count only when no two files share an id.
std::size_t distinctIDs(const AppModel& model) {
  std::set<std::string> ids;
  for (const auto& file : model.files()) ids.insert(file->id.text());
  return ids.size();
}

// The card with its last photo on a failing sector. Chunks of 4 MiB put the third and the fourth
// photo (2 MiB apart, past the first two) into the chunk whose read fails.
struct FailingCard {
  ScanCard card;
  RemovableDisk disk;
};

// 4 << 20 = 4194304 bytes, or 4 MiB, the carve's chunk size in the tests that make the card fail.
constexpr std::int64_t kFailingChunkSize = 4 << 20;

FailingCard failAtLastPhoto(ModelTestEnvironment& env, AppModel& model, const TempDir& dir) {
  // When the tools are missing it returns with an empty disk, and the caller skips on
  // card.available.
  FailingCard failing{testing::makeScanCard(dir, true), {}};
  if (!failing.card.available) return failing;
  const std::uint64_t at = failing.card.photos[3].offset;
  const auto image = failing.card.image;
  failing.disk = offerCard(env, model, failing.card.size, [image, at] {
    auto reader = ScriptedReader::make(testing::imageReader(image));
    // Fails any read that touches the single byte at the fourth photo's offset, the range [at, at
    // + 1), so the whole chunk holding it fails.
    reader->onRange(at, at + 1, ScriptedReader::Fail{BlockReaderError::readFailed("test")});
    return reader;
  });
  return failing;
}

TEST(AppModelScanInterruption, ACardFailingAfterTwoPhotosKeepsThemAndTheRetryReadsTheFailedAreaAgain) {
  TempDir dir;
  ModelTestEnvironment env;
  // The chunk size is set before makeModel so that the model uses it.
  env.environment.carverOptions.chunkSize = kFailingChunkSize;
  testing::ScanRunnerRecorder runs(env);
  auto model = env.makeModel();
  const auto [card, disk] = failAtLastPhoto(env, *model, dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";

  model->startScan();
  const std::string kept =
      "Scan interrupted because the card became unavailable. The 2 recoverable photos found so far were kept and "
      "saved; reconnect the same card to continue. (Could not read the card: test)";
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kept); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(names(*model), (std::vector<std::string>{"IMG_0001.JPG", "Harbour at dusk.png"}));
  EXPECT_EQ(testing::fileIndices(*model), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(model->recoverResult(), kept);
  EXPECT_TRUE(model->recoverResultIsError());
  EXPECT_TRUE(model->protectiveCopySuggestion()) << "a card that stopped reading";
  EXPECT_FALSE(model->canResumeScan()) << "the media session ended; the saved scan continues it";
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanInterruptedCatalogSaved),
            (DiagnosticRecord{DiagnosticEvent::scanInterruptedCatalogSaved, DiagnosticFailureKind::sourceRead, 2}));

  // The failed chunk held both photos after the last one found: the carve could only have gone
  // on past both of them.
  const auto outcome = runs.last()->lastOutcome();
  ASSERT_TRUE(outcome && !outcome->has_value());
  // The carve's own resume offset lies past the fourth photo, because the failed chunk was skipped
  // as a whole.
  ASSERT_GT(outcome->error().resumeOffset(), card.photos[3].offset);
  // The retry starts again just after the last photo found, rounded up to its sector.
  const RecoveredFile& last = *model->files()[model->files().size() - 1];
  // Rounds the end of the last file found up to a 512-byte sector. For example, a file at 1049600
  // with 700000 bytes ends at 1749600, which rounds up to 3418 * 512 = 1750016.
  const std::uint64_t resume = (last.deviceOffset + last.size + 511) / 512 * 512;
  // The retry point lies before the third photo, so the retry reads it again.
  EXPECT_LT(resume, card.photos[2].offset);
  EXPECT_EQ(Access::lastScannedOffset(*model), resume);
  const auto saved = savedSession(env, disk);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->lastScannedOffset, resume);
  ASSERT_EQ(saved->files.size(), 2U);

  // The card reconnected: the saved scan continues from its checkpoint with the next index.
  const auto generation = Access::beginMediaGeneration(*model);
  ASSERT_TRUE(generation);
  auto session = std::make_shared<const Session>(*saved);
  // Continues from resume with next index 3, after the two saved files, and takes the saved
  // session's catalog and fingerprint.
  Access::runCarve(*model, disk, testing::watchdog(testing::imageReader(card.image)),
                   testing::cardIdentity(disk, card.size), *generation, session->fingerprint, resume, 3,
                   Access::CarveEntry::savedSessionWithCatalog(session));
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(names(*model),
            (std::vector<std::string>{"IMG_0001.JPG", "Harbour at dusk.png", "Birthday cake.jpg", "IMG_0042.JPG"}));
  EXPECT_EQ(testing::fileIndices(*model), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(distinctIDs(*model), 4U);
  // The first id matches the saved file, so the saved catalog was extended and not rebuilt.
  EXPECT_EQ(model->files()[0]->id, saved->files[0].id) << "the saved catalog, not a new one";
  const auto again = savedSession(env, disk);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files.size(), 4U);
  EXPECT_EQ(again->lastScannedOffset, card.size);
}

TEST(AppModelScanInterruption, ARetryFailingAgainBeforeFindingAPhotoNeverSavesACheckpointBelowWhereItBegan) {
  TempDir dir;
  ModelTestEnvironment env;
  env.environment.carverOptions.chunkSize = kFailingChunkSize;
  auto model = env.makeModel();
  const auto [card, disk] = failAtLastPhoto(env, *model, dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  const std::string kept =
      "Scan interrupted because the card became unavailable. The 2 recoverable photos found so far were kept and "
      "saved; reconnect the same card to continue. (Could not read the card: test)";
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kept); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  const auto saved = savedSession(env, disk);
  ASSERT_TRUE(saved);
  const RecoveredFile& last = *model->files()[model->files().size() - 1];
  const std::uint64_t checkpoint = (last.deviceOffset + last.size + 511) / 512 * 512;
  ASSERT_EQ(saved->lastScannedOffset, checkpoint);

  // A retry that begins past the end of the last photo found (as a checkpoint saved after a
  // pause may) and whose very first read fails again: the last photo found ends before where
  // this run began, and the area between was already read.
  const std::uint64_t begin = checkpoint + 8 * 512;
  ASSERT_LT(begin, card.photos[2].offset);
  const auto generation = Access::beginMediaGeneration(*model);
  ASSERT_TRUE(generation);
  auto reader = ScriptedReader::make(testing::imageReader(card.image));
  reader->onRange(begin, begin + 1, ScriptedReader::Fail{BlockReaderError::readFailed("test")});
  auto session = std::make_shared<const Session>(*saved);
  Access::runCarve(*model, disk, testing::watchdog(reader), testing::cardIdentity(disk, card.size), *generation,
                   session->fingerprint, begin, 3, Access::CarveEntry::savedSessionWithCatalog(session));
  // The interruption message is the same for both runs, so the wait also needs a second
  // saved-checkpoint event; otherwise it would be satisfied at once by the first run.
  const auto savedCheckpoints = [&] {
    return std::ranges::count(env.diagnostics->events(), DiagnosticEvent::scanInterruptedCatalogSaved);
  };
  ASSERT_TRUE(env.pumpUntil([&] { return savedCheckpoints() == 2 && scanEnded(*model, kept); }))
      << model->statusMessage();
  // The checkpoint stays at where this run began rather than dropping back to the earlier file
  // end.
  EXPECT_EQ(Access::lastScannedOffset(*model), begin);
  EXPECT_EQ(savedSession(env, disk)->lastScannedOffset, begin);
  EXPECT_EQ(model->files().size(), 2U);
}

TEST(AppModelScanInterruption, APauseSavesACheckpointAndTheScanContinuesOnTheSameReader) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir, true);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  // Made without offerListedCard, since this test never returns to the picker.
  const auto [model, disk, latch, second] = testing::heldAtSecondPhoto(env, card);

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return latch->waiting() == 1; }));
  EXPECT_TRUE(model->isScanning());
  model->stopScan();
  latch->open();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kPausedSaved); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(names(*model), std::vector<std::string>{"IMG_0001.JPG"});
  const std::uint64_t checkpoint = Access::lastScannedOffset(*model);
  // The checkpoint lies past the first photo and not past the second one being read, so continuing
  // finds the second.
  EXPECT_GT(checkpoint, card.photos[0].offset);
  EXPECT_LE(checkpoint, second) << "never past a photo that is not in the catalog";
  EXPECT_EQ(savedSession(env, disk)->lastScannedOffset, checkpoint);
  EXPECT_FALSE(model->savedScan()->isComplete);
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanPaused)->count, 1);
  ASSERT_TRUE(model->canResumeScan());

  model->resumeScan();
  EXPECT_TRUE(model->isScanning());
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(names(*model),
            (std::vector<std::string>{"IMG_0001.JPG", "Harbour at dusk.png", "Birthday cake.jpg", "IMG_0042.JPG"}));
  EXPECT_EQ(testing::fileIndices(*model), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(distinctIDs(*model), 4U);
  // resumeScan continues on the reader already open, so the opener was called only once.
  EXPECT_EQ(env.opener->openCalls(), 1) << "no reopening and no new fingerprint";
  EXPECT_EQ(savedSession(env, disk)->files.size(), 4U);
  EXPECT_TRUE(model->savedScan()->isComplete);
  EXPECT_TRUE(lastRecord(env, DiagnosticEvent::scanResumeRequested));
}

TEST(AppModelScanInterruption, APauseBeforeTheCarveBeginsStopsTheWalkAndCarvesNothing) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto prompt = Gate::make();
  // The opener is held at the gate, so stopScan arrives before the card is opened.
  env.opener->holdAt(prompt);
  offerImage(env, *model, card);

  model->startScan();
  model->stopScan();
  prompt->open();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kPausedSaved); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_TRUE(model->files().empty());
  EXPECT_FALSE(model->listing().has_value());
  EXPECT_FALSE(model->listingUnavailable());
  // Nothing was carved, so the checkpoint stays 0 and no pause is left pending, yet the scan can
  // still be resumed.
  EXPECT_EQ(Access::lastScannedOffset(*model), 0U);
  EXPECT_FALSE(Access::pendingPauseGeneration(*model).has_value());
  EXPECT_TRUE(model->canResumeScan());
}

TEST(AppModelScanInterruption, ARetryCheckpointThatCannotBeSavedOnceQuittingBeganSaysSo) {
  TempDir dir;
  ModelTestEnvironment env;
  env.environment.carverOptions.chunkSize = kFailingChunkSize;
  auto model = env.makeModel();
  const auto [card, disk] = failAtLastPhoto(env, *model, dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";

  model->startScan();
  // Set right after starting, before the read fails, so the interruption's checkpoint save is
  // refused.
  Access::terminationPreparationStarted(*model) = true;
  const std::string notSaved =
      "Scan interrupted because the card became unavailable. The 2 recoverable photos remain visible in this "
      "window, but the retry checkpoint could not be saved. Reconnect the same card and scan again before quitting. "
      "(Could not read the card: test)";
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, notSaved); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  // Neither a saved session nor the saved-checkpoint diagnostic exists.
  EXPECT_FALSE(savedSession(env, disk).has_value());
  EXPECT_FALSE(lastRecord(env, DiagnosticEvent::scanInterruptedCatalogSaved));
}

TEST(AppModelScanInterruption, ARescanOfASavedScanNeverReplacesItUntilItIsComplete) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const std::uint64_t third = card.photos[2].offset;
  const auto [model, disk] = testing::modelOnImage(env, card);
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  const auto original = std::make_shared<const Session>(*savedSession(env, disk));
  const auto identity = testing::cardIdentity(disk, card.size);
  // Reopened from its start, as a saved scan with a checkpoint of 0 is.
  const auto rescan = [&](std::shared_ptr<BlockReader> reader, bool pausedAtOnce = false) {
    const auto generation = Access::beginMediaGeneration(*model);
    ASSERT_TRUE(generation);
    Access::beginScanUI(*model, disk);
    if (pausedAtOnce) model->stopScan();
    Access::runCarve(*model, disk, testing::watchdog(std::move(reader)), identity, *generation, original->fingerprint,
                     0, 1, Access::CarveEntry::savedSessionFromStart(original));
  };
  // The saved scan counts as untouched when savedAt, the file count and the first id all still
  // match the original.
  const auto untouched = [&] {
    const auto now = savedSession(env, disk);
    return now && now->savedAt == original->savedAt && now->files.size() == original->files.size() &&
           now->files[0].id == original->files[0].id;
  };

  // Paused at once: the previous saved scan stays.
  rescan(testing::imageReader(card.image), true);
  const std::string pausedKept = "Scan paused. Your previous saved scan remains available for reopening.";
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, pausedKept); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(model->scanCheckpointOnQuit(), ScanCheckpointOnQuit::keepsPreviousScan);
  // The save is refused, and the status stays as the pause left it after a pump.
  EXPECT_FALSE(Access::saveSession(*model, false)) << "the barrier holds for this generation";
  env.pump();
  EXPECT_EQ(model->statusMessage(), pausedKept);
  EXPECT_TRUE(untouched());

  // Interrupted: nothing is saved, and the retry goes through the saved scan.
  auto timingOut = ScriptedReader::make(testing::imageReader(card.image));
  // A timeout at the third photo's offset interrupts the rescan.
  timingOut->onRange(third, third + 1, ScriptedReader::Fail{BlockReaderError::readTimedOut()});
  rescan(timingOut);
  const std::string stopped =
      "The resumed scan stopped before a complete replacement catalog was established. No recoverable photos had "
      "been cataloged in this attempt, and your previous saved scan was kept unchanged. Reconnect the same card to "
      "retry. (The card stopped responding (read timed out). It may be failing or was disconnected.)";
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, stopped); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanFailedResume),
            (DiagnosticRecord{DiagnosticEvent::scanFailedResume, DiagnosticFailureKind::timeout, 0}));
  EXPECT_TRUE(untouched());

  // Run to the end: the barrier lifts and the complete catalog replaces the saved one.
  rescan(testing::imageReader(card.image));
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  // A complete rescan clears the barrier, and its catalog replaces the saved one.
  EXPECT_FALSE(Access::sessionReplacementBarrier(*model).has_value());
  EXPECT_FALSE(untouched());
  EXPECT_EQ(savedSession(env, disk)->files.size(), 4U);
}

TEST(AppModelScanInterruption, TheCheckpointAfterAFileIsTheSectorRoundedEndOfItsFirstPiece) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    std::uint64_t deviceOffset;
    std::uint64_t size;
    std::optional<std::vector<FileExtent>> extents;
    std::uint64_t mediaLength;
    std::uint64_t expected;
  };
  // Traces: 4096 + 1000 = 5096 rounds up to 10 * 512 = 5120, and 4096 + 513 = 4609 also rounds up
  // to 5120. The fragmented file uses only its first extent, 4096 + 700 = 4796, which gives 5120.
  // A medium of 4600 bytes caps the result at 4600. An end past UINT64_MAX falls back to the start
  // floored to a sector. kMax - 5 does not overflow, but rounding it up would, so it stays. An
  // empty file gives its own offset.
  const Case cases[] = {
      {"an end on a sector stays", 4096, 1024, std::nullopt, 1 << 20, 5120},
      {"an end inside a sector is rounded up", 4096, 1000, std::nullopt, 1 << 20, 5120},
      {"an end one byte into a sector", 4096, 513, std::nullopt, 1 << 20, 5120},
      {"only the first piece of a fragmented file counts", 4096, 9000,
       std::vector<FileExtent>{{4096, 700}, {65536, 8300}}, 1 << 20, 5120},
      {"never past the medium", 4096, 1000, std::nullopt, 4600, 4600},
      {"an end that overflows falls back to the file's start, sector-aligned", kMax - 1000, 5000, std::nullopt, kMax,
       (kMax - 1000) / 512 * 512},
      {"an end that cannot be rounded up stays", kMax - 10, 5, std::nullopt, kMax, kMax - 5},
      {"an empty file ends where it starts", 8192, 0, std::nullopt, 1 << 20, 8192},
  };
  for (const Case& c : cases) {
    RecoveredFile file;
    file.deviceOffset = c.deviceOffset;
    file.size = c.size;
    file.extents = c.extents;
    EXPECT_EQ(AppModel::resumeCheckpoint(file, c.mediaLength), c.expected) << c.what;
  }
}

TEST(AppModelScanInterruption, SavesAreRefusedAfterQuittingBeganOrBelowADeletionFloor) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto disk = testing::testCard("sdb", 1U << 20);
  const auto generation = Access::beginMediaGeneration(*model);
  ASSERT_TRUE(generation);
  // The disk, fingerprint and media identity are set directly so saveSession has a current scan to
  // save.
  Access::currentDisk(*model) = disk;
  Access::currentFingerprint(*model) = std::string(64, 'a');
  Access::currentMediaIdentity(*model) = testing::cardIdentity(disk, disk.sizeBytes);
  std::vector<SessionSaveOutcome::Case> outcomes;
  const auto record = [&](SessionSaveOutcome outcome) { outcomes.push_back(outcome.kind); };

  Access::terminationPreparationStarted(*model) = true;
  // Once quitting began, an ordinary save is refused and only the quit's own save (true) is
  // accepted.
  EXPECT_FALSE(Access::saveSession(*model, false, record));
  EXPECT_TRUE(Access::saveSession(*model, true, record)) << "the quit's own save";
  ASSERT_TRUE(env.pumpUntil([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes, std::vector{SessionSaveOutcome::Case::saved});
  ASSERT_TRUE(model->savedScan());
  EXPECT_FALSE(model->savedScan()->isComplete);

  // A save that lands after the user moved on still writes, but shows nothing.
  Access::terminationPreparationStarted(*model) = false;
  Access::setSavedScan(*model, std::nullopt);
  ASSERT_TRUE(Access::saveSession(*model, false, record));
  // A new generation begun after the save was queued makes its write land unseen, so savedScan
  // stays empty.
  ASSERT_TRUE(Access::beginMediaGeneration(*model));
  ASSERT_TRUE(env.pumpUntil([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes.back(), SessionSaveOutcome::Case::saved);
  EXPECT_FALSE(model->savedScan());

  // A session deleted in this generation by a refused resume does not come back.
  Access::sessionDeletionFloor(*model)[disk.sessionIdentity()] = model->currentGeneration();
  ASSERT_TRUE(Access::saveSession(*model, false, record));
  ASSERT_TRUE(env.pumpUntil([&] { return outcomes.size() == 3; }));
  EXPECT_EQ(outcomes.back(), SessionSaveOutcome::Case::failed);
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionSaveFailed),
            (DiagnosticRecord{DiagnosticEvent::sessionSaveFailed, DiagnosticFailureKind::persistence, std::nullopt}));
}

}  // namespace
}  // namespace kestrune
