/*
 * Tests DescriptorReader, which reads byte ranges from a file descriptor through injectable pread
 * operations. A read is widened to whole blocks of the reader's alignment and issued through a
 * loop that repeats EINTR calls and continues after short reads. The result is then trimmed to the
 * asked range and cut where the descriptor's data ends. readWithoutWaiting uses a separate pread
 * and gives nothing, rather than part of the bytes, when a page would have to wait. Both reads can
 * fill a caller's buffer in place. Ranges past the 2^63 offset limit are refused before any system
 * call, and the descriptor is closed only when the reader owns it.
 */
#include "shared/descriptor_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/memory_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

// 2^63 is one past the largest off_t value; a range may end exactly here but not beyond it.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// The defaulted == lets whole vectors of recorded calls be compared at once.
struct PreadCall {
  int fd;
  std::size_t count;
  off_t offset;
  friend bool operator==(const PreadCall&, const PreadCall&) = default;
};

// A pread that records its arguments and then does what `behave` says.
struct RecordingPread {
  // The calls are kept in the order made, so tests can check retries and continuations by index.
  std::vector<PreadCall> calls;
  // By default the calls are forwarded to the real pread, so recording alone does not change any
  // result.
  std::function<ssize_t(int, void*, std::size_t, off_t)> behave =
      [](int fd, void* buffer, std::size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); };

  // The lambda captures this, so the returned operations must not outlive the RecordingPread. Only
  // .pread is set, which leaves the reader without a pread-without-waiting, as the plain reader
  // test relies on.
  DescriptorReadOperations operations() {
    return DescriptorReadOperations{
        .pread =
            [this](int fd, void* buffer, std::size_t count, off_t offset) {
              calls.push_back({fd, count, offset});
              return behave(fd, buffer, count, offset);
            },
    };
  }
};

class DescriptorReaderTest : public ::testing::Test {
 protected:
  // 3 * 4096 + 700 = 12,988 bytes, so a block-aligned read near the end asks for more than the
  // file holds.
  static constexpr std::size_t kSize = 3 * 4096 + 700;  // ends inside a block

  void SetUp() override {
    // The data is written to a temporary file, and the in-memory copy stays as the expected bytes.
    data_ = testing::patternedBytes(kSize, 7);
    const auto path = folder_.write("source.img", data_);
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_.valid());
  }

  Bytes slice(std::size_t from, std::size_t count) const {
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(from),
                 data_.begin() + static_cast<std::ptrdiff_t>(from + count));
  }

  testing::TempDir folder_;
  Bytes data_;
  UniqueFd fd_;
};

// Reads near the end come back cut: 100 bytes asked 10 before the end give 10. At or past the end,
// the result is empty bytes, not an error. Every alignment must give the same bytes.
TEST_F(DescriptorReaderTest, ReturnsTheAskedBytesCutAtTheEndOfTheSource) {
  struct Case {
    std::uint64_t at;
    std::int64_t count;
    std::size_t expectedFrom;
    std::size_t expectedCount;
  };
  const std::vector<Case> cases = {
      {0, 10, 0, 10},
      {4000, 5000, 4000, 5000},  // crosses two block boundaries
      {4097, 1, 4097, 1},
      {kSize - 10, 100, kSize - 10, 10},  // ten bytes before the end
      {kSize - 1, 1, kSize - 1, 1},
      {0, static_cast<std::int64_t>(kSize) + 4096, 0, kSize},
      {kSize, 100, 0, 0},  // at the end
      {kSize + 1, 100, 0, 0},
      {1'000'000, 4096, 0, 0},  // well past the end
  };
  for (std::int64_t alignment : {std::int64_t{1}, std::int64_t{512}, std::int64_t{4096}}) {
    // The third argument false means the reader does not close fd_, which the fixture still owns.
    DescriptorReader reader(fd_.get(), kSize, false, alignment);
    for (const Case& c : cases) {
      auto bytes = reader.read(c.at, c.count);
      ASSERT_TRUE(bytes.has_value()) << "alignment " << alignment << " at " << c.at << ": "
                                     << bytes.error().description();
      EXPECT_EQ(*bytes, slice(c.expectedFrom, c.expectedCount)) << "alignment " << alignment << " at " << c.at;
    }
  }
}

// Length 100 is only reported back: a read at 200 still returns file bytes, because the descriptor
// alone decides where the data ends.
TEST_F(DescriptorReaderTest, ReportsWhatItWasMadeWithAndDoesNotEnforceTheLength) {
  DescriptorReader reader(fd_.get(), 100, false, 4096);
  EXPECT_EQ(reader.length(), 100u);
  EXPECT_EQ(reader.fileDescriptor(), fd_.get());
  EXPECT_EQ(reader.readAlignment(), 4096);
  // The reported length is only reported: the descriptor decides where the data ends.
  auto bytes = reader.read(200, 50);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, slice(200, 50));
}

// With alignment 4096, the read at 4097 widens to the block [4096, 8192). 4095 + 2 spans two
// blocks and becomes one 8192-byte call at 0. kSize - 10 = 12,978 starts in the block at 12,288
// and ends at 13,078, which rounds up to 16,384, so one 4096-byte call is made of which the file
// fills only 700.
TEST_F(DescriptorReaderTest, WidensAnUnalignedReadToWholeBlocksAndTrimsIt) {
  RecordingPread pread;
  DescriptorReader reader(fd_.get(), kSize, false, 4096, pread.operations());

  auto bytes = reader.read(4097, 1);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, slice(4097, 1));
  EXPECT_EQ(pread.calls, (std::vector<PreadCall>{{fd_.get(), 4096, 4096}}));

  pread.calls.clear();
  bytes = reader.read(4095, 2);  // straddles a boundary: two blocks in one call
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, slice(4095, 2));
  EXPECT_EQ(pread.calls, (std::vector<PreadCall>{{fd_.get(), 8192, 0}}));

  pread.calls.clear();
  bytes = reader.read(kSize - 10, 100);  // the widened read runs past the end of the file
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, slice(kSize - 10, 10));
  EXPECT_EQ(pread.calls.front(), (PreadCall{fd_.get(), 4096, 3 * 4096}));
}

// read(10, 5000) widens to [0, 8192). Both EINTR calls are repeated unchanged. The third call
// returns 1000 bytes, so the fourth asks for the remaining 7192 at offset 1000.
TEST_F(DescriptorReaderTest, KeepsReadingAfterShortAndInterruptedCalls) {
  RecordingPread pread;
  int interruptions = 2;
  pread.behave = [&](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    return ::pread(fd, buffer, std::min<std::size_t>(count, 1000), offset);  // at most 1000 a call
  };
  DescriptorReader reader(fd_.get(), kSize, false, 4096, pread.operations());

  auto bytes = reader.read(10, 5000);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
  EXPECT_EQ(*bytes, slice(10, 5000));
  ASSERT_GE(pread.calls.size(), 4u);
  // Interrupted calls are repeated as they were; later ones continue after the bytes done.
  EXPECT_EQ(pread.calls[0], (PreadCall{fd_.get(), 8192, 0}));
  EXPECT_EQ(pread.calls[1], (PreadCall{fd_.get(), 8192, 0}));
  EXPECT_EQ(pread.calls[2], (PreadCall{fd_.get(), 8192, 0}));
  EXPECT_EQ(pread.calls[3], (PreadCall{fd_.get(), 7192, 1000}));
}

// Alignment 1 leaves the range as asked. A single EIO call fails the read with the system's text
// after the "Could not read the card: " prefix.
TEST_F(DescriptorReaderTest, ASystemErrorIsReportedWithTheSystemsText) {
  RecordingPread pread;
  pread.behave = [](int, void*, std::size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  DescriptorReader reader(fd_.get(), kSize, false, 1, pread.operations());

  auto bytes = reader.read(0, 512);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), BlockReaderError::readFailed(std::strerror(EIO)));
  EXPECT_EQ(bytes.error().description(), std::string("Could not read the card: ") + std::strerror(EIO));
  EXPECT_EQ(pread.calls.size(), 1u);  // an I/O error is not retried
}

TEST_F(DescriptorReaderTest, ReadingWithoutWaitingGivesWhatReadGivesOrNothing) {
  const std::vector<std::pair<std::uint64_t, std::int64_t>> ranges = {
      {0, 10}, {4000, 5000}, {4097, 1}, {kSize - 10, 100}, {kSize, 100}, {0, static_cast<std::int64_t>(kSize) + 4096}};
  for (std::int64_t alignment : {std::int64_t{1}, std::int64_t{4096}}) {
    // With every page cached: the same bytes as read(), widened and trimmed the same way.
    DescriptorReadOperations cached = DescriptorReadOperations::live();
    // Making the pread-without-waiting the ordinary pread simulates every page being cached, so
    // readWithoutWaiting must equal read exactly.
    cached.preadWithoutWaiting = cached.pread;
    DescriptorReader allCached(fd_.get(), kSize, false, alignment, cached);
    // The system's own answer may be nothing (a file system without such reads), never other bytes.
    DescriptorReader live(fd_.get(), kSize, false, alignment);
    for (const auto& [at, count] : ranges) {
      const auto expected = allCached.read(at, count);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(allCached.readWithoutWaiting(at, count), *expected) << "alignment " << alignment << " at " << at;
      // A live reader may give nullopt, but when it gives bytes they must match read().
      if (const auto bytes = live.readWithoutWaiting(at, count)) {
        EXPECT_EQ(*bytes, *expected) << "alignment " << alignment << " at " << at;
      }
    }
  }
}

// The first call returns half of the 4096 bytes, and the second call, asking for the rest, fails
// with EAGAIN. The whole read is then nullopt rather than 2048 bytes. EOPNOTSUPP is remembered, so
// the second attempt makes no call. With no such operation set at all, nullopt is returned without
// any call.
TEST_F(DescriptorReaderTest, AReadThatWouldWaitForTheDeviceGivesNothing) {
  // A page missing from the cache after the first half: nothing, not half the bytes.
  int calls = 0;
  DescriptorReadOperations operations = DescriptorReadOperations::live();
  operations.preadWithoutWaiting = [&](int fd, void* buffer, std::size_t count, off_t offset) -> ssize_t {
    if (++calls > 1) {
      errno = EAGAIN;
      return -1;
    }
    return ::pread(fd, buffer, count / 2, offset);
  };
  DescriptorReader reader(fd_.get(), kSize, false, 1, operations);
  EXPECT_EQ(reader.readWithoutWaiting(0, 4096), std::nullopt);
  EXPECT_EQ(calls, 2);
  // read() is not affected.
  EXPECT_EQ(reader.read(0, 4096), slice(0, 4096));

  // A descriptor the system cannot read that way is not asked again.
  calls = 0;
  operations.preadWithoutWaiting = [&](int, void*, std::size_t, off_t) -> ssize_t {
    ++calls;
    errno = EOPNOTSUPP;
    return -1;
  };
  DescriptorReader unsupported(fd_.get(), kSize, false, 1, operations);
  EXPECT_EQ(unsupported.readWithoutWaiting(0, 10), std::nullopt);
  EXPECT_EQ(unsupported.readWithoutWaiting(0, 10), std::nullopt);
  EXPECT_EQ(calls, 1);

  // Without the call at all: nothing, and no system call.
  RecordingPread pread;
  DescriptorReader plain(fd_.get(), kSize, false, 1, pread.operations());
  EXPECT_EQ(plain.readWithoutWaiting(0, 10), std::nullopt);
  EXPECT_TRUE(pread.calls.empty());
}

// A buffer handed back is filled in place of a new one: the same bytes as a plain read, in the
// buffer's own memory whatever it held, widened and trimmed as ever; a read without waiting that
// gives nothing leaves the buffer with its caller.
TEST_F(DescriptorReaderTest, AHandedBackBufferIsFilledInsteadOfANewOne) {
  const std::vector<std::pair<std::uint64_t, std::int64_t>> ranges = {
      {0, 10}, {4000, 5000}, {4097, 1}, {kSize - 10, 100}, {0, static_cast<std::int64_t>(kSize) + 4096}};
  for (std::int64_t alignment : {std::int64_t{1}, std::int64_t{4096}}) {
    DescriptorReadOperations cached = DescriptorReadOperations::live();
    cached.preadWithoutWaiting = cached.pread;
    DescriptorReader reader(fd_.get(), kSize, false, alignment, cached);
    for (const auto& [at, count] : ranges) {
      SCOPED_TRACE(::testing::Message() << "alignment " << alignment << " at " << at << " count " << count);
      const auto expected = reader.read(at, count);
      ASSERT_TRUE(expected.has_value());
      // 32,768 bytes of 0xEE exceed the largest widened read here (5 blocks, 20,480 bytes). The
      // comparisons therefore show the content is overwritten and trimmed, and the pointer check
      // shows no new allocation.
      Bytes buffer(8 * 4096, 0xEE);
      const auto* memory = buffer.data();
      const auto bytes = reader.read(at, count, std::move(buffer));
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, *expected);
      EXPECT_EQ(bytes->data(), memory);

      Bytes again(8 * 4096, 0xEE);
      const auto* againMemory = again.data();
      // This overload takes the buffer by reference, so on success it is filled in place, and on
      // nullopt the caller still holds it unchanged.
      const auto resident = reader.readWithoutWaiting(at, count, again);
      ASSERT_TRUE(resident.has_value());
      EXPECT_EQ(*resident, *expected);
      EXPECT_EQ(resident->data(), againMemory);
    }
  }
  DescriptorReadOperations waits = DescriptorReadOperations::live();
  // The comma expression sets errno to EAGAIN and then returns -1, so every attempt would wait.
  waits.preadWithoutWaiting = [](int, void*, std::size_t, off_t) -> ssize_t { return errno = EAGAIN, -1; };
  DescriptorReader reader(fd_.get(), kSize, false, 1, waits);
  Bytes kept(4096, 0xEE);
  const auto* memory = kept.data();
  EXPECT_EQ(reader.readWithoutWaiting(0, 4096, kept), std::nullopt);
  EXPECT_EQ(kept.data(), memory);
  EXPECT_EQ(kept.size(), 4096U);
  // The buffer kept after the failed read can still be moved into read() and is filled in its own
  // memory.
  const auto bytes = reader.read(0, 4096, std::move(kept));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, slice(0, 4096));
  EXPECT_EQ(bytes->data(), memory);
}

// The descriptor -1 and length 0 never matter, since each range is refused before any pread. For
// {0, INT64_MAX, 4096}, the end rounds up to 2^63, a length that cannot be a signed count. For
// alignment 3, 2^63 leaves remainder 2, so rounding up the end reaches 2^63 + 1.
TEST(DescriptorReaderLimits, RefusesRangesBeyondTheFileOffsetLimitBeforeAnySystemCall) {
  const std::string offsetLimit = "requested range exceeds the platform file-offset limit";
  const std::string alignedLimit = "aligned read range exceeds platform limits";
  struct Case {
    std::uint64_t at;
    std::int64_t count;
    std::int64_t alignment;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kTwo63, 1, 1, offsetLimit},
      {kTwo63, 1, 4096, offsetLimit},
      {UINT64_MAX, 1, 1, offsetLimit},
      {kTwo63 - 1, 2, 1, offsetLimit},  // ends one byte past 2^63
      {kTwo63 - 1, 2, 4096, offsetLimit},
      {2, INT64_MAX, 1, offsetLimit},
      // The widened length, exactly 2^63, does not fit a signed count.
      {0, INT64_MAX, 4096, alignedLimit},
      // 2^63 is not a multiple of 3: rounding the end up passes the limit.
      {kTwo63 - 1, 1, 3, alignedLimit},
  };
  for (const Case& c : cases) {
    RecordingPread pread;
    DescriptorReader reader(-1, 0, false, c.alignment, pread.operations());
    auto bytes = reader.read(c.at, c.count);
    ASSERT_FALSE(bytes.has_value()) << "at " << c.at << " count " << c.count << " alignment " << c.alignment;
    EXPECT_EQ(bytes.error(), BlockReaderError::readFailed(c.text)) << "at " << c.at << " count " << c.count;
    EXPECT_TRUE(pread.calls.empty());
  }

  DescriptorReader reader(-1, 0, false, 1);
  EXPECT_EQ(reader.read(kTwo63, 1).error().description(),
            "Could not read the card: requested range exceeds the platform file-offset limit");
}

// A byte ending exactly at 2^63 is allowed. With alignment 4096, it widens to one 4096-byte call
// at 2^63 - 4096, and trimming keeps only the final byte, 0xAB.
TEST(DescriptorReaderLimits, AcceptsTheLastAddressableByte) {
  for (std::int64_t alignment : {std::int64_t{1}, std::int64_t{4096}}) {
    RecordingPread pread;
    pread.behave = [](int, void* buffer, std::size_t count, off_t) -> ssize_t {
      std::memset(buffer, 0, count);
      static_cast<std::uint8_t*>(buffer)[count - 1] = 0xAB;  // the byte at 2^63 - 1
      return static_cast<ssize_t>(count);
    };
    DescriptorReader reader(-1, 0, false, alignment, pread.operations());

    auto bytes = reader.read(kTwo63 - 1, 1);
    ASSERT_TRUE(bytes.has_value()) << "alignment " << alignment << ": " << bytes.error().description();
    EXPECT_EQ(*bytes, Bytes{0xAB});
    const auto width = static_cast<std::size_t>(alignment);
    EXPECT_EQ(pread.calls, (std::vector<PreadCall>{{-1, width, static_cast<off_t>(kTwo63 - width)}}));
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (The sanitizers' allocators abort on such a request instead of failing it.)
TEST(DescriptorReaderLimits, ACountLargerThanMemoryFailsAsAReadError) {
  // A count of 2^62 bytes cannot be allocated. It is reported as a read failure carrying ENOMEM's
  // text, and no pread is made.
  RecordingPread pread;
  DescriptorReader reader(-1, 0, false, 1, pread.operations());
  auto bytes = reader.read(0, std::int64_t{1} << 62);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), BlockReaderError::readFailed(std::strerror(ENOMEM)));
  EXPECT_TRUE(pread.calls.empty());
}
#endif

// A reader made with false leaves the duplicate open. One made with true closes it when destroyed,
// after which F_GETFD fails with EBADF.
TEST_F(DescriptorReaderTest, ClosesTheDescriptorOnlyWhenItOwnsIt) {
  const int borrowed = ::dup(fd_.get());
  ASSERT_GE(borrowed, 0);
  { DescriptorReader reader(borrowed, kSize, false, 1); }
  EXPECT_NE(::fcntl(borrowed, F_GETFD), -1) << "a borrowed descriptor was closed";

  {
    DescriptorReader reader(borrowed, kSize, true, 1);
    ASSERT_TRUE(reader.read(0, 4).has_value());
  }
  errno = 0;
  EXPECT_EQ(::fcntl(borrowed, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace kestrune
