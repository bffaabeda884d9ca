// Recovers 1 GiB of photos (128 files of 8 MiB) from an image file through the application
// model (validation, the metadata read of each file into the recovery's cache, folders by camera
// then date, progress and outcome on a main thread pumped in a loop), and the same files into
// another folder with the batch writer alone, with the same names and folders, in the same run.
// Prints each round's times and ratio and the median ratio of the rounds.
//   model_recover_bench [ROUNDS]   (default 5; each round measures both, in alternating order)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "carving/output_name.hpp"
#include "catalog/card_fingerprint.hpp"
#include "model/app_model.hpp"
#include "model_bench_environment.hpp"
#include "patterned_image.hpp"
#include "recovery/live_file_source_opener.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/pinned_destination.hpp"
#include "support/validated_destination_access.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 8 * kMiB;
// The 128 files of 8 MiB make a 1 GiB image: kFiles * kFileSize / kMiB = 1024 is the size in MiB
// handed to writeRandomImage, and file i starts at i * kFileSize, so the files tile the image end
// to end.
constexpr std::uint64_t kFiles = 128;
using Steady = std::chrono::steady_clock;

// Seconds elapsed since `start` on the steady clock, so a change to the wall clock cannot distort
// a round's time.
double seconds(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// One capture date is shared by the model's metadata stub and the bare writer's request, so both
// runs derive names and date folders from the same value.
const RecoveredFile::Date kTaken = RecoveredFile::Date(std::chrono::duration<double>(1'620'000'000.0));

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max lifts it to 1, so "0" or "x" runs one
  // round and no argument runs five.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The process id in the folder name keeps two concurrent runs from sharing or deleting each
  // other's files.
  const fs::path root = fs::current_path() / fmt::format("model-recover-bench-{}", ::getpid());
  fs::create_directories(root);
  const fs::path image = root / "card.img";
  if (!bench::writeRandomImage(image, kFiles * kFileSize / kMiB)) return 1;
  const std::uint64_t total = kFiles * kFileSize;
  // One reader over the image serves the fingerprint, the model's reader (wrapped in a watchdog
  // below) and the bare writer, so both runs read the same source.
  auto inner = std::make_shared<DescriptorReader>(::open(image.c_str(), O_RDONLY | O_CLOEXEC), total, true, 1);
  std::vector<SharedRecoveredFile> files;
  // Records are 1-based by index, and each is placed at its slot in the image; for example, i = 2
  // gives index 3 at offset 16 MiB.
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->index = static_cast<std::int64_t>(i) + 1;
    file->label = "JPEG image";
    file->ext = "jpg";
    file->deviceOffset = i * kFileSize;
    file->size = kFileSize;
    file->structuralClean = true;
    files.push_back(file);
  }
  // The fingerprint is computed once, before any round, and its hash becomes the model's current
  // fingerprint each round; an incomplete result ends the run with status 1.
  const auto fingerprint =
      SessionStore::fingerprintResult(*inner, SessionStore::kFingerprintChunk, [] { return true; });
  if (!fingerprint.complete()) return 1;

  // The disk record and the identity both describe the image as a removable `sdb` of `total`
  // bytes, and the identity is also what the model's source resolver returns.
  RemovableDisk disk;
  disk.id = "sdb";
  disk.devicePath = "/dev/sdb";
  disk.mediaName = "SD Card Reader";
  disk.sizeBytes = total;
  disk.isRemovable = true;
  const AuthorizedMediaIdentity identity{.physicalStore = *PhysicalStoreID::make("sdb"),
                                         .rawBSDName = "sdb",
                                         .descriptorDevice = 0,
                                         .sizeBytes = total,
                                         .mediaUUID = std::nullopt};
  // Every metadata read returns the same camera model, serial and kTaken, whatever the range,
  // matching the fixed `meta` the bare run uses for its folders.
  const auto reading = [](const DecodeRange&, std::string_view, std::uint64_t) {
    return CameraMetadataReading{kTaken, "Model A1", "0123", 2, nullptr};
  };

  // Through the model.
  const auto viaModel = [&](const fs::path& out) -> double {
    // A fresh executor and model are built on each call, so no state from an earlier round carries
    // into the next.
    const auto main = std::make_shared<ManualMainExecutor>();
    ModelEnvironment environment = modelBenchEnvironment(main, root / "data");
    environment.deviceOpener = makeLiveAuthorizedDeviceOpener();
    environment.diagnostics = std::make_shared<SilentDiagnostics>();
    environment.inspectFileSource = [](const fs::path&) -> std::expected<FileSourceDescriptor, SourceOpenError> {
      return std::unexpected(SourceOpenError(BlockReaderError::openFailed("not offered")));
    };
    environment.scanFilesystem = LiveScanRunner::walkFilesystem(nullptr);
    environment.clock = std::make_shared<LiveClock>();
    environment.decode.prepare = [](int, std::int64_t, std::uint64_t, std::uint64_t) { return true; };
    environment.decode.readMetadata = reading;
    environment.sourceIdentityResolver = std::make_shared<kestrune::testing::FixedSourceIdentity>(identity);
    environment.makeDestinationResolver = [] {
      return std::shared_ptr<const DestinationIdentityResolving>(
          std::make_shared<kestrune::testing::PinningResolver>());
    };
    const auto model = AppModel::make(std::move(environment));
    // -1 is the failure value; main stops at the first round that yields a negative time.
    if (!AppModelTestAccess::beginMediaGeneration(*model)) return -1;
    // The reader, disk, identity, fingerprint, files and results stage are set directly after the
    // media generation begins, standing where a finished scan would have left them.
    AppModelTestAccess::reader(*model) =
        std::make_shared<WatchdogReader>(inner, kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
    AppModelTestAccess::currentDisk(*model) = disk;
    AppModelTestAccess::currentMediaIdentity(*model) = identity;
    AppModelTestAccess::currentFingerprint(*model) = fingerprint.complete()->hash;
    AppModelTestAccess::setFiles(*model, FileList::of(files));
    AppModelTestAccess::setStage(*model, AppModel::Stage::results);
    model->setOrganizeMode(OrganizeMode::byCameraThenDate);
    // Draining queued main-thread work before `start` keeps the setup's work out of the measured
    // time.
    main->runPending();

    // The time runs until isRecovering turns false; the one-second limit only bounds each pump,
    // and the loop keeps pumping until recovery ends.
    const auto start = Steady::now();
    model->recover(out);
    while (model->isRecovering()) main->pumpUntil([&] { return !model->isRecovering(); }, std::chrono::seconds(1));
    const double elapsed = seconds(start);
    // Success is judged by the exact outcome text, for example "Recovered 128 files to model-1.";
    // any other text is printed and counts as a failed round.
    if (model->recoverResult() != fmt::format("Recovered {} files to {}.", kFiles, out.filename().string())) {
      std::fprintf(stderr, "model: %s\n", model->recoverResult().value_or("no result").c_str());
      return -1;
    }
    return elapsed;
  };

  // The writer alone, with the same names and folders.
  const auto bare = [&](const fs::path& out) -> double {
    auto resolved = kestrune::testing::pinFolder(out, "nvme0n1");
    if (!resolved) return -1;
    const auto destination = ValidatedRecoveryDestinationTestAccess::make(std::move(*resolved));
    std::vector<RecoveredFile> targets;
    // writeAll takes the records by value, so each shared record is copied.
    for (const auto& file : files) targets.push_back(*file);
    const LiveRecoveryBatchWriter writer;
    RecoveryRequest request;
    FileMeta meta;
    meta.cameraModel = "Model A1";
    meta.cameraSerial = "0123";
    meta.date = kTaken;
    request.name = [&](const RecoveredFile& file) { return OutputName::forFile(file, kTaken, true); };
    request.subpath = [&](const RecoveredFile& file) {
      // The model's own organizedSubpath is called with the same mode and details, so the bare
      // writer builds the same folders as the model.
      return AppModel::organizedSubpath(OrganizeMode::byCameraThenDate, file, meta);
    };
    request.captureDate = [](const RecoveredFile&) { return std::optional(kTaken); };
    const auto start = Steady::now();
    // The cancel predicate never fires, and the progress callback does nothing, so the bare run
    // has no progress cost.
    const auto result = writer.writeAll(
        targets, *inner, destination, request, [] { return false; },
        [](std::int64_t, std::int64_t, const RecoveredFile&) {});
    const double elapsed = seconds(start);
    // Any file not saved makes the round fail rather than report a time for a partial write.
    return result.savedFiles.size() == kFiles ? elapsed : -1;
  };

  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    const fs::path modelOut = root / fmt::format("model-{}", round);
    const fs::path bareOut = root / fmt::format("bare-{}", round);
    fs::create_directories(modelOut);
    fs::create_directories(bareOut);
    // Alternating which goes first, so that neither always meets a cache the other warmed.
    double bareSeconds = 0;
    double modelSeconds = 0;
    // Odd rounds run the bare writer first and even rounds the model first; five rounds put the
    // bare writer first in rounds 1, 3 and 5.
    if (round % 2 == 1) {
      bareSeconds = bare(bareOut);
      modelSeconds = viaModel(modelOut);
    } else {
      modelSeconds = viaModel(modelOut);
      bareSeconds = bare(bareOut);
    }
    fs::remove_all(modelOut);
    fs::remove_all(bareOut);
    if (bareSeconds < 0 || modelSeconds < 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      fs::remove_all(root);
      return 1;
    }
    // The ratio of times is the model's speed over the writer's: 1.90 s bare and 2.00 s through
    // the model give 0.95, and values under 1 mean the model is slower.
    const double ratio = bareSeconds / modelSeconds;
    ratios.push_back(ratio);
    // MiB/s is 1024 MiB over each time; 2 s gives 512 MiB/s.
    std::printf("round %d: writer alone %.2f s (%.0f MiB/s), through the model %.2f s (%.0f MiB/s), ratio %.3f\n",
                round, bareSeconds, static_cast<double>(total / kMiB) / bareSeconds, modelSeconds,
                static_cast<double>(total / kMiB) / modelSeconds, ratio);
  }
  // After sorting, index size / 2 is the middle of an odd count (index 2 of 5) and the upper
  // middle of an even count (index 2 of 4).
  std::sort(ratios.begin(), ratios.end());
  std::printf("speed ratio (writer alone / model, target >= 0.95), median: %.3f\n", ratios[ratios.size() / 2]);
  fs::remove_all(root);
  return 0;
}
