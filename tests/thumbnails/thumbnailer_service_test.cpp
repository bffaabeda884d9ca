// The thumbnailer against the real decode service program, started as the application starts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "decode/decode_client.hpp"
#include "disk/media_io_coordinator.hpp"
#include "support/decode_installation.hpp"
#include "support/recording_diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "thumbnailer_fixtures.hpp"
#include "tiny_jpeg_fixture.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under an address or thread sanitizer the service test is skipped.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::int64_t kPhotos = 2000;
constexpr std::uint64_t kSlot = 4096;  // one photo per aligned slot of the card

// The service accepts only the application installed beside it: hard links put this test
// program there as "thekestrune", next to the service.
// The service as this build made it, installed beside this test as the application.
class Installation : public testing::DecodeInstallation {
 public:
  Installation()
      : DecodeInstallation(std::filesystem::path(KESTRUNE_PROGRAM_DIR) / "thekestrune-decode", "thumbnailer") {}
};

TEST(ThumbnailerServiceTest, TheSweepBringsEveryPhotoOfACardIntoTheDiskCache) {
  if (kSanitized) GTEST_SKIP() << "the service does not run reliably under the sanitizer runtime";
  Installation installation;
  if (!installation.ready()) GTEST_SKIP() << "the decode service is not built in this build folder";
  ::signal(SIGPIPE, SIG_DFL);

  testing::TempDir dir;
  // 2000 slots of 4096 bytes make an 8,192,000-byte image, zero except for a JPEG at the start of
  // each slot.
  Bytes card(kPhotos * kSlot, 0);
  std::vector<RecoveredFile> files;
  for (std::int64_t i = 0; i < kPhotos; ++i) {
    std::copy(std::begin(testing::kTinyJpeg), std::end(testing::kTinyJpeg), card.begin() + i * kSlot);
    auto file = testing::photo(i);
    // photo(i) set the offset to i, so it is replaced with the start of the slot, and the size
    // with the length of the JPEG.
    file.deviceOffset = static_cast<std::uint64_t>(i) * kSlot;
    file.size = sizeof(testing::kTinyJpeg);
    files.push_back(file);
  }
  const auto path = dir.write("card.img", card);
  UniqueFd device(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(device.valid());

  DecodeClient::Configuration clientConfiguration;
  const std::string service = installation.service();
  // Each connection starts the service program and requires the peer to be that same path.
  clientConfiguration.connectionFactory = [service]() -> std::shared_ptr<DecodeConnection> {
    LiveDecodeConnection::Options options;
    options.programPath = service;
    options.expectedServicePath = service;
    options.requirement = LiveDecodeConnection::defaultRequirement();
    return LiveDecodeConnection::open(options);
  };
  auto client = DecodeClient::make(std::make_shared<testing::RecordingDiagnostics>(), clientConfiguration);
  ASSERT_TRUE(client->prepare(device.get(), 512, card.size(), 1));

  testing::CacheHarness cacheHarness;
  auto disk = cacheHarness.make(256 << 20, 1 << 20, 10'000);
  ASSERT_TRUE(disk);
  auto main = std::make_shared<ManualMainExecutor>();
  Thumbnailer::Configuration configuration;
  configuration.mainExecutor = main;
  configuration.diskCache = disk;
  // Forwards each request to the live client without changing it, generation included.
  const auto decode = [client](const DecodeRange& range, std::string_view ext, std::int64_t maxPixel,
                               std::uint64_t generation) {
    return client->decodeThumbnailRequest(range, ext, maxPixel, generation);
  };
  auto thumbnailer = Thumbnailer::make(decode, configuration);
  // The coordinator starts at generation 1, which matches the generation given to configure.
  auto coordinator = MediaIOCoordinator::make(MediaGeneration{1});
  thumbnailer->configure(coordinator, MediaGeneration{1});

  thumbnailer->startBackgroundSweep(files, 128);
  // No work queue is configured, so workers run by themselves; only the main executor is pumped,
  // until the phase leaves running or three minutes pass.
  ASSERT_TRUE(main->pumpUntil(
      [&] { return thumbnailer->currentSweepProgress().phase != ThumbnailSweepProgress::Phase::running; },
      std::chrono::minutes(3)));
  EXPECT_EQ(thumbnailer->currentSweepProgress(),
            (ThumbnailSweepProgress{ThumbnailSweepProgress::Phase::complete, kPhotos, 0, kPhotos}));
  // Streams the index of any missing file into the failure message.
  for (const auto& file : files) ASSERT_TRUE(disk->contains(file.id)) << file.index;
  const auto status = thumbnailer->diskCacheStatus();
  ASSERT_TRUE(status && status->availableValue());
  EXPECT_EQ(status->availableValue()->thumbnailCount, kPhotos);

  // Pending work is cancelled before the client is reset.
  thumbnailer->cancelAllPending();
  client->reset(2);
}

}  // namespace
}  // namespace kestrune
