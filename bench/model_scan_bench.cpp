// Scans a 1 GiB raw image densely filled with camera-like JPEGs and PNGs through the
// application model as a user's scan runs (fingerprint, decode hand-over, listing pass, carve
// and merge, batches appended to the published catalog on a main thread pumped in a loop, the
// session saved at the end), and compares it with the carver plus the catalog merger alone
// over the same image, measured in the same run on a warm page cache. The model should cost
// little on top of the carve: at least 0.85 of its speed, in less than twice its peak memory.
//
// The same carve read through the read watchdog is shown as well: every source the model
// opens is read through one, so it tells what the watchdog costs from what the model adds.
// Each measurement runs in a child process of its own so that its peak RSS is its own; each
// runs twice and the faster run counts.
//
// The model's line also tells where its time outside the carve goes: from "Scan for Photos"
// until the scan shows as running (opening, the fingerprint, the begin step), and from the end
// of carving until the saved-catalog status.
//
// Usage: model_scan_bench [IMAGE]. Without IMAGE a generated image is made in $TMPDIR and
// removed afterwards.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "camera_image.hpp"
#include "carving/carver.hpp"
#include "carving/catalog_merger.hpp"
#include "carving/enrichment_budget.hpp"
#include "catalog/session_persistence.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "filesystem/time_zone.hpp"
#include "model/app_model.hpp"
#include "model/model_environment.hpp"
#include "model/preview_temp_store.hpp"
#include "model_bench_environment.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "recovery/recovery_writer.hpp"
#include "scan/live_scan_runner.hpp"
#include "scan/scan_settings.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/model/app_model_test_access.hpp"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peakRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The bare pass: the carver and the merger, the found records kept as the model keeps them.
// With `watchdog`, every read goes through the read watchdog as every source the model opens
// does: what the watchdog costs on its own, to tell it apart from what the model adds.
int runBare(const std::string& path, bool watchdog) {
  std::shared_ptr<BlockReader> reader = openBenchImage(path);
  if (!reader) return 1;
  if (watchdog) reader = std::make_shared<WatchdogReader>(reader, kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  const auto carver = Carver::make(reader, ScanSettings::carverOptions(), [] { return true; });
  const CatalogMerger merger(std::nullopt);
  const auto budget = EnrichmentBudget::make();
  std::vector<SharedRecoveredFile> found;
  const auto start = Clock::now();
  const auto result = carver->scan(
      0, 1, [](std::uint64_t, std::uint64_t) {},
      [&](RecoveredFile file) {
        if (auto merged = merger.enrich(std::move(file), reader, budget)) {
          found.push_back(std::make_shared<const RecoveredFile>(std::move(*merged)));
        }
      });
  const double elapsed = seconds(start);
  if (!result) return 1;
  std::printf("%.6f %zu %ld\n", elapsed, found.size(), peakRSSKiB());
  return 0;
}

// The model run: "Scan for Photos" on the image served as a card, until the saved catalog is
// reported.
int runModel(const std::string& path, const std::filesystem::path& folder) {
  const auto main = std::make_shared<ManualMainExecutor>();
  ModelEnvironment environment = modelBenchEnvironment(main, folder);
  environment.deviceOpener = std::make_shared<BenchImageOpener>(path);
  environment.diagnostics = std::make_shared<SilentDiagnostics>();
  environment.inspectFileSource =
      [](const std::filesystem::path&) -> std::expected<FileSourceDescriptor, SourceOpenError> {
    return std::unexpected(SourceOpenError(BlockReaderError::openFailed("not offered")));
  };
  environment.scanFilesystem = LiveScanRunner::walkFilesystem(LiveTimeZone::current());
  environment.clock = std::make_shared<LiveClock>();
  environment.decode.prepare = [](int, std::int64_t, std::uint64_t, std::uint64_t) { return true; };

  RemovableDisk disk;
  disk.id = "sdb";
  disk.devicePath = "/dev/sdb";
  disk.mediaName = "SD Card Reader";
  disk.sizeBytes = std::filesystem::file_size(path);
  disk.isRemovable = true;

  std::size_t files = 0;
  double elapsed = 0;
  double running = 0;  // when the scan first showed as running
  double carved = 0;   // when it first showed as no longer running
  {
    const auto model = AppModel::make(std::move(environment));
    AppModelTestAccess::setDisks(*model, {disk});
    model->setSelectedDiskID(disk.id);
    const std::string saved = "Scan complete. This catalog is saved for reopening.";
    const auto start = Clock::now();
    model->startScan();
    const auto done = [&] {
      if (running == 0 && model->isScanning()) running = seconds(start);
      if (running != 0 && carved == 0 && !model->isScanning()) carved = seconds(start);
      return !model->isScanning() && model->statusMessage() == saved;
    };
    while (!done()) {
      if (!main->pumpUntil(done, std::chrono::seconds(1)) && model->stage() == AppModel::Stage::picker) {
        std::fprintf(stderr, "the scan failed: %s\n", model->errorMessage().value_or("").c_str());
        return 1;
      }
    }
    elapsed = seconds(start);
    files = model->files().size();
  }
  main->runPending();
  std::printf("%.6f %zu %ld %.6f %.6f\n", elapsed, files, peakRSSKiB(), running, elapsed - carved);
  return 0;
}

struct Measurement {
  double seconds = 0;
  std::size_t files = 0;
  long rssKiB = 0;
  double beforeCarving = 0;  // the model only
  double afterCarving = 0;   // the model only
};

std::optional<Measurement> child(const std::string& self, const char* mode, const std::string& image,
                                 const std::string& folder) {
  const std::string command = "'" + self + "' --child " + mode + " '" + image + "' '" + folder + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  Measurement m;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  const int read =
      got ? std::sscanf(line, "%lf %zu %ld %lf %lf", &m.seconds, &m.files, &m.rssKiB, &m.beforeCarving, &m.afterCarving)
          : 0;
  if (read < 3 || status != 0) return std::nullopt;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    if (mode == "model") return runModel(argv[3], argv[4]);
    return runBare(argv[3], mode == "watchdog");
  }

  std::string path;
  bool generated = false;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (argc > 1) {
    path = argv[1];
  } else {
    path = base + "/kestrune-model-scan-bench-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      std::perror("mkstemp");
      return 1;
    }
    std::printf("generating a 1 GiB image of JPEGs and PNGs in %s ...\n", path.c_str());
    const bool written = !kestrune::bench::generate(fd, kGiB).empty();
    ::close(fd);
    generated = true;
    if (!written) {
      std::fprintf(stderr, "could not write the image\n");
      ::unlink(path.c_str());
      return 1;
    }
  }
  std::string folder = base + "/kestrune-model-scan-bench-data-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  // Warm: both passes then read from the page cache.
  if (const auto reader = openBenchImage(path)) {
    for (std::uint64_t at = 0; at < reader->length(); at += 8ULL << 20) (void)reader->read(at, 8LL << 20);
  }

  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::optional<Measurement> bare;
  std::optional<Measurement> watched;
  std::optional<Measurement> model;
  const auto keepFaster = [](std::optional<Measurement>& best, const std::optional<Measurement>& run) {
    if (run && (!best || run->seconds < best->seconds)) best = run;
    return run.has_value();
  };
  bool failed = false;
  for (int round = 0; round < 2 && !failed; ++round) {
    failed = !keepFaster(bare, child(self, "bare", path, folder)) ||
             !keepFaster(watched, child(self, "watchdog", path, folder)) ||
             !keepFaster(model, child(self, "model", path, folder));
  }
  std::filesystem::remove_all(folder);
  if (generated) ::unlink(path.c_str());
  if (failed) {
    std::fprintf(stderr, "a measurement failed\n");
    return 1;
  }

  std::printf("carver + merger alone : %8.1f MB/s  %6zu files  peak RSS %7.1f MiB\n", mb / bare->seconds, bare->files,
              static_cast<double>(bare->rssKiB) / 1024.0);
  std::printf("  through the watchdog: %8.1f MB/s  %6zu files  peak RSS %7.1f MiB\n", mb / watched->seconds,
              watched->files, static_cast<double>(watched->rssKiB) / 1024.0);
  std::printf("scan through the model: %8.1f MB/s  %6zu files  peak RSS %7.1f MiB\n", mb / model->seconds, model->files,
              static_cast<double>(model->rssKiB) / 1024.0);
  std::printf("  model outside the carve: %.1f ms until the scan runs, %.1f ms from its end to the saved status\n",
              model->beforeCarving * 1e3, model->afterCarving * 1e3);
  const double ratio = bare->seconds / model->seconds;
  const double memory = static_cast<double>(model->rssKiB) / static_cast<double>(bare->rssKiB);
  std::printf("speed ratio (model / bare, target >= 0.85): %.2f\n", ratio);
  std::printf("peak RSS ratio (model / bare, target < 2): %.2f\n", memory);
  if (model->files != bare->files) {
    std::printf("MISMATCH: the model found %zu files, the bare pass %zu\n", model->files, bare->files);
    return 1;
  }
  return 0;
}
