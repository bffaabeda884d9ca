#pragma once
// The ports the model benches share: none reaches the decode service or the user's own files;
// sessions, defaults and previews live in a temporary folder. Each bench then sets what it
// measures differently: the device opener, diagnostics, file sources, the filesystem walk, the
// clock and whether the decode service takes a source; the benches that hand the model a ready
// catalog share one such choice.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/session_persistence.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "model/model_environment.hpp"
#include "model/preview_temp_store.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "recovery/live_file_source_opener.hpp"
#include "scan/live_scan_runner.hpp"
#include "scan/scan_settings.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

// The image file as the model would read a card: a read-only descriptor of its own.
inline std::shared_ptr<BlockReader> openBenchImage(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<DescriptorReader>(fd, static_cast<std::uint64_t>(info.st_size), true, 1);
}

// Serves the image file as the card any disk names, with no authorisation step.
class BenchImageOpener final : public AuthorizedDeviceOpening {
 public:
  explicit BenchImageOpener(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> open(const RemovableDisk& disk) const override {
    auto reader = openBenchImage(path_);
    if (!reader) return std::unexpected(SourceOpenError(BlockReaderError::openFailed("image")));
    AuthorizedMediaIdentity identity{.physicalStore = *PhysicalStoreID::make(disk.id),
                                     .rawBSDName = disk.id,
                                     .descriptorDevice = 0,
                                     .sizeBytes = reader->length(),
                                     .mediaUUID = disk.mediaUUID};
    return AuthorizedDevice::OpenedDevice{std::move(reader), identity};
  }

 private:
  const std::filesystem::path path_;
};

// Diagnostics a bench does not measure.
class SilentDiagnostics final : public DiagnosticRecording {
 public:
  void record(const DiagnosticRecord&) override {}
};

inline ModelEnvironment modelBenchEnvironment(const std::shared_ptr<ManualMainExecutor>& main,
                                              const std::filesystem::path& data) {
  ModelEnvironment environment;
  environment.makeTopologyProvider = [] {
    return std::shared_ptr<const DiskTopologyProviding>(std::make_shared<DiskutilTopologyProvider>(10.0));
  };
  environment.sessions = std::make_shared<LiveSessionPersistence>(data);
  environment.destinationPreparer = makeRecoveryDestinationPreparer(environment.makeTopologyProvider);
  environment.recoveryWriter = std::make_shared<LiveRecoveryBatchWriter>();
  std::filesystem::create_directories(data / "cache");
  environment.previewStore = std::make_shared<PreviewTempStore>(data / "cache");
  Thumbnailer::Configuration thumbnails;
  thumbnails.mainExecutor = main;
  thumbnails.diskCache = std::shared_ptr<ThumbnailDiskCache>();
  environment.thumbnailer = Thumbnailer::make(
      [](const DecodeRange&, std::string_view, std::int64_t, std::uint64_t) {
        return DecodeClient::ThumbnailOutcome::completed(std::nullopt, std::nullopt);
      },
      std::move(thumbnails));
  environment.sourceIdentityResolver = std::make_shared<AuthorizedMediaIdentityResolver>(
      std::make_shared<LiveDeviceDescriptorInspector>(), environment.makeTopologyProvider());
  environment.userDefaults = KeyValueStore::open(data / "defaults.json");
  environment.carverOptions = ScanSettings::carverOptions();
  environment.enumerateDisks = [] { return std::vector<RemovableDisk>{}; };
  environment.mainExecutor = main;
  environment.decode.reset = [](std::uint64_t) {};
  environment.decode.readMetadata = [](const DecodeRange&, std::string_view, std::uint64_t) {
    return CameraMetadataReading{};
  };
  environment.desktop.open = [](const std::filesystem::path&, std::function<void(bool)> answered) { answered(false); };
  environment.desktop.reveal = [](const std::filesystem::path&, std::function<void(bool)> answered) {
    answered(false);
  };
  environment.freeSpace = [](int) { return std::optional<std::uint64_t>(); };
  environment.activeProcessorCount = 8;
  return environment;
}

// The ports of a bench that hands the model a ready catalog rather than scanning: the live device
// opener and file-source inspection, the main executor's clock, and a decode service that takes
// no source.
inline ModelEnvironment catalogBenchEnvironment(const std::shared_ptr<ManualMainExecutor>& main,
                                                const std::filesystem::path& data) {
  ModelEnvironment environment = modelBenchEnvironment(main, data);
  environment.deviceOpener = makeLiveAuthorizedDeviceOpener();
  environment.diagnostics = std::make_shared<SilentDiagnostics>();
  environment.inspectFileSource = [](const std::filesystem::path& url) {
    return inspectFileSource(url, LiveProtectiveCopyOpening{});
  };
  environment.scanFilesystem = LiveScanRunner::walkFilesystem(nullptr);
  environment.clock = std::shared_ptr<const Clock>(main, &main->clock());
  environment.decode.prepare = [](int, std::int64_t, std::uint64_t, std::uint64_t) { return false; };
  return environment;
}

}  // namespace kestrune
