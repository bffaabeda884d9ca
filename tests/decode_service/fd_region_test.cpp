/*
 * Checks FDRegion, which lays runs of device bytes end to end as one logical range and reads them
 * through replaceable pread and release operations, and streamToUnlinkedTempFile, which copies a
 * region into an unlinked temporary file chunk by chunk. Tests wrap the live operations to log or
 * fail them, so each case sees exactly which reads, releases and writes happen. Card images supply
 * known bytes to compare against.
 */
#include "decode_service/fd_region.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "decode_service_fixtures.hpp"

namespace kestrune {
namespace {

using testing::CardImage;

// Filled by the operations from logged(): each pread's offset and count, and for each released
// buffer whether it was all zero when handed back.
struct ReadLog {
  std::vector<std::pair<off_t, std::size_t>> reads;
  std::vector<bool> releasedZeroed;
};

// The log is captured by reference, so it must outlive any region using these operations; release
// ends in std::free, so it suits only buffers from the C allocator.
DecodeByteAccessOperations logged(ReadLog& log) {
  auto operations = DecodeByteAccessOperations::live();
  auto live = operations.pread;
  operations.pread = [&log, live](int fd, void* buffer, std::size_t count, off_t offset) {
    log.reads.emplace_back(offset, count);
    return live(fd, buffer, count, offset);
  };
  operations.release = [&log](void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    log.releasedZeroed.push_back(zero);
    std::free(buffer);
  };
  return operations;
}

DecodeDeviceHandle handleOf(UniqueFd fd) { return std::make_shared<const UniqueFd>(std::move(fd)); }

TEST(FDRegionTest, RunsAreAcceptedUpToTheFirstUnusableOne) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Worked: {100,10} and {0,5} become logical runs 0–10 and 10–15; the zero-length {50,0} stops
  // acceptance, so the usable {7,7} after it is dropped, and an alignment of 0 reads back as 1.
  FDRegion region(nullptr, {{100, 10}, {0, 5}, {50, 0}, {7, 7}}, 0);
  EXPECT_EQ(region.size(), 15u);
  EXPECT_EQ(region.alignment(), 1);
  EXPECT_EQ(region.logicalRuns(), (std::vector<FDRegion::LogicalRun>{{0, 10}, {10, 5}}));
  // The second run's end would pass 2^64, so only the first run is kept.
  FDRegion overflow(nullptr, {{10, 10}, {max - 5, 10}}, 1);
  EXPECT_EQ(overflow.size(), 10u);
}

TEST(FDRegionTest, RunIndexFindsTheLastRunStartingAtOrBelow) {
  // Logical starts are 0, 10 and 30; position 99, beyond the 35-byte size, still maps to the last
  // run, as 100 does in the one-run region.
  FDRegion region(nullptr, {{0, 10}, {100, 20}, {50, 5}}, 1);
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0}, {9, 0}, {10, 1}, {29, 1}, {30, 2}, {34, 2}, {99, 2}};
  for (auto [position, index] : cases) EXPECT_EQ(region.runIndex(position), index) << position;
  EXPECT_EQ(FDRegion(nullptr, {{5, 5}}, 1).runIndex(100), 0u);
}

TEST(FDRegionTest, AlignedReadGoesThroughAZeroedBounceBuffer) {
  CardImage card(8192);
  ReadLog log;
  // With 512-byte alignment, bytes 1000–1009 are fetched as the single block 512–1023 into a
  // bounce buffer, which is zeroed before its release.
  FDRegion region(handleOf(card.readOnly()), {{0, 8192}}, 512, logged(log));
  Bytes out(10);
  ASSERT_EQ(region.read(out.data(), 1000, 10), 10);
  EXPECT_EQ(out, Bytes(card.bytes().begin() + 1000, card.bytes().begin() + 1010));
  ASSERT_EQ(log.reads.size(), 1u);
  EXPECT_EQ(log.reads[0], (std::pair<off_t, std::size_t>{512, 512}));
  EXPECT_EQ(log.releasedZeroed, std::vector<bool>{true});
}

TEST(FDRegionTest, ReadAcrossRunsIsDeliveredInOnePiece) {
  CardImage card(8192);
  for (std::int64_t alignment : {1, 512}) {
    SCOPED_TRACE(alignment);
    // Logical 70–129 spans the end of the first run (device 4070–4099) and the start of the second
    // (device 200–229), in either alignment.
    FDRegion region(handleOf(card.readOnly()), {{4000, 100}, {200, 100}}, alignment);
    Bytes out(60);
    ASSERT_EQ(region.read(out.data(), 70, 60), 60);
    Bytes expected(card.bytes().begin() + 4070, card.bytes().begin() + 4100);
    expected.insert(expected.end(), card.bytes().begin() + 200, card.bytes().begin() + 230);
    EXPECT_EQ(out, expected);
    // Reading at the size, or asking for zero bytes, gives 0 without setting readError.
    EXPECT_EQ(region.read(out.data(), 200, 1), 0);
    EXPECT_EQ(region.read(out.data(), 199, 0), 0);
    EXPECT_FALSE(region.readError());
  }
}

TEST(FDRegionTest, DeviceEndingInsideTheRangeIsTruncationNotAnError) {
  CardImage card(1000);
  for (std::int64_t alignment : {1, 512}) {
    // The 1000-byte card holds only the first 100 bytes of this 300-byte run.
    FDRegion region(handleOf(card.readOnly()), {{900, 300}}, alignment);
    Bytes out(300);
    EXPECT_EQ(region.read(out.data(), 0, 300), 100);
    EXPECT_FALSE(region.readError());
  }
}

TEST(FDRegionTest, FailedReadIsRememberedAndInterruptedOneRetried) {
  CardImage card(4096);
  int calls = 0;
  auto operations = DecodeByteAccessOperations::live();
  auto live = operations.pread;
  // Call 1 fails with EINTR and is retried; call 2 returns 10 bytes, so call 3 fetches the
  // remaining 90; every later call fails with EIO.
  operations.pread = [&](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
    ++calls;
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    if (calls == 2) return live(fd, buffer, std::min<std::size_t>(count, 10), offset);  // a short read
    if (calls == 3) return live(fd, buffer, count, offset);
    errno = EIO;
    return -1;
  };
  FDRegion region(handleOf(card.readOnly()), {{0, 4096}}, 1, operations);
  Bytes out(100);
  EXPECT_EQ(region.read(out.data(), 0, 100), 100);
  EXPECT_FALSE(region.readError());
  // A read that hits EIO returns 0, and readError keeps that errno afterwards.
  EXPECT_EQ(region.read(out.data(), 0, 100), 0);
  EXPECT_EQ(region.readError(), EIO);
}

TEST(FDRegionTest, StagedCopyMovesOneMebibytePerChunk) {
  CardImage card(3 * kDecodeStagingChunkBytes);
  const struct {
    std::uint64_t size;
    std::size_t writes;
  } cases[] = {{kDecodeStagingChunkBytes, 1}, {kDecodeStagingChunkBytes + 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::size_t writes = 0;
    auto operations = DecodeStagingOperations::live();
    auto live = operations.write;
    operations.write = [&](int fd, const void* buffer, std::size_t count) {
      ++writes;
      EXPECT_LE(count, kDecodeStagingChunkBytes);
      return live(fd, buffer, count);
    };
    FDRegion region(handleOf(card.readOnly()), {{100, c.size}}, 512);
    auto file = streamToUnlinkedTempFile(region, operations);
    ASSERT_TRUE(file);
    EXPECT_EQ(writes, c.writes);
    // The copy is left rewound to offset 0, ready for a reader.
    EXPECT_EQ(::lseek(file->descriptor(), 0, SEEK_CUR), 0);
    Bytes copy(static_cast<std::size_t>(c.size));
    ASSERT_EQ(::pread(file->descriptor(), copy.data(), copy.size(), 0), static_cast<ssize_t>(c.size));
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), card.bytes().begin() + 100));
    EXPECT_EQ(file->descriptorPath(), "/dev/fd/" + std::to_string(file->descriptor()));
  }
}

TEST(FDRegionTest, StagedCopyGivesNoneOnAShortChunkOrAFailedWrite) {
  CardImage card(4096);
  // The run ends 104 bytes past the card, so the copy comes up short and gives no file.
  FDRegion pastEnd(handleOf(card.readOnly()), {{4000, 200}}, 1);
  EXPECT_FALSE(streamToUnlinkedTempFile(pastEnd));

  auto operations = DecodeStagingOperations::live();
  operations.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  FDRegion region(handleOf(card.readOnly()), {{0, 100}}, 1);
  EXPECT_FALSE(streamToUnlinkedTempFile(region, operations));
  FDRegion empty(handleOf(card.readOnly()), {}, 1);
  EXPECT_FALSE(streamToUnlinkedTempFile(empty));
}

}  // namespace
}  // namespace kestrune
