// The whole road through the application model: "Scan for Photos" on a generated 1 GiB card of
// camera-sized JPEGs and PNGs (2 to 6 MB each), then, as soon as the results show, recover every
// photo found at once into a folder on the same disk (the metadata sweep that follows the scan
// is still running then), until the outcome is published. The baseline copies the same photos
// from a folder with `cp -r` and flushes the copy with `sync -f`, in the same run. Both read from
// a warm page cache: each reads its source through first. Prints each round's times and ratio and the median ratio of the rounds.
// The decode service is stood in for by a port that answers every photo's details after
// DECODE_MS milliseconds, the time a round trip to the service takes (0: at once).
//   model_road_bench [ROUNDS] [DECODE_MS]   (default 3 and 0; each round measures both, in
//   alternating order)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "camera_image.hpp"
#include "model/app_model.hpp"
#include "model_bench_environment.hpp"
#include "platform/unique_fd.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/pinned_destination.hpp"
#include "warm_cache.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

double seconds(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

const RecoveredFile::Date kTaken = RecoveredFile::Date(std::chrono::duration<double>(1'620'000'000.0));

// Each photo of the image as a file of its own, flushed, for `cp -r` to copy.
bool writeFolderOf(const fs::path& image, const std::vector<bench::Placed>& photos, const fs::path& folder) {
  fs::create_directories(folder);
  UniqueFd in(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  Bytes bytes;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    bytes.resize(photos[i].size);
    if (::pread(in.get(), bytes.data(), bytes.size(), static_cast<off_t>(photos[i].offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      return false;
    }
    const fs::path name = folder / fmt::format("photo-{:04}.{}", i + 1, photos[i].jpeg ? "jpg" : "png");
    UniqueFd out(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || ::write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
  }
  return std::system(fmt::format("sync -f '{}'", folder.string()).c_str()) == 0;
}

struct Road {
  double seconds = -1;
  double scanSeconds = 0;
  std::size_t files = 0;
  int detailsReadInRecovery = 0;  // by the recovery, or by the sweep before it had let go
};

// Scan, then recover everything at once, through a fresh model.
Road throughTheModel(const fs::path& image, const fs::path& data, const fs::path& out,
                     std::chrono::milliseconds decodeTime) {
  const auto main = std::make_shared<ManualMainExecutor>();
  ModelEnvironment environment = modelBenchEnvironment(main, data);
  environment.deviceOpener = std::make_shared<BenchImageOpener>(image);
  environment.diagnostics = std::make_shared<SilentDiagnostics>();
  environment.inspectFileSource = [](const fs::path&) -> std::expected<FileSourceDescriptor, SourceOpenError> {
    return std::unexpected(SourceOpenError(BlockReaderError::openFailed("not offered")));
  };
  environment.scanFilesystem = LiveScanRunner::walkFilesystem(nullptr);
  environment.clock = std::make_shared<LiveClock>();
  environment.decode.prepare = [](int, std::int64_t, std::uint64_t, std::uint64_t) { return true; };
  const auto recovering = std::make_shared<std::atomic<bool>>(false);
  const auto readsInRecovery = std::make_shared<std::atomic<int>>(0);
  const auto readsWhenWritten = std::make_shared<std::atomic<int>>(0);
  environment.afterRecoveryWriterReturns = [readsInRecovery, readsWhenWritten] {
    readsWhenWritten->store(readsInRecovery->load());
  };
  environment.decode.readMetadata = [decodeTime, recovering, readsInRecovery](const DecodeRange&, std::string_view,
                                                                              std::uint64_t) {
    if (recovering->load()) ++*readsInRecovery;
    if (decodeTime.count() > 0) std::this_thread::sleep_for(decodeTime);
    return CameraMetadataReading{kTaken, "Model A1", "0123", 2, nullptr};
  };
  RemovableDisk disk;
  disk.id = "sdb";
  disk.devicePath = "/dev/sdb";
  disk.mediaName = "SD Card Reader";
  disk.sizeBytes = fs::file_size(image);
  disk.isRemovable = true;
  environment.sourceIdentityResolver = std::make_shared<kestrune::testing::FixedSourceIdentity>(
      AuthorizedMediaIdentity{.physicalStore = *PhysicalStoreID::make(disk.id),
                              .rawBSDName = disk.id,
                              .descriptorDevice = 0,
                              .sizeBytes = disk.sizeBytes,
                              .mediaUUID = disk.mediaUUID});
  environment.makeDestinationResolver = [] {
    return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<kestrune::testing::PinningResolver>());
  };

  Road road;
  {
    const auto model = AppModel::make(std::move(environment));
    AppModelTestAccess::setDisks(*model, {disk});
    model->setSelectedDiskID(disk.id);
    const auto pump = [&](const std::function<bool()>& done) {
      while (!done()) {
        if (!main->pumpUntil(done, std::chrono::seconds(1)) && model->stage() == AppModel::Stage::picker) return false;
      }
      return true;
    };
    const auto start = Steady::now();
    model->startScan();
    if (!pump([&] { return model->stage() == AppModel::Stage::results && !model->isScanning(); })) return road;
    road.scanSeconds = seconds(start);
    road.files = model->files().size();
    recovering->store(true);
    model->recover(out);
    if (!pump([&] { return !model->isRecovering() && model->recoverResult().has_value(); })) return road;
    const double elapsed = seconds(start);
    const std::string expected = fmt::format("Recovered {} files to {}.", road.files, out.filename().string());
    if (model->recoverResult() != expected) {
      std::fprintf(stderr, "model: %s\n", model->recoverResult().value_or("no result").c_str());
      return road;
    }
    road.seconds = elapsed;
    road.detailsReadInRecovery = readsWhenWritten->load();
  }
  main->runPending();
  return road;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto decodeTime = std::chrono::milliseconds(argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 1000) : 0);
  const fs::path root = fs::current_path() / fmt::format("model-road-bench-{}", ::getpid());
  fs::create_directories(root);
  const fs::path image = root / "card.img";
  std::vector<bench::Placed> photos;
  {
    UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd) photos = bench::generate(fd.get(), kGiB);
  }
  if (photos.empty() || !writeFolderOf(image, photos, root / "photos")) {
    std::fprintf(stderr, "could not make the card\n");
    fs::remove_all(root);
    return 1;
  }
  std::uint64_t photoBytes = 0;
  for (const auto& photo : photos) photoBytes += photo.size;
  const double mib = static_cast<double>(photoBytes) / (1024.0 * 1024.0);
  std::printf("%zu photos, %.0f MiB of photos on a %.0f MiB card; details answered after %lld ms\n", photos.size(), mib,
              static_cast<double>(fs::file_size(image)) / (1024.0 * 1024.0),
              static_cast<long long>(decodeTime.count()));

  // Lets the copy of the previous measurement reach the disk before the next one starts.
  const auto settle = [&] { (void)std::system(fmt::format("sync -f '{}'", root.string()).c_str()); };
  const auto copyAndSync = [&](const fs::path& to) {
    const auto start = Steady::now();
    const std::string command =
        fmt::format("cp -r '{}' '{}' && sync -f '{}'", (root / "photos").string(), to.string(), to.string());
    if (std::system(command.c_str()) != 0) return -1.0;
    return seconds(start);
  };
  std::vector<double> ratios;
  bool failed = false;
  for (int round = 1; round <= rounds && !failed; ++round) {
    const fs::path modelOut = root / fmt::format("recovered-{}", round);
    const fs::path copyOut = root / fmt::format("copied-{}", round);
    const fs::path data = root / fmt::format("data-{}", round);
    fs::create_directories(modelOut);
    Road road;
    double copySeconds = -1;
    for (int turn = 0; turn < 2; ++turn) {
      settle();
      // Alternating which goes first, so that neither always meets a disk the other just filled.
      if ((turn == 0) == (round % 2 == 1)) {
        bench::warm(root / "photos");
        copySeconds = copyAndSync(copyOut);
      } else {
        bench::warm(image);
        road = throughTheModel(image, data, modelOut, decodeTime);
      }
    }
    fs::remove_all(modelOut);
    fs::remove_all(copyOut);
    fs::remove_all(data);
    if (road.seconds <= 0 || copySeconds <= 0 || road.files != photos.size()) {
      std::fprintf(stderr, "round %d failed (%zu of %zu photos found)\n", round, road.files, photos.size());
      failed = true;
      break;
    }
    const double ratio = copySeconds / road.seconds;
    ratios.push_back(ratio);
    std::printf(
        "round %d: scan + recover %.2f s (scan %.2f s, recovery %.2f s, %d photos' details read during it), cp -r + "
        "sync %.2f s, ratio %.2f\n",
        round, road.seconds, road.scanSeconds, road.seconds - road.scanSeconds, road.detailsReadInRecovery, copySeconds,
        ratio);
  }
  fs::remove_all(root);
  if (failed) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::printf("(scan + recover) / (cp -r + sync), median of %d rounds: %.2f (target >= 0.70)\n", rounds,
              ratios[ratios.size() / 2]);
  return 0;
}
