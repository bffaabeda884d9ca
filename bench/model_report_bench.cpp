// The scan report of 100,000 found photos exported through the application model. Reports the
// main thread's share of exportScanReport (the call itself) as a ratio to one frame of 16 ms
// (target: at most 0.25), and the whole export, from the call to its published outcome, as a
// ratio to building the same report with ScanReport::csv and writing it with ScanReport::write
// alone (target: at most 1.1).
//
// The destination checks run for real on a temporary folder; only the mount table, the disk
// topology and the source's identity are stood in for, so that the folder counts as lying on a
// disk other than the card's whatever machine this runs on.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/scan_report.hpp"
#include "disk/destination_safety.hpp"
#include "model/app_model.hpp"
#include "model_bench_environment.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/single_disk_mounts.hpp"

namespace {

using namespace kestrune;
using SteadyClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// 100,000 records; a 16 ms frame is the scale for main-thread time; each of the 7 runs pairs one
// baseline with one export.
constexpr std::size_t kCatalog = 100'000;
constexpr double kFrameMs = 16.0;
constexpr int kRuns = 7;

// Knows sdz1, a partition of sdz, and nothing else.
class SdzTopology final : public DiskTopologyProviding {
 public:
  // Both the bare name and its /dev path are accepted; sdz1 is a partition whose parent is sdz,
  // and sdz is a whole disk that is its own parent. Any other target fails as an invalid target.
  std::expected<DiskTopologyRecord, DiskTopologyProviderError> diskInfo(std::string_view target) const override {
    if (target == "sdz1" || target == "/dev/sdz1") {
      return DiskTopologyRecord{.deviceIdentifier = "sdz1",
                                .isWholeDisk = false,
                                .parentWholeDiskIdentifier = "sdz",
                                .backing = DiskTopologyRecord::Backing::physical};
    }
    if (target == "sdz" || target == "/dev/sdz") {
      return DiskTopologyRecord{.deviceIdentifier = "sdz",
                                .isWholeDisk = true,
                                .parentWholeDiskIdentifier = "sdz",
                                .backing = DiskTopologyRecord::Backing::physical};
    }
    return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::InvalidTarget{}));
  }
  // Every container lookup fails as missing, echoing the name asked for.
  std::expected<std::vector<std::string>, DiskTopologyProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view container) const override {
    return std::unexpected(
        DiskTopologyProviderError(DiskTopologyProviderError::MissingAPFSContainer{std::string(container)}));
  }
};

// The size of 4096 bytes matches the disk record and the 4096-byte image written in main, and the
// same identity is both stored as the model's current one and returned by SameCard.
AuthorizedMediaIdentity cardIdentity() {
  return AuthorizedMediaIdentity{.physicalStore = *PhysicalStoreID::make("sdb"),
                                 .rawBSDName = "sdb",
                                 .descriptorDevice = 0x0810,
                                 .sizeBytes = 4096};
}

class SameCard final : public AuthorizedMediaIdentityResolving {
 public:
  // Ignores the descriptor and the disk it is given and always answers cardIdentity, so the source
  // resolves to the identity already set on the model.
  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(int,
                                                                               const RemovableDisk&) const override {
    return cardIdentity();
  }
};

// Metadata is keyed by file id and covers only part of the files.
struct Catalog {
  std::vector<SharedRecoveredFile> files;
  SharedMetaMap meta;
};

// Seed 42 fixes offsets, sizes, names and dates, but ids come from Uuid::random and differ per
// run. Draws happen inside branches, so changing one branch shifts every later value. For example,
// i = 0 is raw, not clean, unlisted and has details; i = 2 is a clean, listed-deleted jpg with the
// second camera.
Catalog makeCatalog() {
  std::mt19937_64 random(42);
  Catalog catalog;
  auto meta = std::make_shared<MetaMap>();
  catalog.files.reserve(kCatalog);
  for (std::size_t i = 0; i < kCatalog; ++i) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->index = static_cast<std::int64_t>(i + 1);
    file->ext = i % 5 == 0 ? "cr2" : "jpg";
    file->label = i % 5 == 0 ? "Canon RAW" : "JPEG";
    file->deviceOffset = random() % (std::uint64_t{1} << 36);
    file->size = 100'000 + random() % 30'000'000;
    file->structuralClean = i % 7 != 0;
    if (i % 3 != 0) {
      file->origin = i % 3 == 1 ? RecoveredFileOrigin::listedLive : RecoveredFileOrigin::listedDeleted;
      file->originalName = "IMG_" + std::to_string(random() % 9999) + ".JPG";
      file->originalFolder = "DCIM/" + std::to_string(100 + i % 20) + "CANON";
      file->listedDate = RecoveredFile::Date(std::chrono::seconds(1'700'000'000 + random() % 50'000'000));
    }
    if (i % 2 == 0) {
      FileMeta entry;
      entry.cameraModel = i % 4 == 0 ? "Canon EOS R6" : "X-T4";
      entry.cameraSerial = std::to_string(random() % 100000);
      entry.date = RecoveredFile::Date(std::chrono::seconds(1'700'000'000 + random() % 50'000'000));
      entry.integrity = Integrity::intact;
      meta->emplace(file->id, std::move(entry));
    }
    catalog.files.push_back(std::move(file));
  }
  catalog.meta = std::move(meta);
  return catalog;
}

// Takes a copy so sorting leaves the caller's samples in run order; with 7 samples it returns
// index 3.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name, so `folder` then holds the
  // created path.
  std::string folder = (std::filesystem::temp_directory_path() / "kestrune-model-report-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::filesystem::path data(folder);
  const Catalog catalog = makeCatalog();

  const auto main = std::make_shared<ManualMainExecutor>();
  ModelEnvironment environment = catalogBenchEnvironment(main, data / "model");
  environment.sourceIdentityResolver = std::make_shared<SameCard>();
  const auto topology = std::make_shared<SdzTopology>();
  environment.destinationPreparer = std::make_shared<LiveRecoveryDestinationPreparer>(
      [](const ResolvedRecoveryDestination&) { return true; },
      [topology] {
        return std::make_shared<const DestinationIdentityResolver>(
            std::make_shared<LiveDestinationDirectoryOpener>(), topology, kestrune::testing::everyFolderOnDisk("sdz"));
      },
      kestrune::testing::everyFolderOnDisk("sdz"));
  // The card is sdb while every folder counts as lying on sdz, so the destination checks see a
  // disk other than the card's.
  auto model = AppModel::make(std::move(environment));

  const auto image = data / "card.img";
  // The 4096-byte image matches the size in the disk record and identity and the reader's length.
  std::ofstream(image, std::ios::binary) << std::string(4096, 'x');
  using Access = AppModelTestAccess;
  Access::beginMediaGeneration(*model);
  Access::reader(*model) = std::make_shared<WatchdogReader>(
      std::make_shared<DescriptorReader>(::open(image.c_str(), O_RDONLY | O_CLOEXEC), 4096, true, 512),
      kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  RemovableDisk disk;
  disk.id = "sdb";
  disk.devicePath = "/dev/sdb";
  disk.mediaName = "SD Card Reader";
  disk.sizeBytes = 4096;
  Access::currentDisk(*model) = disk;
  Access::currentMediaIdentity(*model) = cardIdentity();
  Access::setStage(*model, AppModel::Stage::results);
  Access::setFiles(*model, FileList::of(catalog.files));
  Access::setMeta(*model, catalog.meta);
  // Draining queued main-thread work from setup keeps it out of the first export's timing.
  main->runPending();

  // The baseline, the report built and written alone into a fresh folder, runs next to each
  // export: on a shared machine, runs far apart in time measure different loads.
  std::vector<double> alone;
  std::size_t reportBytes = 0;
  bool allSaved = true;
  // Only building and writing the report are timed; creating and opening the folder are outside
  // the measured span. reportBytes is kept so each export's file can be checked against it.
  const auto writeAlone = [&](int run) {
    const auto target = data / ("alone-" + std::to_string(run));
    std::filesystem::create_directories(target);
    const int directory = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto start = SteadyClock::now();
    const Bytes bytes = ScanReport::csv(catalog.files, *catalog.meta);
    // The file name comes from the current wall-clock time, and each run writes into its own fresh
    // folder.
    const auto written =
        ScanReport::write(bytes, ScanReport::suggestedFileName(std::chrono::system_clock::now()), directory);
    alone.push_back(Milliseconds(SteadyClock::now() - start).count());
    ::close(directory);
    reportBytes = bytes.size();
    allSaved = allSaved && written.has_value();
  };

  std::vector<double> onMain;
  std::vector<double> whole;
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    writeAlone(run);
    const auto target = data / ("model-" + std::to_string(run));
    std::filesystem::create_directories(target);
    const auto start = SteadyClock::now();
    model->exportScanReport(target);
    // onMain covers only the call's return; the rest of the export finishes while the main thread
    // is pumped.
    onMain.push_back(Milliseconds(SteadyClock::now() - start).count());
    main->pumpUntil([&] { return !model->isExportingReport(); }, std::chrono::seconds(60));
    whole.push_back(Milliseconds(SteadyClock::now() - start).count());
    // A run counts as saved only with no error flag, a published message and a file in its fresh
    // folder of exactly the baseline's byte count.
    allSaved = allSaved && !model->reportExportIsError() && model->reportExportMessage() &&
               std::filesystem::file_size(std::filesystem::directory_iterator(target)->path()) == reportBytes;
    // Each export is divided by the baseline taken just before it, and the median of these ratios
    // is printed beside the ratio of the medians.
    ratios.push_back(whole.back() / alone.back());
  }
  // The model is released before its data folder is deleted.
  model.reset();
  std::filesystem::remove_all(data);

  const double aloneMs = median(alone);
  const double onMainMs = median(onMain);
  const double wholeMs = median(whole);
  std::printf("report of %zu files with metadata for half of them: %zu bytes\n", kCatalog, reportBytes);
  std::printf("ScanReport::csv + write alone            %8.2f ms\n", aloneMs);
  std::printf("exportScanReport on the main thread      %8.3f ms\n", onMainMs);
  std::printf("exportScanReport to its published outcome %7.2f ms\n", wholeMs);
  // For example, 2 ms on the main thread gives 2 / 16 = 0.125.
  std::printf("ratio main-thread time / one frame (16 ms): %.3f (target: at most 0.25)\n", onMainMs / kFrameMs);
  std::printf("ratio whole export / csv + write alone: %.2fx (target: at most 1.1)\n", median(ratios));
  std::printf("ratio of the medians: %.2fx\n", wholeMs / aloneMs);
  std::printf("every export saved the whole report: %s\n", allSaved ? "yes" : "NO");
  // The exit status reflects only whether every export saved the whole report, not whether the
  // targets were met.
  return allSaved ? 0 : 1;
}
