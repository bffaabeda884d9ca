#include "shared/descriptor_reader.hpp"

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
  if (count <= 0) return Bytes{};

  const auto wanted = static_cast<std::uint64_t>(count);
  if (at > kMaxOffset || wanted > std::numeric_limits<std::uint64_t>::max() - at || at + wanted > kOffsetEnd) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kOffsetLimitText));
  }
  const std::uint64_t end = at + wanted;

  if (alignment_ <= 1) return rawRead(at, count);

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

  auto raw = rawRead(alignedStart, static_cast<std::int64_t>(alignedEnd - alignedStart));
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

BlockReadResult<Bytes> DescriptorReader::rawRead(std::uint64_t at, std::int64_t count) const {
  if (count < 1 || at > kMaxOffset || static_cast<std::uint64_t>(count) - 1 > kMaxOffset - at) {
    return std::unexpected(BlockReaderError::readFailed(BlockReaderError::kOffsetLimitText));
  }

  Bytes buffer;
  if (auto sized = allocateForRead([&] { buffer.resize(static_cast<std::size_t>(count)); }); !sized) {
    return std::unexpected(std::move(sized.error()));
  }

  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got =
        operations_.pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at + done));
    if (got < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      return std::unexpected(BlockReaderError::readFailed(posix::errorText(code)));
    }
    if (got == 0) break;
    // A call that claims more than was asked cannot be trusted to have filled the buffer.
    done += std::min(static_cast<std::size_t>(got), buffer.size() - done);
  }
  buffer.resize(done);
  return buffer;
}

}  // namespace kestrune
