/*
 * Allocates, maps and checks the shared memory that carries one decode reply.
 * HostDecodeReplyMemory::make creates a memfd, sizes it to the requested capacity rounded up to
 * whole pages, maps it read/write and seals its size. ServiceDecodeReplyMemory::make accepts such
 * a descriptor only after checking those seals and that exact size, then maps it too. Both halves
 * keep two sizes: the reply, and writes into it, stop at the caller's logical capacity, while
 * unmapping uses the mapped length.
 */
#include "shared/decode_reply_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/posix.hpp"

namespace kestrune {

namespace {

// The capacity rounded up to whole pages, or no value for a capacity out of range or an
// unusable page size.
std::optional<std::int64_t> roundedCapacity(std::int64_t capacity) {
  // A capacity of 0 or above 64 MiB yields no value, so neither maker creates or maps anything for
  // it.
  if (capacity < 1 || capacity > kMaximumDecodeReplyCapacity) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page < 1) return std::nullopt;
  const std::int64_t pageSize = page;
  // capacity ≤ 64 MiB, so this cannot overflow for any real page size.
  if (pageSize > std::numeric_limits<std::int64_t>::max() - capacity) return std::nullopt;
  // Rounds up to whole pages: 5000 with 4096-byte pages gives (5000 + 4095) / 4096 = 2 pages, 8192
  // bytes; 4096 stays 4096.
  return (capacity + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

std::expected<std::shared_ptr<HostDecodeReplyMemory>, DecodeReplyMemoryError> HostDecodeReplyMemory::make(
    std::int64_t capacity) {
  const auto mapped = roundedCapacity(capacity);
  if (!mapped) return std::unexpected(DecodeReplyMemoryError::InvalidCapacity{});

  // Sealing has to be allowed when the memfd is created, or the F_ADD_SEALS call below fails.
  UniqueFd memfd(::memfd_create("thekestrune-decode-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd) return std::unexpected(DecodeReplyMemoryError::AllocationFailed{errno});

  // The size is set before sealing because, once F_SEAL_GROW and F_SEAL_SHRINK are on, ftruncate
  // can no longer change it.
  if (posix::retryEINTR([&] { return ::ftruncate(memfd.get(), static_cast<off_t>(*mapped)); }) != 0) {
    return std::unexpected(DecodeReplyMemoryError::AllocationFailed{errno});
  }

  void* mapping =
      ::mmap(nullptr, static_cast<std::size_t>(*mapped), PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
  if (mapping == MAP_FAILED) return std::unexpected(DecodeReplyMemoryError::AllocationFailed{errno});

  // F_SEAL_SEAL stops any holder of the descriptor, the service included, from adding further
  // seals, such as one forbidding writes, so the service can still fill the reply.
  if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int saved = errno;
    ::munmap(mapping, static_cast<std::size_t>(*mapped));
    return std::unexpected(DecodeReplyMemoryError::AllocationFailed{saved});
  }

  return std::shared_ptr<HostDecodeReplyMemory>(
      new HostDecodeReplyMemory(std::move(memfd), mapping, capacity, *mapped));
}

HostDecodeReplyMemory::HostDecodeReplyMemory(UniqueFd memfd, void* mapping, std::int64_t logical, std::int64_t mapped)
    : memfd_(std::move(memfd)), mapping_(mapping), logicalCapacity_(logical), mappedCapacity_(mapped) {}

HostDecodeReplyMemory::~HostDecodeReplyMemory() { ::munmap(mapping_, static_cast<std::size_t>(mappedCapacity_)); }

std::span<std::uint8_t> HostDecodeReplyMemory::mapping() const noexcept {
  return {static_cast<std::uint8_t*>(mapping_), static_cast<std::size_t>(mappedCapacity_)};
}

// Only the logical capacity is exposed, so the padding up to the page boundary is never part of
// the reply.
ByteView HostDecodeReplyMemory::reply() const noexcept {
  return {static_cast<const std::uint8_t*>(mapping_), static_cast<std::size_t>(logicalCapacity_)};
}

std::shared_ptr<ServiceDecodeReplyMemory> ServiceDecodeReplyMemory::make(UniqueFd memfd, std::int64_t logicalCapacity) {
  const auto mapped = roundedCapacity(logicalCapacity);
  if (!mapped || !memfd) return nullptr;

  // Without these seals the sender could shrink the file while we write into it.
  const int seals = ::fcntl(memfd.get(), F_GET_SEALS);
  if (seals < 0) return nullptr;
  if ((seals & F_SEAL_SHRINK) == 0 || (seals & F_SEAL_GROW) == 0) return nullptr;

  struct stat status {};
  if (::fstat(memfd.get(), &status) != 0) return nullptr;
  // The exact size is required, not merely a large enough one, so the mapping below covers the
  // whole file and no more.
  if (!S_ISREG(status.st_mode) || status.st_size != *mapped) return nullptr;

  void* mapping =
      ::mmap(nullptr, static_cast<std::size_t>(*mapped), PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
  if (mapping == MAP_FAILED || mapping == nullptr) return nullptr;
  // The mapping keeps the memory alive; the descriptor is closed when memfd goes away.
  return std::shared_ptr<ServiceDecodeReplyMemory>(new ServiceDecodeReplyMemory(mapping, logicalCapacity, *mapped));
}

ServiceDecodeReplyMemory::ServiceDecodeReplyMemory(void* mapping, std::int64_t logical, std::int64_t mapped)
    : mapping_(mapping), logicalCapacity_(logical), mappedCapacity_(mapped) {}

ServiceDecodeReplyMemory::~ServiceDecodeReplyMemory() { ::munmap(mapping_, static_cast<std::size_t>(mappedCapacity_)); }

// With a logical capacity of 4100 (mapped 8192), 200 bytes at 4000 end at 4200 and are refused
// although the mapping is larger; an empty write at 4100 succeeds, one at 4101 is refused.
bool ServiceDecodeReplyMemory::write(ByteView bytes, std::int64_t offset) noexcept {
  if (offset < 0) return false;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) return false;
  const auto count = static_cast<std::int64_t>(bytes.size());
  if (count > std::numeric_limits<std::int64_t>::max() - offset) return false;
  if (offset + count > logicalCapacity_) return false;
  if (count == 0) return true;
  std::memcpy(static_cast<std::uint8_t*>(mapping_) + offset, bytes.data(), bytes.size());
  return true;
}

}  // namespace kestrune
