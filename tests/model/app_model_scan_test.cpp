// The scan road through the model: a FAT32 card made by independent tools, opened through the
// fake opener, fingerprinted, handed to the decode service, listed, carved and merged, its
// photos streamed into the catalog in batches and the catalog saved as a session that reloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "catalog/session_store.hpp"
#include "model_test_files.hpp"
#include "platform/key_value_store.hpp"
#include "platform/l10n.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/scripted_reader.hpp"
#include "support/thread_locale.hpp"
#include "support/tiny_jpeg.hpp"

namespace kestrune {
namespace {

using Access = AppModelTestAccess;
// The model tests' fixtures, fakes and scan steps.
using namespace testing;

// Takes one snapshot of the recorded diagnostic events and reports whether the given event is
// anywhere in it, however often or in whatever order it occurs.
bool hasEvent(const ModelTestEnvironment& env, DiagnosticEvent event) {
  const auto events = env.diagnostics->events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

// Copies the catalog into a vector so a test can index files by their position in discovery order.
std::vector<SharedRecoveredFile> filesOf(const AppModel& model) { return model.files().toVector(); }

TEST(AppModelScan, ACardComesBackWithNamesFoldersAndBytesAndItsSessionReloads) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  // Building the card needs the external FAT and image tools, so a machine without them skips the
  // test rather than failing it.
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const auto [model, disk] = testing::modelOnImage(env, card);

  // The stage changes to scanning inside startScan itself, before any queued work is pumped, so it
  // can be checked right away.
  model->startScan();
  EXPECT_EQ(model->stage(), AppModel::Stage::scanning);
  // Runs queued main-thread work until the scan reports the completion status; on a timeout the
  // assertion prints whatever status the model reached instead.
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  // Waits for the metadata sweep that follows the scan, so the catalog and saved session checked
  // below no longer change underneath the test.
  ASSERT_TRUE(metadataSweepSettled(env, *model));

  const auto files = filesOf(*model);
  ASSERT_EQ(files.size(), 4U);
  // card.photos lists the photos in the order the scan is expected to find them, so file i pairs
  // with photo i.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RecoveredFile& file = *files[i];
    const auto& photo = card.photos[i];
    // Indices start at 1: the first photo found has index 1, the fourth has index 4.
    EXPECT_EQ(file.index, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(file.originalName, photo.name);
    EXPECT_EQ(file.originalFolder, photo.folder);
    EXPECT_EQ(file.origin, photo.deleted ? RecoveredFileOrigin::listedDeleted : RecoveredFileOrigin::listedLive);
    EXPECT_EQ(file.deviceOffset, photo.offset);
    // Reading the image again at the file's recorded place and comparing hashes proves the whole
    // content was found, not only the right starting offset.
    EXPECT_EQ(testing::sha256(testing::recordBytes(testing::imageReader(card.image), file)),
              testing::sha256(photo.bytes))
        << photo.name;
  }
  ASSERT_TRUE(model->listing().has_value());
  EXPECT_EQ(model->listing()->kind, FilesystemCatalog::Kind::fat32);
  // The 3 live and 1 deleted entries add up to the 4 files checked above.
  EXPECT_EQ(model->listing()->liveCount, 3);
  EXPECT_EQ(model->listing()->deletedCount, 1);
  EXPECT_FALSE(model->listingUnavailable());
  EXPECT_EQ(model->bytesScanned(), card.size);
  // Both the byte count and the last scanned offset reach the card's size, so the saved scan
  // counts as complete and there is nothing left to resume.
  EXPECT_EQ(Access::lastScannedOffset(*model), card.size);
  ASSERT_TRUE(model->savedScan().has_value());
  EXPECT_TRUE(model->savedScan()->isComplete);
  EXPECT_FALSE(model->canResumeScan()) << "the whole card was read";

  // The decode service was given the card's own descriptor for this generation.
  const auto prepared = env.decode.prepared();
  // One prepare call means one media generation was opened for this scan.
  ASSERT_EQ(prepared.size(), 1U);
  EXPECT_GE(prepared[0].fd, 0);
  EXPECT_EQ(prepared[0].deviceLength, card.size);
  // The generation number ties the descriptor to this particular opening of the card, so work from
  // another generation can be told apart from it.
  EXPECT_EQ(prepared[0].generation, model->currentGeneration().rawValue);

  // The session reloads through the store's validation, with every photo and the end of the card.
  const auto loaded = env.environment.sessions->load(disk.sessionIdentity());
  ASSERT_NE(loaded.loaded(), nullptr);
  const Session& session = *loaded.loaded();
  EXPECT_EQ(session.lastScannedOffset, card.size);
  EXPECT_EQ(session.sizeBytes, card.size);
  EXPECT_EQ(session.fingerprint, *Access::currentFingerprint(*model));
  ASSERT_EQ(session.files.size(), 4U);
  // The session keeps the files in discovery order and under the same ids as the live catalog.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(session.files[i].id, files[i]->id);
  // The model's saved-scan record carries the store's own save time rather than a timestamp of its
  // own.
  EXPECT_EQ(model->savedScan()->savedAt, session.savedAt);

  for (const auto event :
       {DiagnosticEvent::newScanRequested, DiagnosticEvent::fingerprintCompleted, DiagnosticEvent::scanStarted}) {
    EXPECT_TRUE(hasEvent(env, event));
  }
  // The third field of both records is the file count, 4 for this card.
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::scanCompleted), (DiagnosticRecord{DiagnosticEvent::scanCompleted, {}, 4}));
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::sessionSaveSucceeded),
            (DiagnosticRecord{DiagnosticEvent::sessionSaveSucceeded, {}, 4}));
  // The background thumbnails started over the catalog once the scan was over.
  EXPECT_EQ(model->thumbnailer()->currentSweepProgress().total, 4);
}

// Moves a clock on by 100 ms the first time a carve-sized read (the fingerprint reads larger
// ones) touches each of the given offsets.
class PacingReader final : public BlockReader {
 public:
  PacingReader(std::shared_ptr<BlockReader> inner, std::shared_ptr<FakeClock> clock, std::vector<std::uint64_t> at)
      : inner_(std::move(inner)), clock_(std::move(clock)), at_(std::move(at)) {}
  // Reads of up to 256 KiB count as carve reads. The test sets the carver's chunk size to this
  // value, so the fingerprint's larger reads pass through without moving the clock.
  static constexpr std::int64_t kChunk = 256 * 1024;
  std::uint64_t length() const override { return inner_->length(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    // The lock guards the list of pending offsets, which is erased while it is searched, in case
    // reads arrive on more than one thread.
    if (count <= kChunk) {
      std::lock_guard lock(mutex_);
      for (auto it = at_.begin(); it != at_.end();) {
        // A read covers [at, at + count). A count of 0 is widened to 1 so that an empty read
        // starting exactly at a paced offset still matches it.
        if (*it >= at && *it < at + static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1))) {
          clock_->advance(std::chrono::milliseconds(100));
          // Removing the offset once it has matched means a later read of the same bytes does not
          // move the clock a second time.
          it = at_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The clock has already moved by the time the data is returned, so the scan sees the time pass
    // before it handles these bytes.
    return inner_->read(at, count);
  }
  std::optional<int> fileDescriptor() const override { return inner_->fileDescriptor(); }
  std::int64_t readAlignment() const override { return inner_->readAlignment(); }

 private:
  const std::shared_ptr<BlockReader> inner_;
  const std::shared_ptr<FakeClock> clock_;
  std::mutex mutex_;
  std::vector<std::uint64_t> at_;
};

TEST(AppModelScan, TheStartDateReachesTheSettingsFileWithoutAFlushOnTheMainThread) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  // The scan's begin step runs on the main thread while the worker waits for it: a disk flush
  // there would hold up the start of every scan.
  std::atomic<int> flushes{0};
  std::atomic<int> flushesOnMain{0};
  KeyValueStore::Operations operations = KeyValueStore::Operations::live();
  // Wraps the live fsync. Every call is counted, and so is each call made on the main thread,
  // before the call is passed on so the file is still written.
  operations.fsync = [&, fsync = operations.fsync](int fd) {
    ++flushes;
    if (env.environment.mainExecutor->onMainThread()) ++flushesOnMain;
    return fsync(fd);
  };
  // The counting store has to be in place before the model is made, because the model takes its
  // settings store from the environment.
  env.environment.userDefaults = KeyValueStore::open(env.defaults->file(), operations);
  const auto [model, disk] = testing::modelOnImage(env, card);

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(metadataSweepSettled(env, *model));
  ASSERT_TRUE(model->lastScanStarted());
  // The file is opened again separately, so the date is read from what reached the disk, not from
  // the model's copy.
  const auto stored = KeyValueStore::open(env.defaults->file())->date("lastScanStarted");
  ASSERT_TRUE(stored);
  // Both values are compared as counts of seconds, with 1e-5 allowed for rounding when the date is
  // written and read back.
  EXPECT_NEAR(std::chrono::duration<double>(stored->time_since_epoch()).count(),
              model->lastScanStarted()->time_since_epoch().count(), 1e-5);
  EXPECT_GT(flushes.load(), 0);
  // At least one flush took place, and none of them ran on the main thread.
  EXPECT_EQ(flushesOnMain.load(), 0);
}

TEST(AppModelScan, FoundPhotosArriveInBatchesOf256OrAfter100Milliseconds) {
  // 300 photos back to back in the first 1.2 MiB, then nothing until one more at 2 MiB. The
  // scan's clock stands still over the 300 and moves 100 ms before the empty chunk after them
  // and again before the last photo.
  constexpr std::uint64_t kStride = 4096;
  constexpr std::uint64_t kLast = 2ULL << 20;
  // The image is all zeros apart from the JPEGs written into it, so nothing else can be carved
  // from it.
  Bytes image((3ULL << 20), 0);
  for (std::uint64_t i = 0; i < 300; ++i) {
    const Bytes jpeg = testing::tinyJpeg(static_cast<std::uint8_t>(i));
    std::copy(jpeg.begin(), jpeg.end(), image.begin() + static_cast<std::ptrdiff_t>(i * kStride));
  }
  const Bytes last = testing::tinyJpeg(250);
  std::copy(last.begin(), last.end(), image.begin() + static_cast<std::ptrdiff_t>(kLast));
  TempDir dir;
  const auto path = dir / "burst.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  ModelTestEnvironment env;
  // This must be set before the runner factory below copies the carver options.
  env.environment.carverOptions.chunkSize = PacingReader::kChunk;
  const auto clock = std::make_shared<FakeClock>();
  // The factory is replaced so the scan runner uses the clock the pacing reader moves. The options
  // and the filesystem lister are copied from the environment at this point.
  env.environment.makeScanRunner = [clock, list = env.environment.scanFilesystem,
                                    options = env.environment.carverOptions](std::shared_ptr<BlockReader> reader,
                                                                             std::function<bool()> valid) {
    return LiveScanRunner::make(std::move(reader), std::move(valid), LiveScanRunner::Parts{options, list, clock});
  };
  auto model = env.makeModel();
  offerCard(env, *model, image.size(), [&] {
    // The paced offsets: the first chunk with no photo in it, and the last photo's sector.
    return std::make_shared<PacingReader>(testing::imageReader(path), clock,
                                          std::vector<std::uint64_t>{(1536ULL << 10) + 512, kLast});
  });
  std::vector<std::size_t> batches;
  std::size_t seen = 0;
  // Records how much the catalog grew with each files announcement. An announcement that adds
  // nothing records no batch.
  const auto subscription = model->changes().subscribe([&](ModelProperty property) {
    if (property != ModelProperty::files) return;
    if (model->files().size() > seen) batches.push_back(model->files().size() - seen);
    seen = model->files().size();
  });

  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  // The first 256 photos fill a batch at the size cap. The other 44 (300 − 256) go out when the
  // clock has moved 100 ms. The photo at 2 MiB arrives alone after the second move, for 301 in
  // all.
  EXPECT_EQ(batches, (std::vector<std::size_t>{256, 44, 1}));
  // The image holds no FAT volume, so no listing can be made and the photos are found only by
  // carving.
  EXPECT_TRUE(model->listingUnavailable()) << "no FAT volume: carved without names";
  EXPECT_EQ(model->files().size(), 301U);
}

TEST(AppModelScan, StaleMetadataOfAnEarlierCardNeverStopsASave) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  const auto [model, disk] = testing::modelOnImage(env, card);
  const FileMeta camera{
      .date = std::nullopt, .cameraModel = "Kestrune Test", .cameraSerial = "7", .integrity = Integrity::intact};
  // Metadata keyed by an id this card's catalog does not contain, left over as if from an earlier
  // card.
  Access::setMeta(*model, std::make_shared<const MetaMap>(MetaMap{{testing::modelFileID(9), camera}}));

  model->startScan();
  // startScan clears the old metadata together with the catalog, before any scan work is pumped.
  EXPECT_TRUE(model->meta()->empty()) << "the earlier card's metadata goes with its catalog";
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(metadataSweepSettled(env, *model));

  // Metadata of this catalog and of an id it does not hold: only the first is saved.
  const auto files = filesOf(*model);
  // One entry for a file in this catalog and one for an id it does not hold. The save must still
  // succeed and keep only the first.
  Access::setMeta(*model,
                  std::make_shared<const MetaMap>(MetaMap{{files[0]->id, camera}, {testing::modelFileID(9), camera}}));
  std::optional<SessionSaveOutcome> outcome;
  ASSERT_TRUE(Access::saveSession(*model, false, [&](SessionSaveOutcome o) { outcome = o; }));
  ASSERT_TRUE(env.pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->kind, SessionSaveOutcome::Case::saved);
  const auto loaded = env.environment.sessions->load(disk.sessionIdentity());
  ASSERT_NE(loaded.loaded(), nullptr);
  EXPECT_EQ(loaded.loaded()->meta.size(), 1U);
  // The stored metadata is keyed by the id's text form.
  EXPECT_TRUE(loaded.loaded()->meta.contains(files[0]->id.text()));
}

TEST(AppModelScan, AScanStoppedAtTheCatalogLimitIsSavedAndCannotBeResumed) {
  TempDir dir;
  const ScanCard card = testing::makeScanCard(dir);
  if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  ModelTestEnvironment env;
  // A limit of 2 is below the card's 4 photos, so the scan must stop partway through.
  env.environment.carverOptions.maxCatalogFiles = 2;
  auto model = env.makeModel();
  offerImage(env, *model, card);

  const std::string limit = Access::catalogLimitMessage(2);
  EXPECT_EQ(
      limit,
      "The scan stopped after finding 2 photos, the most one catalog can hold. Every photo found so far is kept.");
  model->startScan();
  // A stopped scan that was saved adds a sentence about reopening to the limit message.
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, limit + " This catalog is saved for reopening."); }))
      << model->statusMessage();
  EXPECT_EQ(model->files().size(), 2U);
  // The scan stopped before the end of the card, yet the saved scan is still not offered for
  // resuming.
  EXPECT_LT(Access::lastScannedOffset(*model), card.size);
  EXPECT_LT(model->bytesScanned(), model->totalBytes());
  EXPECT_FALSE(model->canResumeScan()) << "a resume would stop at once at the same photo";
  EXPECT_FALSE(model->savedScan()->isComplete);
}

TEST(AppModelScan, TheLimitSentenceGroupsTheLimitAsTheLocaleDoes) {
  const struct {
    const char* locale;
    const char* limit;
  } cases[] = {{"en_US.UTF-8", "100,000"}, {"de_DE.UTF-8", "100.000"}, {"C", "100000"}};
  std::string missing;
  for (const auto& c : cases) {
    // Sets the locale for this thread only. active() is false when the system does not have that
    // locale installed.
    testing::ThreadLocale locale(c.locale);
    if (!locale.active()) {
      // Collects the missing locale names into a comma-separated list for the skip message.
      missing += std::string(missing.empty() ? "" : ", ") + c.locale;
      continue;
    }
    // 100000 is grouped as 100,000 in en_US, as 100.000 in de_DE, and not grouped at all in C.
    EXPECT_EQ(Access::catalogLimitMessage(100'000),
              std::string("The scan stopped after finding ") + c.limit +
                  " photos, the most one catalog can hold. Every photo found so far is kept.")
        << c.locale;
  }
  // Checked in the locales there are; a machine without the others says so (scripts/bootstrap
  // makes them).
  if (!missing.empty()) GTEST_SKIP() << "locales missing: " << missing;
}

}  // namespace
}  // namespace kestrune
