// Filters and sorts catalogs of 100,000 and 1,000,000 found files under every order with a
// search text, and builds the CSV report of 100,000 rows. The baseline is a plain
// std::stable_sort of a copy of the same records by device offset, measured in the same run.
// Also measures how long a run takes to give up after its token is cancelled.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_filter.hpp"
#include "catalog/scan_report.hpp"
#include "catalog/sort_order.hpp"
#include "catalog/unicode_text.hpp"
#include "ratio_reporter.hpp"

namespace {

using kestrune::CatalogFilter;
using kestrune::FileMeta;
using kestrune::RecoveredFile;
using kestrune::SortOrder;

constexpr const char* kSearch = "img";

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
      file.origin = i % 3 == 1 ? kestrune::RecoveredFileOrigin::listedLive : kestrune::RecoveredFileOrigin::listedDeleted;
      // A few names in decomposed form, as some cameras write them.
      file.originalName = i % 97 == 0 ? "Cafe\u0301_" + std::to_string(i) + ".JPG" : "IMG_" + std::to_string(i % 9999) + ".JPG";
      file.originalFolder = "DCIM/" + std::to_string(100 + i % 20) + "CANON";
      file.listedDate = RecoveredFile::Date(std::chrono::duration<double>(1.6e9 + static_cast<double>(random() % 100'000'000)));
    }
    if (i % 4 != 0) {
      FileMeta meta;
      meta.cameraModel = cameras[random() % cameras.size()];
      if (i % 2 == 0) meta.cameraSerial = std::to_string(random() % 3);
      if (i % 8 != 1) meta.date = RecoveredFile::Date(std::chrono::duration<double>(1.6e9 + static_cast<double>(random() % 100'000'000)));
      meta.integrity = static_cast<kestrune::Integrity>(static_cast<int>(random() % 4) - 1);
      metadata[file.id] = meta;
    }
    inputs.files.push_back(std::make_shared<const RecoveredFile>(std::move(file)));
  }
  inputs.meta = std::make_shared<const kestrune::MetaMap>(std::move(metadata));
  inputs.search = kSearch;
  return inputs;
}

std::map<std::size_t, CatalogFilter::Inputs>& catalogs() {
  static std::map<std::size_t, CatalogFilter::Inputs> all;
  return all;
}

void baselineStableSort(benchmark::State& state, std::size_t count) {
  const auto& inputs = catalogs().at(count);
  for (auto _ : state) {
    std::vector<RecoveredFile> copy;
    copy.reserve(inputs.files.size());
    for (const auto& file : inputs.files) copy.push_back(*file);
    std::stable_sort(copy.begin(), copy.end(),
                     [](const RecoveredFile& a, const RecoveredFile& b) { return a.deviceOffset < b.deviceOffset; });
    benchmark::DoNotOptimize(copy.data());
  }
}

void filterAndSort(benchmark::State& state, std::size_t count, SortOrder order) {
  auto& inputs = catalogs().at(count);
  inputs.sort = order;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto snapshot = CatalogFilter::compute(inputs, nullptr, [] { return false; });
    kept = snapshot ? snapshot->files.size() : 0;
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

void csvReport(benchmark::State& state, std::size_t count) {
  const auto& inputs = catalogs().at(count);
  std::unordered_map<kestrune::Uuid, FileMeta> meta(inputs.meta->begin(), inputs.meta->end());
  std::vector<RecoveredFile> files;
  files.reserve(inputs.files.size());
  for (const auto& file : inputs.files) files.push_back(*file);
  for (auto _ : state) {
    auto bytes = kestrune::ScanReport::csv(files, meta);
    benchmark::DoNotOptimize(bytes.data());
  }
}

// Cancels a run of the costliest order after a delay and measures until it returns.
void cancellationLatency(std::size_t count) {
  auto inputs = catalogs().at(count);
  inputs.sort = SortOrder::name;
  double worst = 0, total = 0;
  int trials = 0;
  for (int delayMs : {1, 3, 10, 30, 60, 100, 150, 200}) {
    kestrune::FilterCancellation token;
    std::atomic<std::int64_t> cancelledAt{0};
    std::chrono::steady_clock::time_point returned;
    std::thread run([&] {
      auto result = CatalogFilter::compute(inputs, nullptr, [&] { return token.isCancelled(); });
      returned = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(result);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    token.cancel();
    run.join();
    const double ms =
        static_cast<double>(returned.time_since_epoch().count() - cancelledAt.load()) / 1e6;
    if (ms < 0) continue;  // the run had finished before the cancellation
    worst = std::max(worst, ms);
    total += ms;
    ++trials;
  }
  std::printf("cancellation, %zu files, name order: %d runs cancelled mid-way, mean %.3f ms, worst %.3f ms "
              "(target: within 1 ms)\n",
              count, trials, trials ? total / trials : 0.0, worst);
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::unicode::setCurrentLocale("en_US");
  const std::vector<std::size_t> sizes = {100'000, 1'000'000};
  for (std::size_t count : sizes) catalogs().emplace(count, makeCatalog(count));

  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> pairs;
  for (std::size_t count : sizes) {
    const std::string baselineName = "baseline_stable_sort_by_offset/" + std::to_string(count);
    benchmark::RegisterBenchmark(baselineName.c_str(), baselineStableSort, count)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (SortOrder order : kestrune::allSortOrders()) {
      const std::string name = "filter_sort/" + std::string(kestrune::rawValue(order)) + "/" + std::to_string(count);
      benchmark::RegisterBenchmark(name.c_str(), filterAndSort, count, order)->Unit(benchmark::kMillisecond)->UseRealTime();
      pairs.push_back({name, {baselineName, name}});
    }
  }
  const std::string csvName = "csv_report/100000";
  benchmark::RegisterBenchmark(csvName.c_str(), csvReport, std::size_t{100'000})->Unit(benchmark::kMillisecond)->UseRealTime();
  pairs.push_back({csvName, {"baseline_stable_sort_by_offset/100000", csvName}});

  benchmark::Initialize(&argc, argv);
  kestrune::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nratio (ours / stable_sort of a copy by offset, real time; target: filter + sort of 100,000 "
              "files under 50 ms):\n");
  for (const auto& [label, names] : pairs) {
    const auto baseline = reporter.times().find(names.first);
    const auto ours = reporter.times().find(names.second);
    if (baseline == reporter.times().end() || ours == reporter.times().end() || baseline->second <= 0) continue;
    std::printf("  %-40s %9.2f ms  %6.2fx\n", label.c_str(), ours->second, ours->second / baseline->second);
  }
  std::printf("\n");
  for (std::size_t count : sizes) cancellationLatency(count);
  return 0;
}
