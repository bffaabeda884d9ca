/*
 * Builds the environment the application model runs on in the live program, binding each port to
 * its system implementation. missingPort checks any such record before use. One topology-provider
 * factory, bounded by the disk utility's time limit, feeds the destination preparer, the
 * destination resolver and the source identity resolver. One decode client serves both the
 * thumbnailer and the decode port. The defaults store created here is also the one the exit hook
 * flushes. The main executor is moved into the record only after the thumbnailer's configuration
 * has taken its copy.
 */
#include "model/model_environment.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include "catalog/session_persistence.hpp"
#include "decode/decode_client.hpp"
#include "disk/disk_enumerator.hpp"
#include "disk/diskutil_process_runner.hpp"
#include "filesystem/time_zone.hpp"
#include "platform/posix_operations.hpp"
#include "platform/process_exit.hpp"
#include "recovery/destination_probe.hpp"
#include "recovery/live_file_source_opener.hpp"
#include "recovery/sync_folder_detection.hpp"
#include "scan/scan_settings.hpp"

namespace kestrune {

namespace {

// The disk utility stand-in with the limits the system gives every run: ten seconds, 1 MiB.
constexpr double kDiskutilTimeout = 10.0;
constexpr std::int64_t kDiskutilOutputLimit = 1'048'576;
// A hung file system must not keep an ending process alive for ever.
constexpr std::chrono::seconds kSettingsFlushLimitAtExit{5};

}  // namespace

// Checked in this order and only the first empty port is named, so a record lacking both sessions
// and clock reports "sessions". Optional members such as makeDestinationResolver,
// probeDestination, makeScanRunner, nextGeneration and leaveWithoutJoining are not checked.
std::optional<std::string_view> ModelEnvironment::missingPort() const {
  if (!deviceOpener) return "deviceOpener";
  if (!sessions) return "sessions";
  if (!destinationPreparer) return "destinationPreparer";
  if (!recoveryWriter) return "recoveryWriter";
  if (!thumbnailer) return "thumbnailer";
  if (!diagnostics) return "diagnostics";
  if (!sourceIdentityResolver) return "sourceIdentityResolver";
  if (!previewStore) return "previewStore";
  if (!userDefaults) return "userDefaults";
  if (!enumerateDisks) return "enumerateDisks";
  if (!inspectFileSource) return "inspectFileSource";
  if (!scanFilesystem) return "scanFilesystem";
  if (!mainExecutor) return "mainExecutor";
  if (!clock) return "clock";
  // The decode port counts as present only when all three of these calls are set;
  // serviceUnavailable is not checked because it may be empty.
  if (!decode.prepare || !decode.reset || !decode.readMetadata) return "decode";
  if (!desktop.open || !desktop.reveal) return "desktop";
  if (!makeTopologyProvider) return "makeTopologyProvider";
  if (!freeSpace) return "freeSpace";
  return std::nullopt;
}

std::shared_ptr<const RecoveryDestinationPreparing> makeRecoveryDestinationPreparer(
    TopologyProviderFactory makeTopologyProvider) {
  // Only whether the writer's probe produced a value counts; whatever that value holds is
  // discarded.
  auto probe = [](const ResolvedRecoveryDestination& destination) {
    return RecoveryWriter::probe(destination, POSIXOperations::live(), SyncFolderProbe::live()).has_value();
  };
  // Each call builds a new resolver over a new provider from the factory, so preparations share no
  // provider.
  auto resolver = [makeTopologyProvider = std::move(makeTopologyProvider)] {
    return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<DestinationIdentityResolver>(
        std::make_shared<LiveDestinationDirectoryOpener>(), makeTopologyProvider()));
  };
  return std::make_shared<LiveRecoveryDestinationPreparer>(probe, resolver);
}

ModelEnvironment makeLiveEnvironment(std::shared_ptr<MainExecutor> mainExecutor, DesktopServices desktop) {
  ModelEnvironment environment;
  // A factory, not a single provider, so each user calls it for its own provider with the
  // ten-second limit.
  environment.makeTopologyProvider = [] {
    return std::shared_ptr<const DiskTopologyProviding>(std::make_shared<DiskutilTopologyProvider>(kDiskutilTimeout));
  };
  environment.deviceOpener = makeLiveAuthorizedDeviceOpener();
  environment.sessions = std::make_shared<LiveSessionPersistence>();
  environment.destinationPreparer = makeRecoveryDestinationPreparer(environment.makeTopologyProvider);
  environment.recoveryWriter = std::make_shared<LiveRecoveryBatchWriter>();
  // The same construction as the preparer's resolver, so a recovery folder is pinned the same way
  // on either path.
  environment.makeDestinationResolver = [makeTopologyProvider = environment.makeTopologyProvider] {
    return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<DestinationIdentityResolver>(
        std::make_shared<LiveDestinationDirectoryOpener>(), makeTopologyProvider()));
  };

  environment.diagnostics = JournalDiagnosticRecorder::shared();
  // One client for the whole program: its reply blocks and supervisions may outlive any one model.
  const std::shared_ptr<DecodeClient> decodeClient = DecodeClient::make(environment.diagnostics, {});
  Thumbnailer::Configuration thumbnails;
  thumbnails.mainExecutor = mainExecutor;
  // The lambda holds the decode client by shared pointer, so the client lives at least as long as
  // the thumbnailer keeps the lambda.
  environment.thumbnailer = Thumbnailer::make(
      [decodeClient](const DecodeRange& range, std::string_view ext, std::int64_t maxPixel, std::uint64_t generation) {
        return decodeClient->decodeThumbnailRequest(range, ext, maxPixel, generation);
      },
      std::move(thumbnails));

  // The factory is called once here, so the identity resolver keeps that one provider for its
  // whole life.
  environment.sourceIdentityResolver = std::make_shared<AuthorizedMediaIdentityResolver>(
      std::make_shared<LiveDeviceDescriptorInspector>(), environment.makeTopologyProvider());
  environment.previewStore = PreviewTempStore::platformDefault();
  environment.userDefaults = KeyValueStore::openWritingBehind(KeyValueStore::defaultFile());
  // The settings changed last are made durable before the process ends without joining.
  environment.leaveWithoutJoining = [defaults = std::weak_ptr<KeyValueStore>(environment.userDefaults)] {
    if (const auto store = defaults.lock()) store->flush(kSettingsFlushLimitAtExit);
    leaveWithoutJoining(0);
  };
  environment.carverOptions = ScanSettings::carverOptions();
  environment.enumerateDisks = [] {
    const DiskutilProcessRunner runner(DiskutilProcessRunner::defaultExecutableURL(), kDiskutilTimeout,
                                       kDiskutilOutputLimit);
    return DiskEnumerator::removableDisks(runner);
  };
  environment.inspectFileSource = [](const std::filesystem::path& url) {
    return inspectFileSource(url, LiveProtectiveCopyOpening{});
  };
  environment.protectiveCopyTuning = ProtectiveCopyTuning{};
  environment.metadataWorkerLimit = std::nullopt;
  environment.scanFilesystem = LiveScanRunner::walkFilesystem(LiveTimeZone::current());

  // Moved only here, after the thumbnail configuration copied it above, because the parameter is
  // empty after the move.
  environment.mainExecutor = std::move(mainExecutor);
  environment.clock = std::make_shared<LiveClock>();
  environment.decode.prepare = [decodeClient](int fd, std::int64_t alignment, std::uint64_t length,
                                              std::uint64_t generation) {
    return decodeClient->prepare(fd, alignment, length, generation);
  };
  environment.decode.reset = [decodeClient](std::uint64_t generation) { decodeClient->reset(generation); };
  environment.decode.readMetadata = [decodeClient](const DecodeRange& range, std::string_view ext,
                                                   std::uint64_t generation) {
    auto outcome = decodeClient->readMetadataRequest(range, ext, generation);
    // The reply memory belongs to the request until the service lets go of it, whatever the
    // answer was; the drain keeps it, and the model waits for the drain within its own bound.
    return CameraMetadataReading{outcome.date, std::move(outcome.model), std::move(outcome.serial), outcome.integrity,
                                 std::move(outcome.serviceDrain)};
  };
  environment.decode.serviceUnavailable = [decodeClient] { return decodeClient->serviceUnavailable(); };
  environment.desktop = std::move(desktop);
  // Multiplies the blocks available to unprivileged users by the fragment size. A product past
  // UINT64_MAX is clamped: for example, 2^40 blocks of 2^25 bytes would need 2^65, so UINT64_MAX
  // is returned.
  environment.freeSpace = [](int directoryFD) -> std::optional<std::uint64_t> {
    struct statvfs status {};
    if (::fstatvfs(directoryFD, &status) != 0) return std::nullopt;
    const std::uint64_t blocks = status.f_bavail;
    const std::uint64_t blockSize = status.f_frsize;
    // The zero check keeps the division defined; a zero fragment size gives zero free bytes.
    if (blockSize != 0 && blocks > UINT64_MAX / blockSize) return UINT64_MAX;
    return blocks * blockSize;
  };
  // sysconf gives −1 when it cannot tell, and any count below one is replaced by 1, so the model
  // always sees at least one processor.
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  environment.activeProcessorCount = processors > 0 ? processors : 1;
  return environment;
}

}  // namespace kestrune
