/*
 * Tests the protective copy engine, which reads a source BlockReader piece by piece into a
 * ProtectiveCopyPackage and keeps a map of readable, unreadable and untried runs. It also tests
 * the BoundedWatchdog that times out reads, the resume check, raw-image export and a filesystem
 * walk over a finished package. Sources are layered: a MemoryReader or an image file, optionally
 * wrapped by ReadsOnRetry or ChangedByte, then by a ScriptedReader that fails, shortens or holds
 * chosen calls or ranges at a Gate. Results are judged by the package's current map, the payload
 * file, a reopened package and the calls the scripted reader saw.
 */
#include "recovery/protective_copy_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/filesystem_walker.hpp"
#include "platform/posix.hpp"
#include "recovery/protective_copy_test_support.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::destinationAt;
using testing::Gate;
using testing::manifestFor;
using testing::MemoryReader;
using testing::ScriptedReader;
using testing::TempDir;
using Error = ProtectiveCopyError;
using State = ProtectiveCopyRegionState;
using Engine = ProtectiveCopyEngine;
using MapRun = ProtectiveCopyMap::Run;

// One error value shared by every injected failure, so tests can compare errors for equality.
const BlockReaderError kBad = BlockReaderError::readFailed("bad sector");

// Fails reads longer than `maxCount` that touch [from, to): an area that reads only in small
// pieces, as a weak sector reads on retry.
class ReadsOnRetry final : public BlockReader {
 public:
  ReadsOnRetry(std::shared_ptr<BlockReader> inner, std::uint64_t from, std::uint64_t to, std::int64_t maxCount)
      : inner_(std::move(inner)), from_(from), to_(to), maxCount_(maxCount) {}
  std::uint64_t length() const override { return inner_->length(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    // Fails only when the request is longer than maxCount_ and [at, at + count) overlaps [from_,
    // to_). With 8192, 12288 and 1024, a 4096-byte read at 8192 fails while a 1024-byte read there
    // passes through.
    if (count > maxCount_ && at < to_ && at + static_cast<std::uint64_t>(count) > from_) return std::unexpected(kBad);
    return inner_->read(at, count);
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  std::shared_ptr<BlockReader> inner_;
  std::uint64_t from_, to_;
  std::int64_t maxCount_;
};

// Creates a package in dir under `name`. A failed create is recorded as a test failure and yields
// null.
std::shared_ptr<ProtectiveCopyPackage> newPackage(const TempDir& dir, const ProtectiveCopyManifest& manifest,
                                                  const std::string& name = "c.kestrunecopy") {
  auto made = ProtectiveCopyPackage::create(destinationAt(dir.path()), name, manifest);
  EXPECT_TRUE(made.has_value());
  return made.value_or(nullptr);
}

// Builds an engine with the fixed settings used by every test that does not need its own; only the
// failure byte count and the environment can be changed.
Engine engineFor(std::shared_ptr<BlockReader> source, std::shared_ptr<ProtectiveCopyPackage> package,
                 std::uint64_t failureBytes = 64 * 1024 * 1024, Engine::Environment environment = {}) {
  return Engine(std::move(source), std::move(package), 4.0, 8, 60.0, failureBytes, std::move(environment));
}

// Runs with a pause callback that always answers false, so the engine goes on until it completes
// or fails. An error is recorded as a test failure and a default Outcome is returned. Progress
// reports are kept only when a vector is given.
Engine::Outcome runToEnd(Engine& engine, std::vector<Engine::Progress>* reports = nullptr) {
  auto outcome = engine.run(
      [&](const Engine::Progress& p) {
        if (reports) reports->push_back(p);
      },
      [] { return false; });
  EXPECT_TRUE(outcome.has_value()) << outcome.error().description();
  return outcome.value_or(Engine::Outcome{});
}

// 40000 bytes is nine full 4096-byte pieces and a 3136-byte tail, all readable. The map therefore
// ends as one readable run, with the pass counter at 3 and the retry cursor at the end.
TEST(ProtectiveCopyEngineTest, CleanCardCopiesInPassOne) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(40000, 7);
  auto package = newPackage(dir, manifestFor(card.size()));
  auto engine = engineFor(MemoryReader::make(card), package);
  std::vector<Engine::Progress> reports;
  const auto outcome = runToEnd(engine, &reports);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(outcome));
  const auto map = package->currentMap();
  EXPECT_EQ(map.runs, (std::vector<MapRun>{{0, 40000, State::readable}}));
  EXPECT_EQ(map.copyPass, 3u);
  EXPECT_EQ(map.retryCursor, 40000u);
  EXPECT_EQ(testing::readFile(package->packageURL() / "payload.kestrunedata"), card);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().currentOffset, 4096u);  // the first piece is reported at once
  EXPECT_EQ(reports.back().currentOffset, 40000u);
  EXPECT_EQ(reports.back().pass, 2);
  EXPECT_EQ(reports.back().bytesAttempted, 40000u);

  // A finished copy returns at once, reading nothing.
  auto scripted = ScriptedReader::make(MemoryReader::make(card));
  auto again = engineFor(scripted, package);
  EXPECT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(again)));
  EXPECT_EQ(scripted->callCount(), 0u);
}

TEST(ProtectiveCopyEngineTest, FailedPieceIsRetriedInSmallPiecesAndShortPiecesSplit) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(32768, 3);
  auto package = newPackage(dir, manifestFor(card.size()));
  // Piece [8192, 12288) fails in big pieces; [9216, 10240) fails for good; [20480, ...) reads
  // half of its piece.
  auto retry = std::make_shared<ReadsOnRetry>(MemoryReader::make(card), 8192, 12288, 1024);
  auto scripted = ScriptedReader::make(retry);
  // The short piece's rest stays unreadable on retry too.
  scripted->onRange(9216, 10240, ScriptedReader::Fail{kBad})
      .onCall(6, ScriptedReader::ShortRead{2048})
      .onRange(22528, 24576, ScriptedReader::Fail{kBad});
  // The short read on call 6 lands on the piece at 20480, the sixth 4096-byte piece read. That
  // piece's unread half [22528, 24576) and the failed piece at 8192 are later read in pieces of at
  // most 1024 bytes. Of those, only [9216, 10240) and both halves of [22528, 24576) fail.
  auto engine = engineFor(scripted, package);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
  const auto map = package->currentMap();
  EXPECT_EQ(map.runs, (std::vector<MapRun>{{0, 9216, State::readable},
                                           {9216, 10240, State::unreadable},
                                           {10240, 22528, State::readable},
                                           {22528, 24576, State::unreadable},
                                           {24576, 32768, State::readable}}));
  auto payload = testing::readFile(package->packageURL() / "payload.kestrunedata");
  for (std::size_t i = 0; i < card.size(); ++i) {
    // Bytes the map calls unreadable must read back as zero in the payload.
    const bool bad = (i >= 9216 && i < 10240) || (i >= 22528 && i < 24576);
    ASSERT_EQ(payload[i], bad ? 0 : card[i]) << i;
  }
}

TEST(ProtectiveCopyEngineTest, PauseStoresTheMapAndAMismatchStopsTheCopy) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(16384, 1);
  auto package = newPackage(dir, manifestFor(card.size()));
  auto engine = engineFor(MemoryReader::make(card), package);
  int reports = 0;
  // The pause callback answers true at once, so the run pauses after a single progress report and
  // stores a map equal to a fresh one with nothing read.
  auto paused = engine.run([&](const Engine::Progress&) { ++reports; }, [] { return true; });
  ASSERT_TRUE(paused.has_value());
  EXPECT_TRUE(std::holds_alternative<Engine::Paused>(*paused));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(package->currentMap(), ProtectiveCopyMap::fresh(card.size(), 1024));

  auto mismatch = engineFor(MemoryReader::make(card), package);
  // Overwrites byte 8200 of the payload right after the piece at 8192 is written, so checking that
  // piece fails. The two pieces before it stay readable and everything after it stays untried.
  mismatch.setAfterWriteHook([](int fd, std::uint64_t offset, std::int64_t) {
    if (offset == 8192) {
      const std::uint8_t other = 0xEE;
      ASSERT_EQ(::pwrite(fd, &other, 1, 8200), 1);
    }
  });
  auto failed = mismatch.run({}, [] { return false; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error(Error::VerificationFailed{8192}));
  EXPECT_EQ(package->currentMap().runs,
            (std::vector<MapRun>{{0, 8192, State::readable}, {8192, 16384, State::untried}}));

  // A reader made with 999 as its second argument is refused for its size, while one made with 0
  // is not.
  auto wrongSize = engineFor(MemoryReader::make(card, 999), package);
  EXPECT_EQ(wrongSize.run({}, [] { return false; }).error(), Error(Error::SourceSizeMismatch{}));
  auto unknownSize = engineFor(MemoryReader::make(card, 0), package);
  EXPECT_TRUE(unknownSize.run({}, [] { return false; }).has_value());
}

TEST(ProtectiveCopyEngineTest, WorkingMapNeverPassesTheRunLimit) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(64 * 512, 5);
  // 32768 bytes in 512-byte units, with every other 512-byte block from 512 on failing, gives 64
  // alternating runs if kept apart. These must be merged to stay within the limit of 9. The last
  // block, at 32256, fails, so the last run ends unreadable at the card's end.
  auto package = newPackage(dir, manifestFor(card.size(), 512, 512, 512));
  auto scripted = ScriptedReader::make(MemoryReader::make(card));
  for (std::uint64_t at = 512; at < card.size(); at += 1024)
    scripted->onRange(at, at + 512, ScriptedReader::Fail{kBad});
  Engine::Environment environment;
  environment.mapRunLimit = 9;
  auto engine = engineFor(scripted, package, 64 * 1024 * 1024, environment);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
  const auto map = package->currentMap();
  EXPECT_LE(map.runs.size(), 9u);
  EXPECT_EQ(map.runs.back(), (MapRun{map.runs.back().start, card.size(), State::unreadable}));
  // A reopened package must load the same capped map.
  EXPECT_EQ(ProtectiveCopyPackage::open(package->packageURL()).value()->currentMap(), map);
  auto payload = testing::readFile(package->packageURL() / "payload.kestrunedata");
  // Whatever merging the limit forced, every range still marked readable must hold the card's own
  // bytes.
  for (const auto& range : map.ranges(State::readable))
    EXPECT_TRUE(std::equal(card.begin() + static_cast<std::ptrdiff_t>(range.lower),
                           card.begin() + static_cast<std::ptrdiff_t>(range.upper),
                           payload.begin() + static_cast<std::ptrdiff_t>(range.lower)));
}

TEST(ProtectiveCopyEngineTest, HangingCardStallsQuicklyAndKeepsPendingPiecesUntried) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(32768, 9);
  auto package = newPackage(dir, manifestFor(card.size()));
  auto gate = Gate::make();
  auto scripted = ScriptedReader::make(MemoryReader::make(card));
  // Every read from 8192 onward is held at the gate for the whole run.
  scripted->onRange(8192, 32768, ScriptedReader::Block{gate});
  {
    // The held pieces time out whatever the time-out; the first piece must be read within it,
    // so it leaves a loaded machine room to read it.
    Engine engine(scripted, package, 1.0, 2, 0.2, 64 * 1024 * 1024);
    // The card never lets go while the engine runs, so ending at all is what is tested; the
    // bound only catches a wait for the card, far above the few seconds the limits allow even
    // on a loaded machine.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = engine.run({}, [] { return false; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), Error(Error::SourceStalled{}));
    EXPECT_EQ(engine.watchdog().strandedReads(), 2);
  }
  // The two timed-out pieces were only pending: the stored map leaves them to be retried.
  EXPECT_EQ(package->currentMap().runs,
            (std::vector<MapRun>{{0, 8192, State::readable}, {8192, 32768, State::untried}}));
  // The stuck reads finish on their own once the card lets go; the engine is long gone.
  ASSERT_TRUE(gate->waitForWaiting(2));
  gate->open();
}

// The next piece is read while the current one is written and checked: each piece is still
// read once, in order, and only verified pieces reach the map.
TEST(ProtectiveCopyEngineTest, ReadAheadReadsEachPieceOnceAndNeverRunsAheadOfTheMap) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(32768, 4);
  {
    auto package = newPackage(dir, manifestFor(card.size()), "clean.kestrunecopy");
    auto scripted = ScriptedReader::make(MemoryReader::make(card));
    auto engine = engineFor(scripted, package);
    ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
    std::vector<ScriptedReader::Call> expected;
    // Eight calls, numbered from 1, each of 4096 bytes at successive offsets: no piece is read
    // twice or out of order.
    for (std::uint64_t at = 0; at < card.size(); at += 4096) expected.push_back({at / 4096 + 1, at, 4096});
    EXPECT_EQ(scripted->calls(), expected);
    EXPECT_EQ(testing::readFile(package->packageURL() / "payload.kestrunedata"), card);
  }

  // Paused before the third piece, whose read was already started: it came back (or is
  // stuck in the card) but is not in the map, and a stuck one is counted as stranded.
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck" : "returned");
    auto package = newPackage(dir, manifestFor(card.size()), stuck ? "stuck.kestrunecopy" : "back.kestrunecopy");
    auto gate = Gate::make();
    auto scripted = ScriptedReader::make(MemoryReader::make(card));
    if (stuck) scripted->onRange(8192, 12288, ScriptedReader::Block{gate});
    std::int64_t stranded = -1;
    {
      Engine engine(scripted, package, 0.05, 8, 60.0, 64 * 1024 * 1024);
      int asked = 0;
      // The pause callback answers true on its third asking. The read of the third piece has
      // started by then, as the call count of 3 shows.
      auto outcome = engine.run({}, [&] { return ++asked == 3; });
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(std::holds_alternative<Engine::Paused>(*outcome));
      stranded = engine.watchdog().strandedReads();
    }
    EXPECT_EQ(scripted->callCount(), 3u);
    // Only a read still held at the gate when the engine ends counts as stranded.
    EXPECT_EQ(stranded, stuck ? 1 : 0);
    const std::vector<MapRun> runs{{0, 8192, State::readable}, {8192, 32768, State::untried}};
    // Both the in-memory and the stored map hold only the two verified pieces. The third read,
    // whether it returned or not, is left untried.
    EXPECT_EQ(package->currentMap().runs, runs);
    EXPECT_EQ(ProtectiveCopyPackage::open(package->packageURL()).value()->currentMap().runs, runs);
    if (stuck) {
      // The held read is released only once it is at the gate, so its thread can finish.
      ASSERT_TRUE(gate->waitForWaiting(1));
      gate->open();
    }
  }
}

// On a slow card the map is stored every five seconds, so a crash loses at most that much
// work; between stores the stored map stays as it was.
TEST(ProtectiveCopyEngineTest, MapIsStoredEveryFiveSecondsOfCopying) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(40000, 8);
  auto package = newPackage(dir, manifestFor(card.size()));
  auto clock = std::make_shared<FakeClock>();
  Engine::Environment environment;
  environment.clock = clock;
  auto engine = engineFor(MemoryReader::make(card), package, 64 * 1024 * 1024, environment);
  // Each piece of 4096 bytes takes two seconds; the stored map is read after each piece.
  std::vector<std::uint64_t> storedReadable;
  const auto outcome = engine.run(
      [&](const Engine::Progress& progress) {
        // Only pass-one reports advance the clock, two seconds per piece; reports from any later
        // pass leave it alone.
        if (progress.pass != 1) return;
        storedReadable.push_back(package->currentMap().summary().readableBytes);
        clock->advance(std::chrono::seconds(2));
      },
      [] { return false; });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(*outcome));
  // Stores after the pieces that end at 6, 12 and 18 seconds of copying (pieces 4, 7 and 10).
  EXPECT_EQ(storedReadable, (std::vector<std::uint64_t>{0, 0, 0, 16384, 16384, 16384, 28672, 28672, 28672, 40000}));
}

TEST(ProtectiveCopyEngineTest, EarlyWriteOutIsAskedForEachPieceAndItsRefusalChangesNothing) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(10000, 6);
  auto operations = ProtectiveCopyOperations::live();
  std::vector<std::pair<off_t, off_t>> asked;
  // Every early write-out request fails with EIO and is recorded. There is one per piece: 10000
  // bytes gives pieces at 0 and 4096 and a 1808-byte tail at 8192.
  operations.syncFileRange = [&](int, off_t offset, off_t count, unsigned int) {
    asked.emplace_back(offset, count);
    errno = EIO;
    return -1;
  };
  auto package =
      ProtectiveCopyPackage::create(destinationAt(dir.path()), "c.kestrunecopy", manifestFor(card.size()), operations)
          .value();
  auto engine = engineFor(MemoryReader::make(card), package);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
  EXPECT_EQ(asked, (std::vector<std::pair<off_t, off_t>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
  // The refused requests leave the map and payload as a clean copy would.
  EXPECT_EQ(package->currentMap().runs, (std::vector<MapRun>{{0, 10000, State::readable}}));
  EXPECT_EQ(testing::readFile(package->packageURL() / "payload.kestrunedata"), card);
}

TEST(BoundedWatchdogTest, StartedReadsTimeOutLikePlainOnesAndWaitBehindStrandedOnes) {
  auto gate = Gate::make();
  auto scripted = ScriptedReader::make(MemoryReader::make(Bytes{1, 2, 3, 4}));
  scripted->onCall(1, ScriptedReader::Block{gate});
  // The first read times out because it is held at the gate, whatever the time-out; the later
  // ones must finish within it, so it leaves a loaded machine room to run them.
  auto watchdog = std::make_shared<BoundedWatchdog>(scripted, 0.25, 1, 5.0);
  // Call 1 is held at the gate, so finishing it gives readTimedOut and leaves one stranded read.
  auto started = watchdog->startIfUnblocked(0, 4);
  ASSERT_TRUE(started.has_value());
  auto timedOut = watchdog->finish(std::move(*started));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(std::get<BlockReaderError>(timedOut.error()), BlockReaderError::readTimedOut());
  EXPECT_EQ(watchdog->strandedReads(), 1);
  // The stranded read fills the limit: nothing is started, and nothing waits here. Timing out
  // does not mean the queue has reached the reader yet: wait until the read is at the gate.
  EXPECT_FALSE(watchdog->startIfUnblocked(0, 4).has_value());
  ASSERT_TRUE(gate->waitForWaiting(1));
  // The refused start never reached the reader, which has seen only the held call.
  EXPECT_EQ(scripted->callCount(), 1u);

  std::thread release([&] {
    // The held call is already waiting, so this opens the gate at once. read(1, 2) must first wait
    // behind the stranded read and then pass through.
    gate->waitForWaiting(1);
    gate->open();
  });
  EXPECT_EQ(watchdog->read(1, 2).value(), Bytes({2, 3}));
  release.join();
  // The stranded read returning brings the count back to 0, so a new start is allowed again.
  EXPECT_EQ(watchdog->strandedReads(), 0);
  auto next = watchdog->startIfUnblocked(2, 2);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(watchdog->finish(std::move(*next)).value(), Bytes({3, 4}));
}

TEST(BoundedWatchdogTest, ReadsPassThroughAndTimedOutReadsAreCountedUntilTheyReturn) {
  auto gate = Gate::make();
  auto scripted = ScriptedReader::make(MemoryReader::make(Bytes{1, 2, 3, 4}));
  scripted->onCall(2, ScriptedReader::Block{gate}).onCall(3, ScriptedReader::Fail{kBad});
  // The held read times out whatever the time-out; the first must pass within it, so it leaves a
  // loaded machine room to run it.
  auto watchdog = std::make_shared<BoundedWatchdog>(scripted, 1.0, 1, 5.0);
  // Call 1 passes through; call 2 is held and times out, leaving one stranded read.
  EXPECT_EQ(watchdog->read(1, 2).value(), Bytes({2, 3}));
  auto timedOut = watchdog->read(0, 4);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(std::get<BlockReaderError>(timedOut.error()), BlockReaderError::readTimedOut());
  EXPECT_EQ(watchdog->strandedReads(), 1);
  // The next read waits for the stranded one; releasing it lets the read go on.
  std::thread release([&] {
    gate->waitForWaiting(1);
    gate->open();
  });
  // This read waits for the stranded one, then runs as call 3 and gets the scripted failure, which
  // is passed on unchanged.
  auto failed = watchdog->read(0, 4);
  release.join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(std::get<BlockReaderError>(failed.error()), kBad);
  EXPECT_EQ(watchdog->strandedReads(), 0);
}

// ---------------------------------------------------------------------------------------------
// End to end over a FAT32 card made with mtools

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kKiB = 1024;

// Reads bytes straight from the card image file, for comparison with what the package returns.
struct CardFixture {
  fs::path image;
  Bytes bytesOf(std::uint64_t at, std::size_t count) const {
    Bytes out(count);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    return out;
  }
};

// Whole files of hundreds of MiB, read in one call.
Bytes readWhole(const fs::path& path) {
  Bytes out(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  EXPECT_TRUE(in.good()) << path;
  return out;
}

// Wraps a read-only descriptor on the image file in a DescriptorReader of the file's size.
std::shared_ptr<BlockReader> openImage(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return std::make_shared<DescriptorReader>(fd, fs::file_size(path), true, 1);
}

// One 1 MiB area that reads in retry pieces, two 100 KiB areas that never read, all inside
// the photos' data.
constexpr ByteRange kRetryArea{5 * kMiB, 6 * kMiB};
// The bad areas start 1000 and 3000 bytes past a 64 KiB boundary, so the map's unreadable ranges
// come out wider; see outTo64KiB.
constexpr ByteRange kBadA{7 * kMiB + 512 * kKiB + 1000, 7 * kMiB + 612 * kKiB + 1000};
constexpr ByteRange kBadB{9 * kMiB + 512 * kKiB + 3000, 9 * kMiB + 612 * kKiB + 3000};

std::shared_ptr<ScriptedReader> failingCard(const fs::path& image) {
  // Reads over 64 KiB that touch the retry area fail, so that area is copied only by retries of at
  // most 64 KiB. The two bad areas fail at any size.
  auto retry = std::make_shared<ReadsOnRetry>(openImage(image), kRetryArea.lower, kRetryArea.upper,
                                              static_cast<std::int64_t>(64 * kKiB));
  auto scripted = ScriptedReader::make(retry);
  scripted->onRange(kBadA.lower, kBadA.upper, ScriptedReader::Fail{kBad})
      .onRange(kBadB.lower, kBadB.upper, ScriptedReader::Fail{kBad});
  return scripted;
}

ByteRange outTo64KiB(ByteRange range) {
  // Rounds lower down and upper up to multiples of 65536. kBadA, [7865320, 7967720), becomes
  // [7864320, 7995392), which is two 64 KiB blocks.
  return {range.lower / (64 * kKiB) * (64 * kKiB), (range.upper + 64 * kKiB - 1) / (64 * kKiB) * (64 * kKiB)};
}

ProtectiveCopyManifest appManifest(std::uint64_t size) {
  // Manifest with 1 MiB and 64 KiB sizes, plus the UUID that the resume check is later given.
  auto manifest = manifestFor(size, kMiB, 64 * kKiB, 64 * kKiB);
  manifest.sourceMediaUUID = "CARD-UUID";
  return manifest;
}

TEST(ProtectiveCopyEndToEndTest, FailingFat32CardIsCopiedReadAndExported) {
  TempDir dir;
  const int made = testing::makeCopyCard(dir / "card", 256);
  if (made == 77) GTEST_SKIP() << "mtools missing";
  ASSERT_EQ(made, 0);
  const fs::path image = dir / "card" / "card.img";
  const std::uint64_t size = fs::file_size(image);
  auto package = newPackage(dir, appManifest(size));
  auto engine = engineFor(failingCard(image), package);
  bool sawSparse = false;
  int pieces = 0;
  // On the 20th pause check, the payload's allocated blocks of 512 bytes must total under half the
  // card size, showing the unwritten part takes no space.
  auto outcome = engine.run({}, [&] {
    if (++pieces == 20) {
      struct stat info {};
      ::stat((package->packageURL() / "payload.kestrunedata").c_str(), &info);
      sawSparse = static_cast<std::uint64_t>(info.st_blocks) * 512 < size / 2;
    }
    return false;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().description();
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(*outcome));
  EXPECT_TRUE(sawSparse);

  const auto map = package->currentMap();
  EXPECT_EQ(map.copyPass, 3u);
  // Only the two bad areas, each widened to 64 KiB boundaries, stay unreadable; the retry area
  // ends fully readable.
  EXPECT_EQ(map.ranges(State::unreadable), (std::vector<ByteRange>{outTo64KiB(kBadA), outTo64KiB(kBadB)}));
  EXPECT_EQ(map.summary().untriedBytes, 0u);
  const fs::path mapFile = package->packageURL() / "map.bin";
  // The stored map file holds 76 fixed bytes plus 17 bytes per run, and parses back to the same
  // map.
  EXPECT_EQ(fs::file_size(mapFile), 76 + 17 * map.runs.size());
  EXPECT_EQ(ProtectiveCopyMap::fromSerialized(testing::readFile(mapFile)).value(), map);

  // What the copy holds is the card, with zeros where the card could not be read.
  const auto expectedAt = [&](std::uint64_t at, std::size_t count) {
    Bytes bytes = CardFixture{image}.bytesOf(at, count);
    for (const auto& bad : map.ranges(State::unreadable))
      for (std::uint64_t i = std::max(at, bad.lower); i < std::min<std::uint64_t>(at + count, bad.upper); ++i)
        bytes[i - at] = 0;
    return bytes;
  };
  auto reader = package->makeReader().value();
  // The first 12 MiB, read in 1 MiB steps, covers the retry area and both bad areas.
  for (std::uint64_t at = 0; at < 12 * kMiB; at += kMiB) {
    EXPECT_EQ(reader->read(at, static_cast<std::int64_t>(kMiB)).value(), expectedAt(at, kMiB)) << at;
  }
  // Guards the zero check: the card's own bytes at kBadA are not already zero.
  EXPECT_NE(expectedAt(kBadA.lower, 16), CardFixture{image}.bytesOf(kBadA.lower, 16));

  fs::create_directory(dir / "export");
  std::vector<std::uint64_t> written;
  // Export reports progress from 0 up to the full size. The image must match the card, with the
  // unreadable ranges zeroed.
  auto exported = Engine::exportRawImage(
      *package, destinationAt(dir / "export"), "card.img",
      [&](std::uint64_t done, std::uint64_t) { written.push_back(done); }, [] { return false; });
  ASSERT_TRUE(exported.has_value()) << exported.error().description();
  ASSERT_TRUE(exported->has_value());
  EXPECT_EQ(**exported, dir / "export" / "card.img");
  EXPECT_EQ(written.front(), 0u);
  EXPECT_EQ(written.back(), size);
  const Bytes exportedBytes = readWhole(dir / "export" / "card.img");
  ASSERT_EQ(exportedBytes.size(), size);
  Bytes expected = readWhole(image);
  for (const auto& range : map.ranges(State::unreadable))
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(range.lower),
              expected.begin() + static_cast<std::ptrdiff_t>(range.upper), 0);
  EXPECT_TRUE(exportedBytes == expected);
}

TEST(ProtectiveCopyEndToEndTest, PulledCardPausesAndResumesToTheSameMap) {
  TempDir dir;
  const int made = testing::makeCopyCard(dir / "card", 40);
  if (made == 77) GTEST_SKIP() << "mtools missing";
  ASSERT_EQ(made, 0);
  const fs::path image = dir / "card" / "card.img";
  const std::uint64_t size = fs::file_size(image);

  // A reference copy run without interruption gives the map that the resumed copy must end with.
  auto reference = newPackage(dir, appManifest(size), "ref.kestrunecopy");
  auto uninterrupted = engineFor(failingCard(image), reference, 4 * kMiB);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(uninterrupted)));

  auto package = newPackage(dir, appManifest(size), "pulled.kestrunecopy");
  auto pulled = failingCard(image);
  // From call 16 on, every read fails as if the card were gone. The run stops with
  // SourceUnavailable and a stored pass-1 map that still has untried bytes.
  pulled->onCalls(16, UINT64_MAX, ScriptedReader::Fail{BlockReaderError::readFailed("no medium")});
  auto first = engineFor(pulled, package, 4 * kMiB);
  auto outcome = first.run({}, [] { return false; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), Error(Error::SourceUnavailable{}));
  const auto stored = ProtectiveCopyPackage::open(package->packageURL()).value()->currentMap();
  EXPECT_EQ(stored.copyPass, 1u);
  EXPECT_GT(stored.summary().untriedBytes, 0u);
  for (const auto& range : stored.ranges(State::unreadable)) EXPECT_LT(range.upper, 15 * kMiB);

  // The card is back: the check passes and the copy ends where an uninterrupted one did.
  auto reopened = ProtectiveCopyPackage::open(package->packageURL()).value();
  auto card = failingCard(image);
  // The reopened package matches a new source of the same size and UUID, so the copy can resume,
  // and the second run must reach the reference map.
  EXPECT_EQ(Engine::verifyResumable(*reopened, card, "CARD-UUID", size, 8, 4.0), Engine::ResumeCheck::matches);
  auto second = engineFor(card, reopened, 4 * kMiB);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(second)));
  EXPECT_EQ(reopened->currentMap(), reference->currentMap());
}

// The filesystem walk over a copy: a scan of a package must find what a scan of the card
// finds, since a scan runs on the package once the card has gone.

std::optional<FilesystemCatalog> listingOf(std::shared_ptr<BlockReader> reader) {
  // Only a scan that produced a catalog is returned; any other result gives nullopt.
  auto outcome = FilesystemWalker::scan(std::move(reader), FilesystemScanner::Options{FixedTimeZone::make(0), true},
                                        [] { return true; });
  if (!outcome || outcome->which != FilesystemScanner::Outcome::Case::catalog) return std::nullopt;
  return outcome->catalog;
}

std::string pathOf(const FilesystemRecord& record) {
  std::string path;
  // Joins folder names with '/' before the file name, as in DCIM/100CARD/IMG_0001.JPG.
  for (const auto& folder : record.folder) path += folder + "/";
  return path + record.name;
}

bool touches(const FilesystemRecord& record, const std::vector<ByteRange>& ranges) {
  // True when any extent overlaps any range as half-open intervals; an extent that only touches a
  // range's edge does not count.
  for (const auto& extent : record.extents)
    for (const auto& range : ranges)
      if (extent.offset < range.upper && range.lower < extent.offset + extent.length) return true;
  return false;
}

TEST(ProtectiveCopyListingTest, CleanCopyListsTheSameFilesAsTheCard) {
  TempDir dir;
  const int made = testing::makeCopyCard(dir / "card", 40);
  if (made == 77) GTEST_SKIP() << "mtools missing";
  ASSERT_EQ(made, 0);
  const fs::path image = dir / "card" / "card.img";
  auto package = newPackage(dir, appManifest(fs::file_size(image)));
  auto engine = engineFor(openImage(image), package);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
  ASSERT_TRUE(package->currentMap().ranges(State::unreadable).empty());

  const auto card = listingOf(openImage(image));
  const auto copy = listingOf(package->makeReader().value());
  ASSERT_TRUE(card.has_value());
  ASSERT_TRUE(copy.has_value());
  // Guards against two equally empty or cut-short walks passing as a match.
  EXPECT_FALSE(card->truncated());
  std::vector<std::string> photos;
  for (const auto& record : card->records())
    if (record.listing == FilesystemRecord::Listing::live && !record.extents.empty()) photos.push_back(pathOf(record));
  EXPECT_EQ(photos, (std::vector<std::string>{"DCIM/100CARD/IMG_0001.JPG", "DCIM/100CARD/IMG_0002.JPG",
                                              "DCIM/100CARD/IMG_0003.JPG"}));

  // Records must match one for one and in order, and then the catalogs must match as a whole.
  ASSERT_EQ(copy->records().size(), card->records().size());
  for (std::size_t i = 0; i < card->records().size(); ++i)
    EXPECT_TRUE(copy->records()[i] == card->records()[i]) << pathOf(card->records()[i]);
  EXPECT_TRUE(*copy == *card);
}

TEST(ProtectiveCopyListingTest, FilesClearOfUnreadableAreasListTheSameAfterAFailingCopy) {
  TempDir dir;
  // The bad areas lie inside the photos' data only on a card this large.
  const int made = testing::makeCopyCard(dir / "card", 256);
  if (made == 77) GTEST_SKIP() << "mtools missing";
  ASSERT_EQ(made, 0);
  const fs::path image = dir / "card" / "card.img";
  auto package = newPackage(dir, appManifest(fs::file_size(image)));
  auto engine = engineFor(failingCard(image), package);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
  const auto unreadable = package->currentMap().ranges(State::unreadable);
  ASSERT_FALSE(unreadable.empty());

  const auto card = listingOf(openImage(image));
  const auto copy = listingOf(package->makeReader().value());
  ASSERT_TRUE(card.has_value());
  ASSERT_TRUE(copy.has_value());
  std::vector<std::string> clear;
  std::vector<std::string> hit;
  for (const auto& record : card->records()) {
    if (touches(record, unreadable)) {
      hit.push_back(pathOf(record));
      continue;
    }
    clear.push_back(pathOf(record));
    // Each file clear of the unreadable ranges must appear in the copy under the same path and
    // listing kind, with an equal record.
    const auto same = std::find_if(copy->records().begin(), copy->records().end(), [&](const FilesystemRecord& r) {
      return pathOf(r) == pathOf(record) && r.listing == record.listing;
    });
    ASSERT_NE(same, copy->records().end()) << pathOf(record);
    EXPECT_TRUE(*same == record) << pathOf(record);
  }
  // Without both kinds of file the check above would prove nothing about the bad areas.
  EXPECT_FALSE(hit.empty());
  EXPECT_NE(std::find(clear.begin(), clear.end(), "DCIM/100CARD/IMG_0001.JPG"), clear.end());
}

// A card that differs from the original at one byte.
class ChangedByte final : public BlockReader {
 public:
  ChangedByte(std::shared_ptr<BlockReader> inner, std::uint64_t at) : inner_(std::move(inner)), at_(at) {}
  std::uint64_t length() const override { return inner_->length(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    auto bytes = inner_->read(at, count);
    // Flips bits of the one byte at at_ with 0x5A whenever it lies inside the bytes returned;
    // failed reads pass through unchanged.
    if (bytes && at <= at_ && at_ < at + bytes->size()) (*bytes)[at_ - at] ^= 0x5A;
    return bytes;
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  std::shared_ptr<BlockReader> inner_;
  std::uint64_t at_;
};

TEST(ProtectiveCopyResumeTest, ChecksSizeUuidAndSampledContent) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(1 << 20, 11);
  auto manifest = manifestFor(card.size(), 65536, 4096, 4096);
  manifest.sourceMediaUUID = "U1";
  auto package = newPackage(dir, manifest);
  auto source = MemoryReader::make(card);
  using Check = Engine::ResumeCheck;
  // Nothing readable yet: only the size and UUID tests apply.
  EXPECT_EQ(Engine::verifyResumable(*package, source, "U1", card.size(), 8, 1.0), Check::matches);
  EXPECT_EQ(Engine::verifyResumable(*package, source, "U2", card.size(), 8, 1.0), Check::uuidMismatch);
  EXPECT_EQ(Engine::verifyResumable(*package, source, std::nullopt, card.size(), 8, 1.0), Check::matches);
  EXPECT_EQ(Engine::verifyResumable(*package, source, "U1", card.size() + 1, 8, 1.0), Check::sizeMismatch);
  EXPECT_EQ(Engine::verifyResumable(*package, MemoryReader::make(card, 5), "U1", card.size(), 8, 1.0),
            Check::sizeMismatch);

  auto engine = engineFor(source, package);
  ASSERT_TRUE(std::holds_alternative<Engine::Completed>(runToEnd(engine)));
  // One 1 MiB readable range: samples of 64 KiB at every 131,072 bytes.
  auto counted = ScriptedReader::make(source);
  EXPECT_EQ(Engine::verifyResumable(*package, counted, "U1", card.size(), 8, 1.0), Check::matches);
  std::vector<std::uint64_t> offsets;
  for (const auto& call : counted->calls()) offsets.push_back(call.at);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 131072, 262144, 393216, 524288, 655360, 786432, 917504}));

  // Byte 262244 lies in the sample at 262144, so changing it is caught. Byte 200000 falls in the
  // gap between the sample ending at 196608 and the one starting at 262144.
  EXPECT_EQ(
      Engine::verifyResumable(*package, std::make_shared<ChangedByte>(source, 262144 + 100), "U1", card.size(), 8, 1.0),
      Check::contentMismatch);
  EXPECT_EQ(Engine::verifyResumable(*package, std::make_shared<ChangedByte>(source, 200000), "U1", card.size(), 8, 1.0),
            Check::matches);  // not sampled
  auto failing = ScriptedReader::make(source);
  // The third sample read fails, which is reported as an unreadable sample rather than a content
  // mismatch.
  failing->onCall(3, ScriptedReader::Fail{kBad});
  EXPECT_EQ(Engine::verifyResumable(*package, failing, "U1", card.size(), 8, 1.0), Check::unreadableSample);
}

TEST(ProtectiveCopyExportTest, RefusesBadNamesAndExistingFilesAndCleansUpAfterItself) {
  TempDir dir;
  const Bytes card = testing::patternedBytes(10 * 1024 * 1024, 2);
  auto package = newPackage(dir, manifestFor(card.size(), 65536, 4096, 4096));
  auto engine = engineFor(MemoryReader::make(card), package);
  runToEnd(engine);
  fs::create_directory(dir / "out");
  const auto destination = destinationAt(dir / "out");
  const auto never = [] { return false; };
  // An empty name, '.', '..', a name with a slash, an embedded NUL and 256 characters are each
  // refused as invalid.
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_EQ(Engine::exportRawImage(*package, destination, name, {}, never).error(), Error(Error::InvalidFileName{}));
  }
  { std::ofstream(dir / "out" / "taken.img") << "keep"; }
  // An existing file is refused and keeps its own 4 bytes.
  EXPECT_EQ(Engine::exportRawImage(*package, destination, "taken.img", {}, never).error(),
            Error(Error::ExportDestinationExists{}));
  EXPECT_EQ(fs::file_size(dir / "out" / "taken.img"), 4u);

  // Cancelled after the first piece: the partial image goes.
  int asked = 0;
  // The cancel callback answers true on its second asking. The result holds no path and no partial
  // image remains.
  auto cancelled = Engine::exportRawImage(*package, destination, "x.img", {}, [&] { return ++asked == 2; });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_FALSE(fs::exists(dir / "out" / "x.img"));

  // Something else put in the image's place is never removed.
  auto swapped = Engine::exportRawImage(*package, destination, "y.img", {}, [&] {
    // Once the image has bytes, it is replaced by another file and the export is cancelled; that
    // other file must survive the clean-up.
    if (fs::exists(dir / "out" / "y.img") && fs::file_size(dir / "out" / "y.img") > 0) {
      fs::remove(dir / "out" / "y.img");
      std::ofstream(dir / "out" / "y.img") << "theirs";
      return true;
    }
    return false;
  });
  ASSERT_TRUE(swapped.has_value());
  EXPECT_TRUE(fs::exists(dir / "out" / "y.img"));

  // A failed flush of the folder is reported and the image removed.
  auto operations = ProtectiveCopyOperations::live();
  struct stat folder {};
  ::stat((dir / "out").c_str(), &folder);
  // Only a flush of the output folder's own inode fails; flushes of other descriptors go through.
  operations.posix.fsync = [&](int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    if (info.st_ino == folder.st_ino) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  auto flushing = ProtectiveCopyPackage::open(package->packageURL(), operations).value();
  // The failure is reported with the text for EIO, and the image is removed.
  EXPECT_EQ(Engine::exportRawImage(*flushing, destination, "z.img", {}, never).error(),
            Error(Error::ExportFailed{kestrune::posix::errorText(EIO)}));
  EXPECT_FALSE(fs::exists(dir / "out" / "z.img"));
}

}  // namespace
}  // namespace kestrune
