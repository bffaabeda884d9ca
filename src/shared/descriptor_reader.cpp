#include "shared/descriptor_reader.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/posix.hpp"

namespace kestrune {

namespace {

// The highest offset a positional read can address is 2^63 - 1 (off_t is signed).
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kOffsetEnd = kMaxOffset + 1;  // 2^63: the end of the addressable range

}  // namespace

DescriptorReadOperations DescriptorReadOperations::live() {
  return DescriptorReadOperations{
      .pread = [](int fd, void* buffer, std::size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); },
      // RWF_NOWAIT also rules out starting read-ahead, so the call never waits on the device
      // for a cached read. A direct transfer would still go to the device: refused.
      .preadWithoutWaiting = [](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_DIRECT) != 0) {
          errno = EAGAIN;
          return -1;
        }
        iovec piece{buffer, count};
        return ::preadv2(fd, &piece, 1, offset, RWF_NOWAIT);
      },
  };
}

DescriptorReader::DescriptorReader(int fd, std::uint64_t length, bool ownsFd, std::int64_t alignment,
                                   DescriptorReadOperations operations)
    : fd_(fd),
      owned_(ownsFd ? UniqueFd(fd) : UniqueFd()),
      length_(length),
      alignment_(alignment),
      operations_(std::move(operations)) {}

BlockReadResult<Bytes> DescriptorReader::read(std::uint64_t at, std::int64_t count) {
  return readAligned(at, count, false);
}

std::optional<Bytes> DescriptorReader::readWithoutWaiting(std::uint64_t at, std::int64_t count) {
  Bytes none;
  return readWithoutWaiting(at, count, none);
}

BlockReadResult<Bytes> DescriptorReader::read(std::uint64_t at, std::int64_t count, Bytes reuse) {
  return readAligned(at, count, false, &reuse);
}

std::optional<Bytes> DescriptorReader::readWithoutWaiting(std::uint64_t at, std::int64_t count, Bytes& reuse) {
  if (!operations_.preadWithoutWaiting || withoutWaitingUnsupported_.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  auto bytes = readAligned(at, count, true, &reuse);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

BlockReadResult<Bytes> DescriptorReader::readAligned(std::uint64_t at, std::int64_t count, bool withoutWaiting,
                                                     Bytes* reuse) const {
  if (count <= 0) return Bytes{};

  const auto wanted = static_cast<std::uint64_t>(count);
  if (at > kMaxOffset || wanted > std::numeric_limits<std::uint64_t>::max() - at || at + wanted > kOffsetEnd) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kOffsetLimitText));
  }
  const std::uint64_t end = at + wanted;

  if (alignment_ <= 1) return rawRead(at, count, withoutWaiting, reuse);

  const auto alignment = static_cast<std::uint64_t>(alignment_);
  const std::uint64_t alignedStart = at - at % alignment;
  std::uint64_t alignedEnd = end;
  if (const std::uint64_t over = end % alignment; over != 0) {
    const std::uint64_t pad = alignment - over;
    if (pad > std::numeric_limits<std::uint64_t>::max() - end) {
      return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kAlignedRangeText));
    }
    alignedEnd = end + pad;
  }
  if (alignedEnd > kOffsetEnd || alignedEnd - alignedStart > kMaxOffset) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kAlignedRangeText));
  }

  auto raw = rawRead(alignedStart, static_cast<std::int64_t>(alignedEnd - alignedStart), withoutWaiting, reuse);
  if (!raw) return raw;

  // Trim in place: the widened buffer already holds the bytes, so no second buffer.
  const std::uint64_t lead = at - alignedStart;
  Bytes& bytes = *raw;
  if (bytes.size() <= lead) return Bytes{};
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, bytes.size() - lead));
  if (lead > 0) bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(lead));
  bytes.resize(keep);
  return raw;
}

BlockReadResult<Bytes> DescriptorReader::rawRead(std::uint64_t at, std::int64_t count, bool withoutWaiting,
                                                 Bytes* reuse) const {
  if (count < 1 || at > kMaxOffset || static_cast<std::uint64_t>(count) - 1 > kMaxOffset - at) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kOffsetLimitText));
  }

  // A buffer handed in is only resized: what it held is overwritten or cut off, and where it
  // is already as large as the read no byte of it is cleared first.
  Bytes buffer;
  if (reuse != nullptr) buffer.swap(*reuse);
  struct GiveBack {
    Bytes& buffer;
    Bytes* reuse;
    bool kept = false;
    ~GiveBack() {
      if (!kept && reuse != nullptr) reuse->swap(buffer);
    }
  } giveBack{buffer, reuse};
  if (auto sized = allocateForRead([&] { buffer.resize(static_cast<std::size_t>(count)); }); !sized) {
    return std::unexpected(std::move(sized.error()));
  }

  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto& call = withoutWaiting ? operations_.preadWithoutWaiting : operations_.pread;
    const ssize_t got = call(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at + done));
    if (got < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      // Not for this descriptor at all: later reads go the ordinary way without asking again.
      if (withoutWaiting && (code == EOPNOTSUPP || code == EINVAL || code == ENOSYS)) {
        withoutWaitingUnsupported_.store(true, std::memory_order_relaxed);
      }
      return std::unexpected(BlockReaderError::readFailed(posix::errorText(code)));
    }
    if (got == 0) break;
    // A call that claims more than was asked cannot be trusted to have filled the buffer.
    done += std::min(static_cast<std::size_t>(got), buffer.size() - done);
  }
  buffer.resize(done);
  giveBack.kept = true;
  return buffer;
}

}  // namespace kestrune
