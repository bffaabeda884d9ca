/*
 * Presents a photo's scattered device runs as one byte range and copies that range into a memfd.
 * The constructor builds a table of logical starts from the runs. read finds the first run by
 * binary search, then walks forward run by run, handing each device span to readRun. readRun reads
 * directly, or through an aligned bounce buffer when the alignment is above 1. Failures other than
 * end of device are kept as one errno under the mutex. streamToUnlinkedTempFile creates the memfd
 * through make, copies the region into it chunk by chunk, then syncs and rewinds it; every system
 * call goes through a replaceable operations struct.
 */
#include "decode_service/fd_region.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/posix.hpp"

namespace kestrune {

namespace {

// Device offsets and counts are cast to int64 and off_t, so values above this are refused rather
// than allowed to turn negative.
constexpr std::uint64_t kSignedMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

void zero(void* buffer, std::size_t size) {
  // explicit_bzero: the compiler may not drop it as a dead store before free.
  ::explicit_bzero(buffer, size);
}

}  // namespace

DecodeByteAccessOperations DecodeByteAccessOperations::live() {
  return DecodeByteAccessOperations{
      [](int fd, void* buffer, std::size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); },
      [](std::size_t alignment, std::size_t size) -> void* {
        // Alignment 0 means no alignment is required. Either branch returns null on failure, which
        // readRun records as ENOMEM.
        if (alignment == 0) return std::malloc(size);
        void* out = nullptr;
        return ::posix_memalign(&out, alignment, size) == 0 ? out : nullptr;
      },
      [](void* buffer, std::size_t) { std::free(buffer); },
  };
}

// Alignment below 1 becomes 1, meaning plain reads. For example, runs {offset 4096, length 100}
// and {offset 0, length 50} give logical starts 0 and 100 and a size of 150.
FDRegion::FDRegion(DecodeDeviceHandle handle, const std::vector<FileExtent>& runs, std::int64_t alignment,
                   DecodeByteAccessOperations operations)
    : handle_(std::move(handle)), alignment_(std::max<std::int64_t>(alignment, 1)), operations_(std::move(operations)) {
  std::uint64_t total = 0;
  for (const FileExtent& run : runs) {
    // The first rejected run ends the list, so every run after it is dropped too and size_ covers
    // only the kept prefix.
    if (run.length == 0) break;
    // Makes sure offset + length fits, so the device offset computed in read cannot overflow.
    if (run.offset > std::numeric_limits<std::uint64_t>::max() - run.length) break;
    if (run.length > std::numeric_limits<std::uint64_t>::max() - total) break;
    runs_.push_back(run);
    logicalStarts_.push_back(total);
    total += run.length;
  }
  size_ = total;
}

std::vector<FDRegion::LogicalRun> FDRegion::logicalRuns() const {
  std::vector<LogicalRun> out;
  out.reserve(runs_.size());
  for (std::size_t i = 0; i < runs_.size(); ++i) out.push_back({logicalStarts_[i], runs_[i].length});
  return out;
}

// Finds the last run whose logical start is at or below position. The upper middle (+1) keeps low
// = middle from looping forever. With starts 0, 100, 250 and position 120: middle 1 gives low 1,
// then middle 2 gives high 1, so the result is 1. Positions past the end land in the last run.
std::size_t FDRegion::runIndex(std::uint64_t position) const noexcept {
  if (runs_.size() < 2) return 0;
  std::size_t low = 0;
  std::size_t high = runs_.size() - 1;
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    if (position < logicalStarts_[middle])
      high = middle - 1;
    else
      low = middle;
  }
  return low;
}

std::int64_t FDRegion::read(std::uint8_t* into, std::uint64_t position, std::int64_t count) {
  // Leaves the device and the remembered error untouched.
  if (position >= size_ || count < 1) return 0;
  const std::uint64_t wanted = std::min<std::uint64_t>(size_ - position, static_cast<std::uint64_t>(count));
  if (runs_.empty() || wanted == 0) return 0;
  std::uint64_t delivered = 0;
  for (std::size_t index = runIndex(position); index < runs_.size(); ++index) {
    const FileExtent& run = runs_[index];
    // After the first run, position has advanced to this run's start, so within is 0.
    const std::uint64_t within = position - logicalStarts_[index];
    if (within >= run.length) continue;  // only for a position between runs, which cannot occur
    const std::uint64_t take = std::min(wanted - delivered, run.length - within);
    const std::uint64_t deviceOffset = run.offset + within;  // no overflow: checked when accepted
    if (deviceOffset > kSignedMaximum || take > kSignedMaximum) return static_cast<std::int64_t>(delivered);
    const std::int64_t got =
        readRun(into + delivered, static_cast<std::int64_t>(deviceOffset), static_cast<std::int64_t>(take));
    delivered += static_cast<std::uint64_t>(got);
    // Stops at a short run: bytes beyond a gap are never delivered, so the result is always
    // contiguous from the requested position.
    if (static_cast<std::uint64_t>(got) < take) return static_cast<std::int64_t>(delivered);
    position += static_cast<std::uint64_t>(got);
    if (delivered >= wanted) return static_cast<std::int64_t>(delivered);
  }
  return static_cast<std::int64_t>(delivered);
}

std::int64_t FDRegion::readRun(std::uint8_t* into, std::int64_t deviceOffset, std::int64_t count) {
  // Reports a missing or closed descriptor as no bytes, without recording an error.
  if (count < 1 || deviceOffset < 0 || !handle_ || !*handle_) return 0;
  const int fd = handle_->get();

  // Reads until `wanted` bytes arrived, the device ended, or a read failed for good.
  auto fill = [&](std::uint8_t* buffer, std::uint64_t wanted, std::uint64_t start) -> std::uint64_t {
    std::uint64_t arrived = 0;
    while (arrived < wanted) {
      const std::size_t ask = static_cast<std::size_t>(
          std::min<std::uint64_t>(wanted - arrived, static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max())));
      const ssize_t got = operations_.pread(fd, buffer + arrived, ask, static_cast<off_t>(start + arrived));
      // End of device is not an error; the caller sees a short count, meaning a truncated photo.
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        remember(errno);
        break;
      }
      arrived += static_cast<std::uint64_t>(got);
    }
    return arrived;
  };

  // Unaligned devices read straight into the caller's buffer.
  if (alignment_ <= 1)
    return static_cast<std::int64_t>(
        fill(into, static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(deviceOffset)));

  const auto unit = static_cast<std::uint64_t>(alignment_);
  const auto offset = static_cast<std::uint64_t>(deviceOffset);
  // With unit 512, offset 1000 and count 100, the span runs from 512 up to 1536: 1024 bytes, with
  // a lead of 488.
  const std::uint64_t alignedStart = offset / unit * unit;
  const std::uint64_t end = offset + static_cast<std::uint64_t>(count);  // both below 2^63
  if (end > std::numeric_limits<std::uint64_t>::max() - (unit - 1)) return 0;
  const std::uint64_t alignedEnd = (end + unit - 1) / unit * unit;
  if (alignedEnd > kSignedMaximum || alignedEnd < alignedStart) return 0;
  const std::uint64_t span = alignedEnd - alignedStart;
  if (span > std::numeric_limits<std::size_t>::max()) return 0;

  // Only units of 17 bytes or more ask for memory aligned to the unit; smaller ones take the
  // allocator's default.
  const std::size_t memoryAlignment = alignment_ >= 17 ? static_cast<std::size_t>(unit) : 0;
  auto* bounce = static_cast<std::uint8_t*>(operations_.allocate(memoryAlignment, static_cast<std::size_t>(span)));
  if (bounce == nullptr) {
    remember(ENOMEM);
    return 0;
  }
  const std::uint64_t arrived = fill(bounce, span, alignedStart);
  const std::uint64_t lead = offset - alignedStart;
  std::uint64_t copied = 0;
  // If no more bytes arrived than the lead, none of the wanted range came in. The bytes rounded
  // out past the end are never copied.
  if (arrived > lead) {
    copied = std::min(arrived - lead, static_cast<std::uint64_t>(count));
    std::memcpy(into, bounce + lead, static_cast<std::size_t>(copied));
  }
  // Zeroes the whole span, not just the bytes that arrived, before the buffer is released.
  zero(bounce, static_cast<std::size_t>(span));
  operations_.release(bounce, static_cast<std::size_t>(span));
  return static_cast<std::int64_t>(copied);
}

void FDRegion::remember(int error) {
  std::lock_guard lock(mutex_);
  // Keeps only the first error. A zero errno becomes EIO, so a stored error always reads as a
  // failure.
  if (!readError_) readError_ = error == 0 ? EIO : error;
}

std::optional<int> FDRegion::readError() const {
  std::lock_guard lock(mutex_);
  return readError_;
}

UnlinkedDecodeTemporaryFile::Operations UnlinkedDecodeTemporaryFile::Operations::live() {
  return Operations{
      [](const char* name, unsigned flags) { return ::memfd_create(name, flags); },
      [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
  };
}

std::unique_ptr<UnlinkedDecodeTemporaryFile> UnlinkedDecodeTemporaryFile::make(const Operations& operations) {
  // The memfd's name shows only in /proc; the six characters keep the template's shape.
  static std::atomic<std::uint32_t> counter{0};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Base-36 digits are written least significant first; a value of 37 gives the suffix "110000".
  // Only the value's low base-36 digits are used.
  std::uint32_t value = counter.fetch_add(1) ^ (static_cast<std::uint32_t>(::getpid()) << 12);
  std::string name = "kestrune-decode-XXXXXX";
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
    name[i] = kDigits[value % 36];
    value /= 36;
  }
  UniqueFd fd(operations.memfdCreate(name.c_str(), MFD_CLOEXEC));
  // On any failure below, UniqueFd closes the memfd as it goes out of scope.
  if (!fd) return nullptr;
  if (operations.fchmod(fd.get(), 0600) != 0) return nullptr;
  const int flags = operations.fcntl(fd.get(), F_GETFD, 0);
  if (flags < 0) return nullptr;
  if (operations.fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0) return nullptr;
  return std::unique_ptr<UnlinkedDecodeTemporaryFile>(new UnlinkedDecodeTemporaryFile(std::move(fd)));
}

// The path is valid only while this object still holds the descriptor.
std::string UnlinkedDecodeTemporaryFile::descriptorPath() const { return "/dev/fd/" + std::to_string(handle_.get()); }

DecodeStagingOperations DecodeStagingOperations::live() {
  DecodeStagingOperations operations;
  operations.write = [](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); };
  operations.fsync = [](int fd) { return ::fsync(fd); };
  operations.lseek = [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); };
  return operations;
}

std::unique_ptr<UnlinkedDecodeTemporaryFile> streamToUnlinkedTempFile(FDRegion& region,
                                                                      const DecodeStagingOperations& operations) {
  if (region.size() == 0) return nullptr;
  auto file = UnlinkedDecodeTemporaryFile::make(operations.file);
  if (!file) return nullptr;

  struct Buffer {
    void* bytes = nullptr;
    // Zeroes and frees the chunk on every return path, including the early failures.
    ~Buffer() {
      if (bytes) {
        zero(bytes, kDecodeStagingChunkBytes);
        std::free(bytes);
      }
    }
  } chunk;
  if (::posix_memalign(&chunk.bytes, 4096, kDecodeStagingChunkBytes) != 0) {
    // Resets the pointer so the destructor never frees an unset one.
    chunk.bytes = nullptr;
    return nullptr;
  }
  auto* bytes = static_cast<std::uint8_t*>(chunk.bytes);

  std::uint64_t position = 0;
  for (const auto& run : region.logicalRuns()) {
    // Guards that each run starts where the last one ended, so the file matches the photo byte for
    // byte.
    if (run.start != position) return nullptr;
    const std::uint64_t end = run.start + run.length;
    while (position < end) {
      const auto take = static_cast<std::int64_t>(std::min<std::uint64_t>(end - position, kDecodeStagingChunkBytes));
      const std::int64_t got = region.read(bytes, position, take);
      // Any short read, whether truncation or a read error, gives no file; dropping it closes the
      // memfd and discards what was staged.
      if (got != take) {
        zero(bytes, static_cast<std::size_t>(take));
        return nullptr;
      }
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(take)) {
        const ssize_t result = posix::retryEINTR([&] {
          return operations.write(file->descriptor(), bytes + written, static_cast<std::size_t>(take) - written);
        });
        // A zero-byte write counts as failure so the loop cannot spin without progress.
        if (result <= 0) {
          zero(bytes, static_cast<std::size_t>(take));
          return nullptr;
        }
        written += static_cast<std::size_t>(result);
      }
      zero(bytes, static_cast<std::size_t>(take));
      position += static_cast<std::uint64_t>(take);
    }
  }
  if (position != region.size()) return nullptr;
  if (posix::retryEINTR([&] { return operations.fsync(file->descriptor()); }) != 0) return nullptr;
  // lseek returns the new offset, so 0 means the file was rewound for readers that start at its
  // beginning.
  if (operations.lseek(file->descriptor(), 0, SEEK_SET) != 0) return nullptr;
  return file;
}

}  // namespace kestrune
