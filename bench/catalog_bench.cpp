// Filters and sorts catalogs of 100,000 and 1,000,000 found files under every order with a
// search text, from keys kept between runs as the application keeps them, and builds the CSV
// report of 100,000 rows. Each is printed as a ratio to a baseline measured in the same run:
// for the filter, std::stable_sort of as many (64-bit key, 32-bit index) pairs; for the report,
// writing the same bytes to a file with one fwrite per row. Also measures how long a run takes
// to give up after its token is cancelled, with its keys kept and while it makes them.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_filter.hpp"
#include "catalog/catalog_key_cache.hpp"
#include "catalog/scan_report.hpp"
#include "catalog/sort_order.hpp"
#include "catalog/unicode_text.hpp"
#include "ratio_reporter.hpp"

namespace {

using kestrune::CatalogFilter;
using kestrune::CatalogKeyCache;
using kestrune::FileMeta;
using kestrune::RecoveredFile;
using kestrune::SortOrder;

constexpr const char* kSearch = "img";
const auto kNever = [] { return false; };

CatalogFilter::Inputs makeCatalog(std::size_t count) {
  std::mt19937_64 random(42);
  const std::vector<std::string> cameras = {"EOS R5", "EOS 5D Mark IV", "Z 6II", "X100V", "ILCE-7M3", "\u00C9clair"};
  CatalogFilter::Inputs inputs;
  kestrune::MetaMap metadata;
  inputs.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    RecoveredFile file;
    file.id = kestrune::Uuid::random();
    file.index = static_cast<std::int64_t>(i + 1);
    file.ext = i % 5 == 0 ? "CR2" : "jpg";
    file.label = i % 5 == 0 ? "Canon RAW" : "JPEG";
    file.deviceOffset = random() % (std::uint64_t{1} << 36);
    file.size = 100'000 + random() % 30'000'000;
    file.structuralClean = i % 7 != 0;
    if (i % 3 != 0) {
      file.origin =
          i % 3 == 1 ? kestrune::RecoveredFileOrigin::listedLive : kestrune::RecoveredFileOrigin::listedDeleted;
      // A few names in decomposed form, as some cameras write them.
      file.originalName =
          i % 97 == 0 ? "Cafe\u0301_" + std::to_string(i) + ".JPG" : "IMG_" + std::to_string(i % 9999) + ".JPG";
      file.originalFolder = "DCIM/" + std::to_string(100 + i % 20) + "CANON";
      file.listedDate =
          RecoveredFile::Date(std::chrono::duration<double>(1.6e9 + static_cast<double>(random() % 100'000'000)));
    }
    if (i % 4 != 0) {
      FileMeta meta;
      meta.cameraModel = cameras[random() % cameras.size()];
      if (i % 2 == 0) meta.cameraSerial = std::to_string(random() % 3);
      if (i % 8 != 1)
        meta.date =
            RecoveredFile::Date(std::chrono::duration<double>(1.6e9 + static_cast<double>(random() % 100'000'000)));
      meta.integrity = static_cast<kestrune::Integrity>(static_cast<int>(random() % 4) - 1);
      metadata[file.id] = meta;
    }
    inputs.files.push_back(std::make_shared<const RecoveredFile>(std::move(file)));
  }
  inputs.meta = std::make_shared<const kestrune::MetaMap>(std::move(metadata));
  inputs.search = kSearch;
  return inputs;
}

struct Catalog {
  CatalogFilter::Inputs inputs;
  // Kept between runs, as the application keeps it beside its catalog.
  std::unique_ptr<CatalogKeyCache> keys = std::make_unique<CatalogKeyCache>();
};

std::map<std::size_t, Catalog>& catalogs() {
  static std::map<std::size_t, Catalog> all;
  return all;
}

struct Pair {
  std::uint64_t key = 0;
  std::uint32_t index = 0;
};

void baselineStableSort(benchmark::State& state, std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<Pair> pairs(count);
  for (std::size_t i = 0; i < count; ++i) pairs[i] = {random(), static_cast<std::uint32_t>(i)};
  for (auto _ : state) {
    std::vector<Pair> copy = pairs;
    std::stable_sort(copy.begin(), copy.end(), [](const Pair& a, const Pair& b) { return a.key < b.key; });
    benchmark::DoNotOptimize(copy.data());
  }
}

void filterAndSort(benchmark::State& state, std::size_t count, SortOrder order) {
  Catalog& catalog = catalogs().at(count);
  catalog.inputs.sort = order;
  // The keys this order needs are made once, as the first request after a scan makes them.
  benchmark::DoNotOptimize(CatalogFilter::compute(catalog.inputs, nullptr, kNever, *catalog.keys));
  std::size_t kept = 0;
  for (auto _ : state) {
    auto snapshot = CatalogFilter::compute(catalog.inputs, nullptr, kNever, *catalog.keys);
    kept = snapshot ? snapshot->files.size() : 0;
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

// A first run with no keys yet, for comparison: it makes every key it needs.
void filterAndSortFirstRun(benchmark::State& state, std::size_t count, SortOrder order) {
  CatalogFilter::Inputs& inputs = catalogs().at(count).inputs;
  inputs.sort = order;
  for (auto _ : state) {
    auto snapshot = CatalogFilter::compute(inputs, nullptr, kNever);
    benchmark::DoNotOptimize(snapshot);
  }
}

struct Report {
  std::vector<RecoveredFile> files;
  kestrune::MetaMap meta;
  std::vector<std::string> rows;  // the report's lines, for the baseline
};

Report& report() {
  static Report built = [] {
    Report made;
    const auto& inputs = catalogs().at(100'000).inputs;
    made.meta = *inputs.meta;
    made.files.reserve(inputs.files.size());
    for (const auto& file : inputs.files) made.files.push_back(*file);
    const kestrune::Bytes bytes = kestrune::ScanReport::csv(made.files, made.meta);
    const std::string text(bytes.begin(), bytes.end());
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find("\r\n", start);
      made.rows.push_back(text.substr(start, end + 2 - start));
      start = end + 2;
    }
    return made;
  }();
  return built;
}

void csvReport(benchmark::State& state) {
  const Report& made = report();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = kestrune::ScanReport::csv(made.files, made.meta);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void baselineFwriteRows(benchmark::State& state) {
  const Report& made = report();
  for (auto _ : state) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
      state.SkipWithError("no temporary file");
      return;
    }
    for (const std::string& row : made.rows) std::fwrite(row.data(), 1, row.size(), file);
    std::fclose(file);
  }
}

double processorSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Latency {
  double worst = 0, total = 0;          // wall time
  double worstWork = 0, totalWork = 0;  // the run's own processor time
  int trials = 0;
};

// Cancels a run after a delay and measures until it returns. With `kept`, the run works from
// keys a previous run made; without, it makes them as it goes. Two figures: the wall time, which
// on a loaded machine includes whatever time the run's thread waited for a processor, and the
// processor time the run's thread spent from the cancel to its return, which is the run's own.
Latency cancellationLatency(std::size_t count, SortOrder order, bool kept) {
  Catalog& catalog = catalogs().at(count);
  CatalogFilter::Inputs inputs = catalog.inputs;
  inputs.sort = order;
  if (kept) benchmark::DoNotOptimize(CatalogFilter::compute(inputs, nullptr, kNever, *catalog.keys));
  Latency latency;
  for (int delayMicroseconds : {100, 300, 700, 1500, 2500, 4000, 6000, 9000, 13000, 20000, 40000, 80000}) {
    std::unique_ptr<CatalogKeyCache> fresh = kept ? nullptr : std::make_unique<CatalogKeyCache>();
    CatalogKeyCache& keys = kept ? *catalog.keys : *fresh;
    kestrune::FilterCancellation token;
    std::atomic<clockid_t> workerClock{0};
    std::atomic<bool> clockKnown{false};
    std::chrono::steady_clock::time_point returned;
    double workAtReturn = 0;
    std::thread run([&] {
      clockid_t clock{};
      if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        workerClock = clock;
        clockKnown = true;
      }
      auto result = CatalogFilter::compute(
          inputs, nullptr, [&] { return token.isCancelled(); }, keys);
      returned = std::chrono::steady_clock::now();
      workAtReturn = processorSeconds(CLOCK_THREAD_CPUTIME_ID);
      benchmark::DoNotOptimize(result);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
    // Read before the cancel, so that anything the run does in between counts against it.
    const double workAtCancel = clockKnown ? processorSeconds(workerClock.load()) : 0;
    const auto cancelledAt = std::chrono::steady_clock::now();
    token.cancel();
    run.join();
    const double ms = std::chrono::duration<double, std::milli>(returned - cancelledAt).count();
    if (ms < 0 || !clockKnown) continue;  // the run had finished before the cancellation
    const double workMs = (workAtReturn - workAtCancel) * 1e3;
    latency.worst = std::max(latency.worst, ms);
    latency.total += ms;
    latency.worstWork = std::max(latency.worstWork, workMs);
    latency.totalWork += workMs;
    ++latency.trials;
  }
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::unicode::setCurrentLocale("en_US");
  const std::vector<std::size_t> sizes = {100'000, 1'000'000};
  for (std::size_t count : sizes) catalogs().emplace(count, Catalog{makeCatalog(count)});

  struct Ratio {
    std::string label, baseline, ours;
    double target = 0;
  };
  std::vector<Ratio> ratios;
  for (std::size_t count : sizes) {
    const std::string baselineName = "baseline_stable_sort_pairs/" + std::to_string(count);
    benchmark::RegisterBenchmark(baselineName.c_str(), baselineStableSort, count)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (SortOrder order : kestrune::allSortOrders()) {
      const std::string name = "filter_sort/" + std::string(kestrune::rawValue(order)) + "/" + std::to_string(count);
      benchmark::RegisterBenchmark(name.c_str(), filterAndSort, count, order)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      ratios.push_back({name, baselineName, name, order == SortOrder::discovery ? 2.0 : 4.0});
    }
  }
  for (SortOrder order : kestrune::allSortOrders()) {
    const std::string name = "filter_sort_first_run/" + std::string(kestrune::rawValue(order)) + "/100000";
    benchmark::RegisterBenchmark(name.c_str(), filterAndSortFirstRun, std::size_t{100'000}, order)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    ratios.push_back({name, "baseline_stable_sort_pairs/100000", name, 0});
  }
  // Five rounds each, alternating, the median of each counted: writing a file swings with
  // whatever else the machine writes.
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("baseline_fwrite_rows/100000", baselineFwriteRows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("csv_report/100000", csvReport)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  ratios.push_back({"csv_report/100000", "baseline_fwrite_rows/100000", "csv_report/100000", 5.0});

  benchmark::Initialize(&argc, argv);
  kestrune::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nratio to the baseline of the same run (real time); filter + sort: std::stable_sort of as many\n"
      "(64-bit key, 32-bit index) pairs; CSV: the same bytes written with one fwrite per row:\n");
  for (const Ratio& ratio : ratios) {
    const auto baseline = reporter.times().find(ratio.baseline);
    const auto ours = reporter.times().find(ratio.ours);
    if (baseline == reporter.times().end() || ours == reporter.times().end() || baseline->second <= 0) continue;
    const double value = ours->second / baseline->second;
    if (ratio.target > 0) {
      std::printf("  %-44s %9.2f ms  %6.2fx  (target <= %.0fx: %s)\n", ratio.label.c_str(), ours->second, value,
                  ratio.target, value <= ratio.target ? "met" : "MISSED");
    } else {
      std::printf("  %-44s %9.2f ms  %6.2fx  (no target)\n", ratio.label.c_str(), ours->second, value);
    }
  }

  std::printf(
      "\ncancellation, from the cancel to the return: wall time (includes waiting for a processor on a\n"
      "loaded machine) and the run's own processor time in that span:\n");
  double worstWall = 0, worstWork = 0;
  for (std::size_t count : sizes) {
    for (bool kept : {true, false}) {
      for (SortOrder order : kestrune::allSortOrders()) {
        const Latency latency = cancellationLatency(count, order, kept);
        if (count == 100'000) {
          worstWall = std::max(worstWall, latency.worst);
          worstWork = std::max(worstWork, latency.worstWork);
        }
        const double trials = latency.trials > 0 ? latency.trials : 1;
        std::printf(
            "  %7zu files, %-15s %-9s %2d runs cancelled mid-way; wall mean %.3f worst %.3f ms; "
            "processor mean %.3f worst %.3f ms\n",
            count, std::string(kestrune::rawValue(order)).c_str(), kept ? "keys kept" : "keys made", latency.trials,
            latency.total / trials, latency.worst, latency.totalWork / trials, latency.worstWork);
      }
    }
  }
  std::printf(
      "cancellation at 100,000 files, worst of all runs: wall %.3f ms, processor %.3f ms (target <= 1 ms: "
      "wall %s, processor %s)\n",
      worstWall, worstWork, worstWall <= 1.0 ? "met" : "MISSED", worstWork <= 1.0 ? "met" : "MISSED");
  return 0;
}
