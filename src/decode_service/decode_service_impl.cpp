/*
 * Serves device installs and the two photo requests on one connection. setDevice keeps a single
 * installed device under mutex_. Each request copies that device during admit, checks its reply
 * buffer, extension and byte runs, then decodes or reads through an FDRegion on the shared
 * executor. Before any bytes or values go out, commitCheck confirms that the same device is still
 * installed. Every failed step sends a fixed refusal instead.
 */
#include "decode_service/decode_service_impl.hpp"

#include <fcntl.h>

#include <cstring>
#include <limits>

namespace kestrune {

namespace {

// 2^63−1: unsigned offsets and ends above this would not fit in std::int64_t.
constexpr std::uint64_t kSignedMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// All zero with hasDate false; no pixels count as written.
void replyThumbnailRefusal(const DecodeServiceProtocol::DecodeThumbnailReply& reply) {
  if (reply) reply(0, 0, 0, 0.0, false);
}

void replyMetadataRefusal(const DecodeServiceProtocol::ReadMetadataReply& reply) {
  // Lengths of −1 and an integrity of −1 mean "unknown". This differs from the not-an-image
  // answer, which sends integrity 0.
  if (reply) reply(-1, -1, 0.0, false, -1);
}

// A text is sent only when it fits and holds no NUL; otherwise it counts as absent.
std::optional<std::string> sendableText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With both texts capped at 512 bytes, a name and a serial together fill at most 1024 bytes,
  // which is the metadata reply capacity.
  if (text->size() > DecodeServiceImpl::kMaximumMetadataTextBytes) return std::nullopt;
  if (text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// The view points into text's own buffer, so it is valid only while that string lives and stays
// unchanged.
ByteView bytesOf(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

std::shared_ptr<DecodeServiceImpl> DecodeServiceImpl::make(Collaborators collaborators) {
  // The constructor is private, so every instance lives in a shared_ptr; the request methods rely
  // on that for shared_from_this.
  if (!collaborators.executor || !collaborators.stagingBudget) return nullptr;
  return std::shared_ptr<DecodeServiceImpl>(new DecodeServiceImpl(std::move(collaborators)));
}

// Each empty collaborator gets a default. Missing decoders become "unavailable" objects, so
// request paths never test for null.
DecodeServiceImpl::DecodeServiceImpl(Collaborators collaborators) : collaborators_(std::move(collaborators)) {
  if (!collaborators_.watchdogFactory) {
    collaborators_.watchdogFactory = [](double seconds) { return DecodeServiceOperationWatchdog::make(seconds); };
  }
  if (!collaborators_.clock) collaborators_.clock = monotonicSeconds();
  if (!collaborators_.startWindowSchedule) {
    collaborators_.startWindowSchedule = DecodeServiceOperationWatchdog::defaultSchedule();
  }
  if (!collaborators_.thumbnailDecoder)
    collaborators_.thumbnailDecoder = std::make_shared<UnavailableThumbnailDecoder>();
  if (!collaborators_.metadataReader) collaborators_.metadataReader = std::make_shared<UnavailableMetadataReader>();
}

std::shared_ptr<DecodeServiceOperationWatchdog> DecodeServiceImpl::armWatchdog() const {
  return collaborators_.watchdogFactory(kDecodeServiceCallTimeoutSeconds);
}

std::pair<std::shared_ptr<DecodeStartWindow>, std::shared_ptr<WorkItem>> DecodeServiceImpl::openStartWindow() const {
  // The window is stamped with the clock at arrival, so time spent queued on the executor counts
  // against it.
  auto window = std::make_shared<DecodeStartWindow>(collaborators_.clock());
  std::weak_ptr<DecodeStartWindow> weak = window;
  // The closing item holds only a weak reference, so a pending schedule does not keep a finished
  // window alive.
  auto item = std::make_shared<WorkItem>([weak] {
    if (auto strong = weak.lock()) strong->close();
  });
  collaborators_.startWindowSchedule(kHeavyDecodeStartWindowSeconds, item);
  return {std::move(window), std::move(item)};
}

void DecodeServiceImpl::record(DiagnosticEvent event, std::optional<DiagnosticFailureKind> failure) const {
  if (collaborators_.diagnostics) collaborators_.diagnostics->record({event, failure, std::nullopt});
}

bool DecodeServiceImpl::secureDescriptor(int fd, const DecodeDescriptorGuard::Operations& operations) {
  if (fd < 0) return false;
  // The access mode is checked before close-on-exec is set; O_RDWR or O_WRONLY is refused here.
  const int status = operations.fcntl(fd, F_GETFL, 0);
  if (status < 0) return false;
  // O_PATH descriptors read as O_RDONLY but name a file without opening it.
  if ((status & O_ACCMODE) != O_RDONLY || (status & O_PATH) != 0) return false;
  const int flags = operations.fcntl(fd, F_GETFD, 0);
  if (flags < 0) return false;
  if (operations.fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return false;
  // Reading the flag back confirms it stuck rather than trusting the set call's status.
  const int after = operations.fcntl(fd, F_GETFD, 0);
  return after >= 0 && (after & FD_CLOEXEC) != 0;
}

bool DecodeServiceImpl::isMediumKind(int fd, const std::function<int(int fd, struct ::stat* status)>& deviceStatus) {
  if (fd < 0 || !deviceStatus) return false;
  struct ::stat status {};
  if (deviceStatus(fd, &status) != 0) return false;
  // All other file types are refused, as is any fstat failure.
  return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
}

std::optional<DecodeServiceImpl::InstalledDevice> DecodeServiceImpl::installedDevice() const {
  std::lock_guard lock(mutex_);
  return installedDevice_;
}

void DecodeServiceImpl::setDevice(UniqueFd device, std::int64_t alignment, std::uint64_t deviceLength,
                                  std::uint64_t generation, SetDeviceReply reply) {
  auto watchdog = armWatchdog();
  // The checks short-circuit in order, so the descriptor is examined only after the numbers pass.
  // A length of 2^63 casts to a negative value and is refused. An alignment of 4096 passes the
  // power-of-two test because 4096 & 4095 == 0; 3000 fails it.
  const bool acceptable = generation != 0 && static_cast<std::int64_t>(deviceLength) >= 1 && alignment >= 1 &&
                          alignment <= kMaximumAlignment && (alignment & (alignment - 1)) == 0 &&
                          isMediumKind(device.get(), collaborators_.deviceStatus) &&
                          secureDescriptor(device.get(), collaborators_.descriptors);
  if (acceptable) {
    DecodeDeviceHandle previous;
    {
      std::lock_guard lock(mutex_);
      // The earlier handle is moved out under the lock and released after it.
      if (installedDevice_) previous = std::move(installedDevice_->handle);
      installedDevice_ =
          InstalledDevice{std::make_shared<const UniqueFd>(std::move(device)), alignment, deviceLength, generation};
    }
    previous.reset();  // outside the lock: may close the earlier descriptor
    record(DiagnosticEvent::xpcDeviceHandoffAccepted);
    if (reply) reply(true);
  } else {
    // A refused descriptor is closed here; the installed device stays as it was.
    device.reset();
    record(DiagnosticEvent::xpcDeviceHandoffRejected, DiagnosticFailureKind::descriptor);
    if (reply) reply(false);
  }
  // The watchdog is completed only after the reply has been sent.
  if (watchdog) watchdog->complete();
}

std::optional<std::vector<FileExtent>> DecodeServiceImpl::validatedRuns(ByteView extents, std::int64_t offset,
                                                                        std::int64_t size, std::uint64_t deviceLength) {
  auto list = DecodeExtents::decode(extents);
  if (!list) return std::nullopt;
  constexpr std::int64_t kMaximumSize = static_cast<std::int64_t>(DecodeRange::kMaximumSize);
  if (size < 1 || size > kMaximumSize) return std::nullopt;
  if (deviceLength == 0 || deviceLength > kSignedMaximum) return std::nullopt;
  // An empty extent list means one contiguous run. For example, offset 100 and size 50 end at 150,
  // which a device of length 120 refuses.
  if (list->empty()) {
    if (offset < 0) return std::nullopt;
    const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size);  // < 2^64
    if (end > deviceLength || end > kSignedMaximum) return std::nullopt;
    return std::vector<FileExtent>{FileExtent{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size)}};
  }
  if (list->size() > DecodeRange::kMaximumExtents) return std::nullopt;
  // The first run must start at the request's offset.
  if (offset < 0 || list->front().offset != static_cast<std::uint64_t>(offset)) return std::nullopt;
  std::uint64_t total = 0;
  for (const FileExtent& extent : *list) {
    if (extent.length < 1 || extent.length > DecodeRange::kMaximumSize) return std::nullopt;
    if (extent.offset > kSignedMaximum) return std::nullopt;
    if (extent.offset + extent.length > deviceLength) return std::nullopt;  // both below 2^63
    total += extent.length;
    // The running total is checked at each step so it cannot grow past size.
    if (total > static_cast<std::uint64_t>(size)) return std::nullopt;
  }
  // The runs must add up to exactly size. For size 10, lengths 4 and 6 pass, but 4 and 5 do not.
  if (total != static_cast<std::uint64_t>(size)) return std::nullopt;
  return list;
}

std::optional<DecodeServiceImpl::AdmittedRequest> DecodeServiceImpl::admit(
    RequestKind kind, std::uint64_t generation, std::int64_t offset, std::int64_t size, const std::string& ext,
    std::int64_t maxPixel, ByteView extents, UniqueFd replyMemory, std::int64_t replyCapacity) const {
  if (kind == RequestKind::thumbnail) {
    if (maxPixel < 1 || maxPixel > kMaximumPixel) return std::nullopt;
    // The buffer must hold exactly a square of maxPixel RGBA pixels. maxPixel 256 needs 262,144
    // bytes; the cap of 4096 gives 67,108,864, far from overflow.
    if (replyCapacity != maxPixel * maxPixel * 4) return std::nullopt;
  } else if (replyCapacity != kMetadataReplyCapacity) {
    return std::nullopt;
  }
  auto memory = ServiceDecodeReplyMemory::make(std::move(replyMemory), replyCapacity);
  if (!memory) return std::nullopt;
  if (!DecodeBounds::validExtension(ext)) return std::nullopt;
  if (offset < 0 || size < 1) return std::nullopt;
  // A copy taken under the lock; the request's generation must match the one installed now.
  std::optional<InstalledDevice> device = installedDevice();
  if (!device || device->generation != generation) return std::nullopt;
  auto runs = validatedRuns(extents, offset, size, device->length);
  if (!runs) return std::nullopt;
  return AdmittedRequest{std::move(memory), std::move(*device), std::move(*runs)};
}

bool DecodeServiceImpl::commitCheck(const InstalledDevice& snapshot) const {
  std::lock_guard lock(mutex_);
  // Both the generation and the handle must still match, so a reinstall under the same generation
  // also fails the check.
  return installedDevice_ && installedDevice_->generation == snapshot.generation &&
         installedDevice_->handle == snapshot.handle;
}

void DecodeServiceImpl::decodeThumbnail(std::uint64_t generation, std::int64_t offset, std::int64_t size,
                                        std::string ext, std::int64_t maxPixel, Bytes extents, UniqueFd replyMemory,
                                        std::int64_t replyCapacity, DecodeThumbnailReply reply) {
  // Armed on arrival: time spent queued counts too, for the watchdog and the start window.
  auto watchdog = armWatchdog();
  auto [window, closing] = openStartWindow();
  // The move-only descriptor is wrapped in a shared_ptr so it can ride in a copyable
  // std::function, and it is moved out once when the task runs.
  auto memory = std::make_shared<UniqueFd>(std::move(replyMemory));
  collaborators_.executor->submit([self = shared_from_this(), watchdog, window, closing, generation, offset, size,
                                   ext = std::move(ext), maxPixel, extents = std::move(extents), memory, replyCapacity,
                                   reply = std::move(reply)] {
    self->performDecodeThumbnail(generation, offset, size, ext, maxPixel, extents, std::move(*memory), replyCapacity,
                                 reply, *window);
    // Cancelling after the decode keeps the scheduled close from firing on a finished request.
    closing->cancel();
    if (watchdog) watchdog->complete();
  });
}

void DecodeServiceImpl::readMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size, std::string ext,
                                     Bytes extents, UniqueFd replyMemory, std::int64_t replyCapacity,
                                     ReadMetadataReply reply) {
  auto watchdog = armWatchdog();
  // Same wrapping as for thumbnails. Metadata reads open no start window.
  auto memory = std::make_shared<UniqueFd>(std::move(replyMemory));
  collaborators_.executor->submit([self = shared_from_this(), watchdog, generation, offset, size, ext = std::move(ext),
                                   extents = std::move(extents), memory, replyCapacity, reply = std::move(reply)] {
    self->performReadMetadata(generation, offset, size, ext, extents, std::move(*memory), replyCapacity, reply);
    if (watchdog) watchdog->complete();
  });
}

void DecodeServiceImpl::performDecodeThumbnail(std::uint64_t generation, std::int64_t offset, std::int64_t size,
                                               const std::string& ext, std::int64_t maxPixel, const Bytes& extents,
                                               UniqueFd replyMemory, std::int64_t replyCapacity,
                                               const DecodeThumbnailReply& reply, DecodeStartWindow& window) {
  auto admitted = admit(RequestKind::thumbnail, generation, offset, size, ext, maxPixel, extents,
                        std::move(replyMemory), replyCapacity);
  if (!admitted) return replyThumbnailRefusal(reply);

  ThumbnailDecoding& decoder = *collaborators_.thumbnailDecoder;
  std::optional<DecodedThumbnail> thumbnail;
  std::optional<double> date;

  auto region = std::make_shared<FDRegion>(admitted->device.handle, admitted->runs, admitted->device.alignment,
                                           collaborators_.byteAccess);
  // An empty region skips the direct attempt and goes straight to the staged one.
  if (region->size() > 0) {
    ThumbnailAttempt direct = decoder.decodeDirect(region, ext, maxPixel, window);
    // A read that failed is not a truncated photo: the answer is "unknown", not a verdict.
    if (region->readError()) return replyThumbnailRefusal(reply);
    thumbnail = std::move(direct.thumbnail);
    date = direct.captureDateSeconds;
  }
  region.reset();

  // A photo whose decode found no time to start would find none from a staged copy either.
  if (!thumbnail && !window.turnedAway()) {
    // Waits up to stagingWait, 5 seconds by default. With no free slot there is no staged attempt,
    // and the request ends in a refusal.
    if (collaborators_.stagingBudget->wait(collaborators_.stagingWait)) {
      {
        FDRegion staged(admitted->device.handle, admitted->runs, admitted->device.alignment, collaborators_.byteAccess);
        auto file = streamToUnlinkedTempFile(staged, collaborators_.staging);
        if (file) {
          ThumbnailAttempt attempt = decoder.decodeStaged(*file, ext, maxPixel, window);
          thumbnail = std::move(attempt.thumbnail);
          // A staged attempt replaces the direct date only when it found one itself.
          if (attempt.captureDateSeconds) date = attempt.captureDateSeconds;
        }
      }
      // Called only after a successful wait, and only after the staged region and file have gone
      // out of scope.
      collaborators_.stagingBudget->signal();
    }
  }

  // A device replaced during the decode turns even a finished thumbnail into a refusal.
  if (!commitCheck(admitted->device)) return replyThumbnailRefusal(reply);
  if (!thumbnail) return replyThumbnailRefusal(reply);

  const DecodedThumbnail& t = *thumbnail;
  // The decoder may not exceed the requested box; with maxPixel 256, a width of 300 is refused.
  if (t.width < 1 || t.height < 1 || t.width > maxPixel || t.height > maxPixel) return replyThumbnailRefusal(reply);
  if (t.bytesPerRow != 4 * t.width) return replyThumbnailRefusal(reply);  // width ≤ 4,096: no overflow
  // The pixel count must match exactly. A 256×200 thumbnail must carry 1024×200 = 204,800 bytes.
  if (static_cast<std::uint64_t>(t.bytesPerRow) * static_cast<std::uint64_t>(t.height) != t.pixels.size()) {
    return replyThumbnailRefusal(reply);
  }
  if (!admitted->replyMemory->write(t.pixels, 0)) return replyThumbnailRefusal(reply);
  // A missing date is sent as 0.0 with hasDate false.
  if (reply) reply(t.width, t.height, t.bytesPerRow, date.value_or(0.0), date.has_value());
}

void DecodeServiceImpl::performReadMetadata(std::uint64_t generation, std::int64_t offset, std::int64_t size,
                                            const std::string& ext, const Bytes& extents, UniqueFd replyMemory,
                                            std::int64_t replyCapacity, const ReadMetadataReply& reply) {
  auto admitted =
      admit(RequestKind::metadata, generation, offset, size, ext, 0, extents, std::move(replyMemory), replyCapacity);
  if (!admitted) return replyMetadataRefusal(reply);

  auto region = std::make_shared<FDRegion>(admitted->device.handle, admitted->runs, admitted->device.alignment,
                                           collaborators_.byteAccess);
  PhotoMetadata metadata;
  // Empty runs answer "not an image" without calling the reader.
  if (region->size() == 0) {
    metadata.status = PhotoMetadata::Status::notAnImage;
  } else {
    metadata = collaborators_.metadataReader->readMetadata(region, ext);
    if (region->readError()) return replyMetadataRefusal(reply);
  }
  region.reset();

  if (!commitCheck(admitted->device)) return replyMetadataRefusal(reply);
  switch (metadata.status) {
    case PhotoMetadata::Status::unavailable:
      return replyMetadataRefusal(reply);
    case PhotoMetadata::Status::notAnImage:
      // Not an image: no texts, no date, and integrity 0.
      if (reply) reply(-1, -1, 0.0, false, 0);
      return;
    case PhotoMetadata::Status::read:
      break;
  }

  const auto name = sendableText(metadata.cameraName);
  const auto serial = sendableText(metadata.serialNumber);
  // −1 marks a text that is absent, too long or holds a NUL.
  const std::int64_t nameLength = name ? static_cast<std::int64_t>(name->size()) : -1;
  const std::int64_t serialLength = serial ? static_cast<std::int64_t>(serial->size()) : -1;
  if (name && !admitted->replyMemory->write(bytesOf(*name), 0)) return replyMetadataRefusal(reply);
  // The serial is written right after the name. A 12-byte name puts the serial at offset 12; with
  // no name it starts at 0.
  if (serial && !admitted->replyMemory->write(bytesOf(*serial), name ? nameLength : 0)) {
    return replyMetadataRefusal(reply);
  }
  // The signal is clamped into 0…2, so 5 becomes 2 and −3 becomes 0.
  const std::int8_t integrity = metadata.integrity < 0 ? 0 : (metadata.integrity > 2 ? 2 : metadata.integrity);
  if (reply) {
    reply(nameLength, serialLength, metadata.captureDateSeconds.value_or(0.0), metadata.captureDateSeconds.has_value(),
          integrity);
  }
}

}  // namespace kestrune
