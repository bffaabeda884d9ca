/*
 * Checks ExtentReader, which presents a list of (offset, length) pieces of an inner reader as one
 * contiguous file in list order. The helpers compute the expected bytes straight from the device
 * buffer, so each result can be compared byte for byte. The tests cover reads of every range and
 * the most pieces allowed. They also cover which extent lists make() refuses, and how a short
 * inner read, a piece past the device, an inner error or an oversized result ends a read.
 * MemoryReader supplies the bytes, and ScriptedReader injects short reads and failures and logs
 * the calls.
 */
#include "shared/extent_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::MemoryReader;
using testing::ScriptedReader;

// Two pieces of this length add up to 2^64, which wraps to 0 in a uint64_t. That makes it the edge
// for the overflow cases.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// The bytes the pieces stand for, in file order, read straight from the device bytes.
Bytes concatenated(const Bytes& device, const std::vector<FileExtent>& extents) {
  Bytes out;
  for (const FileExtent& e : extents) {
    out.insert(out.end(), device.begin() + static_cast<std::ptrdiff_t>(e.offset),
               device.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
  }
  return out;
}

// Models the expected result of read(at, count). A count of 0 or less, or a start at or past the
// end, gives empty bytes; otherwise the range is clipped at the end. For the 36-byte file below,
// at 30 with count 10 gives bytes 30 to 35.
Bytes slice(const Bytes& bytes, std::uint64_t at, std::int64_t count) {
  if (count <= 0 || at >= bytes.size()) return {};
  const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), at + static_cast<std::uint64_t>(count));
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// The pieces make a 36-byte file. File offsets 0–9 map to device 100–109, 10–29 to 500–519, 30–34
// to 300–304, and 35 to 999.
TEST(ExtentReader, EveryRangeOfAFragmentedFileReadsAsTheConcatenatedPieces) {
  const Bytes device = testing::patternedBytes(1000, 3);
  const std::vector<FileExtent> extents = {{100, 10}, {500, 20}, {300, 5}, {999, 1}};  // out of device order
  auto reader = ExtentReader::make(MemoryReader::make(device), extents);
  ASSERT_NE(reader, nullptr);
  const Bytes file = concatenated(device, extents);
  ASSERT_EQ(reader->length(), file.size());

  // Every start (including at and past the end) with every count, so each boundary is
  // crossed from each side and the search for the first piece is tried at every offset.
  for (std::uint64_t at = 0; at <= file.size() + 1; ++at) {
    // Counts run from -1 to the file size plus 2. This covers negative and zero counts as well as
    // counts that run past the end.
    for (std::int64_t count = -1; count <= static_cast<std::int64_t>(file.size()) + 2; ++count) {
      auto bytes = reader->read(at, count);
      ASSERT_TRUE(bytes.has_value());
      ASSERT_EQ(*bytes, slice(file, at, count)) << "at " << at << " count " << count;
    }
  }

  // The last byte of one piece and the first of the next, stitched.
  EXPECT_EQ(*reader->read(9, 2), (Bytes{device[109], device[500]}));
  // File offset 34 is the last byte of the third piece (device 304), and 35 is the one-byte fourth
  // piece (device 999).
  EXPECT_EQ(*reader->read(34, 2), (Bytes{device[304], device[999]}));
  // A read that starts exactly at the length succeeds with no bytes instead of failing.
  EXPECT_TRUE(reader->read(reader->length(), 1)->empty());
}

TEST(ExtentReader, FindsThePieceAmongTheMostPiecesAllowed) {
  const Bytes device = testing::patternedBytes(4096, 11);
  std::vector<FileExtent> extents;
  // The pieces run backwards through the device with lengths alternating 1 and 2: i = 0 gives
  // {4095, 1} and i = 1 gives {4093, 2}.
  for (std::uint64_t i = 0; i < ExtentReader::kMaxExtents; ++i) extents.push_back({4095 - 2 * i, 1 + i % 2});
  auto reader = ExtentReader::make(MemoryReader::make(device), extents);
  ASSERT_NE(reader, nullptr);
  const Bytes file = concatenated(device, extents);
  for (std::uint64_t at = 0; at < file.size(); ++at) {
    ASSERT_EQ(*reader->read(at, 1), Bytes{file[at]}) << "at " << at;
  }
  EXPECT_EQ(*reader->read(0, static_cast<std::int64_t>(file.size())), file);
}

TEST(ExtentReader, RefusesExtentListsThatBreakTheRules) {
  struct Case {
    std::string name;
    std::uint64_t innerLength;
    std::vector<FileExtent> extents;
    bool accepted;
  };
  const std::vector<FileExtent> tooMany(ExtentReader::kMaxExtents + 1, FileExtent{0, 1});
  const std::vector<FileExtent> most(ExtentReader::kMaxExtents, FileExtent{0, 1});
  // The rules under test: at least one piece, at most kMaxExtents pieces, and no zero-length
  // piece. Each piece must end within the inner length, which is not checked when that length is
  // 0. An offset plus its length must not overflow, and the total must fit in 64 bits. For
  // example, 990 + 11 = 1001 exceeds 1000 and is refused, while 990 + 10 ends exactly at 1000 and
  // is accepted.
  const std::vector<Case> cases = {
      {"no extents", 1000, {}, false},
      {"1025 extents", 1000, tooMany, false},
      {"1024 extents", 1000, most, true},
      {"a zero-length extent", 1000, {{0, 10}, {20, 0}}, false},
      {"an extent past the inner length", 1000, {{0, 10}, {990, 11}}, false},
      {"an extent ending at the inner length", 1000, {{0, 10}, {990, 10}}, true},
      {"an extent whose end overflows", 0, {{UINT64_MAX, 1}}, false},
      {"an extent beyond an inner length of 0", 0, {{1'000'000, 10}}, true},
      {"pieces whose total wraps to 0", 0, {{0, kTwo63}, {0, kTwo63}}, false},
      {"pieces whose total wraps past 0", 0, {{0, kTwo63}, {0, kTwo63 - 1}, {0, 2}}, false},
      {"pieces that add up to the largest length", 0, {{0, kTwo63}, {0, kTwo63 - 1}}, true},
  };
  for (const Case& c : cases) {
    auto inner = MemoryReader::make(Bytes(64), c.innerLength);
    auto reader = ExtentReader::make(inner, c.extents);
    EXPECT_EQ(reader != nullptr, c.accepted) << c.name;
  }
  // A null inner reader is refused even with a valid piece.
  EXPECT_EQ(ExtentReader::make(nullptr, {{0, 1}}), nullptr);

  auto largest = ExtentReader::make(MemoryReader::make(Bytes(64), 0), {{0, kTwo63}, {0, kTwo63 - 1}});
  ASSERT_NE(largest, nullptr);
  // 2^63 + (2^63 − 1) equals UINT64_MAX exactly, so the largest allowed total is reported
  // unchanged as the length.
  EXPECT_EQ(largest->length(), UINT64_MAX);
}

TEST(ExtentReader, HasNoDescriptorAndNoAlignment) {
  // The inner reader reports alignment 4096, yet the ExtentReader reports neither a descriptor nor
  // that alignment.
  auto inner = MemoryReader::make(Bytes(8192), std::nullopt, 4096);
  auto reader = ExtentReader::make(inner, {{0, 10}});
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->fileDescriptor(), std::nullopt);
  EXPECT_EQ(reader->readAlignment(), 1);
}

TEST(ExtentReader, AShortInnerReadEndsTheReadWithWhatWasGathered) {
  const Bytes device = testing::patternedBytes(1000, 5);
  const std::vector<FileExtent> extents = {{100, 10}, {500, 20}, {300, 5}};

  auto scripted = ScriptedReader::make(MemoryReader::make(device));
  scripted->onRange(500, 520, ScriptedReader::ShortRead{7});
  auto reader = ExtentReader::make(scripted, extents);
  ASSERT_NE(reader, nullptr);

  // Reading 100 bytes from file offset 5 takes device 105–109, then asks for all 20 bytes of the
  // second piece and gets 7. The read returns those 12 bytes and stops.
  auto bytes = reader->read(5, 100);
  ASSERT_TRUE(bytes.has_value());
  // Each recorded call is {call number, offset, count}, so the second piece was requested whole
  // and the third piece was never requested.
  EXPECT_EQ(*bytes, concatenated(device, {{105, 5}, {500, 7}}));
  // The third piece is not read after the second came back short.
  EXPECT_EQ(scripted->calls(), (std::vector<ScriptedReader::Call>{{1, 105, 5}, {2, 500, 20}}));
}

TEST(ExtentReader, APieceBeyondTheEndOfTheDeviceEndsTheRead) {
  const Bytes device = testing::patternedBytes(1000, 9);
  // An inner reader reporting length 0 is not bounds-checked, so a piece may lie past
  // its end; reading it gives nothing and the read stops there.
  auto reader = ExtentReader::make(MemoryReader::make(device, 0), {{100, 10}, {2000, 10}, {0, 10}});
  ASSERT_NE(reader, nullptr);
  auto bytes = reader->read(0, 30);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, slice(device, 100, 10));
}

TEST(ExtentReader, PassesInnerErrorsOnUnchanged) {
  const auto error = BlockReaderError::readFailed("Input/output error");
  auto scripted = ScriptedReader::make(MemoryReader::make(Bytes(1000, 1)));
  scripted->onRange(500, 501, ScriptedReader::Fail{error});
  auto reader = ExtentReader::make(scripted, {{100, 10}, {500, 20}});
  ASSERT_NE(reader, nullptr);

  // Reaching the second piece hits the failure at device byte 500. The whole read fails with
  // exactly the inner error, not a wrapped one.
  auto bytes = reader->read(0, 30);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), error);
  EXPECT_TRUE(reader->read(0, 10).has_value());  // the first piece alone is fine
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (The sanitizers' allocators abort on such a request instead of failing it.)
TEST(ExtentReader, AResultLargerThanMemoryFailsAsAReadError) {
  // Each piece is 2^62 bytes. A read from file offset 1 with INT64_MAX spans both pieces, and the
  // buffer for it cannot be allocated. The read fails with the ENOMEM text as a read error, and
  // the inner reader is never called.
  auto scripted = ScriptedReader::make(MemoryReader::make(Bytes(64), 0));
  auto reader = ExtentReader::make(scripted, {{0, kTwo63 / 2}, {0, kTwo63 / 2}});
  ASSERT_NE(reader, nullptr);
  auto bytes = reader->read(1, INT64_MAX);  // spans both pieces
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), BlockReaderError::readFailed(std::strerror(ENOMEM)));
  EXPECT_EQ(scripted->callCount(), 0u);
}
#endif

}  // namespace
}  // namespace kestrune
