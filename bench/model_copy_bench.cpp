// A clean protective copy of a 1 GiB image through the application model ("Make Protective
// Copy" on the image served as a card, until the finished copy is listed) against the copy
// engine alone making a package of the same image into the same folder, measured in the same
// run, five rounds alternating. The model adds only the opening, the folder checks and the
// progress hops to its main thread, pumped in a loop here: its rate should be at least 0.95 of
// the engine's. Prints each round's rates and ratio and the median ratio.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "folder_destination.hpp"
#include "model/app_model.hpp"
#include "model/model_environment.hpp"
#include "model_bench_environment.hpp"
#include "patterned_image.hpp"
#include "platform/bytes.hpp"
#include "platform/main_executor.hpp"
#include "recovery/protective_copy_engine.hpp"
#include "recovery/protective_copy_package.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/model/app_model_test_access.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

// 1 GiB is 1,024 MiB; writePatternedImage is given the size in MiB, 1,024.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr int kRounds = 5;

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Hands back the requested folder without checking it. Its one check is the caller's isValid: when
// given and false, it fails with OperationInvalidated. The media identity and the source
// revalidation are ignored.
class FolderAsIs final : public RecoveryDestinationPreparing {
 public:
  std::expected<ValidatedRecoveryDestination, DestinationPreparationError> prepare(
      const fs::path& requestedURL, const AuthorizedMediaIdentity&, const std::function<bool()>& isValid,
      const SourceRevalidation&) const override {
    if (isValid && !isValid())
      return std::unexpected(DestinationSafetyError(DestinationSafetyError::OperationInvalidated{}));
    return bench::folderDestination(requestedURL);
  }
};

// The clock starts before the package is created, so the engine's time includes creating it, as
// the model's includes its own setup. It returns nullopt when the package cannot be made or the
// outcome is not Completed. The run's cancel predicate is always false.
std::optional<double> engineAlone(const fs::path& image, const fs::path& folder) {
  ProtectiveCopyManifest manifest;
  manifest.copyID = Uuid::random();
  manifest.createdAt = std::chrono::system_clock::now();
  manifest.sourceMediaName = "Bench";
  manifest.sourceSizeBytes = kSize;
  const auto start = std::chrono::steady_clock::now();
  auto package = ProtectiveCopyPackage::create(bench::folderDestination(folder), "engine.kestrunecopy", manifest);
  if (!package) return std::nullopt;
  ProtectiveCopyEngine engine(openBenchImage(image), *package, 4.0, 8, 60.0, 64 * kMiB);
  auto outcome = engine.run({}, [] { return false; });
  const double elapsed = seconds(start);
  if (!outcome || !std::holds_alternative<ProtectiveCopyEngine::Completed>(*outcome)) return std::nullopt;
  return elapsed;
}

// Unlike the catalog benches, the decode service takes a source here and file sources are refused.
// The image opener stands for any disk, and the clock is live.
std::optional<double> throughModel(const fs::path& image, const fs::path& folder, const fs::path& data) {
  const auto main = std::make_shared<ManualMainExecutor>();
  ModelEnvironment environment = modelBenchEnvironment(main, data);
  environment.deviceOpener = std::make_shared<BenchImageOpener>(image);
  environment.destinationPreparer = std::make_shared<FolderAsIs>();
  environment.diagnostics = std::make_shared<SilentDiagnostics>();
  environment.inspectFileSource = [](const fs::path&) -> std::expected<FileSourceDescriptor, SourceOpenError> {
    return std::unexpected(SourceOpenError(BlockReaderError::openFailed("not offered")));
  };
  environment.scanFilesystem = LiveScanRunner::walkFilesystem(nullptr);
  environment.clock = std::make_shared<LiveClock>();
  environment.decode.prepare = [](int, std::int64_t, std::uint64_t, std::uint64_t) { return true; };

  // BenchImageOpener ignores devicePath. It takes disk.id both as the physical store and as the
  // raw name, so that id must make a PhysicalStoreID.
  RemovableDisk disk;
  disk.id = "sdb";
  disk.devicePath = "/dev/sdb";
  disk.mediaName = "SD Card Reader";
  disk.sizeBytes = kSize;
  disk.isRemovable = true;

  std::optional<double> elapsed;
  {
    const auto model = AppModel::make(std::move(environment));
    AppModelTestAccess::setDisks(*model, {disk});
    model->setSelectedDiskID(disk.id);
    const auto start = std::chrono::steady_clock::now();
    model->startProtectiveCopy(folder);
    const auto done = [&] { return !model->isCopying(); };
    while (!done()) main->pumpUntil(done, std::chrono::seconds(1));
    const double took = seconds(start);
    const auto notice = model->pickerNotice().value_or("");
    // Success is judged by the picker notice's opening text. Anything else prints the notice and
    // error and leaves elapsed empty.
    if (notice.starts_with("The protective copy is finished.")) {
      elapsed = took;
    } else {
      std::fprintf(stderr, "the copy did not finish: %s %s\n", notice.c_str(),
                   model->errorMessage().value_or("").c_str());
    }
  }
  main->runPending();
  return elapsed;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder =
      fs::path(tmp != nullptr ? tmp : "/tmp") / ("kestrune-model-copy-bench-" + std::to_string(::getpid()));
  const fs::path copies = folder / "copies";
  const fs::path data = folder / "data";
  fs::create_directories(copies);
  fs::create_directories(data);
  const fs::path image = folder / "card.img";
  if (!bench::writePatternedImage(image, kSize / kMiB)) return 1;

  // Lets what the previous measurement left in the page cache reach the disk first.
  const std::string settle = "sync -f '" + folder.string() + "'";
  std::vector<double> ratios;
  bool failed = false;
  // Each round syncs, times the engine, empties the copies folder, syncs again and times the
  // model, so both write into an empty folder.
  for (int round = 1; round <= kRounds && !failed; ++round) {
    (void)std::system(settle.c_str());
    const auto engine = engineAlone(image, copies);
    fs::remove_all(copies);
    fs::create_directories(copies);
    (void)std::system(settle.c_str());
    const auto model = throughModel(image, copies, data);
    fs::remove_all(copies);
    fs::create_directories(copies);
    // Any failed measurement ends the rounds. The folder is still removed before the error is
    // reported.
    if (!engine || !model) {
      failed = true;
      break;
    }
    // Rates in MiB per second: 1,024 divided by the seconds. A copy taking 4 s gives 256.
    const double engineRate = static_cast<double>(kSize) / kMiB / *engine;
    const double modelRate = static_cast<double>(kSize) / kMiB / *model;
    ratios.push_back(modelRate / engineRate);
    std::printf("round %d: engine %.1f MB/s, model %.1f MB/s, ratio %.3f\n", round, engineRate, modelRate,
                modelRate / engineRate);
  }
  fs::remove_all(folder);
  if (failed) {
    std::fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  // Of five sorted ratios, index 2 is the median and front and back are the lowest and highest.
  std::sort(ratios.begin(), ratios.end());
  std::printf("model copy / engine alone: median %.3f of %d rounds (%.3f..%.3f; target >= 0.95)\n",
              ratios[ratios.size() / 2], kRounds, ratios.front(), ratios.back());
  return 0;
}
