/*
 * Wires a ModelEnvironment for tests from the fixture's fakes, its private XDG folders and a few
 * live parts, such as session persistence, the recovery writer and the preview store, all placed
 * in those folders. The constructor fills every port in an order where each one is set before
 * another port is built from it. xdgLookup points the XDG variables and the account home at the
 * same temporary tree.
 */
#include "support/model/model_test_environment.hpp"

#include "catalog/session_persistence.hpp"
#include "recovery/live_file_source_opener.hpp"
#include "recovery/recovery_writer.hpp"
#include "scan/scan_settings.hpp"

namespace kestrune::testing {

ModelTestEnvironment::ModelTestEnvironment() {
  // The folders have to exist before the defaults store is opened inside config.
  for (const auto& folder : {dataHome(), cacheHome(), configHome()}) std::filesystem::create_directories(folder);
  defaults =
      KeyValueStore::openWritingBehind(configHome() / std::string(XdgDirs::applicationFolderName) / "defaults.json");

  Thumbnailer::Configuration thumbnails;
  thumbnails.mainExecutor = main;
  thumbnails.diskCache = std::shared_ptr<ThumbnailDiskCache>();  // memory only
  thumbnails.maxWorkers = 2;
  // The thumbnailer is built here, before environment.thumbnailer below takes it.
  thumbnailer = Thumbnailer::make(thumbnailDecode.operation(), std::move(thumbnails));

  environment.deviceOpener = opener;
  environment.sessions = std::make_shared<LiveSessionPersistence>(dataHome());
  const auto topologyProvider = topology;
  // Each call returns the same fake topology, as a const provider.
  environment.makeTopologyProvider = [topologyProvider] {
    return std::shared_ptr<const DiskTopologyProviding>(topologyProvider);
  };
  // The preparer is built from makeTopologyProvider, so that must be set first.
  environment.destinationPreparer = makeRecoveryDestinationPreparer(environment.makeTopologyProvider);
  environment.recoveryWriter = std::make_shared<LiveRecoveryBatchWriter>();
  environment.thumbnailer = thumbnailer;
  environment.diagnostics = diagnostics;
  environment.sourceIdentityResolver =
      std::make_shared<AuthorizedMediaIdentityResolver>(std::make_shared<LiveDeviceDescriptorInspector>(), topology);
  // The preview store keeps its folders in the application's cache folder.
  std::filesystem::create_directories(cacheHome() / std::string(XdgDirs::applicationFolderName));
  environment.previewStore =
      std::make_shared<PreviewTempStore>(cacheHome() / std::string(XdgDirs::applicationFolderName));
  environment.userDefaults = defaults;
  environment.carverOptions = ScanSettings::carverOptions();
  environment.enumerateDisks = enumerator.port();
  environment.inspectFileSource = [](const std::filesystem::path& url) {
    return inspectFileSource(url, LiveProtectiveCopyOpening{});
  };
  environment.protectiveCopyTuning = ProtectiveCopyTuning{};
  environment.scanFilesystem = LiveScanRunner::walkFilesystem(nullptr);
  environment.mainExecutor = main;
  // The aliasing constructor makes the clock share ownership of the main executor, so the clock
  // lives as long as any holder of it.
  environment.clock = std::shared_ptr<const Clock>(main, &main->clock());
  environment.decode = decode.port();
  environment.desktop = desktop.port();
  // Every descriptor reports 64 GiB (64 << 30 bytes) free.
  environment.freeSpace = [](int) { return std::optional<std::uint64_t>(64ULL << 30); };
  environment.activeProcessorCount = 8;
  // The counter is captured by shared pointer, so generations keep counting across every model
  // made from this environment.
  environment.nextGeneration = [counter = generations] { return counter->next(); };
}

ModelTestEnvironment::~ModelTestEnvironment() = default;

XdgDirs::Lookup ModelTestEnvironment::xdgLookup() const {
  XdgDirs::Lookup lookup;
  lookup.environment = [data = dataHome(), cache = cacheHome(),
                        config = configHome()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data.string();
    if (name == "XDG_CACHE_HOME") return cache.string();
    if (name == "XDG_CONFIG_HOME") return config.string();
    // HOME is the parent of data, that is, the temporary folder, which is also what accountHome
    // returns.
    if (name == "HOME") return data.parent_path().string();
    return std::nullopt;
  };
  lookup.accountHome = [home = folders.path()] { return std::optional<std::string>(home.string()); };
  return lookup;
}

}  // namespace kestrune::testing
