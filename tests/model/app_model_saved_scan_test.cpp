// Saved scans end to end on a FAT32 card: going back to the picker saves the place of a running
// scan, selecting the card again shows its saved scan, and reopening restores the catalog or
// carves on from the checkpoint, unless the card in the reader no longer holds the saved bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <filesystem>
#include <fstream>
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

// Status the model ends with after reopening a saved scan without carving; the tests that call
// openSession(false) wait for it through scanEnded.
const std::string kResumed = "Resumed previous scan.";

// The card offered, and listed by the enumerator too, so that it is still there back at the picker.
RemovableDisk offerListedCard(ModelTestEnvironment& env, AppModel& model, RemovableDisk disk,
                              testing::ReaderFactory makeReader) {
  // Listing the disk in the enumerator as well keeps it in model.disks() after backToPicker, and
  // reselect waits for that list to be non-empty before selecting the card again.
  env.enumerator.setDisks({disk});
  return testing::offerCard(env, model, std::move(disk), std::move(makeReader));
}

// Scans every diagnostic record and counts those carrying the event, so the result is 0 when none
// did; the tests use it to see how often navigation cancelled a scan or a lookup completed.
std::size_t count(const ModelTestEnvironment& env, DiagnosticEvent event) {
  std::size_t n = 0;
  for (const auto& record : env.diagnostics->records()) n += record.event == event ? 1 : 0;
  return n;
}

// Read on the meta queue, as the model reads and writes it: a read beside the model's own would
// race its clean-up of staging files.
std::optional<Session> savedSession(ModelTestEnvironment& env, AppModel& model, const RemovableDisk& disk) {
  // The outer optional stays empty until the closure has run, and then holds either the loaded
  // session or nullopt. Both values sit behind shared pointers so the closure can still write them
  // if it runs after this function returned on a timed-out pump. done is atomic because the meta
  // queue writes it while the test thread reads it.
  auto result = std::make_shared<std::optional<std::optional<Session>>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Access::queues(model).meta.async(
      [sessions = env.environment.sessions, identity = disk.sessionIdentity(), result, done] {
        const auto loaded = sessions->load(identity);
        *result = loaded.loaded() ? std::optional<Session>(*loaded.loaded()) : std::nullopt;
        done->store(true);
      });
  // EXPECT and not ASSERT, since ASSERT cannot return from a function that returns a value; a
  // timeout records a failure and falls through to nullopt.
  EXPECT_TRUE(env.pumpUntil([&] { return done->load(); }));
  // The outer optional is dereferenced only once done is set, so a wait that timed out never reads
  // an unset result.
  return done->load() ? **result : std::nullopt;
}

// File ids in the model's current order, captured so the catalog can be compared before and after
// a reopen.
std::vector<std::string> ids(const AppModel& model) {
  std::vector<std::string> out;
  for (const auto& file : model.files()) out.push_back(file->id.text());
  return out;
}

// What the card's listing said of each file, and where it lies.
std::vector<std::string> listed(const AppModel& model) {
  std::vector<std::string> out;
  for (const auto& file : model.files()) {
    // Encodes each file as folder/name@offset+size#origin, with "-" for a missing folder or name
    // and a trailing d when a listed date exists. For example, IMG_0001.JPG in DCIM at offset
    // 4096, 1000 bytes long, origin 0 and dated gives "DCIM/IMG_0001.JPG@4096+1000#0d". Comparing
    // these strings checks that listing fields and placements survive a reopen.
    out.push_back(file->originalFolder.value_or("-") + "/" + file->originalName.value_or("-") + "@" +
                  std::to_string(file->deviceOffset) + "+" + std::to_string(file->size) + "#" +
                  std::to_string(static_cast<int>(file->origin)) + (file->listedDate ? "d" : ""));
  }
  return out;
}

// Once back at the picker, the card selected again and its saved scan looked up.
void reselect(ModelTestEnvironment& env, AppModel& model, const RemovableDisk& disk) {
  // The return to the picker and the disk list both arrive through pumping, so the wait needs both
  // before the selection can be set.
  ASSERT_TRUE(env.pumpUntil([&] { return model.stage() == AppModel::Stage::picker && !model.disks().empty(); }));
  // Clearing the selection first makes the next call a change of selection, not a repeat of the
  // current id.
  model.setSelectedDiskID(std::nullopt);
  model.setSelectedDiskID(disk.id);
  // Fails the calling test if no saved-scan summary is published for the card.
  ASSERT_TRUE(env.pumpUntil([&] { return model.resumableSummary().has_value(); }));
}

// Back at the picker with the card selected again and its saved scan looked up.
void backAndReselect(ModelTestEnvironment& env, AppModel& model, const RemovableDisk& disk) {
  model.backToPicker();
  reselect(env, model, disk);
}

// Works on a copy, leaving the image untouched, and XORs the byte at `at` with 0x5A. Because x ^
// 0x5A never equals x, the copy always differs from the image in exactly that byte. The copy is
// always named changed.img in dir, so each call needs its own TempDir.
std::filesystem::path copyWithByteChanged(const TempDir& dir, const std::filesystem::path& image, std::uint64_t at) {
  const auto copy = dir / "changed.img";
  std::filesystem::copy_file(image, copy);
  std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
  // The stream reads the byte and then writes it back. Switching an fstream from reading to
  // writing needs a seek in between, so seekp returns to the same offset and the write replaces
  // the byte that was just read.
  file.seekg(static_cast<std::streamoff>(at));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5A);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(&byte, 1);
  return copy;
}

TEST(AppModelSavedScan, ACompleteScanIsShownAtThePickerAndReopensWithItsCatalog) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const auto [model, disk] = testing::modelOnImage(env, card, offerListedCard);
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  // Waiting for the sweep makes the captured listing and meta final before they are compared with
  // the reopened ones.
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  const auto scanned = ids(*model);
  const auto scannedListing = listed(*model);
  const auto scannedMeta = *model->meta();
  // Read straight from the store on the meta queue, so savedAt can be compared with the summary
  // shown at the picker.
  const auto saved = savedSession(env, *model, disk);
  ASSERT_TRUE(saved);

  backAndReselect(env, *model, disk);
  EXPECT_EQ(model->resumableSummary(),
            (AppModel::ResumableSummary{saved->savedAt, static_cast<std::int64_t>(scanned.size()), true}));
  // The load diagnostic carries the catalog's file count. The lookup's count is 1 here, while the
  // tests that find nothing expect 0.
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionLoadSucceeded)->count, static_cast<std::int64_t>(scanned.size()));
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionLookupCompleted)->count, 1);
  // Selecting a card only looks up its summary, so the catalog stays unloaded until openSession.
  EXPECT_TRUE(model->files().empty());
  EXPECT_EQ(model->errorMessage(), std::nullopt);

  // false reopens without carving, whereas true (used below) continues the scan. The status is
  // checked before any pumping, so openSession must set it directly.
  model->openSession(false);
  EXPECT_EQ(model->statusMessage(), "Checking the card matches your saved scan…");
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kResumed); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(ids(*model), scanned);
  EXPECT_EQ(listed(*model), scannedListing);
  EXPECT_EQ(*model->meta(), scannedMeta);
  EXPECT_TRUE(model->savedScan() && model->savedScan()->isComplete);
  // A complete saved scan restores bytesScanned as the whole card.
  EXPECT_EQ(model->bytesScanned(), card.size);
  EXPECT_TRUE(lastRecord(env, DiagnosticEvent::sessionResumeAccepted));

  // Continuing a scan that already covers the card shows it instead of carving.
  backAndReselect(env, *model, disk);
  // Asks to continue a scan whose checkpoint already covers the card.
  model->openSession(true);
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, "This card is already fully scanned."); }))
      << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(ids(*model), scanned);
}

// The live store, counting which reads the model asks for.
class CountingSessions final : public SessionPersisting {
 public:
  explicit CountingSessions(std::shared_ptr<SessionPersisting> inner) : inner_(std::move(inner)) {}
  std::atomic<int> loads{0};
  std::atomic<int> summaries{0};

  SessionSaveOutcome save(const Session& session) override { return inner_->save(session); }
  SessionLoadOutcome load(const std::optional<std::string>& identity) override {
    ++loads;
    return inner_->load(identity);
  }
  SessionSummaryOutcome loadSummary(const std::optional<std::string>& identity) override {
    ++summaries;
    return inner_->loadSummary(identity);
  }
  SessionDeleteOutcome deleteSession(const std::string& identity) override { return inner_->deleteSession(identity); }
  SessionStorageStatus status() override { return inner_->status(); }
  SessionClearAllOutcome clearAll() override { return inner_->clearAll(); }

 private:
  std::shared_ptr<SessionPersisting> inner_;
};

// Selecting a card reads only its saved scan's summary, never the catalog, however often the
// picker asks; the catalog is read once, when the user opens the saved scan, and a catalog found
// damaged then is refused in place of the scan.
TEST(AppModelSavedScan, ThePickerReadsOnlyTheSummaryAndOpeningReadsTheCatalog) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  // The wrapper replaces the environment's store before modelOnImage builds the model, so the
  // model created there calls through it.
  auto sessions = std::make_shared<CountingSessions>(env.environment.sessions);
  env.environment.sessions = sessions;
  const auto [model, disk] = testing::modelOnImage(env, card, offerListedCard);
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  const auto scanned = ids(*model);

  backAndReselect(env, *model, disk);
  ASSERT_TRUE(model->resumableSummary().has_value());
  EXPECT_EQ(model->resumableSummary()->fileCount, static_cast<std::int64_t>(scanned.size()));
  // At least one summary read, not exactly one, because the picker may ask more than once.
  EXPECT_GE(sessions->summaries.load(), 1);
  EXPECT_EQ(sessions->loads.load(), 0);

  model->openSession(false);
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kResumed); })) << model->statusMessage();
  EXPECT_EQ(ids(*model), scanned);
  // Opening the saved scan is the one full catalog read.
  EXPECT_EQ(sessions->loads.load(), 1);
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));

  // The catalog breaks after the picker offered it: one file's type is no longer a photo's.
  backAndReselect(env, *model, disk);
  ASSERT_TRUE(model->resumableSummary().has_value());
  std::optional<std::filesystem::path> file;
  // Walks the data home and keeps the last .json path in iteration order as the catalog to damage.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.dataHome())) {
    if (entry.path().extension() == ".json") file = entry.path();
  }
  ASSERT_TRUE(file);
  std::string text;
  {
    std::ifstream in(*file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Finds the first "ext":" key and overwrites the three characters after its opening quote, since
  // 7 is the length of "ext":". For example, "ext":"jpg" becomes "ext":"xyz"; a three-letter
  // extension keeps the file the same length.
  const auto at = text.find("\"ext\":\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 7, 3, "xyz");
  {
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  model->openSession(false);
  // The refusal returns to the picker with an error and publishes no files.
  ASSERT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::picker && model->errorMessage(); }));
  EXPECT_EQ(*model->errorMessage(),
            "The saved scan catalog is invalid and cannot be opened safely. It was kept unchanged. Start a fresh "
            "scan, or retry after restoring a valid session.");
  EXPECT_TRUE(model->files().empty());
}

// Covers going back while the carve is held at the second photo. Only the first backToPicker
// cancels the scan, though both are recorded. The saved checkpoint must then lie at or above the
// floor recorded for that generation, within the card, above every saved or published file, and
// not past the photo being read, so that continuing still finds that photo.
TEST(AppModelSavedScan, GoingBackDuringAScanSavesAFlooredCheckpointAndTheScanContinuesFromIt) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir, true);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const auto [model, disk, latch, second] = testing::heldAtSecondPhoto(env, card, offerListedCard);

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return latch->waiting() == 1; }));
  // One pump lets the files published up to the hold reach the model before they are captured.
  env.pump();
  const auto generation = model->currentGeneration();
  // The floor is captured before going back and may be unset or belong to another generation.
  const auto floor = Access::scanCheckpointFloor(*model);
  const auto published = model->files();
  model->backToPicker();
  model->backToPicker();
  EXPECT_EQ(count(env, DiagnosticEvent::scanCancelledByNavigation), 1U);
  EXPECT_EQ(count(env, DiagnosticEvent::backRequested), 2U);
  // The cancelled scan's generation is no longer current, so its late results cannot be mistaken
  // for current ones.
  EXPECT_FALSE(model->mediaIO()->isCurrent(generation));
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  EXPECT_TRUE(model->files().empty());
  // Opening the latch lets the held carve finish, and drainMeta waits for the save it queued.
  latch->open();
  drainMeta(env, *model);
  const auto saved = savedSession(env, *model, disk);
  ASSERT_TRUE(saved && saved->lastScannedOffset);
  const std::uint64_t checkpoint = *saved->lastScannedOffset;
  // The floor is only compared when it was recorded for this scan's generation.
  if (floor && floor->generation == generation) {
    EXPECT_GE(checkpoint, floor->offset);
  }
  EXPECT_LE(checkpoint, card.size);
  ASSERT_EQ(saved->files.size(), published.size());
  for (const auto& file : saved->files) EXPECT_LT(file.deviceOffset, checkpoint);
  for (const auto& file : published) EXPECT_LT(file->deviceOffset, checkpoint);
  EXPECT_LE(checkpoint, second) << "the photo the scan was reading is not in the catalog";

  // reselect uses ASSERT inside a void helper, which only returns from the helper, so
  // ASSERT_NO_FATAL_FAILURE stops the test too.
  ASSERT_NO_FATAL_FAILURE(reselect(env, *model, disk));
  EXPECT_FALSE(model->resumableSummary()->isComplete);
  model->openSession(true);
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  // Numbering continues from the saved part to reach 4 photos, and the loop checks that the first
  // part's ids are kept in their order.
  EXPECT_EQ(testing::fileIndices(*model), (std::vector<std::int64_t>{1, 2, 3, 4}));
  for (std::size_t i = 0; i < saved->files.size(); ++i) {
    EXPECT_EQ(model->files()[i]->id, saved->files[i].id) << "the first part keeps its ids";
  }
  // Once the continued scan completes, the saved checkpoint becomes the card's full size.
  EXPECT_EQ(savedSession(env, *model, disk)->lastScannedOffset, card.size);
}

TEST(AppModelSavedScan, APausedScanReopensAndContinuesWithTheNextIndexKeepingItsIds) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir, true);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const auto [model, disk, latch, second] = testing::heldAtSecondPhoto(env, card, offerListedCard);
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return latch->waiting() == 1; }));
  // stopScan is called while the carve is held, and opening the latch lets the carve reach its
  // pause.
  model->stopScan();
  latch->open();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, "Scan paused. This checkpoint is saved for reopening."); }))
      << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  const auto firstPart = ids(*model);
  ASSERT_EQ(firstPart.size(), 1U);
  const auto checkpoint = savedSession(env, *model, disk)->lastScannedOffset;

  model->backToPicker();
  // Going back after a pause cancels nothing and leaves the saved checkpoint as it was.
  EXPECT_EQ(count(env, DiagnosticEvent::scanCancelledByNavigation), 0U) << "no scan was running";
  EXPECT_EQ(savedSession(env, *model, disk)->lastScannedOffset, checkpoint);
  // The summary appears here without selecting the card again.
  ASSERT_TRUE(env.pumpUntil([&] { return model->resumableSummary().has_value(); }));
  EXPECT_EQ(model->resumableSummary()->fileCount, 1);
  EXPECT_FALSE(model->resumableSummary()->isComplete);

  model->openSession(true);
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  EXPECT_EQ(testing::fileIndices(*model), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(*model)[0], firstPart[0]);
  EXPECT_TRUE(model->savedScan()->isComplete);
}

// withMediaUUID decides whether the described card keeps its media UUID. deleted is whether the
// refusal is expected to remove the saved scan. message and refusal are the expected error and
// diagnostic event.
struct ChangedCardCase {
  const char* name;
  bool withMediaUUID;
  bool deleted;
  std::string message;
  DiagnosticEvent refusal;
};

// Each case completes a scan, swaps the reader's image for a copy with one byte flipped, and
// reopens. A card with a media UUID loses its saved scan, while one without a UUID keeps it.
TEST(AppModelSavedScan, AChangedCardIsRefusedAndLosesItsSavedScanOnlyWhenItsUUIDMatches) {
  const std::vector<ChangedCardCase> cases{
      {"same UUID", true, true,
       "This card has changed since the saved scan, so the previous session was discarded. Scan again to see "
       "current results.",
       DiagnosticEvent::sessionResumeRefusedDeleted},
      {"no UUID", false, false,
       "The saved scan could not be safely matched to this card. It was kept so you can reconnect the original "
       "card or retry after checking the connection.",
       DiagnosticEvent::sessionResumeRefusedPreserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ScanCard card = testing::makeScanCard(dir);
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    ModelTestEnvironment env;
    auto model = env.makeModel();
    RemovableDisk described = testing::testCard("sdb", card.size);
    if (!c.withMediaUUID) described.mediaUUID.reset();
    // The path is shared with the reader factory, so assigning to *image below redirects only
    // readers made after that point, and the first scan reads the unchanged image.
    auto image = std::make_shared<std::filesystem::path>(card.image);
    const auto disk = offerListedCard(env, *model, described, [image] { return testing::imageReader(*image); });
    model->startScan();
    ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
    ASSERT_TRUE(testing::metadataSweepSettled(env, *model));

    backAndReselect(env, *model, disk);
    *image = copyWithByteChanged(dir, card.image, 3 * 1024 * 1024 + 17);
    model->openSession(false);
    ASSERT_TRUE(env.pumpUntil([&] { return model->errorMessage() == c.message; }))
        << model->errorMessage().value_or("");
    EXPECT_EQ(model->stage(), AppModel::Stage::picker);
    EXPECT_FALSE(model->isScanning());
    // Both cases are refused as identity failures with no count.
    EXPECT_EQ(lastRecord(env, c.refusal), (DiagnosticRecord{c.refusal, DiagnosticFailureKind::identity, std::nullopt}));
    // In the deleted case the store, the summary and one successful delete all reflect the
    // removal; otherwise the saved scan is kept.
    EXPECT_EQ(savedSession(env, *model, disk).has_value(), !c.deleted);
    EXPECT_EQ(model->resumableSummary().has_value(), !c.deleted);
    EXPECT_EQ(count(env, DiagnosticEvent::sessionDeleteSucceeded), c.deleted ? 1U : 0U);
  }
}

TEST(AppModelSavedScan, ADoubtfulCardIsRefusedAndItsSavedScanKept) {
  struct Case {
    const char* name;
    // Changes the saved session, or the reader of the reopened card.
    std::function<void(Session&)> tamper;
    // Either field may be null. tamper rewrites the stored session, and script configures the
    // reader made when the scan is reopened.
    std::function<void(ScriptedReader&)> script;
    std::string message;
    DiagnosticFailureKind kind;
  };
  const std::vector<Case> cases{
      {"another media UUID", [](Session& s) { s.mediaUUID = "0A0B0C0D-1111-4222-8333-444455556666"; }, nullptr,
       "This card does not match the saved scan. The saved scan was kept so you can reconnect the original card.",
       DiagnosticFailureKind::identity},
      {"a short first read", nullptr, [](ScriptedReader& r) { r.onCall(1, ScriptedReader::ShortRead{4096}); },
       "The card's safety fingerprint was only partly readable. The saved scan was kept; reconnect the card and "
       "retry after checking the connection.",
       DiagnosticFailureKind::incompleteFingerprint},
      {"a failing first read", nullptr,
       [](ScriptedReader& r) { r.onCall(1, ScriptedReader::Fail{BlockReaderError::readFailed("test")}); },
       "The card's safety fingerprint could not be read. The saved scan was kept; check the connection, reconnect "
       "the card, and try again.",
       DiagnosticFailureKind::sourceRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ScanCard card = testing::makeScanCard(dir);
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    ModelTestEnvironment env;
    auto model = env.makeModel();
    // The factory captures this shared function, which starts empty, so the first scan's reader is
    // unscripted. Setting *script below affects only the reader made when the scan is reopened.
    auto script = std::make_shared<std::function<void(ScriptedReader&)>>();
    const auto disk = offerListedCard(env, *model, testing::testCard("sdb", card.size), [&card, script] {
      auto reader = ScriptedReader::make(testing::imageReader(card.image));
      // onCall(1, ...) applies to that reader's first call, so the reopen's first read is short or
      // fails.
      if (*script) (*script)(*reader);
      return reader;
    });
    model->startScan();
    ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
    ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
    if (c.tamper) {
      Session session = *savedSession(env, *model, disk);
      c.tamper(session);
      // The rewritten session goes straight into the store, and any outcome except failed is
      // accepted.
      ASSERT_NE(env.environment.sessions->save(session).kind, SessionSaveOutcome::Case::failed);
    }
    if (c.script) *script = c.script;

    backAndReselect(env, *model, disk);
    model->openSession(false);
    ASSERT_TRUE(env.pumpUntil([&] { return model->errorMessage() == c.message; }))
        << model->errorMessage().value_or("");
    EXPECT_EQ(model->stage(), AppModel::Stage::picker);
    EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionResumeRefusedPreserved),
              (DiagnosticRecord{DiagnosticEvent::sessionResumeRefusedPreserved, c.kind, std::nullopt}));
    EXPECT_TRUE(savedSession(env, *model, disk).has_value());
    // Every case keeps the saved scan and its summary, so a retry stays possible.
    EXPECT_TRUE(model->resumableSummary().has_value()) << "the user can retry after reconnecting";
  }
}

TEST(AppModelSavedScan, ACorruptedSessionFileShowsNoSavedScan) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const auto [model, disk] = testing::modelOnImage(env, card, offerListedCard);
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(testing::metadataSweepSettled(env, *model));
  model->backToPicker();
  ASSERT_TRUE(env.pumpUntil([&] { return !model->disks().empty() && model->resumableSummary().has_value(); }));

  std::optional<std::filesystem::path> file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.dataHome())) {
    if (entry.path().extension() == ".json") file = entry.path();
  }
  ASSERT_TRUE(file);
  {
    // Overwrites only the file's first byte with '[' and leaves the rest in place.
    std::fstream json(*file, std::ios::in | std::ios::out | std::ios::binary);
    json.seekp(0);
    json.put('[');
  }
  model->setSelectedDiskID(std::nullopt);
  model->setSelectedDiskID(disk.id);
  // Counts the lookups before reselecting, so the wait sees the new lookup and not the one that
  // followed backToPicker.
  const auto before = count(env, DiagnosticEvent::sessionLookupCompleted);
  ASSERT_TRUE(env.pumpUntil([&] { return count(env, DiagnosticEvent::sessionLookupCompleted) > before; }));
  EXPECT_EQ(model->resumableSummary(), std::nullopt);
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionLoadFailed),
            (DiagnosticRecord{DiagnosticEvent::sessionLoadFailed, DiagnosticFailureKind::persistence, std::nullopt}));
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionLookupCompleted)->count, 0);
  // A store that fails to load shows no summary and no error message, so the picker offers nothing
  // to reopen.
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  model->openSession(false);
  EXPECT_EQ(model->stage(), AppModel::Stage::picker) << "nothing to reopen";
}

TEST(AppModelSavedScan, ALookupForAnEarlierSelectionIsDropped) {
  ModelTestEnvironment env;
  auto model = env.makeModel();
  const auto first = testing::testCard("sdb", 1 << 20);
  auto second = testing::testCard("sdc", 1 << 20);
  // Sets the second card's media UUID explicitly.
  second.mediaUUID = "1A2B3C4D-0000-4000-8000-000000000002";
  env.enumerator.setDisks({first, second});
  // Sets the model's disk list directly instead of waiting for enumeration.
  Access::setDisks(*model, {first, second});
  model->setSelectedDiskID(first.id);
  model->setSelectedDiskID(second.id);
  // Three selections in a row: the first card, the second card, then none. Only the last of these
  // may publish, and with no selection nothing is looked up.
  model->setSelectedDiskID(std::nullopt);
  ASSERT_TRUE(env.pumpUntil([&] { return count(env, DiagnosticEvent::sessionLookupCompleted) >= 1; }));
  // Draining the meta queue gives the earlier lookups every chance to publish before the counts
  // are checked.
  drainMeta(env, *model);
  EXPECT_EQ(count(env, DiagnosticEvent::sessionLookupCompleted), 1U) << "only the newest lookup publishes";
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionLookupCompleted)->count, 0);
  EXPECT_EQ(count(env, DiagnosticEvent::sessionLoadMissing), 0U) << "no selection looks nothing up";
  EXPECT_EQ(model->resumableSummary(), std::nullopt);
}

}  // namespace
}  // namespace kestrune
