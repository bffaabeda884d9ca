#pragma once
// The object that serves one connection: keeps the device handed over on it, admits each
// thumbnail and metadata request against that device, runs it under the process's limits and
// lets a result out only if the device is still the one the request started on.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode_service/decode_service_executor.hpp"
#include "decode_service/decode_service_operation_watchdog.hpp"
#include "decode_service/fd_region.hpp"
#include "decode_service/heavy_decode_gate.hpp"
#include "decode_service/photo_decoding.hpp"
#include "shared/decode_descriptor_guard.hpp"
#include "shared/decode_protocol.hpp"
#include "shared/decode_reply_memory.hpp"
#include "shared/diagnostics.hpp"

namespace kestrune {

class DecodeServiceImpl final : public DecodeServiceProtocol, public std::enable_shared_from_this<DecodeServiceImpl> {
 public:
  struct InstalledDevice {
    DecodeDeviceHandle handle;
    std::int64_t alignment = 1;
    std::uint64_t length = 0;
    std::uint64_t generation = 0;
  };

  struct AdmittedRequest {
    std::shared_ptr<ServiceDecodeReplyMemory> replyMemory;
    InstalledDevice device;
    std::vector<FileExtent> runs;
  };

  enum class RequestKind { thumbnail, metadata };

  using WatchdogFactory = std::function<std::shared_ptr<DecodeServiceOperationWatchdog>(double timeoutSeconds)>;

  struct Collaborators {
    std::shared_ptr<DiagnosticRecording> diagnostics;
    WatchdogFactory watchdogFactory;                      // empty: the real watchdog
    std::shared_ptr<DecodeServiceExecutor> executor;      // required: the program passes the process-wide one
    std::shared_ptr<DecodeStagingBudget> stagingBudget;   // required: likewise
    std::shared_ptr<ThumbnailDecoding> thumbnailDecoder;  // null: unavailable
    std::shared_ptr<MetadataReading> metadataReader;      // null: unavailable
    DecodeByteAccessOperations byteAccess = DecodeByteAccessOperations::live();
    DecodeStagingOperations staging = DecodeStagingOperations::live();
    DecodeDescriptorGuard::Operations descriptors = DecodeDescriptorGuard::Operations::live();
    // fstat(2) of a received device: 0, or −1 with errno.
    std::function<int(int fd, struct ::stat* status)> deviceStatus = [](int fd, struct ::stat* status) {
      return ::fstat(fd, status);
    };
    Duration stagingWait = DecodeStagingBudget::kSlotWait;
    // Closes each thumbnail call's start window (HeavyDecodeGate) when it falls due; empty:
    // on the watchdogs' timer.
    DecodeServiceOperationWatchdog::Schedule startWindowSchedule;
    // When each thumbnail call arrives, on the clock the heavy decodes' gate reads.
    MonotonicSeconds clock = monotonicSeconds();
  };

  // Null without an executor or a staging budget.
  static std::shared_ptr<DecodeServiceImpl> make(Collaborators collaborators);

  void setDevice(UniqueFd device, std::int64_t alignment, std::uint64_t deviceLength, std::uint64_t generation,
                 SetDeviceReply reply) override;
  void decodeThumbnail(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext,
                       std::int64_t maxPixel, Bytes extents, UniqueFd replyMemory, std::int64_t replyCapacity,
                       DecodeThumbnailReply reply) override;
  void readMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext, Bytes extents,
                    UniqueFd replyMemory, std::int64_t replyCapacity, ReadMetadataReply reply) override;

  // Where the requests run; the connection runs its probes there too.
  const std::shared_ptr<DecodeServiceExecutor>& executor() const { return collaborators_.executor; }

  // The installed device, for tests and for the commit check.
  std::optional<InstalledDevice> installedDevice() const;

  // The common checks of both requests; no value is a refusal.
  std::optional<AdmittedRequest> admit(RequestKind kind, std::uint64_t generation, std::int64_t offset,
                                       std::int64_t size, const std::string& ext, std::int64_t maxPixel,
                                       ByteView extents, UniqueFd replyMemory, std::int64_t replyCapacity) const;
  // Whether the device a request started on is still the installed one.
  bool commitCheck(const InstalledDevice& snapshot) const;

  // The runs of a request, or none when the extents block or the range breaks a rule.
  static std::optional<std::vector<FileExtent>> validatedRuns(ByteView extents, std::int64_t offset, std::int64_t size,
                                                              std::uint64_t deviceLength);
  // Marks the received device close-on-exec; true only for a descriptor open for reading only
  // whose flag reads back as set.
  static bool secureDescriptor(int fd, const DecodeDescriptorGuard::Operations& operations);
  // Whether the received device is a card (a block device) or an image of one (a regular file).
  // A pipe, socket or character device would give bytes that are not at the offsets asked for,
  // or none at all, and a directory no bytes.
  static bool isMediumKind(int fd, const std::function<int(int fd, struct ::stat* status)>& deviceStatus);

  // The request bodies, as run on the executor.
  void performDecodeThumbnail(std::uint64_t generation, std::int64_t offset, std::int64_t size, const std::string& ext,
                              std::int64_t maxPixel, const Bytes& extents, UniqueFd replyMemory,
                              std::int64_t replyCapacity, const DecodeThumbnailReply& reply, DecodeStartWindow& window);
  void performReadMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size, const std::string& ext,
                           const Bytes& extents, UniqueFd replyMemory, std::int64_t replyCapacity,
                           const ReadMetadataReply& reply);

  static constexpr std::int64_t kMaximumAlignment = 1'048'576;
  static constexpr std::int64_t kMaximumPixel = 4096;
  static constexpr std::int64_t kMetadataReplyCapacity = 1024;
  static constexpr std::size_t kMaximumMetadataTextBytes = 512;

 private:
  explicit DecodeServiceImpl(Collaborators collaborators);
  std::shared_ptr<DecodeServiceOperationWatchdog> armWatchdog() const;
  // A start window that closes kHeavyDecodeStartWindowSeconds from now, and the item that closes it.
  std::pair<std::shared_ptr<DecodeStartWindow>, std::shared_ptr<WorkItem>> openStartWindow() const;
  void record(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure = std::nullopt) const;

  mutable std::mutex mutex_;
  std::optional<InstalledDevice> installedDevice_;
  Collaborators collaborators_;
};

}  // namespace kestrune
