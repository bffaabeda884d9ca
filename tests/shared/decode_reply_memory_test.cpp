/*
 * Tests the reply memory shared between host and service. The host creates a sealed memfd sized to
 * the page-rounded capacity and maps it. The service receives a duplicate descriptor and the
 * logical capacity, checks both, maps the same pages and writes reply bytes at given offsets. The
 * tests cover the accepted capacities of 1 to 67,108,864 bytes, the seals and close-on-exec flag
 * the host sets, writes seen through both mappings, write bounds, and each kind of descriptor the
 * service must refuse.
 */
#include "shared/decode_reply_memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// Mapped capacities are the logical capacity rounded up to a multiple of this page size.
const std::int64_t kPage = ::sysconf(_SC_PAGESIZE);

// The service gets its own descriptor so that each side's UniqueFd closes separately;
// F_DUPFD_CLOEXEC keeps the copy close-on-exec.
UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// A memfd of the given size, with the given seals (possibly none).
UniqueFd makeMemfd(std::int64_t size, int seals) {
  // MFD_ALLOW_SEALING is needed for the F_ADD_SEALS below to succeed at all.
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::ftruncate(fd.get(), size), 0);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Capacity 1 maps one whole page. The reply() view is just the 1 logical byte, while mapping()
// covers the page.
TEST(HostDecodeReplyMemory, CapacityOneMapsOnePage) {
  auto memory = HostDecodeReplyMemory::make(1);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ((*memory)->logicalCapacity(), 1);
  EXPECT_EQ((*memory)->mappedCapacity(), kPage);
  EXPECT_EQ((*memory)->mapping().size(), static_cast<std::size_t>(kPage));
  EXPECT_EQ((*memory)->reply().size(), 1u);
}

// 67,108,864 is 64 * 1024 * 1024, the largest capacity accepted. One byte more, zero, or a
// negative capacity is refused with InvalidCapacity.
TEST(HostDecodeReplyMemory, CapacityOutOfRangeIsInvalid) {
  for (std::int64_t capacity : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{67'108'865}}) {
    auto memory = HostDecodeReplyMemory::make(capacity);
    ASSERT_FALSE(memory.has_value()) << capacity;
    EXPECT_EQ(memory.error(), DecodeReplyMemoryError::InvalidCapacity{}) << capacity;
  }
  auto largest = HostDecodeReplyMemory::make(67'108'864);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ((*largest)->mappedCapacity(), 67'108'864);
}

// kPage + 1 rounds up to two pages. The shrink seal makes ftruncate to 0 fail, and F_SEAL_SEAL
// makes adding a write seal fail.
TEST(HostDecodeReplyMemory, TheMemfdIsSealedAndCloseOnExec) {
  auto memory = HostDecodeReplyMemory::make(kPage + 1).value();
  const int fd = memory->descriptor();
  const int seals = ::fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::ftruncate(fd, 0), 0);  // cannot be shrunk under a mapping
  EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
  EXPECT_EQ(memory->mappedCapacity(), 2 * kPage);
}

// The service's logical capacity is 100 while it maps a full page. A write fits when offset +
// length is at most 100: 96 + 4 = 100 passes, and 97 + 4 = 101 is refused.
TEST(ServiceDecodeReplyMemory, WritesAreSeenThroughTheHostMapping) {
  auto host = HostDecodeReplyMemory::make(100).value();
  auto service = ServiceDecodeReplyMemory::make(duplicate(host->descriptor()), 100);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->logicalCapacity(), 100);
  EXPECT_EQ(service->mappedCapacity(), kPage);

  const Bytes payload = {1, 2, 3, 4};
  EXPECT_TRUE(service->write(payload, 96));   // capacity − 4
  EXPECT_FALSE(service->write(payload, 97));  // capacity − 3
  EXPECT_TRUE(service->write(Bytes{9}, 0));
  EXPECT_EQ(host->reply()[0], 9);
  EXPECT_EQ(Bytes(host->reply().begin() + 96, host->reply().end()), payload);

  // And the other way round: both halves map the same memory.
  host->mapping()[50] = 0xAB;
  // The service's write at 51 leaves the host's byte at 50 untouched: both sides address the same
  // bytes.
  EXPECT_TRUE(service->write(Bytes{0xCD}, 51));
  EXPECT_EQ(host->reply()[50], 0xAB);
  EXPECT_EQ(host->reply()[51], 0xCD);
}

// A negative offset is refused, and an end that overflows int64 is refused rather than wrapped. An
// empty write exactly at the capacity (16) passes, but it may not start at 17. 17 bytes from 0
// exceed the 16-byte capacity.
TEST(ServiceDecodeReplyMemory, WriteBounds) {
  auto host = HostDecodeReplyMemory::make(16).value();
  auto service = ServiceDecodeReplyMemory::make(duplicate(host->descriptor()), 16);
  ASSERT_NE(service, nullptr);
  const Bytes four(4, 0xEE);
  EXPECT_FALSE(service->write(four, -1));
  EXPECT_FALSE(service->write(four, std::numeric_limits<std::int64_t>::max()));  // end overflows
  EXPECT_FALSE(service->write(four, std::numeric_limits<std::int64_t>::max() - 2));
  EXPECT_TRUE(service->write({}, 16));   // empty at the end copies nothing
  EXPECT_FALSE(service->write({}, 17));  // but may not start past it
  EXPECT_FALSE(service->write(Bytes(17, 1), 0));
  // Refused writes left the memory alone.
  for (std::uint8_t b : host->reply()) EXPECT_EQ(b, 0);
}

// The service checks that the capacity is in range and that the descriptor's size equals the
// page-rounded capacity. kPage + 1 would need two pages against the one mapped, while kPage fits
// the same page. The descriptor must also carry both the shrink and grow seals and be a memfd.
// /dev/null and an empty UniqueFd are refused.
TEST(ServiceDecodeReplyMemory, RefusesWhatTheHostDidNotProperlyMake) {
  auto host = HostDecodeReplyMemory::make(100).value();
  EXPECT_EQ(ServiceDecodeReplyMemory::make(duplicate(host->descriptor()), 0), nullptr);
  EXPECT_EQ(ServiceDecodeReplyMemory::make(duplicate(host->descriptor()), 67'108'865), nullptr);
  // The mapped size is the page-rounded capacity: a capacity from another page count is wrong.
  EXPECT_EQ(ServiceDecodeReplyMemory::make(duplicate(host->descriptor()), kPage + 1), nullptr);
  // Any capacity within the same page is accepted.
  EXPECT_NE(ServiceDecodeReplyMemory::make(duplicate(host->descriptor()), kPage), nullptr);

  EXPECT_EQ(ServiceDecodeReplyMemory::make(makeMemfd(kPage, 0), 100), nullptr) << "unsealed";
  EXPECT_EQ(ServiceDecodeReplyMemory::make(makeMemfd(kPage, F_SEAL_SHRINK), 100), nullptr) << "may grow";
  EXPECT_EQ(ServiceDecodeReplyMemory::make(makeMemfd(kPage, F_SEAL_GROW), 100), nullptr) << "may shrink";
  EXPECT_EQ(ServiceDecodeReplyMemory::make(makeMemfd(2 * kPage, F_SEAL_SHRINK | F_SEAL_GROW), 100), nullptr)
      << "wrongly sized";
  EXPECT_NE(ServiceDecodeReplyMemory::make(makeMemfd(kPage, F_SEAL_SHRINK | F_SEAL_GROW), 100), nullptr)
      << "sealed and sized";

  // Not a memfd at all, or no descriptor.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  EXPECT_EQ(ServiceDecodeReplyMemory::make(std::move(null), 100), nullptr);
  EXPECT_EQ(ServiceDecodeReplyMemory::make(UniqueFd(), 100), nullptr);
}

// Reopening through /proc/self/fd gives a read-only descriptor of the same memfd, with its size
// and seals intact. The service still refuses it, since it must write.
TEST(ServiceDecodeReplyMemory, RefusesAReadOnlyDescriptorOfTheMemory) {
  auto host = HostDecodeReplyMemory::make(100).value();
  const std::string path = "/proc/self/fd/" + std::to_string(host->descriptor());
  UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  EXPECT_EQ(ServiceDecodeReplyMemory::make(std::move(readOnly), 100), nullptr);
}

}  // namespace
}  // namespace kestrune
