#pragma once
// Everything through which the application model reaches the system, in one record: the
// collaborators that open cards, keep sessions, check destinations, write recovered files,
// decode thumbnails and metadata, list cards and walk filesystems, the main thread and its
// clock, and the few desktop and system services it asks. The model builds nothing of its own
// to reach the system (only its queues, locks and tokens), so that tests run it on fakes.
// makeLiveEnvironment() is the one place that names the live classes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carving/carver.hpp"
#include "catalog/session_persistence.hpp"
#include "decode/decode_request_drain.hpp"
#include "disk/authorized_media_identity.hpp"
#include "disk/destination_safety.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "disk/file_source_descriptor.hpp"
#include "disk/live_authorized_device_opener.hpp"
#include "disk/media_generation.hpp"
#include "disk/removable_disk.hpp"
#include "disk/source_open_error.hpp"
#include "model/preview_temp_store.hpp"
#include "platform/clock.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "recovery/recovery_writer.hpp"
#include "scan/live_scan_runner.hpp"
#include "shared/decode_protocol.hpp"
#include "shared/diagnostics.hpp"
#include "thumbnails/thumbnailer.hpp"

namespace kestrune {

// How the protective copy treats a failing card; fixed when the model is made.
struct ProtectiveCopyTuning {
  double readTimeout = 4.0;  // seconds
  std::int64_t maxStrandedReads = 8;
  double strandedWaitLimit = 60.0;  // seconds
  std::uint64_t consecutiveFailureBytes = 67'108'864;

  friend bool operator==(const ProtectiveCopyTuning&, const ProtectiveCopyTuning&) = default;
};

// What the decode service told about one photo's camera.
struct CameraMetadataReading {
  std::optional<RecoveredFile::Date> date;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  // 0 no image, 1 incomplete, 2 complete, −1 not read (any failure or time-out).
  std::int8_t integrity = -1;
  // Open until the service is done with the request (it replied, or its process is known to be
  // gone); nothing when it already is. The reader waits for it, within a bound of its own.
  std::shared_ptr<DecodeRequestDrain> serviceDrain;

  friend bool operator==(const CameraMetadataReading&, const CameraMetadataReading&) = default;
};

// The model's side of the decode service.
struct DecodePort {
  // Hands the opened card (a descriptor the caller keeps) to the service for a generation.
  std::function<bool(int fd, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation)> prepare;
  // Forgets the card and its connection, for this generation and newer.
  std::function<void(std::uint64_t generation)> reset;
  // Any thread; blocks until the reply (or its time-out) is in. The service may still hold the
  // request then: see CameraMetadataReading::serviceDrain.
  std::function<CameraMetadataReading(const DecodeRange& range, std::string_view ext, std::uint64_t generation)>
      readMetadata;
  // Any thread; whether the service has been given up because it does not start or keeps
  // ending before it answers. May be empty (never given up).
  std::function<bool()> serviceUnavailable;
};

// The desktop's file manager and default applications. Each answers whether it succeeded.
struct DesktopServices {
  // The answer to a reveal: whether the file manager (or, failing that, the folder's opener)
  // took the request. Called once, on any thread.
  using RevealAnswer = std::function<void(bool shown)>;
  // The answer to an open: whether an application of the desktop took the file. Called once, on
  // any thread.
  using OpenAnswer = std::function<void(bool opened)>;

  // Main thread; never waits for the desktop: the answer comes once the desktop has said
  // whether any application handles the file, or has given up.
  std::function<void(const std::filesystem::path& file, OpenAnswer answered)> open;
  // Main thread; never waits for the desktop: the answer comes when it answers or gives up.
  std::function<void(const std::filesystem::path& file, RevealAnswer answered)> reveal;
};

using TopologyProviderFactory = std::function<std::shared_ptr<const DiskTopologyProviding>()>;
// Bytes free for the user on the filesystem of an open folder, or nothing when it cannot be
// told. Asked through the pinned descriptor, never a path: a remount between choosing the
// folder and writing into it cannot redirect the answer.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(int directoryFD)>;
// The next media generation; nothing once the numbers are spent.
using GenerationSource = std::function<std::optional<MediaGeneration>()>;
// The scan of one opened source (listing, carve, merge) for one run of the scan worker. The
// validity check is asked on the scanning thread; false stops the scan as if paused.
using ScanRunnerFactory = std::function<std::shared_ptr<ScanRunner>(std::shared_ptr<BlockReader> reader,
                                                                    std::function<bool()> isOperationValid)>;
// Describes a disk image or protective-copy package the user picked (its real path); reads
// only the file system.
using FileSourceInspection =
    std::function<std::expected<FileSourceDescriptor, SourceOpenError>(const std::filesystem::path& url)>;

struct ModelEnvironment {
  // Opens a card through the authorisation helper, or a disk image or protective copy as a file.
  std::shared_ptr<const AuthorizedDeviceOpening> deviceOpener;
  std::shared_ptr<SessionPersisting> sessions;
  // Validates the folders of the scan report, the protective copy and the raw image export.
  std::shared_ptr<const RecoveryDestinationPreparing> destinationPreparer;
  // Writes the photos of a recovery into its validated folder.
  std::shared_ptr<const RecoveryBatchWriting> recoveryWriter;
  // Pins and locates a recovery folder. Empty: the live opener over makeTopologyProvider().
  std::function<std::shared_ptr<const DestinationIdentityResolving>()> makeDestinationResolver;
  // Any thread; creates, writes, publishes and removes a private test file in a resolved
  // folder. Empty: the recovery writer's own probe.
  std::function<bool(const ResolvedRecoveryDestination& destination)> probeDestination;
  // How long a metadata read waits for the decode service to let go of its request; nothing:
  // AppModel::kMetadataDrainLimitSeconds.
  std::optional<double> metadataDrainLimit;
  std::shared_ptr<Thumbnailer> thumbnailer;
  std::shared_ptr<DiagnosticRecording> diagnostics;
  // Proves again that a descriptor is the source it was opened as.
  std::shared_ptr<const AuthorizedMediaIdentityResolving> sourceIdentityResolver;
  // The private folder of preview copies, made once for the life of the process.
  std::shared_ptr<PreviewTempStore> previewStore;
  // Any thread; called before a preview file is made. May be empty.
  std::function<void()> beforePreviewMaterialization;
  // Any thread; called when the recovery writer has returned. May be empty.
  std::function<void()> afterRecoveryWriterReturns;
  // The user's defaults: "lastScanStarted" and the preferences read at every scan start.
  std::shared_ptr<KeyValueStore> userDefaults;
  Carver::Options carverOptions;
  // Any thread; blocks while the disk utility runs.
  std::function<std::vector<RemovableDisk>()> enumerateDisks;
  // Any thread; the file-source queue's inspection of a picked image or copy.
  FileSourceInspection inspectFileSource;
  ProtectiveCopyTuning protectiveCopyTuning;
  // Parallel metadata reads of the sweep; nothing: from the processor count.
  std::optional<std::int64_t> metadataWorkerLimit;
  // Any thread; the listing pass of a scan.
  LiveScanRunner::ListFilesystem scanFilesystem;
  // Empty: a LiveScanRunner with carverOptions, scanFilesystem and clock.
  ScanRunnerFactory makeScanRunner;

  std::shared_ptr<MainExecutor> mainExecutor;
  std::shared_ptr<const Clock> clock;
  DecodePort decode;
  // Also serves as the preview opener.
  DesktopServices desktop;
  TopologyProviderFactory makeTopologyProvider;
  FreeSpaceProbe freeSpace;
  std::int64_t activeProcessorCount = 1;
  // Empty: the process-wide source, which never gives a number twice.
  GenerationSource nextGeneration;
  // At the model's destruction once quitting began, when work is still held in a card read or a
  // consent exchange: ends the process without joining that work. What the quit saved is on
  // disk by then. Empty, or returning (tests): the model joins its queues as usual.
  std::function<void()> leaveWithoutJoining;

  // The name of the first required port that is missing, or nothing when all are there.
  std::optional<std::string_view> missingPort() const;
};

// The destination preparer of a recovery folder with the writer's own test-file probe, over the
// given disk topology.
std::shared_ptr<const RecoveryDestinationPreparing> makeRecoveryDestinationPreparer(
    TopologyProviderFactory makeTopologyProvider);

// The application's environment. The main executor and the desktop services belong to the
// window toolkit, so the application hands them in. The defaults store made here is the one
// the settings store must share: two stores over one file would each keep their own values.
ModelEnvironment makeLiveEnvironment(std::shared_ptr<MainExecutor> mainExecutor, DesktopServices desktop);

}  // namespace kestrune
