#pragma once
// The reader over an open read-only descriptor. Raw disk devices accept only transfers
// aligned to their block size, so reads are widened to the alignment and trimmed again:
// callers may ask for any byte range.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/unique_fd.hpp"
#include "shared/block_reader.hpp"

namespace kestrune {

// The system calls the reader makes, replaceable so tests can interrupt or fail them.
struct DescriptorReadOperations {
  std::function<ssize_t(int fd, void* buffer, std::size_t count, off_t offset)> pread;
  // pread that gives only what is in the system's cache and starts no transfer: fails with
  // EAGAIN where the device would have to be waited for. Optional: without it the reader
  // never reads without waiting.
  std::function<ssize_t(int fd, void* buffer, std::size_t count, off_t offset)> preadWithoutWaiting = nullptr;

  static DescriptorReadOperations live();
};

class DescriptorReader final : public BlockReader {
 public:
  // With ownsFd the reader takes the descriptor over and closes it when released.
  DescriptorReader(int fd, std::uint64_t length, bool ownsFd, std::int64_t alignment,
                   DescriptorReadOperations operations = DescriptorReadOperations::live());
  DescriptorReader(const DescriptorReader&) = delete;
  DescriptorReader& operator=(const DescriptorReader&) = delete;

  // The reported length is not enforced: a read past it goes to the descriptor, which
  // gives nothing past the end of the device or file.
  std::uint64_t length() const override { return length_; }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override;
  std::optional<int> fileDescriptor() const override { return fd_; }
  std::int64_t readAlignment() const override { return alignment_; }
  // The same bytes as read(), from the system's cache only (see BlockReader).
  std::optional<Bytes> readWithoutWaiting(std::uint64_t at, std::int64_t count) override;
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count, Bytes reuse) override;
  std::optional<Bytes> readWithoutWaiting(std::uint64_t at, std::int64_t count, Bytes& reuse) override;

 private:
  // Fills *reuse where given; on a failure the buffer is handed back through it.
  BlockReadResult<Bytes> readAligned(std::uint64_t at, std::int64_t count, bool withoutWaiting,
                                     Bytes* reuse = nullptr) const;
  BlockReadResult<Bytes> rawRead(std::uint64_t at, std::int64_t count, bool withoutWaiting, Bytes* reuse) const;

  int fd_;
  UniqueFd owned_;
  std::uint64_t length_;
  std::int64_t alignment_;
  DescriptorReadOperations operations_;
  // Set once the system has refused reads without waiting for this descriptor altogether.
  mutable std::atomic<bool> withoutWaitingUnsupported_{false};
};

}  // namespace kestrune
