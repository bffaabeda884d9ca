/*
 * Tests fingerprintResult, which hashes the first 16 MiB of a block source with SHA-256, or less
 * when the source ends first. It reads in chunks of kFingerprintChunk, 4 MiB here as the call
 * offsets show, and checks an operation-validity callback before and after each read. A run either
 * completes with the hash and the bytes read, or ends as a Partial with bytes hashed, target and
 * interruption. A stop before anything is hashed is a failure. MemoryReader supplies the bytes,
 * ScriptedReader records calls, and AnswerReader stages reads that return wrong counts or fail.
 */
#include "catalog/card_fingerprint.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::SessionStore {
namespace {

using kestrune::testing::MemoryReader;
using kestrune::testing::patternedBytes;
using kestrune::testing::ScriptedReader;
using F = FingerprintFailure;
using I = FingerprintInterruption;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::int64_t kChunk = kFingerprintChunk;

// A reader whose every answer comes from the test: the nth call (from 1) returns what
// `answer` gives for it, so reads that return too many or no bytes can be staged.
class AnswerReader final : public BlockReader {
 public:
  using Answer = std::function<BlockReadResult<Bytes>(int call, std::uint64_t at, std::int64_t count)>;
  AnswerReader(std::uint64_t length, Answer answer) : length_(length), answer_(std::move(answer)) {}
  std::uint64_t length() const override { return length_; }
  // The counter goes up before the answer is asked for, so the first call is call 1.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override { return answer_(++calls_, at, count); }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  // An alignment of 1 keeps the reads at the offsets and counts the fingerprint asks for.
  std::int64_t readAlignment() const override { return 1; }
  int calls() const { return calls_; }

 private:
  std::uint64_t length_;
  Answer answer_;
  int calls_ = 0;
};

// A validity check that always answers true, so no run is invalidated.
std::function<bool()> always() {
  return [] { return true; };
}

// Writes the bytes to a temporary file, runs sha256sum on it and keeps the first 64 characters,
// the hex digest; an empty string means the tool gave nothing.
std::string sha256sumOf(const Bytes& bytes) {
  kestrune::testing::TempDir dir;
  const auto path = dir.write("lead.bin", bytes);
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[128] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::string(line).substr(0, 64) : std::string();
}

TEST(CardFingerprint, MatchesSha256sumOfTheFirst16MiB) {
  // Of the 20 MiB source only the first 16 MiB are hashed, in four 4 MiB reads.
  const Bytes source = patternedBytes(20 * MiB, 7);
  auto memory = MemoryReader::make(source);
  auto reader = ScriptedReader::make(memory);

  const auto result = fingerprintResult(*reader, kChunk, always());

  ASSERT_NE(result.complete(), nullptr);
  EXPECT_EQ(result.complete()->bytesRead, 16 * MiB);
  const Bytes lead(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(16 * MiB));
  const std::string expected = sha256sumOf(lead);
  // An empty result from sha256sumOf is reported as the tool being missing, not as a wrong hash.
  ASSERT_EQ(expected.size(), 64U) << "sha256sum is not available";
  EXPECT_EQ(result.complete()->hash, expected);
  EXPECT_EQ(reader->callCount(), 4U);
}

TEST(CardFingerprint, ReadsASmallSourceWholeInChunks) {
  auto reader = ScriptedReader::make(MemoryReader::make(patternedBytes(10 * MiB, 3)));

  const auto result = fingerprintResult(*reader, kChunk, always());

  ASSERT_NE(result.complete(), nullptr);
  EXPECT_EQ(result.complete()->bytesRead, 10 * MiB);
  using Call = ScriptedReader::Call;
  // 10 MiB gives reads at 0, 4 MiB and 8 MiB; the last asks only for the remaining 2 MiB, written
  // as 2 * kChunk / 4.
  EXPECT_EQ(reader->calls(), (std::vector<Call>{{1, 0, kChunk}, {2, 4 * MiB, kChunk}, {3, 8 * MiB, 2 * kChunk / 4}}));
}

TEST(CardFingerprint, ReadsAtMostTheLimitOfAHugeSource) {
  // 64 GB reported; the reads only ever touch the first 16 MiB.
  auto reader = ScriptedReader::make(MemoryReader::make(patternedBytes(16 * MiB, 1), 64'000'000'000ULL));

  const auto result = fingerprintResult(*reader, kChunk, always());

  ASSERT_NE(result.complete(), nullptr);
  EXPECT_EQ(result.complete()->bytesRead, 16 * MiB);
  // The hash is lower-case hexadecimal only.
  EXPECT_EQ(result.complete()->hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reader->callCount(), 4U);
}

TEST(CardFingerprint, RefusesAChunkBelowOneWithoutReading) {
  // A chunk of zero or less is refused before any read and before the validity check is asked
  // once.
  for (const std::int64_t chunk : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto reader = ScriptedReader::make(MemoryReader::make(patternedBytes(1024)));
    int checks = 0;
    const auto result = fingerprintResult(*reader, chunk, [&] { return ++checks > 0; });
    EXPECT_EQ(result, FingerprintResult{F(F::InvalidChunkSize{})}) << chunk;
    EXPECT_EQ(reader->callCount(), 0U);
    EXPECT_EQ(checks, 0);
  }
}

// Every way a run can stop, on the first read (nothing hashed: an error) and on a later read
// (a partial result), over a source of 16 MiB or more.
TEST(CardFingerprint, StopsWithTheCaseOfTheFailingRead) {
  const Bytes source = patternedBytes(16 * MiB, 5);
  const auto serve = [&](std::uint64_t at, std::int64_t count, std::int64_t extra = 0) {
    return Bytes(source.begin() + static_cast<std::ptrdiff_t>(at),
                 source.begin() + static_cast<std::ptrdiff_t>(at) + count + extra);
  };
  struct Case {
    const char* name;
    int failingCall;
    std::function<BlockReadResult<Bytes>(std::uint64_t at, std::int64_t count)> misbehave;
    FingerprintResult expected;
  };
  const auto fail = [](std::uint64_t, std::int64_t) -> BlockReadResult<Bytes> {
    return std::unexpected(BlockReaderError::readFailed("I/O error"));
  };
  const auto empty = [](std::uint64_t, std::int64_t) -> BlockReadResult<Bytes> { return Bytes{}; };
  const auto oneMore = [&](std::uint64_t at, std::int64_t count) -> BlockReadResult<Bytes> {
    Bytes bytes = serve(at, count);
    bytes.push_back(0);
    return bytes;
  };
  const auto half = [&](std::uint64_t at, std::int64_t count) -> BlockReadResult<Bytes> {
    return serve(at, count / 2);
  };
  const std::uint64_t target = 16 * MiB;
  using P = FingerprintResult::Partial;
  // A stop on the first read is a failure; a later one keeps what was hashed, e.g. the third read
  // failing leaves 2 × 4 MiB = 8 MiB.
  const std::vector<Case> cases = {
      {"first read fails", 1, fail, {F(F::ReadError{})}},
      {"third read fails", 3, fail, {P{8 * MiB, target, I(I::ReadError{})}}},
      {"first read empty", 1, empty, {F(F::EmptyRead{})}},
      {"second read empty", 2, empty, {P{4 * MiB, target, I(I::EmptyRead{})}}},
      {"first read too long", 1, oneMore, {F(F::InvalidReadCount{kChunk, kChunk + 1})}},
      {"second read too long", 2, oneMore, {P{4 * MiB, target, I(I::InvalidReadCount{kChunk, kChunk + 1})}}},
      // A short first read is hashed, so it is never an error.
      {"first read half", 1, half, {P{2 * MiB, target, I(I::ShortRead{})}}},
      {"fourth read half", 4, half, {P{14 * MiB, target, I(I::ShortRead{})}}},
  };
  for (const Case& c : cases) {
    AnswerReader reader(64 * MiB, [&](int call, std::uint64_t at, std::int64_t count) -> BlockReadResult<Bytes> {
      if (call == c.failingCall) return c.misbehave(at, count);
      return serve(at, count);
    });
    EXPECT_EQ(fingerprintResult(reader, kChunk, always()), c.expected) << c.name;
    // The run stops at the bad read, so the call count equals the failing call's number.
    EXPECT_EQ(reader.calls(), c.failingCall) << c.name << ": no read after the stop";
  }
}

TEST(CardFingerprint, AReportedLengthOfZeroLetsTheReadsDecide) {
  MemoryReader empty(Bytes{});
  // A zero length with no bytes behind it ends on an empty first read, so nothing is hashed.
  EXPECT_EQ(fingerprintResult(empty, kChunk, always()), FingerprintResult{F(F::EmptyRead{})});

  // Bytes behind a length of 0: the full limit is asked for.
  MemoryReader hidden(patternedBytes(5 * MiB), 0);
  // With length 0 the full 16 MiB is asked for; the first read returns 4 MiB, the second only 1
  // MiB, so 5 MiB is hashed before the short read stops the run.
  EXPECT_EQ(fingerprintResult(hidden, kChunk, always()),
            (FingerprintResult{FingerprintResult::Partial{5 * MiB, 16 * MiB, I(I::ShortRead{})}}));
}

TEST(CardFingerprint, AnInvalidatedOperationStopsBeforeOrAfterARead) {
  {
    auto reader = ScriptedReader::make(MemoryReader::make(patternedBytes(16 * MiB)));
    // A check that is false from the start stops the run before any read.
    const auto result = fingerprintResult(*reader, kChunk, [] { return false; });
    EXPECT_EQ(result, FingerprintResult{F(F::OperationInvalidated{})});
    EXPECT_EQ(reader->callCount(), 0U);
  }
  {
    // Checks 1 and 2 surround the first read, 3 and 4 the second: the second chunk, read but
    // answered by an invalid check, is not hashed.
    auto reader = ScriptedReader::make(MemoryReader::make(patternedBytes(16 * MiB)));
    int checks = 0;
    const auto result = fingerprintResult(*reader, kChunk, [&] { return ++checks != 4; });
    EXPECT_EQ(result, (FingerprintResult{FingerprintResult::Partial{4 * MiB, 16 * MiB, I(I::OperationInvalidated{})}}));
    EXPECT_EQ(reader->callCount(), 2U);
  }
  {
    // Invalid right after the first read: nothing hashed.
    auto reader = ScriptedReader::make(MemoryReader::make(patternedBytes(16 * MiB)));
    int checks = 0;
    // The second check, right after the first read, is false, so the first chunk is not hashed and
    // the result is a failure.
    EXPECT_EQ(fingerprintResult(*reader, kChunk, [&] { return ++checks != 2; }),
              FingerprintResult{F(F::OperationInvalidated{})});
  }
}

}  // namespace
}  // namespace kestrune::SessionStore
