// Time to the first 64 visible thumbnails of a card of 2,000 photos while the background sweep
// runs, and the sweep's files per second, through the real decode service; against
// vipsthumbnail making 256-pixel thumbnails of the same 64 files, 4 processes at a time, in the
// same run. Needs ImageMagick's convert (to make the photo once) and vipsthumbnail.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/decode_client.hpp"
#include "disk/media_io_coordinator.hpp"
#include "platform/main_executor.hpp"
#include "shared/diagnostics.hpp"
#include "support/decode_installation.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Makes one JPEG with convert and builds a card image of 2,000 copies, each at the start of a slot
// rounded up to 4096 bytes. It then runs that card through the decode service client and the
// Thumbnailer, whose callbacks are delivered by pumping a manual main executor. The order matters:
// the service check comes first, then the vipsthumbnail baseline on 64 copies, then client
// preparation, the disk cache, configuring the thumbnailer, publishing the viewport, starting the
// sweep and requesting the visible thumbnails. If convert or the built service is missing, the
// program prints why and exits 0.
constexpr std::int64_t kPhotos = 2000;
// Used as the visible range's end, the number of thumbnails requested and the number of files
// given to vipsthumbnail, so all three measure the same count.
constexpr std::int64_t kVisible = 64;

fs::path makeBase() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-thumbnails-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The low 16 bits of n go into bytes 14 and 15, so any n up to 65,535 gives a distinct id; for
// example, 1999 sets them to 0x07 and 0xCF.
Uuid numbered(std::int64_t n) {
  Uuid id;
  id.bytes[0] = 0x42;
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Times the whole shell pipeline, including the startup of ls and xargs. It returns -1 when the
// command fails, and the ratio is printed only for a positive value.
double vipsBaseline(const fs::path& base, const Bytes& photo) {
  const fs::path folder = base / "vips";
  fs::create_directories(folder);
  for (std::int64_t i = 0; i < kVisible; ++i) writeAll(folder / ("photo" + std::to_string(i) + ".jpg"), photo);
  // Only paths this program made go into the command.
  const std::string command =
      "cd '" + folder.string() + "' && ls photo*.jpg | xargs -P 4 -n 1 vipsthumbnail --size 256 -o 'tn_%s.jpg'";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_DFL);
  const fs::path base = makeBase();
  const std::string make =
      "convert -size 1024x768 plasma:fractal -quality 85 -strip '" + (base / "photo.jpg").string() + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::printf("convert is missing; nothing measured\n");
    return 0;
  }
  const Bytes photo = readAll(base / "photo.jpg");
  // Rounds the photo's size up to a multiple of 4096; for example, 300,001 bytes gives 303,104.
  const std::uint64_t slot = (photo.size() + 4095) / 4096 * 4096;

  // The service from the build's program folder, beside this program as the application, as it
  // is installed (the service accepts no other peer).
  const testing::DecodeInstallation install(fs::path(KESTRUNE_PROGRAM_DIR) / "thekestrune-decode", "thumbnails-bench");
  // A missing service is reported and the temporary folder removed, with exit status 0, so it does
  // not count as a failed run.
  if (!install.ready()) {
    std::printf("the decode service is not built in %s; nothing measured\n", KESTRUNE_PROGRAM_DIR);
    fs::remove_all(base);
    return 0;
  }

  const double vips = vipsBaseline(base, photo);

  {
    // The whole card is built in memory, zero-filled, with zeros padding each slot after its
    // photo, before it is written to card.img.
    Bytes card(kPhotos * slot, 0);
    std::vector<RecoveredFile> files;
    for (std::int64_t i = 0; i < kPhotos; ++i) {
      std::copy(photo.begin(), photo.end(), card.begin() + static_cast<std::ptrdiff_t>(i * slot));
      RecoveredFile file;
      file.id = numbered(i);
      file.index = i;
      file.ext = "jpg";
      file.deviceOffset = static_cast<std::uint64_t>(i) * slot;
      file.size = photo.size();
      files.push_back(file);
    }
    writeAll(base / "card.img", card);
    UniqueFd device(::open((base / "card.img").c_str(), O_RDONLY | O_CLOEXEC));

    DecodeClient::Configuration clientConfiguration;
    const std::string servicePath = install.service();
    // Captures the path by value, so every connection the client opens launches the same service
    // and expects that same path.
    clientConfiguration.connectionFactory = [servicePath]() -> std::shared_ptr<DecodeConnection> {
      LiveDecodeConnection::Options options;
      options.programPath = servicePath;
      options.expectedServicePath = servicePath;
      options.requirement = LiveDecodeConnection::defaultRequirement();
      return LiveDecodeConnection::open(options);
    };
    auto client = DecodeClient::make(JournalDiagnosticRecorder::shared(), clientConfiguration);
    if (!client->prepare(device.get(), 512, card.size(), 1)) std::abort();

    fs::create_directories(base / "caches");
    auto disk = ThumbnailDiskCache::create(
        base / "caches", ThumbnailDiskCache::kDefaultDiskCapBytes, ThumbnailDiskCache::kDefaultMaximumPayloadBytes,
        ThumbnailDiskCache::kDefaultMaximumEntries, ThumbnailDiskCache::POSIXOperations::live());
    auto main = std::make_shared<ManualMainExecutor>();
    Thumbnailer::Configuration configuration;
    configuration.mainExecutor = main;
    configuration.diskCache = disk;
    const auto decode = [client](const DecodeRange& range, std::string_view ext, std::int64_t maxPixel,
                                 std::uint64_t generation) {
      return client->decodeThumbnailRequest(range, ext, maxPixel, generation);
    };
    auto thumbnailer = Thumbnailer::make(decode, configuration);
    auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
    thumbnailer->configure(coordinator, MediaGeneration{1});

    DisplayedIDList ids;
    for (std::int64_t i = 0; i < kPhotos; ++i) ids.append(numbered(i));
    thumbnailer->viewport()->publish(ids.view(), {0, kVisible}, 1);

    std::int64_t delivered = 0;
    std::int64_t empty = 0;
    // The clock starts before the sweep does, so both times include the sweep's startup, and the
    // sweep time also includes the wait for the visible thumbnails.
    const auto start = std::chrono::steady_clock::now();
    thumbnailer->startBackgroundSweep(files, 128);
    for (std::int64_t i = 0; i < kVisible; ++i) {
      // The callback captures delivered and empty by reference; they are counted as results
      // arrive, and an image that comes back null counts as empty.
      thumbnailer->thumbnail(files[static_cast<std::size_t>(i)], 128, [&](ThumbnailImagePtr image) {
        ++delivered;
        if (!image) ++empty;
      });
    }
    // The result of pumpUntil is not checked, so if a bound expires, the printed time is just the
    // time that elapsed.
    main->pumpUntil([&] { return delivered == kVisible; }, std::chrono::minutes(5));
    const double firstVisible = Seconds(std::chrono::steady_clock::now() - start).count();
    main->pumpUntil([&] { return thumbnailer->currentSweepProgress().phase != ThumbnailSweepProgress::Phase::running; },
                    std::chrono::minutes(30));
    const double sweep = Seconds(std::chrono::steady_clock::now() - start).count();
    const auto progress = thumbnailer->currentSweepProgress();

    std::printf("photo: 1024 x 768 JPEG, %zu bytes; card of %lld photos; %lld workers\n", photo.size(),
                static_cast<long long>(kPhotos), static_cast<long long>(thumbnailer->maxWorkers()));
    std::printf("first %lld visible thumbnails during the sweep: %.1f ms (%lld empty)\n",
                static_cast<long long>(kVisible), firstVisible * 1e3, static_cast<long long>(empty));
    std::printf("vipsthumbnail, same %lld files, 4 at a time:   %.1f ms\n", static_cast<long long>(kVisible),
                vips * 1e3);
    if (vips > 0) std::printf("ratio: %.2fx of vipsthumbnail (target at most 1.30x)\n", firstVisible / vips);
    // Files per second is completed divided by the full sweep time; for example, 2,000 completed
    // in 4 s gives 500.
    std::printf("sweep: %lld completed, %lld failed of %lld in %.2f s: %.0f files per second\n",
                static_cast<long long>(progress.completed), static_cast<long long>(progress.failed),
                static_cast<long long>(progress.total), sweep, static_cast<double>(progress.completed) / sweep);

    // All of this sits inside the block, so the thumbnailer, client and device descriptor are
    // destroyed before the folder holding card.img is removed.
    thumbnailer->cancelAllPending();
    client->reset(2);
  }
  // The error_code overload keeps a failed removal from throwing at exit.
  std::error_code error;
  fs::remove_all(base, error);
  return 0;
}
