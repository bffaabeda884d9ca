// The camera metadata sweep after a scan of a FAT32 card made by independent tools: verdicts
// from a fake decode service, batches on the fake clock, a service that never lets go of a
// request, and the session saved with what the sweep found.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "model_test_files.hpp"
#include "scan_fixtures.hpp"
#include "scan_steps.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Access = AppModelTestAccess;
using namespace testing;

// Builds a reading from the given date, model, serial and integrity answer, with the last field
// null.
CameraMetadataReading reading(std::optional<RecoveredFile::Date> date, std::optional<std::string> model,
                              std::optional<std::string> serial, std::int8_t integrity) {
  return CameraMetadataReading{date, std::move(model), std::move(serial), integrity, nullptr};
}

// Counts how often an event appears, so tests can compare counts before and after a step.
std::int64_t countOf(const ModelTestEnvironment& env, DiagnosticEvent event) {
  const auto events = env.diagnostics->events();
  return std::count(events.begin(), events.end(), event);
}

TEST(AppModelMetadataSweep, TheServicesIntegrityAnswerMapsToAVerdict) {
  struct Case {
    std::int8_t reading;
    bool clean;
    bool missingBytes;
    Integrity verdict;
  };
  // Negative answers give unknown whatever the flags, and 0 gives failed. Only 2 that is clean
  // with no missing bytes gives intact; every other pairing is partial.
  const Case cases[] = {
      {-1, true, false, Integrity::unknown}, {-7, false, false, Integrity::unknown},
      {0, true, false, Integrity::failed},   {0, false, true, Integrity::failed},
      {1, false, false, Integrity::partial}, {2, false, false, Integrity::partial},
      {1, true, false, Integrity::partial},  {3, true, false, Integrity::partial},
      {2, true, false, Integrity::intact},   {2, true, true, Integrity::partial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppModel::integrityVerdict(c.reading, c.clean, c.missingBytes), c.verdict)
        << int(c.reading) << " clean " << c.clean << " missing " << c.missingBytes;
  }
}

TEST(AppModelMetadataSweep, ResultsReachTheMainThreadInBatchesOf32OrAfterAFifthOfASecond) {
  ModelTestEnvironment env;
  // The batch reads the environment's fake clock, so env.advance drives its time-based flush.
  Access::MetadataSweepBatch batch(env.environment.clock);
  FileMeta meta;
  meta.integrity = Integrity::intact;
  // 31 distinct files at 3 ms each reach 93 ms, under both the 32-file and the 200 ms bounds, so
  // nothing flushes yet.
  for (std::int64_t i = 1; i <= 31; ++i) {
    env.advance(3ms);  // 93 ms in all
    EXPECT_FALSE(batch.add(modelFileID(i), meta).has_value()) << i;
  }
  // Entries are keyed by file, so adding file 31 again keeps the count at 31.
  EXPECT_FALSE(batch.add(modelFileID(31), meta).has_value()) << "the same file again is still 31";
  // The 32nd distinct file fills the batch, which is handed back whole.
  const auto full = batch.add(modelFileID(32), meta);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 32U);

  // The time bound counts from the last flush. At 199 ms file 40 waits; at 200 ms file 41 flushes
  // both, leaving take() empty.
  env.advance(199ms);
  EXPECT_FALSE(batch.add(modelFileID(40), meta).has_value());
  env.advance(1ms);
  const auto lone = batch.add(modelFileID(41), meta);
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->size(), 2U);
  EXPECT_TRUE(batch.take().empty());
}

class AppModelSweepOnCard : public ::testing::Test {
 protected:
  void SetUp() override {
    card = makeScanCard(dir);
    // The card image is built with external tools, so the tests skip when those tools are absent.
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
  }
  void scan() {
    auto made = modelOnImage(env, card);
    model = made.model;
    disk = made.disk;
    model->startScan();
    // Runs the scan to completion; on timeout the status message is printed.
    ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  }
  // Finds a file by its original name, then its meta entry; returns null when either one is
  // absent.
  const FileMeta* metaOf(std::string_view name) const {
    for (const auto& file : model->files()) {
      if (file->originalName == name) {
        const auto found = model->meta()->find(file->id);
        return found == model->meta()->end() ? nullptr : &found->second;
      }
    }
    return nullptr;
  }

  TempDir dir;
  ScanCard card;
  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  RemovableDisk disk;
};

TEST_F(AppModelSweepOnCard, CameraAndVerdictsFillInAndTheSessionIsSavedAgainWithThem) {
  const auto taken = RecoveredFile::Date(std::chrono::duration<double>(1'620'000'000.0));
  // A default reading for every type plus a png override answering 0, so the JPEGs come out intact
  // and the PNG failed.
  env.decode.setReading(reading(taken, "Model A1", "0123", 2));
  env.decode.setReading("png", reading(std::nullopt, std::nullopt, std::nullopt, 0));
  scan();
  ASSERT_TRUE(metadataSweepSettled(env, *model));

  // The card holds four files, three JPEGs and one PNG, and each is read once.
  EXPECT_EQ(env.decode.metadataReads(), 4);
  for (const auto* name : {"IMG_0001.JPG", "Birthday cake.jpg", "IMG_0042.JPG"}) {
    const FileMeta* meta = metaOf(name);
    ASSERT_NE(meta, nullptr) << name;
    EXPECT_EQ(meta->integrity, Integrity::intact) << name;
    EXPECT_EQ(meta->cameraModel, "Model A1");
    EXPECT_EQ(meta->cameraSerial, "0123");
    EXPECT_EQ(meta->date, taken);
  }
  ASSERT_NE(metaOf("Harbour at dusk.png"), nullptr);
  EXPECT_EQ(metaOf("Harbour at dusk.png")->integrity, Integrity::failed);

  // The session saved under the disk's identity holds all four meta entries.
  const auto loaded = env.environment.sessions->load(disk.sessionIdentity());
  ASSERT_NE(loaded.loaded(), nullptr);
  EXPECT_EQ(loaded.loaded()->meta.size(), 4U) << "saved again once the sweep covered every file";

  // Every verdict is known now: a new sweep does not start and reads nothing.
  Access::startCameraSweep(*model);
  EXPECT_EQ(Access::activeMetadataSweep(*model), nullptr);
  EXPECT_EQ(env.decode.metadataReads(), 4);
}

TEST_F(AppModelSweepOnCard, AFailedReReadKeepsTheStoredVerdict) {
  env.decode.setReading(reading(std::nullopt, "Model A1", std::nullopt, 2));
  // An empty reading for the PNG leaves its verdict unknown.
  env.decode.setReading("png", CameraMetadataReading{});
  scan();
  ASSERT_TRUE(metadataSweepSettled(env, *model));
  ASSERT_EQ(metaOf("Harbour at dusk.png")->integrity, Integrity::unknown);

  // The PNG is read again; the JPEGs are not. A failed read of a JPEG would not erase its entry
  // either: an unknown answer never replaces a stored one.
  env.decode.setReading(CameraMetadataReading{});
  Access::startCameraSweep(*model);
  ASSERT_TRUE(metadataSweepSettled(env, *model));
  // Only the PNG is read again, bringing the total to 5.
  EXPECT_EQ(env.decode.metadataReads(), 5);
  EXPECT_EQ(metaOf("IMG_0001.JPG")->integrity, Integrity::intact);
}

TEST_F(AppModelSweepOnCard, GoingBackMidSweepStopsItWithoutMergingOrSaving) {
  const auto gate = Gate::make();
  // Reads block at the gate, so the sweep is mid-flight when the user goes back.
  env.decode.holdReadsAt(gate);
  env.decode.setReading(reading(std::nullopt, "Model A1", std::nullopt, 2));
  scan();
  ASSERT_TRUE(gate->waitForWaiting(1));
  const auto saves = countOf(env, DiagnosticEvent::sessionSaveSucceeded);
  model->backToPicker();
  EXPECT_EQ(Access::activeMetadataSweep(*model), nullptr);
  gate->open();
  // Give the released worker time to finish, then pump. Nothing may merge into meta and no extra
  // save may happen.
  std::this_thread::sleep_for(100ms);
  env.pump();
  EXPECT_TRUE(model->meta()->empty());
  EXPECT_EQ(countOf(env, DiagnosticEvent::sessionSaveSucceeded), saves);
}

TEST_F(AppModelSweepOnCard, ARequestTheServiceNeverLetsGoOfIsAbandonedWhileSavesGoOn) {
  // One worker and a drain bound of 1.0, with a service that never releases its requests.
  env.environment.metadataDrainLimit = 1.0;
  env.environment.metadataWorkerLimit = 1;
  env.decode.neverDrain(true);
  env.decode.setReading(reading(std::nullopt, "Model A1", std::nullopt, 2));
  scan();
  ASSERT_NE(Access::activeMetadataSweep(*model), nullptr);

  // A save on the meta queue finishes while the sweep still waits on the service.
  const auto started = std::chrono::steady_clock::now();
  std::optional<SessionSaveOutcome> outcome;
  ASSERT_TRUE(Access::saveSession(*model, false, [&](SessionSaveOutcome o) { outcome = o; }));
  ASSERT_TRUE(env.pumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->kind, SessionSaveOutcome::Case::saved);
  EXPECT_NE(Access::activeMetadataSweep(*model), nullptr) << "the sweep is still waiting";
  // The save returns well before the sweep's bound, so saving does not wait on the stuck sweep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);

  // Each file is given up after the bound, recorded once, and left unknown for a later sweep.
  ASSERT_TRUE(metadataSweepSettled(env, *model));
  // Each of the four files was read once, abandoned with a timeout record, and left unknown.
  EXPECT_EQ(env.decode.metadataReads(), 4);
  EXPECT_EQ(countOf(env, DiagnosticEvent::xpcMetadataFailed), 4);
  EXPECT_EQ(lastRecord(env, DiagnosticEvent::xpcMetadataFailed),
            (DiagnosticRecord{DiagnosticEvent::xpcMetadataFailed, DiagnosticFailureKind::timeout, std::nullopt}));
  for (const auto& [id, meta] : *model->meta()) EXPECT_EQ(meta.integrity, Integrity::unknown);
}

}  // namespace
}  // namespace kestrune
