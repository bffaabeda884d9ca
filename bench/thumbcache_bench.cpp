// Stores and loads of 256 x 256 thumbnail records through the disk cache, against a baseline of
// a plain write + fsync and a plain read of the same bytes measured in the same run; and the
// time the retired-folder cleaner takes to delete a folder of 10,000 cache files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.hpp"
#include "platform/uuid.hpp"
#include "thumbnails/thumbnail_cache_record.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace {

using kestrune::Bytes;
using kestrune::ThumbnailDiskCache;
using kestrune::Uuid;
namespace fs = std::filesystem;

// Times the disk thumbnail cache's store and load of one encoded 256 x 256 record with Google
// Benchmark in real time, next to a plain write plus fsync and a plain read of the same bytes. The
// cache gets an InlineQueue, so its queued work runs only when the benchmark drains it. Collector
// keeps each run's seconds per item under the run's name. After every benchmark has run, main
// looks those names up to print rates and ratios. Last, cleanerTime retires a folder of 10,000
// entries and times the work queued for the cleaner.
constexpr int kSide = 256;
// Each loop cycles through this many keys or file names, so after 512 iterations every store
// replaces an entry already on disk and every plain write truncates an existing file.
constexpr int kDistinctIds = 512;

// A queue that only collects tasks; nothing runs until drain is called on this thread, which lets
// the benchmark choose when cleanup work happens and count it.
class InlineQueue final : public kestrune::DispatchQueue {
 public:
  const std::string& label() const override { return label_; }
  void async(kestrune::Task task) override { tasks_.push_back(std::move(task)); }
  using DispatchQueue::async;
  // The delay is ignored, so delayed work runs at the next drain like any other task.
  void asyncAfter(kestrune::Duration, kestrune::Task task) override { async(std::move(task)); }
  // Runs tasks first in, first out until the deque is empty, so tasks queued by a running task
  // also run in the same call; the count it returns is what cleanerTime prints as work items.
  int drain() {
    int ran = 0;
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
      ++ran;
    }
    return ran;
  }

 private:
  std::string label_ = "bench.cleanup";
  std::deque<kestrune::Task> tasks_;
};

// Uses TMPDIR when it is set and not empty, otherwise /tmp; mkdtemp rewrites the XXXXXX in the
// string's own buffer, and any failure aborts the run.
fs::path makeBase() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-thumbcache-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Each byte is i * 31 truncated to 8 bits, so the pattern repeats every 256 bytes; the row stride
// of 4 * kSide means four bytes per pixel with no padding.
Bytes record(const Uuid& id) {
  Bytes pixels(static_cast<std::size_t>(kSide * kSide * 4));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31);
  return *kestrune::ThumbnailCacheRecord::encode(pixels, kSide, kSide, 4 * kSide, id);
}

std::vector<Uuid> ids() {
  std::vector<Uuid> out;
  for (int i = 0; i < kDistinctIds; ++i) out.push_back(Uuid::random());
  return out;
}

// The drain right after create runs any work the cache queued at startup, so that work falls
// outside the timed loops.
std::shared_ptr<ThumbnailDiskCache> makeCache(const fs::path& base, const std::shared_ptr<InlineQueue>& queue) {
  auto cache = ThumbnailDiskCache::create(
      base, ThumbnailDiskCache::kDefaultDiskCapBytes, ThumbnailDiskCache::kDefaultMaximumPayloadBytes,
      ThumbnailDiskCache::kDefaultMaximumEntries, ThumbnailDiskCache::POSIXOperations::live(),
      ThumbnailDiskCache::InspectionOperations::live(), queue);
  if (!cache) std::abort();
  queue->drain();
  return cache;
}

// One payload, encoded for keys[0], is stored under each of the 512 keys in turn.
void BM_Store(benchmark::State& state) {
  const fs::path base = makeBase();
  auto queue = std::make_shared<InlineQueue>();
  auto cache = makeCache(base, queue);
  const auto keys = ids();
  const Bytes payload = record(keys[0]);
  std::size_t i = 0;
  for (auto _ : state) {
    auto outcome = cache->storeReturningIdentity(payload, keys[i++ % keys.size()], true);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
  cache.reset();
  queue.reset();
  fs::remove_all(base);
}

// Fills the cache with all 512 records before timing; range(0) is the argument registered below,
// where 1 also decodes each loaded record against its key.
void BM_Load(benchmark::State& state) {
  const fs::path base = makeBase();
  auto queue = std::make_shared<InlineQueue>();
  auto cache = makeCache(base, queue);
  const auto keys = ids();
  for (const auto& key : keys) cache->storeReturningIdentity(record(key), key, true);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& key = keys[i++ % keys.size()];
    auto bytes = cache->load(key);
    if (state.range(0) != 0) {
      auto decoded = kestrune::ThumbnailCacheRecord::decode(*bytes, key);
      benchmark::DoNotOptimize(decoded);
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  cache.reset();
  queue.reset();
  fs::remove_all(base);
}

// The baseline for stores: O_TRUNC and one fsync per write, on the same 512 rotating names.
void BM_PlainWriteFsync(benchmark::State& state) {
  const fs::path base = makeBase();
  const Bytes payload = record(Uuid::random());
  int i = 0;
  for (auto _ : state) {
    const std::string path = (base / std::to_string(i++ % kDistinctIds)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, payload.data(), payload.size()));
    ::fsync(fd);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(base);
}

// The files are written once, without fsync, before timing; each timed read is a single read call
// sized to the record.
void BM_PlainRead(benchmark::State& state) {
  const fs::path base = makeBase();
  const Bytes payload = record(Uuid::random());
  for (int i = 0; i < kDistinctIds; ++i) {
    const int fd = ::open((base / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, payload.data(), payload.size()));
    ::close(fd);
  }
  Bytes buffer(payload.size());
  int i = 0;
  for (auto _ : state) {
    const int fd = ::open((base / std::to_string(i++ % kDistinctIds)).c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(base);
}

BENCHMARK(BM_Store)->UseRealTime();
BENCHMARK(BM_PlainWriteFsync)->UseRealTime();
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->UseRealTime();  // 1: and decode the record
BENCHMARK(BM_PlainRead)->UseRealTime();

// Keeps the console output. For iteration runs without errors it divides the adjusted real time by
// 1e9, which gives seconds in the default nanosecond unit, and since each iteration is one item
// that is seconds per item. Names carry the /real_time suffix that UseRealTime adds.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        secondsPerItem[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e9;
      }
    }
  }
  std::map<std::string, double> secondsPerItem;
};

// Retires a folder of 10,000 files by starting a second cache, then times the cleaner.
void cleanerTime() {
  const fs::path base = makeBase();
  auto queue = std::make_shared<InlineQueue>();
  {
    auto cache = makeCache(base, queue);
    const Bytes tiny(96, 1);
    for (int i = 0; i < 10'000; ++i) cache->storeReturningIdentity(tiny, Uuid::random(), true);
  }
  // Runs whatever the first cache queued during its stores or on destruction, so the next queue
  // holds only work started by the second create.
  queue->drain();
  // The next start retires the folder of 10,000 files; its cleaner runs on this queue.
  auto cleaning = std::make_shared<InlineQueue>();
  auto next = ThumbnailDiskCache::create(
      base, ThumbnailDiskCache::kDefaultDiskCapBytes, ThumbnailDiskCache::kDefaultMaximumPayloadBytes,
      ThumbnailDiskCache::kDefaultMaximumEntries, ThumbnailDiskCache::POSIXOperations::live(),
      ThumbnailDiskCache::InspectionOperations::live(), cleaning);
  if (!next) std::abort();
  // The timing covers only the drain of the cleaning queue, not the create that queued the work.
  const auto start = std::chrono::steady_clock::now();
  const int items = cleaning->drain();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("cleaner: 10,000 files in %.1f ms over %d work items\n", seconds * 1e3, items);
  next.reset();
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Skips a line when either run is missing, for instance when a filter left it out; a ratio above
  // 1 means slower than the plain baseline.
  const auto show = [&](const char* label, const char* ours, const char* baseline) {
    const auto o = reporter.secondsPerItem.find(ours);
    const auto b = reporter.secondsPerItem.find(baseline);
    if (o == reporter.secondsPerItem.end() || b == reporter.secondsPerItem.end()) return;
    std::printf("  %-13s %9.0f per second  ratio %.2fx of %s\n", label, 1.0 / o->second, o->second / b->second,
                baseline);
  };
  std::printf("\n256 x 256 records (262,240 bytes):\n");
  show("stores", "BM_Store/real_time", "BM_PlainWriteFsync/real_time");
  show("loads", "BM_Load/0/real_time", "BM_PlainRead/real_time");
  show("loads+decode", "BM_Load/1/real_time", "BM_PlainRead/real_time");
  cleanerTime();
  return 0;
}
