/*
 * Checks the block-reading layer used to read the card. It covers the user texts and equality of
 * BlockReaderError, the big-endian integer helpers that BlockReader offers, and the rule that a
 * count of zero or below gives an empty buffer. Readers are built over an in-memory buffer, and
 * some are wrapped in a scripted reader that injects failures and records each call it receives.
 * The descriptor readers get an injected pread that only counts calls, so the last test can show
 * that no read reaches the system.
 */
#include "shared/block_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/descriptor_reader.hpp"
#include "shared/extent_reader.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using testing::MemoryReader;
using testing::ScriptedReader;

TEST(BlockReaderError, UserTextsAreTheFixedEnglishTexts) {
  // Text payloads are appended after the fixed prefix and a colon. The incomplete-block text
  // leaves out all three counts, so 4096, 512 and 100 never reach the user.
  const std::vector<std::pair<BlockReaderError, std::string>> cases = {
      {BlockReaderError::openFailed("Permission denied"), "Could not open the card: Permission denied"},
      {BlockReaderError::readFailed("Input/output error"), "Could not read the card: Input/output error"},
      {BlockReaderError::unexpectedReadCount(4096, 512, 100),
       "The card returned an incomplete block before the reported end of the media. It may have been disconnected "
       "or may be failing."},
      {BlockReaderError::authorizationCancelled(), "Administrator permission was not granted."},
      {BlockReaderError::readTimedOut(),
       "The card stopped responding (read timed out). It may be failing or was disconnected."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(BlockReaderError, CasesCompareByKindAndPayload) {
  EXPECT_EQ(BlockReaderError::readFailed("a"), BlockReaderError::readFailed("a"));
  EXPECT_NE(BlockReaderError::readFailed("a"), BlockReaderError::readFailed("b"));
  EXPECT_NE(BlockReaderError::readFailed("a"), BlockReaderError::openFailed("a"));
  // The payload takes part in equality: only the last count differs here, 3 against 4.
  EXPECT_NE(BlockReaderError::unexpectedReadCount(1, 2, 3), BlockReaderError::unexpectedReadCount(1, 2, 4));
  // A case struct converts straight into the error, and is<> then tests which case the error
  // holds.
  BlockReaderError fromCase = BlockReaderError::ReadTimedOut{};
  EXPECT_TRUE(fromCase.is<BlockReaderError::ReadTimedOut>());
  // getIf gives a pointer to the held case, or null for another case, so the ASSERT guards the
  // dereference on the next line.
  ASSERT_NE(BlockReaderError::readFailed("x").getIf<BlockReaderError::ReadFailed>(), nullptr);
  EXPECT_EQ(BlockReaderError::readFailed("x").getIf<BlockReaderError::ReadFailed>()->text, "x");
}

TEST(BlockReaderHelpers, ReadBigEndianIntegersAndGiveNoValueWhenShort) {
  auto reader = MemoryReader::make({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0xFC});

  // Bytes combine most significant first, so offset 0 reads 01 02 03 04 as 0x01020304. u64be(4)
  // takes the last eight bytes, 05 through FC.
  EXPECT_EQ(reader->u32be(0).value(), std::optional<std::uint32_t>(0x01020304u));
  EXPECT_EQ(reader->u32be(8).value(), std::optional<std::uint32_t>(0x090A0BFCu));
  EXPECT_EQ(reader->u64be(4).value(), std::optional<std::uint64_t>(0x05060708090A0BFCull));
  EXPECT_EQ(reader->u64be(0).value(), std::optional<std::uint64_t>(0x0102030405060708ull));

  // A read that would pass the end gives a present result holding no value, not an error. An
  // offset far beyond the buffer behaves the same way.
  EXPECT_EQ(reader->u32be(9).value(), std::optional<std::uint32_t>());   // 3 bytes left
  EXPECT_EQ(reader->u64be(5).value(), std::optional<std::uint64_t>());   // 7 bytes left
  EXPECT_EQ(reader->u32be(12).value(), std::optional<std::uint32_t>());  // at the end
  EXPECT_EQ(reader->u64be(1'000'000).value(), std::optional<std::uint64_t>());
}

TEST(BlockReaderHelpers, PassReadErrorsOnUnchanged) {
  // Every call through the scripted reader fails with this one error, whatever its offset or
  // count.
  auto scripted = ScriptedReader::make(MemoryReader::make(Bytes(16, 0xAA)));
  const auto error = BlockReaderError::unexpectedReadCount(8, 8, 3);
  scripted->onEveryCall(ScriptedReader::Fail{error});

  auto u32 = scripted->u32be(0);
  ASSERT_FALSE(u32.has_value());
  EXPECT_EQ(u32.error(), error);
  auto u64 = scripted->u64be(8);
  ASSERT_FALSE(u64.has_value());
  EXPECT_EQ(u64.error(), error);
  // Each helper issues a single read of its own width at its offset: 4 bytes at 0, then 8 bytes at
  // 8.
  EXPECT_EQ(scripted->calls(), (std::vector<ScriptedReader::Call>{{1, 0, 4}, {2, 8, 8}}));
}

// Every reader answers a count of 0 or below with an empty buffer; the descriptor reader
// makes no system call for it.
TEST(BlockReaderContract, NonPositiveCountGivesEmptyBufferOnEveryReader) {
  const Bytes data = testing::patternedBytes(8192);
  // Any pread that reached the injected operation would be counted here, and the test expects
  // none.
  std::atomic<int> preads{0};
  DescriptorReadOperations counting{
      .pread = [&](int, void*, std::size_t, off_t) -> ssize_t {
        ++preads;
        return 0;
      },
  };

  std::vector<std::pair<std::string, std::shared_ptr<BlockReader>>> readers;
  auto memory = MemoryReader::make(data);
  readers.emplace_back("memory", memory);
  // Both descriptor readers, one with alignment 1 and one with alignment 4096, share the counting
  // operations, so the final check covers both.
  readers.emplace_back("descriptor, alignment 1", std::make_shared<DescriptorReader>(-1, 8192, false, 1, counting));
  readers.emplace_back("descriptor, alignment 4096",
                       std::make_shared<DescriptorReader>(-1, 8192, false, 4096, counting));
  readers.emplace_back("extent", ExtentReader::make(memory, {{100, 50}, {4000, 300}}));
  readers.emplace_back("watchdog", std::make_shared<WatchdogReader>(memory, 10.0, makeReadWatchdogQueue()));

  for (const auto& [name, reader] : readers) {
    ASSERT_NE(reader, nullptr) << name;
    // Each count is tried at the start, inside the data and at the largest possible offset. Even
    // UINT64_MAX must give an empty buffer, not an error.
    for (std::int64_t count : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
      for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{120}, UINT64_MAX}) {
        auto bytes = reader->read(at, count);
        ASSERT_TRUE(bytes.has_value()) << name << " at " << at << " count " << count;
        EXPECT_TRUE(bytes->empty()) << name << " at " << at << " count " << count;
      }
    }
  }
  EXPECT_EQ(preads.load(), 0);
}

}  // namespace
}  // namespace kestrune
