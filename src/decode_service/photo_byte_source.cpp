/*
 * Gives decoders positional reads of one photo's bytes, from a descriptor or from memory, and
 * wraps either source as a BlockReader. Both sources clamp each read to the photo's size and
 * return 0 for an out-of-range position or a count below 1. The descriptor source marks itself
 * failed on a real read error, which the block reader then turns into a read error.
 */
#include "decode_service/photo_byte_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kestrune {

DescriptorByteSource::DescriptorByteSource(int descriptor) : descriptor_(descriptor) {
  struct ::stat status {};
  // An empty file counts as failed, just as an fstat error does, so no decoder is handed zero
  // bytes.
  if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
    size_ = static_cast<std::uint64_t>(status.st_size);
  } else {
    failed_ = true;
  }
}

std::int64_t DescriptorByteSource::read(std::uint8_t* into, std::uint64_t position, std::int64_t count) {
  if (position >= size_ || count < 1) return 0;
  // With size 100, position 90 and count 50, only 10 bytes are wanted.
  const std::uint64_t wanted = std::min<std::uint64_t>(size_ - position, static_cast<std::uint64_t>(count));
  std::uint64_t arrived = 0;
  while (arrived < wanted) {
    const ssize_t got = ::pread(descriptor_, into + arrived, static_cast<std::size_t>(wanted - arrived),
                                static_cast<off_t>(position + arrived));
    // If the file ends early, the short count is returned without being marked as a failure.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    arrived += static_cast<std::uint64_t>(got);
  }
  return static_cast<std::int64_t>(arrived);
}

std::int64_t MemoryByteSource::read(std::uint8_t* into, std::uint64_t position, std::int64_t count) {
  if (position >= bytes_.size() || count < 1) return 0;
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size() - position, static_cast<std::uint64_t>(count)));
  std::memcpy(into, bytes_.data() + position, take);
  return static_cast<std::int64_t>(take);
}

BlockReadResult<Bytes> PhotoBlockReader::read(std::uint64_t at, std::int64_t count) {
  if (count < 1 || at >= source_.size()) return Bytes{};
  const auto take = std::min<std::uint64_t>(source_.size() - at, static_cast<std::uint64_t>(count));
  Bytes out;
  auto allocated = allocateForRead([&] { out.resize(static_cast<std::size_t>(take)); });
  if (!allocated) return std::unexpected(std::move(allocated.error()));
  const std::int64_t got = source_.read(out.data(), at, static_cast<std::int64_t>(take));
  if (source_.failed()) return std::unexpected(BlockReaderError::readFailed("device read failed"));
  // A short read at the end shrinks the buffer to the bytes that actually arrived.
  out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  return out;
}

}  // namespace kestrune
