#pragma once
// A photo as one contiguous byte range over its runs on the device. Decoders read it by photo
// position; every device read is positional (no shared file position, so requests sharing one
// descriptor never disturb each other) and, on an aligned device, goes through a bounce buffer
// rounded out to whole alignment units and zeroed before it is freed.
//
// A short read at the end of the device is a truncated photo. A read that fails for another
// reason is remembered: the request then answers "unknown", so that a transient fault or a
// pulled card never turns into a stored verdict about the photo.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "shared/file_extent.hpp"

namespace kestrune {

// The device descriptor received with a hand-off. Shared by the installed device and every
// request that took a snapshot of it; closes when the last of them lets go. Compared by
// identity to tell a replaced device from the one a request started on.
using DecodeDeviceHandle = std::shared_ptr<const UniqueFd>;

struct DecodeByteAccessOperations {
  std::function<ssize_t(int fd, void* buffer, std::size_t count, off_t offset)> pread;
  // Bounce buffers: allocation aligned to `alignment` (0: the allocator's default) and release.
  std::function<void*(std::size_t alignment, std::size_t size)> allocate;
  std::function<void(void* buffer, std::size_t size)> release;
  static DecodeByteAccessOperations live();
};

class FDRegion {
 public:
  struct LogicalRun {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    friend bool operator==(const LogicalRun&, const LogicalRun&) = default;
  };

  // Keeps runs up to the first one of length 0, or whose end or running total would overflow.
  FDRegion(DecodeDeviceHandle handle, const std::vector<FileExtent>& runs, std::int64_t alignment,
           DecodeByteAccessOperations operations = DecodeByteAccessOperations::live());

  std::uint64_t size() const noexcept { return size_; }
  std::int64_t alignment() const noexcept { return alignment_; }
  const std::vector<FileExtent>& runs() const noexcept { return runs_; }
  std::vector<LogicalRun> logicalRuns() const;

  // Bytes delivered into `into`, 0…count.
  std::int64_t read(std::uint8_t* into, std::uint64_t position, std::int64_t count);
  std::size_t runIndex(std::uint64_t position) const noexcept;
  std::int64_t readRun(std::uint8_t* into, std::int64_t deviceOffset, std::int64_t count);

  // The first error other than end of device that any read met, as an errno.
  std::optional<int> readError() const;

 private:
  void remember(int error);

  DecodeDeviceHandle handle_;
  std::uint64_t size_ = 0;
  std::int64_t alignment_ = 1;
  std::vector<FileExtent> runs_;
  std::vector<std::uint64_t> logicalStarts_;
  DecodeByteAccessOperations operations_;
  mutable std::mutex mutex_;
  std::optional<int> readError_;
};

// A temporary file that exists only as an open descriptor: a memfd, so that staging needs no
// writable folder inside the sandbox. Its storage goes with the last descriptor.
class UnlinkedDecodeTemporaryFile {
 public:
  struct Operations {
    std::function<int(const char* name, unsigned flags)> memfdCreate;
    std::function<int(int fd, mode_t mode)> fchmod;
    std::function<int(int fd, int command, int argument)> fcntl;
    static Operations live();
  };

  static std::unique_ptr<UnlinkedDecodeTemporaryFile> make(const Operations& operations = Operations::live());

  int descriptor() const noexcept { return handle_.get(); }
  // "/dev/fd/N", for code that can only open by path.
  std::string descriptorPath() const;

 private:
  explicit UnlinkedDecodeTemporaryFile(UniqueFd handle) : handle_(std::move(handle)) {}
  UniqueFd handle_;
};

struct DecodeStagingOperations {
  std::function<ssize_t(int fd, const void* buffer, std::size_t count)> write;
  std::function<int(int fd)> fsync;
  std::function<off_t(int fd, off_t offset, int whence)> lseek;
  UnlinkedDecodeTemporaryFile::Operations file = UnlinkedDecodeTemporaryFile::Operations::live();
  static DecodeStagingOperations live();
};

// The photo copied whole into an unlinked temporary file, its position at 0; none when any
// chunk does not arrive whole, any write fails, or the region is empty. Moves at most 1 MiB per
// read and write, and zeroes every chunk copy after use.
std::unique_ptr<UnlinkedDecodeTemporaryFile> streamToUnlinkedTempFile(
    FDRegion& region, const DecodeStagingOperations& operations = DecodeStagingOperations::live());

inline constexpr std::size_t kDecodeStagingChunkBytes = 1'048'576;

}  // namespace kestrune
