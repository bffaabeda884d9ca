// Starting a scan: its gates, the reset of the results state, and every way the source can
// fail to be set up, each of which returns to the picker with the model's own sentence.

#include <gtest/gtest.h>

#include <algorithm>

#include "model/kestrune_defaults.hpp"
#include "model_test_files.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
using testing::Gate;
using testing::lastRecord;
using testing::ModelTestEnvironment;
using testing::TempDir;
using Context = MediaSetupFailureContext;

// Makes the disk the only one listed and selects it, returning it so callers can use its id.
RemovableDisk offer(AppModel& model, RemovableDisk disk) {
  Access::setDisks(model, {disk});
  model.setSelectedDiskID(disk.id);
  return disk;
}

// A raw-image file source whose payload and file size are both size; its reads in these tests come
// from whatever the opener serves for its id.
RemovableDisk diskImage(std::uint64_t size) {
  RawImageSource source;
  source.url = "/media/backup/card.img";
  source.payloadLength = size;
  source.fileSize = size;
  RemovableDisk disk(FileSourceDescriptor{source.url, FileSourceDescriptor::RawImage{source}, true});
  disk.sizeBytes = size;
  return disk;
}

// A failed start shows as the picker stage with an error message set.
bool backAtPicker(const AppModel& model) { return model.stage() == AppModel::Stage::picker && model.errorMessage(); }

// Covers three refused starts: no selection, a copy running, and an image export running.
TEST(AppModelScanStart, DoesNothingWhileACopyOrAnExportRunsOrWithoutASelection) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  model->startScan();  // nothing selected
  offer(*model, testing::testCard("sdb"));
  // The selection's saved-scan lookup records its own events; the refused starts add none.
  ASSERT_TRUE(env.pumpUntil([&] { return !env.diagnostics->events().empty(); }));
  const auto lookupEvents = env.diagnostics->events();
  Access::setIsCopying(*model, true);
  model->startScan();
  Access::setIsCopying(*model, false);
  Access::setIsExportingImage(*model, true);
  model->startScan();
  env.pump();
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  // An unchanged default generation shows that no start got as far as beginning one.
  EXPECT_EQ(model->currentGeneration(), MediaGeneration{});
  EXPECT_EQ(env.diagnostics->events(), lookupEvents);
  EXPECT_EQ(env.opener->openCalls(), 0);
}

// The stored preferences, not the values set on the model just before, must win when a scan
// starts.
TEST(AppModelScanStart, ResetsTheResultsFromTheStoredPreferencesAndWaitsForPermission) {
  ModelTestEnvironment env;
  env.defaults->setText(KestruneDefaults::kResultsSortKey, "camera");
  env.defaults->setBoolean(KestruneDefaults::kShowOnlyIntactKey, true);
  env.defaults->setText(KestruneDefaults::kRecoveryOrganizationKey, "cameraThenDate");
  env.defaults->setBoolean(KestruneDefaults::kSkipExactDuplicatesKey, false);
  auto model = env.makeModel();
  const auto gate = Gate::make();
  // Holding the opener at the gate freezes setup, so the state right after startScan can be
  // inspected.
  env.opener->holdAt(gate);
  offer(*model, testing::testCard("sdb", 8ULL << 20));
  // Search, camera filter, files and the copy suggestion are all set here so the checks can see
  // them cleared.
  model->setSortOrder(SortOrder::size);
  model->setSearchText("harbour");
  model->setCameraFilter({"Canon"});
  Access::setFiles(*model, FileList::of(testing::modelFiles(1, 3)));
  Access::setProtectiveCopySuggestion(*model, true);

  model->startScan();
  EXPECT_EQ(model->stage(), AppModel::Stage::scanning);
  EXPECT_EQ(model->statusMessage(), "Waiting for permission to read the card…");
  EXPECT_EQ(model->sortOrder(), SortOrder::camera);
  EXPECT_TRUE(model->showOnlyIntact());
  EXPECT_EQ(model->organizeMode(), OrganizeMode::byCameraThenDate);
  EXPECT_FALSE(Access::skipExactDuplicates(*model));
  EXPECT_EQ(model->searchText(), "");
  EXPECT_TRUE(model->cameraFilter().empty());
  EXPECT_TRUE(model->files().empty());
  EXPECT_FALSE(model->protectiveCopySuggestion());
  EXPECT_FALSE(model->isScanning()) << "the worker sets it once the scan has begun";
  // Taken from the selected card's size, 8 MiB.
  EXPECT_EQ(model->totalBytes(), 8ULL << 20);
  EXPECT_EQ(Access::activeScanAttemptGeneration(*model), model->currentGeneration());
  // Releases the held opener so setup can finish before the environment is torn down.
  gate->open();
}

TEST(AppModelScanStart, ACancelledPermissionPromptReturnsToThePicker) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto disk = offer(*model, testing::testCard("sdb"));
  // The opener answers this disk with a cancelled authorization instead of a reader.
  env.opener->failWith(disk.id, SourceOpenError(BlockReaderError::authorizationCancelled()));

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return backAtPicker(*model); }));
  EXPECT_EQ(model->errorMessage(), "Administrator permission was not granted.");
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanFailedInitial),
            (DiagnosticRecord{DiagnosticEvent::scanFailedInitial, DiagnosticFailureKind::cancelled, std::nullopt}));
  // The generation the failed attempt began is no longer current for media I/O, and no attempt
  // stays active.
  EXPECT_FALSE(model->mediaIO()->isCurrent(model->currentGeneration()));
  EXPECT_FALSE(Access::activeScanAttemptGeneration(*model).has_value());
  EXPECT_FALSE(model->protectiveCopySuggestion());
}

TEST(AppModelScanStart, AnUnreliableCardStartSuggestsAProtectiveCopyButAnImageDoesNot) {
  // The same failing reads run once for a card and once for a disk image; only the card may
  // suggest a protective copy.
  for (const bool card : {true, false}) {
    SCOPED_TRACE(card ? "card" : "disk image");
    ModelTestEnvironment env;
    auto model = env.makeModel();
    const auto disk = offer(*model, card ? testing::testCard("sdb", 8ULL << 20) : diskImage(8ULL << 20));
    // The first 4 MiB read, then the card fails: a partial fingerprint ended by a read error.
    env.opener->serve(disk.id,
                      [] { return testing::ScriptedReader::failingFrom(testing::patternedBytes(8U << 20), 4U << 20); });

    model->startScan();
    ASSERT_TRUE(env.pumpUntil([&] { return backAtPicker(*model); }));
    EXPECT_EQ(model->errorMessage(), description(ScanSafetyError::unreliableFingerprintRegion));
    EXPECT_EQ(model->protectiveCopySuggestion(), card);
    EXPECT_EQ(lastRecord(env, DiagnosticEvent::fingerprintIncomplete)->failure,
              DiagnosticFailureKind::incompleteFingerprint);
    EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanFailedInitial)->failure,
              DiagnosticFailureKind::incompleteFingerprint);
    // The failure comes before the decode service is prepared.
    EXPECT_TRUE(env.decode.prepared().empty());
  }
}

TEST(AppModelScanStart, ASourceWithoutADescriptorFailsBeforeAnyCarving) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  offer(*model, testing::testCard("sdb", 4ULL << 20));  // the fake opener's reader has no descriptor

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return backAtPicker(*model); }));
  EXPECT_EQ(model->errorMessage(),
            "The photo decoding service is unavailable. No scan was started; quit and reopen The Kestrune, then try "
            "again.");
  EXPECT_TRUE(env.decode.prepared().empty());
  // No scanStarted event, because the failure comes before any scan begins.
  EXPECT_FALSE(lastRecord(env, DiagnosticEvent::scanStarted).has_value());
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanFailedInitial)->failure, DiagnosticFailureKind::unavailable);
  EXPECT_FALSE(Access::reader(*model));
  EXPECT_FALSE(Access::currentFingerprint(*model).has_value());
  // Waits for the opened reader to be released after the failure.
  EXPECT_TRUE(env.pumpUntil([&] { return env.opener->openReaders() == 0; })) << "the source is closed again";
}

TEST(AppModelScanStart, TheDecodeServiceRefusingTheCardIsReportedAsUnavailable) {
  TempDir dir;
  const auto path = dir / "card.img";
  {
    // One MiB of patterned bytes on disk is served through imageReader, so opening and
    // fingerprinting succeed and only the decode step fails.
    std::ofstream out(path, std::ios::binary);
    const Bytes bytes = testing::patternedBytes(1U << 20);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ModelTestEnvironment env;
  // The fake decode service answers false when asked to prepare.
  env.decode.setPrepareAnswer(false);
  auto model = env.makeModel();
  const auto disk = offer(*model, testing::testCard("sdb", 1U << 20));
  env.opener->serve(disk.id, [&] { return testing::imageReader(path); });

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return backAtPicker(*model); }));
  EXPECT_EQ(model->errorMessage(), description(ScanSafetyError::decoderUnavailable));
  ASSERT_EQ(env.decode.prepared().size(), 1U);
  // The decode service is reset with the raw value of the failed attempt's generation.
  EXPECT_EQ(env.decode.resets().back(), model->currentGeneration().rawValue);
}

TEST(AppModelScanStart, AFailureOfAnEarlierAttemptChangesNothing) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  offer(*model, testing::testCard("sdb"));
  // A generation begun by hand, which startScan then replaces with a newer one while the opener is
  // held.
  const auto first = Access::beginMediaGeneration(*model);
  ASSERT_TRUE(first);
  const auto gate = Gate::make();
  env.opener->holdAt(gate);
  model->startScan();

  // A failure reported against the older generation must not touch the running attempt.
  Access::reportMediaSetupFailure(*model, MediaSetupError(ScanSafetyError::fingerprintFailed), Context::initialScan,
                                  *first);
  env.pump();
  EXPECT_EQ(model->stage(), AppModel::Stage::scanning);
  EXPECT_FALSE(model->errorMessage().has_value());
  EXPECT_FALSE(model->protectiveCopySuggestion());
  EXPECT_FALSE(lastRecord(env, DiagnosticEvent::scanFailedInitial).has_value());
  gate->open();
}

// One table maps each error and context pair to the model's sentence, then each error is mapped to
// its diagnostic kind.
TEST(AppModelScanStart, EachWayIntoAScanWordsItsFailure) {
  const MediaSetupError cancelled(SourceOpenError(BlockReaderError::authorizationCancelled()));
  const MediaSetupError unreadable(SourceOpenError(BlockReaderError::readFailed("I/O error")));
  const MediaSetupError fingerprint(ScanSafetyError::incompleteFingerprint);
  const MediaSetupError decoder(ScanSafetyError::decoderUnavailable);
  const MediaSetupError catalog(ScanSafetyError::invalidSessionCatalog);
  struct Case {
    const MediaSetupError* error;
    Context context;
    std::string text;
  };
  const std::vector<Case> cases{
      {&cancelled, Context::initialScan, "Administrator permission was not granted."},
      {&unreadable, Context::initialScan, "Could not read the card: I/O error"},
      {&fingerprint, Context::initialScan, description(ScanSafetyError::incompleteFingerprint)},
      {&fingerprint, Context::savedSession,
       "The saved scan could not be opened because the card could not be identified safely. The saved scan was "
       "kept. Check the connection, reconnect the card, and try again."},
      {&decoder, Context::savedSession,
       "The saved scan could not be opened because the photo decoding service is unavailable. The saved scan was "
       "kept. Quit and reopen The Kestrune, then try again."},
      {&catalog, Context::savedSession,
       "The saved scan catalog is invalid and cannot be opened safely. It was kept unchanged. Start a fresh scan, or "
       "retry after restoring a valid session."},
      {&unreadable, Context::savedSession,
       "The saved scan could not be opened safely. Could not read the card: I/O error"},
      {&decoder, Context::resumedScan,
       "The scan could not resume because the photo decoding service is unavailable. Quit and reopen The Kestrune, "
       "then continue the scan."},
      {&fingerprint, Context::resumedScan, "The scan could not resume safely. Reconnect the same card and try again."},
      {&cancelled, Context::resumedScan, "The scan could not resume safely. Administrator permission was not granted."},
  };
  for (const auto& c : cases) EXPECT_EQ(Access::mediaSetupFailureMessage(*c.error, c.context), c.text);

  using Kind = DiagnosticFailureKind;
  EXPECT_EQ(Access::diagnosticFailure(cancelled), Kind::cancelled);
  EXPECT_EQ(Access::diagnosticFailure(unreadable), Kind::sourceRead);
  EXPECT_EQ(Access::diagnosticFailure(fingerprint), Kind::incompleteFingerprint);
  // fingerprintFailed counts as a source read failure, unlike incompleteFingerprint, which keeps
  // its own kind.
  EXPECT_EQ(Access::diagnosticFailure(MediaSetupError(ScanSafetyError::fingerprintFailed)), Kind::sourceRead);
  EXPECT_EQ(Access::diagnosticFailure(decoder), Kind::unavailable);
  EXPECT_EQ(Access::diagnosticFailure(catalog), Kind::persistence);
}

}  // namespace
}  // namespace kestrune
