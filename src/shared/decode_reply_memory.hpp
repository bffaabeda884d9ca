#pragma once
// Shared memory for one decode reply. The application creates a sealed memfd per request and
// sends it with the request; the service maps it and writes pixels or texts into it, so that no
// photo data travels inside a message. The seals stop either side from shrinking the file under
// the other's mapping (which would turn a read into SIGBUS).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/unique_fd.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct DecodeReplyMemoryErrorCases {
  struct AllocationFailed {
    int errnoValue = 0;
    friend bool operator==(const AllocationFailed&, const AllocationFailed&) = default;
  };
  struct InvalidCapacity {
    friend bool operator==(const InvalidCapacity&, const InvalidCapacity&) = default;
  };
  using Base = VariantError<AllocationFailed, InvalidCapacity>;
};

// No user texts: the decode client reports these through diagnostics and its own outcomes.
class DecodeReplyMemoryError : public DecodeReplyMemoryErrorCases, public DecodeReplyMemoryErrorCases::Base {
 public:
  using Base::Base;
};

// 64 MiB: the pixel buffer of the largest thumbnail, 4096 × 4096 × 4.
inline constexpr std::int64_t kMaximumDecodeReplyCapacity = 67'108'864;

// The application's half: owns the memfd and a read/write mapping of it. Unmaps and closes on
// release; the decode client keeps it until the service has finished with the request.
class HostDecodeReplyMemory {
 public:
  static std::expected<std::shared_ptr<HostDecodeReplyMemory>, DecodeReplyMemoryError> make(std::int64_t capacity);

  ~HostDecodeReplyMemory();
  HostDecodeReplyMemory(const HostDecodeReplyMemory&) = delete;
  HostDecodeReplyMemory& operator=(const HostDecodeReplyMemory&) = delete;

  std::int64_t logicalCapacity() const noexcept { return logicalCapacity_; }
  std::int64_t mappedCapacity() const noexcept { return mappedCapacity_; }
  // The sealed memfd to send with the request; still owned by this object.
  int descriptor() const noexcept { return memfd_.get(); }
  // The whole mapping (mapped capacity); read the reply only after it has arrived.
  std::span<std::uint8_t> mapping() const noexcept;
  // The bytes the caller asked for (logical capacity).
  ByteView reply() const noexcept;

 private:
  HostDecodeReplyMemory(UniqueFd memfd, void* mapping, std::int64_t logical, std::int64_t mapped);

  UniqueFd memfd_;
  void* mapping_;
  std::int64_t logicalCapacity_;
  std::int64_t mappedCapacity_;
};

// The service's half: a read/write mapping of the memfd a request brought.
class ServiceDecodeReplyMemory {
 public:
  // No object unless the capacity is between 1 and 64 MiB, the memfd is sealed against
  // shrinking and growing, and its size is exactly the capacity rounded up to the page size.
  static std::shared_ptr<ServiceDecodeReplyMemory> make(UniqueFd memfd, std::int64_t logicalCapacity);

  ~ServiceDecodeReplyMemory();
  ServiceDecodeReplyMemory(const ServiceDecodeReplyMemory&) = delete;
  ServiceDecodeReplyMemory& operator=(const ServiceDecodeReplyMemory&) = delete;

  std::int64_t logicalCapacity() const noexcept { return logicalCapacity_; }
  std::int64_t mappedCapacity() const noexcept { return mappedCapacity_; }

  // Copies bytes to the offset. Refuses a negative offset, an end that overflows, or an end
  // beyond the logical capacity. An empty byte string copies nothing and succeeds.
  bool write(ByteView bytes, std::int64_t offset) noexcept;

 private:
  ServiceDecodeReplyMemory(void* mapping, std::int64_t logical, std::int64_t mapped);

  void* mapping_;
  std::int64_t logicalCapacity_;
  std::int64_t mappedCapacity_;
};

}  // namespace kestrune
