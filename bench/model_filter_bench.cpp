// The application model's results filter while a scan streams files in: 100,000 found photos
// arrive in batches of 256 every 100 ms while a search text and name order are set. Reports the
// longest gap between two publications of the displayed list, as a ratio to one filter run over
// the full catalog measured in the same run (target: at most 2.0, one run computing and one
// waiting), and one filter and sort of the full catalog as a ratio to a stable sort of its
// shared records by offset.
//
// The model runs on a manually pumped main thread whose clock is moved with the real one, so
// its 0.2 s filter cool-down passes in real time as it would in the application.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/catalog_filter.hpp"
#include "catalog/session_persistence.hpp"
#include "model/app_model.hpp"
#include "model/model_environment.hpp"
#include "model/preview_temp_store.hpp"
#include "model_bench_environment.hpp"
#include "platform/key_value_store.hpp"
#include "platform/main_executor.hpp"
#include "scan/scan_settings.hpp"
#include "support/model/app_model_test_access.hpp"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr std::size_t kCatalog = 100'000;
constexpr std::size_t kBatch = 256;
constexpr auto kBatchInterval = std::chrono::milliseconds(100);
constexpr const char* kSearch = "img";
// The model's filter cool-down; a gap shorter than it is the debounce working, not a freeze.
constexpr double kCoolDownMs = 200.0;

std::vector<SharedRecoveredFile> makeCatalog() {
  std::mt19937_64 random(42);
  std::vector<SharedRecoveredFile> files;
  files.reserve(kCatalog);
  for (std::size_t i = 0; i < kCatalog; ++i) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->index = static_cast<std::int64_t>(i + 1);
    file->ext = i % 5 == 0 ? "CR2" : "jpg";
    file->label = i % 5 == 0 ? "Canon RAW" : "JPEG";
    file->deviceOffset = random() % (std::uint64_t{1} << 36);
    file->size = 100'000 + random() % 30'000'000;
    file->structuralClean = i % 7 != 0;
    if (i % 3 != 0) {
      file->origin = i % 3 == 1 ? RecoveredFileOrigin::listedLive : RecoveredFileOrigin::listedDeleted;
      file->originalName = "IMG_" + std::to_string(random() % 9999) + ".JPG";
      file->originalFolder = "DCIM/" + std::to_string(100 + i % 20) + "CANON";
    }
    files.push_back(std::move(file));
  }
  return files;
}

template <typename Work>
double medianMs(int runs, Work&& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(Milliseconds(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct StreamResult {
  double longestGapMs = 0;
  int publications = 0;
  bool finalMatches = false;
};

StreamResult stream(const std::vector<SharedRecoveredFile>& catalog, const std::filesystem::path& data) {
  const auto main = std::make_shared<ManualMainExecutor>();
  auto model = AppModel::make(catalogBenchEnvironment(main, data));
  StreamResult result;
  std::vector<Clock::time_point> published;
  const auto subscription = model->changes().subscribe([&](ModelProperty property) {
    if (property == ModelProperty::displayedFilesCache) published.push_back(Clock::now());
  });

  // Keeps the main thread's clock level with the real one while pumping until `until`.
  auto lastReal = Clock::now();
  const auto pumpUntil = [&](Clock::time_point until, const std::function<bool()>& done) {
    for (;;) {
      const auto now = Clock::now();
      main->advance(now - lastReal);
      lastReal = now;
      if (done() || now >= until) return;
      main->pumpUntil(done, std::min<Clock::duration>(until - now, std::chrono::milliseconds(2)));
    }
  };

  main->advance(std::chrono::seconds(1));
  model->setSearchText(kSearch);
  model->setSortOrder(SortOrder::name);
  pumpUntil(Clock::now() + std::chrono::milliseconds(500), [] { return false; });

  const auto start = Clock::now();
  auto previous = start;
  FileList files;
  std::size_t appended = 0;
  auto nextBatch = start;
  while (appended < catalog.size()) {
    const std::size_t count = std::min(kBatch, catalog.size() - appended);
    files = files.appending(std::span(catalog).subspan(appended, count));
    appended += count;
    // What a scan's batch does to the model: the catalog grows.
    AppModelTestAccess::setFiles(*model, files);
    nextBatch += kBatchInterval;
    pumpUntil(nextBatch, [] { return false; });
  }
  const auto streamEnd = Clock::now();
  // The last batch's run, after its cool-down.
  pumpUntil(streamEnd + std::chrono::milliseconds(500), [] { return false; });
  pumpUntil(streamEnd + std::chrono::seconds(30), [&] { return AppModelTestAccess::filterRunsInFlight(*model) == 0; });

  for (const auto at : published) {
    if (at < start || at > streamEnd) continue;
    result.longestGapMs = std::max(result.longestGapMs, Milliseconds(at - previous).count());
    previous = at;
    ++result.publications;
  }
  result.longestGapMs = std::max(result.longestGapMs, Milliseconds(streamEnd - previous).count());

  CatalogFilter::Inputs inputs;
  inputs.files = catalog;
  inputs.search = kSearch;
  inputs.sort = SortOrder::name;
  const auto fresh = CatalogFilter::compute(inputs, nullptr, [] { return false; });
  result.finalMatches = fresh && fresh->files == model->displayedFilesCache();
  return result;
}

}  // namespace

int main() {
  const std::vector<SharedRecoveredFile> catalog = makeCatalog();
  std::string folder = (std::filesystem::temp_directory_path() / "kestrune-model-filter-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::filesystem::path data(folder);

  CatalogFilter::Inputs inputs;
  inputs.files = catalog;
  inputs.search = kSearch;
  inputs.sort = SortOrder::name;
  std::size_t kept = 0;
  const double computeMs = medianMs(7, [&] {
    const auto snapshot = CatalogFilter::compute(inputs, nullptr, [] { return false; });
    kept = snapshot ? snapshot->files.size() : 0;
  });
  const double sortMs = medianMs(7, [&] {
    std::vector<SharedRecoveredFile> copy = catalog;
    std::stable_sort(copy.begin(), copy.end(), [](const SharedRecoveredFile& a, const SharedRecoveredFile& b) {
      return a->deviceOffset < b->deviceOffset;
    });
  });

  const StreamResult streamed = stream(catalog, data);
  std::filesystem::remove_all(data);

  std::printf("catalog of %zu files, search \"%s\", name order: %zu kept\n", kCatalog, kSearch, kept);
  std::printf("filter + sort of the full catalog      %8.2f ms\n", computeMs);
  std::printf("stable_sort of shared records by offset %8.2f ms\n", sortMs);
  std::printf("ratio filter + sort / stable_sort of shared pointers: %.2fx\n", computeMs / sortMs);
  std::printf("\nstream: %zu files in batches of %zu every %lld ms: %d publications, longest gap %.1f ms\n", kCatalog,
              kBatch, static_cast<long long>(kBatchInterval.count()), streamed.publications, streamed.longestGapMs);
  std::printf("ratio longest gap / one full filter run: %.2fx (target: at most 2.0)\n",
              streamed.longestGapMs / computeMs);
  std::printf("ratio longest gap / max(one full filter run, %.0f ms cool-down): %.2fx\n", kCoolDownMs,
              streamed.longestGapMs / std::max(computeMs, kCoolDownMs));
  std::printf("displayed list after the stream equals a fresh compute: %s\n", streamed.finalMatches ? "yes" : "NO");
  return streamed.finalMatches ? 0 : 1;
}
