#include "shared/watchdog_reader.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "shared/descriptor_reader.hpp"
#include "support/gate.hpp"
#include "support/memory_reader.hpp"
#include "support/scripted_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::Gate;
using testing::MemoryReader;
using testing::ScriptedReader;

// Long enough that a read that is not blocked always finishes in time, short enough that
// the tests which make a read time out stay quick.
constexpr double kShortTimeout = 0.25;
constexpr double kSafeTimeout = 30.0;

const std::string kTimedOutText =
    "The card stopped responding (read timed out). It may be failing or was disconnected.";

// Waits for a condition that background work will make true; the default limit is only a
// safety net against a hang.
bool eventually(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
  const auto limit = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens the gate when a test ends, however it ends, so no read stays blocked after it.
struct OpenAtExit {
  std::shared_ptr<Gate> gate;
  ~OpenAtExit() { gate->open(); }
};

TEST(WatchdogReader, ReadsThroughAndReportsTheInnerReadersProperties) {
  const Bytes data = testing::patternedBytes(10'000);
  auto inner = MemoryReader::make(data, 123'456, 512);
  auto queue = makeReadWatchdogQueue();
  EXPECT_EQ(queue->label(), "com.ambervale.thekestrune.readwatchdog");
  EXPECT_EQ(kReadWatchdogTimeoutSeconds, 15.0);

  WatchdogReader reader(inner, kSafeTimeout, queue);
  EXPECT_EQ(reader.inner(), inner);
  EXPECT_EQ(reader.length(), 123'456u);
  EXPECT_EQ(reader.readAlignment(), 512);
  EXPECT_EQ(reader.fileDescriptor(), std::nullopt);
  auto bytes = reader.read(9'990, 100);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Bytes(data.end() - 10, data.end()));
}

TEST(WatchdogReader, PassesTheInnerErrorOnUnchanged) {
  auto scripted = ScriptedReader::make(MemoryReader::make(Bytes(100)));
  scripted->onCall(1, ScriptedReader::Fail{BlockReaderError::readFailed("Input/output error")});
  scripted->onCall(2, ScriptedReader::Fail{BlockReaderError::unexpectedReadCount(512, 512, 17)});
  WatchdogReader reader(scripted, kSafeTimeout, makeReadWatchdogQueue());

  auto first = reader.read(0, 10);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), BlockReaderError::readFailed("Input/output error"));
  auto second = reader.read(512, 512);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), BlockReaderError::unexpectedReadCount(512, 512, 17));
}

TEST(WatchdogReader, ABlockedReadTimesOutAndALaterReadStillWorks) {
  const Bytes data = testing::patternedBytes(1000);
  auto gate = Gate::make();
  OpenAtExit release{gate};
  auto scripted = ScriptedReader::make(MemoryReader::make(data));
  scripted->onCall(1, ScriptedReader::Block{gate});
  WatchdogReader reader(scripted, kShortTimeout, makeReadWatchdogQueue());

  auto stuck = reader.read(0, 10);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), BlockReaderError::readTimedOut());
  EXPECT_EQ(stuck.error().description(), kTimedOutText);
  ASSERT_TRUE(gate->waitForWaiting(1));
  EXPECT_EQ(reader.strandedReads(), 1);

  auto later = reader.read(100, 10);  // the card answers again
  ASSERT_TRUE(later.has_value()) << later.error().description();
  EXPECT_EQ(*later, Bytes(data.begin() + 100, data.begin() + 110));

  gate->open();
  EXPECT_TRUE(eventually([&] { return reader.strandedReads() == 0; }));
  EXPECT_EQ(reader.refusedAtStrandedCap(), 0u);
}

TEST(WatchdogReader, RefusesReadsAtOnceWhileTheStrandedCapIsReached) {
  const Bytes data = testing::patternedBytes(1000);
  auto gate = Gate::make();
  OpenAtExit release{gate};
  auto scripted = ScriptedReader::make(MemoryReader::make(data));
  scripted->onEveryCall(ScriptedReader::Block{gate});
  WatchdogReader reader(scripted, kShortTimeout, makeReadWatchdogQueue());

  // Strand the most reads allowed, from parallel callers so the time-outs overlap.
  std::vector<std::thread> callers;
  std::vector<std::optional<BlockReadResult<Bytes>>> results(WatchdogReader::kMaxStrandedReads);
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = reader.read(i, 1); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), BlockReaderError::readTimedOut());
  }
  ASSERT_TRUE(gate->waitForWaiting(results.size()));
  EXPECT_EQ(reader.strandedReads(), WatchdogReader::kMaxStrandedReads);

  // The next read is refused without reaching the card.
  auto refused = reader.read(0, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BlockReaderError::readTimedOut());
  EXPECT_EQ(scripted->callCount(), results.size());
  EXPECT_EQ(reader.refusedAtStrandedCap(), 1u);

  // Once the stranded reads return, reads go through again.
  gate->open();
  ASSERT_TRUE(eventually([&] { return reader.strandedReads() == 0; }));
  auto bytes = reader.read(500, 4);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
  EXPECT_EQ(*bytes, Bytes(data.begin() + 500, data.begin() + 504));
  EXPECT_EQ(reader.refusedAtStrandedCap(), 1u);
}

// A source that holds the bytes of [0, residentEnd) already, as a descriptor does its cached
// pages; every other read goes to `inner`.
class PartlyResidentReader final : public BlockReader {
 public:
  PartlyResidentReader(std::shared_ptr<BlockReader> inner, Bytes data, std::uint64_t residentEnd)
      : inner_(std::move(inner)), data_(std::move(data)), residentEnd_(residentEnd) {}
  std::uint64_t length() const override { return inner_->length(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override { return inner_->read(at, count); }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }
  std::optional<Bytes> readWithoutWaiting(std::uint64_t at, std::int64_t count) override {
    if (count < 0 || at + static_cast<std::uint64_t>(count) > residentEnd_) return std::nullopt;
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(at),
                 data_.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::uint64_t>(count)));
  }

 private:
  const std::shared_ptr<BlockReader> inner_;
  const Bytes data_;
  const std::uint64_t residentEnd_;
};

TEST(WatchdogReader, BytesTheSourceHoldsAlreadyComeBackWithoutAWorkerUntilTheStrandedCap) {
  const Bytes data = testing::patternedBytes(4096, 9);
  auto gate = Gate::make();
  OpenAtExit release{gate};
  auto card = ScriptedReader::make(MemoryReader::make(data));
  card->onEveryCall(ScriptedReader::Block{gate});  // the card itself has stopped answering
  WatchdogReader reader(std::make_shared<PartlyResidentReader>(card, data, 2048), kShortTimeout,
                        makeReadWatchdogQueue());

  auto resident = reader.read(100, 50);
  ASSERT_TRUE(resident.has_value()) << resident.error().description();
  EXPECT_EQ(*resident, Bytes(data.begin() + 100, data.begin() + 150));
  EXPECT_EQ(reader.workerCount(), 0);
  EXPECT_EQ(card->callCount(), 0u);

  // A read the card must answer still goes to a worker and is bounded in time.
  auto stuck = reader.read(3000, 10);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), BlockReaderError::readTimedOut());
  EXPECT_EQ(card->callCount(), 1u);
  EXPECT_TRUE(reader.read(0, 2048).has_value());

  // Once the card counts as dead, every read is refused alike.
  std::vector<std::thread> callers;
  for (std::int64_t i = 1; i < WatchdogReader::kMaxStrandedReads; ++i) {
    callers.emplace_back([&, i] { (void)reader.read(2048 + static_cast<std::uint64_t>(i), 1); });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_EQ(reader.strandedReads(), WatchdogReader::kMaxStrandedReads);
  auto refused = reader.read(100, 50);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BlockReaderError::readTimedOut());
  EXPECT_EQ(reader.refusedAtStrandedCap(), 1u);
}

// The caller's buffer reaches the read that fills it, whether the bytes come from the system's
// cache on the caller's thread or from the card on a worker.
TEST(WatchdogReader, AHandedBackBufferIsFilledOnEitherPath) {
  const Bytes data = testing::patternedBytes(8192, 5);
  testing::TempDir folder;
  const auto path = folder.write("card.img", data);
  for (const bool resident : {true, false}) {
    SCOPED_TRACE(resident ? "resident" : "from the card");
    DescriptorReadOperations operations = DescriptorReadOperations::live();
    operations.preadWithoutWaiting = resident ? operations.pread : [](int, void*, std::size_t, off_t) -> ssize_t {
      return errno = EAGAIN, -1;
    };
    auto inner = std::make_shared<DescriptorReader>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), data.size(), true, 1,
                                                    operations);
    WatchdogReader reader(inner, kSafeTimeout, makeReadWatchdogQueue());
    Bytes buffer(8192, 0xEE);
    const auto* memory = buffer.data();
    const auto bytes = reader.read(1000, 3000, std::move(buffer));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
    EXPECT_EQ(*bytes, Bytes(data.begin() + 1000, data.begin() + 4000));
    EXPECT_EQ(bytes->data(), memory);
    EXPECT_EQ(reader.workerCount(), resident ? 0 : 1);
  }
}

TEST(WatchdogReader, AStrandedReadOutlivesTheReaderAndTheQueueAndKeepsTheInnerReaderAlive) {
  auto gate = Gate::make();
  OpenAtExit release{gate};
  std::weak_ptr<ScriptedReader> weakInner;
  {
    auto scripted = ScriptedReader::make(MemoryReader::make(Bytes(100, 7)));
    scripted->onEveryCall(ScriptedReader::Block{gate});
    weakInner = scripted;
    auto queue = makeReadWatchdogQueue();
    auto reader = std::make_shared<WatchdogReader>(scripted, kShortTimeout, queue);
    auto stuck = reader->read(0, 10);
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error(), BlockReaderError::readTimedOut());
    ASSERT_TRUE(gate->waitForWaiting(1));
  }  // reader, queue and every handle of the test on the inner reader are gone here

  EXPECT_FALSE(weakInner.expired()) << "the stranded read lost its reader";
  gate->open();
  EXPECT_TRUE(eventually([&] { return weakInner.expired(); }));
}

Bytes slice(const Bytes& data, std::uint64_t at, std::size_t count) {
  const auto begin = data.begin() + static_cast<std::ptrdiff_t>(at);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(count));
}

TEST(WatchdogReader, ReadsOneAfterAnotherShareOneWorkerThread) {
  // A scan makes thousands of reads; each must not cost a thread (nor the malloc arena a
  // new thread brings, which would keep freed chunk buffers of its own).
  const Bytes data = testing::patternedBytes(64 * 1024, 3);
  const auto queue = makeReadWatchdogQueue();
  WatchdogReader reader(MemoryReader::make(data), kSafeTimeout, queue);
  for (std::uint64_t i = 0; i < 500; ++i) {
    const std::uint64_t at = (i * 4099) % (data.size() - 64);
    auto bytes = reader.read(at, 64);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
    ASSERT_EQ(*bytes, slice(data, at, 64));
  }
  EXPECT_EQ(reader.workerCount(), 1);
  EXPECT_EQ(queue->threadCount(), 1);
}

TEST(WatchdogReader, AStrandedReadThatComesBackLateDisturbsNoLaterRead) {
  const Bytes data = testing::patternedBytes(4096, 5);
  auto gate = Gate::make();
  OpenAtExit release{gate};
  auto scripted = ScriptedReader::make(MemoryReader::make(data));
  scripted->onCall(1, ScriptedReader::Block{gate});
  WatchdogReader reader(scripted, kShortTimeout, makeReadWatchdogQueue());

  auto stuck = reader.read(0, 1000);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), BlockReaderError::readTimedOut());
  ASSERT_TRUE(gate->waitForWaiting(1));

  // While the stranded read holds its worker, the reads after it share one other worker.
  for (std::uint64_t at : {100u, 300u, 2000u}) {
    auto bytes = reader.read(at, 50);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
    EXPECT_EQ(*bytes, slice(data, at, 50));
  }
  EXPECT_EQ(reader.workerCount(), 2);

  // The stranded read returns its 1000 bytes into its own result only: every read after it,
  // whichever worker serves it, gets exactly its own bytes.
  gate->open();
  ASSERT_TRUE(eventually([&] { return reader.strandedReads() == 0; }));
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::uint64_t at = 1024 + i * 61;
    auto bytes = reader.read(at, 7);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
    EXPECT_EQ(*bytes, slice(data, at, 7));
  }
  EXPECT_LE(reader.workerCount(), 2);
  EXPECT_EQ(scripted->callCount(), 44u);
}

TEST(WatchdogReader, AReadNoWorkerTookInTimeIsWithdrawnWithoutReachingTheCard) {
  // A queue of one thread, held by a stranded read: the next read's worker cannot start.
  const Bytes data = testing::patternedBytes(1000);
  auto gate = Gate::make();
  OpenAtExit release{gate};
  auto scripted = ScriptedReader::make(MemoryReader::make(data));
  scripted->onCall(1, ScriptedReader::Block{gate});
  const auto queue = std::make_shared<ConcurrentQueue>("watchdog-one-thread", QualityOfService::unspecified, 1);
  WatchdogReader reader(scripted, kShortTimeout, queue);

  ASSERT_FALSE(reader.read(0, 10).has_value());
  ASSERT_TRUE(gate->waitForWaiting(1));
  auto waiting = reader.read(100, 10);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), BlockReaderError::readTimedOut());
  EXPECT_EQ(reader.strandedReads(), 1) << "a read that never started is not stranded";

  gate->open();
  ASSERT_TRUE(eventually([&] { return reader.strandedReads() == 0; }));
  auto later = reader.read(200, 10);
  ASSERT_TRUE(later.has_value()) << later.error().description();
  EXPECT_EQ(*later, slice(data, 200, 10));
  EXPECT_EQ(scripted->calls(), (std::vector<ScriptedReader::Call>{{1, 0, 10}, {2, 200, 10}}));
}

TEST(WatchdogReader, AnIdleWorkerLetsGoOfTheInnerReaderAsSoonAsTheReaderIsGone) {
  // The inner reader owns the card's descriptor: it must close with the reader, not when
  // the worker would have retired on its own.
  std::weak_ptr<BlockReader> weakInner;
  {
    auto inner = MemoryReader::make(Bytes(100, 7));
    weakInner = inner;
    WatchdogReader reader(std::move(inner), kSafeTimeout, makeReadWatchdogQueue());
    ASSERT_TRUE(reader.read(0, 10).has_value());
    EXPECT_EQ(reader.workerCount(), 1);
  }
  EXPECT_TRUE(eventually([&] { return weakInner.expired(); }, std::chrono::seconds(2)));
}

TEST(WatchdogReader, ConcurrentReadsEachGetTheirOwnResult) {
  const Bytes data = testing::patternedBytes(64 * 1024, 2);
  WatchdogReader reader(MemoryReader::make(data), kSafeTimeout, makeReadWatchdogQueue());

  std::vector<std::thread> callers;
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    callers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 50; ++i) {
        const std::uint64_t at = (t * 7919 + i * 1021) % data.size();
        auto bytes = reader.read(at, 300);
        const auto end = std::min<std::size_t>(data.size(), at + 300);
        if (!bytes || *bytes != Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                      data.begin() + static_cast<std::ptrdiff_t>(end))) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace kestrune
