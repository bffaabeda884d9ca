// Merging the metadata sweep's readings into the model's metadata on the main thread, through
// the model's own merge (the map's change and the publication that schedules the filter and the
// summary). For catalogs of 10,000 and 100,000 photos: one batch of 32 readings against copying
// the whole map once, as every batch did when the map was copied whole; the ratio must not grow
// with the catalog. Then the main thread's total for sweeping 100,000 photos in batches of 32,
// against the same sweep done by copying the whole map at every batch, in the same run.
//
// The model runs on a manually pumped main thread; what the merges post (filter and summary
// runs, their publications) is pumped between merges and not counted.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "model/app_model.hpp"
#include "model_bench_environment.hpp"
#include "platform/main_executor.hpp"
#include "support/model/app_model_test_access.hpp"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using Readings = std::unordered_map<Uuid, FileMeta>;

// Readings per batch and the size of each range batchAt takes; 100,000 photos make 3,125 batches
// of exactly 32, so no batch of the sweep is short.
constexpr std::size_t kBatch = 32;
// An odd count, so median picks one middle sample (index 150). The samples take batches starting
// at sample × 32, so 301 of them reach photo 9,632, inside even the 10,000 catalog, and every
// sampled batch is a full 32.
constexpr int kMergeSamples = 301;

// Parallel by index: readings[i] is the reading of files[i].
struct Catalog {
  std::vector<SharedRecoveredFile> files;
  std::vector<FileMeta> readings;
};

// The generator is seeded with 42, so sizes, dates, cameras and serials repeat from run to run;
// only the ids, from Uuid::random, differ. Every 50th photo reads as partial, the rest as intact.
Catalog makeCatalog(std::size_t count) {
  std::mt19937_64 random(42);
  const std::vector<std::string> cameras = {"EOS R5", "EOS 5D Mark IV", "Z 6II", "X100V", "ILCE-7M3"};
  Catalog catalog;
  catalog.files.reserve(count);
  catalog.readings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->index = static_cast<std::int64_t>(i + 1);
    file->ext = "jpg";
    file->label = "JPEG";
    file->deviceOffset = i * 4'000'000;
    file->size = 3'000'000 + random() % 5'000'000;
    catalog.files.push_back(std::move(file));
    catalog.readings.push_back(FileMeta{
        RecoveredFile::Date(std::chrono::duration<double>(1.7e9 + static_cast<double>(random() % 100'000'000))),
        cameras[random() % cameras.size()], "SN" + std::to_string(random() % 100'000),
        i % 50 == 0 ? Integrity::partial : Integrity::intact});
  }
  return catalog;
}

// Sorts its own copy and takes the upper middle on an even count; it needs at least one sample.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The readings of files[first, first + 32), cut off at the catalog's end; a first at or past the
// end gives an empty map.
Readings batchAt(const Catalog& catalog, std::size_t first) {
  Readings batch;
  for (std::size_t i = first; i < std::min(first + kBatch, catalog.files.size()); ++i) {
    batch.emplace(catalog.files[i]->id, catalog.readings[i]);
  }
  return batch;
}

// What every batch cost when the map was copied whole: the copy, then the batch into it.
void copyingMerge(std::shared_ptr<const Readings>& map, const Readings& batch) {
  // The copy costs the whole map's size at every batch, so this merge grows with the catalog while
  // the batch stays at 32.
  auto merged = std::make_shared<Readings>(*map);
  for (const auto& [id, value] : batch) merged->insert_or_assign(id, value);
  map = std::move(merged);
}

// pump's predicate never holds, so only its 1 ms limit ends it; it runs what the merges posted
// without counting it.
struct Model {
  std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
  std::shared_ptr<AppModel> model;
  void pump() {
    main->pumpUntil([] { return false; }, std::chrono::milliseconds(1));
  }
};

// copyWholeMs is one copy of a plain map of all readings, buildWholeMs a MetaMap built by
// insertion, mergeBatchMs the model's merge of one batch.
struct SizeFigures {
  std::size_t photos = 0;
  double copyWholeMs = 0;
  double buildWholeMs = 0;
  double mergeBatchMs = 0;
  double mapMergeMs = 0;  // the map's part: the copy, the batch into it, the comparison of the two
};

// Four measurements in this order. The MetaMap left by the builds is both the start of the map's
// own merge chain and the map the model is handed. That chain copies it and never changes it, so
// the model starts from the original readings.
SizeFigures measureSize(std::size_t photos, const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  const Catalog catalog = makeCatalog(photos);
  SizeFigures figures;
  figures.photos = photos;

  Readings whole;
  for (std::size_t i = 0; i < photos; ++i) whole.emplace(catalog.files[i]->id, catalog.readings[i]);
  std::vector<double> copies;
  // The size check aborts on a wrong copy and keeps the copy from being dropped as unused.
  for (int run = 0; run < 15; ++run) {
    const auto start = Clock::now();
    const auto copy = std::make_shared<const Readings>(whole);
    copies.push_back(Milliseconds(Clock::now() - start).count());
    if (copy->size() != photos) std::abort();
  }
  figures.copyWholeMs = median(copies);

  std::vector<double> builds;
  auto map = std::make_shared<MetaMap>();
  // Each build starts from a fresh map, so the fifth build's map is the one kept for what follows.
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    map = std::make_shared<MetaMap>();
    for (std::size_t i = 0; i < photos; ++i) map->insert_or_assign(catalog.files[i]->id, catalog.readings[i]);
    builds.push_back(Milliseconds(Clock::now() - start).count());
  }
  figures.buildWholeMs = median(builds);

  std::vector<double> mapMerges;
  std::shared_ptr<const MetaMap> version = map;
  for (int sample = 0; sample < kMergeSamples; ++sample) {
    Readings batch = batchAt(catalog, static_cast<std::size_t>(sample) * kBatch);
    // failed differs from both intact and partial, so each of the 32 ids differs from the version
    // before. That is why changed must equal the batch's size.
    for (auto& [id, value] : batch) value.integrity = Integrity::failed;
    const auto start = Clock::now();
    auto merged = std::make_shared<MetaMap>(*version);
    for (const auto& [id, value] : batch) merged->insert_or_assign(id, value);
    std::size_t changed = 0;
    MetaMap::forEachDifference(*version, *merged, [&](const Uuid&) { ++changed; });
    // The next sample merges into this result, as successive batches of a sweep would.
    version = std::move(merged);
    mapMerges.push_back(Milliseconds(Clock::now() - start).count());
    if (changed != batch.size()) std::abort();
  }
  figures.mapMergeMs = median(mapMerges);

  Model m;
  m.model = AppModel::make(catalogBenchEnvironment(m.main, data));
  // The catalog and the full map go in directly, and the pump lets what they post run before any
  // timing.
  AppModelTestAccess::setFiles(*m.model, FileList::of(catalog.files));
  AppModelTestAccess::setMeta(*m.model, map);
  m.pump();
  std::vector<double> merges;
  for (int sample = 0; sample < kMergeSamples; ++sample) {
    // Verdicts that change readings already held, so that the map keeps its size.
    Readings batch = batchAt(catalog, static_cast<std::size_t>(sample) * kBatch);
    for (auto& [id, value] : batch) value.integrity = Integrity::failed;
    const auto start = Clock::now();
    // Only the merge call is timed; the filter and summary work it posts runs in the pump after
    // the clock stops.
    AppModelTestAccess::mergeReadings(*m.model, batch);
    merges.push_back(Milliseconds(Clock::now() - start).count());
    m.pump();
  }
  // Every batch only changes ids already held, so the map must still hold one reading per photo.
  if (m.model->meta()->size() != photos) std::abort();
  figures.mergeBatchMs = median(merges);
  return figures;
}

struct SweepFigures {
  double mergesMs = 0;
  double copyingMs = 0;
  std::size_t batches = 0;
};

// The model starts with no readings, so its map grows by 32 at each batch up to 100,000. The
// copying merge copies maps of 0, 32, 64 and so on up to 99,968 entries, and its total grows with
// the square of the catalog.
SweepFigures measureSweep(std::size_t photos, const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  const Catalog catalog = makeCatalog(photos);
  SweepFigures figures;
  Model m;
  m.model = AppModel::make(catalogBenchEnvironment(m.main, data));
  AppModelTestAccess::setFiles(*m.model, FileList::of(catalog.files));
  m.pump();
  for (std::size_t first = 0; first < photos; first += kBatch) {
    const Readings batch = batchAt(catalog, first);
    const auto start = Clock::now();
    AppModelTestAccess::mergeReadings(*m.model, batch);
    figures.mergesMs += Milliseconds(Clock::now() - start).count();
    ++figures.batches;
    m.pump();
  }
  if (m.model->meta()->size() != photos) std::abort();

  // Starts empty, like the model's map in this sweep.
  auto copied = std::make_shared<const Readings>();
  for (std::size_t first = 0; first < photos; first += kBatch) {
    const Readings batch = batchAt(catalog, first);
    const auto start = Clock::now();
    copyingMerge(copied, batch);
    figures.copyingMs += Milliseconds(Clock::now() - start).count();
  }
  if (copied->size() != photos) std::abort();
  return figures;
}

}  // namespace

int main() {
  // mkdtemp rewrites the trailing six X in place, so the template needs them. The string's buffer
  // is writable through data().
  std::string folder = (std::filesystem::temp_directory_path() / "kestrune-meta-merge-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::filesystem::path data(folder);

  std::vector<SizeFigures> sizes;
  // sizes[0] is 10,000 and sizes[1] is 100,000; the ratios printed below index them so.
  for (const std::size_t photos : {std::size_t{10'000}, std::size_t{100'000}}) {
    sizes.push_back(measureSize(photos, data / std::to_string(photos)));
  }
  for (const SizeFigures& s : sizes) {
    std::printf(
        "%zu photos: merge of one batch of %zu %.4f ms (median of %d); copying the whole map %.3f ms; "
        "building it %.3f ms\n",
        s.photos, kBatch, s.mergeBatchMs, kMergeSamples, s.copyWholeMs, s.buildWholeMs);
    std::printf("  the map's part of it (copy, batch, comparison of the two versions): %.4f ms\n", s.mapMergeMs);
    std::printf("  ratio merge of one batch / copying the whole map once: %.5f\n", s.mergeBatchMs / s.copyWholeMs);
  }
  std::printf(
      "ratio merge of one batch, 100,000 / 10,000 photos: %.2f (the map is 10 times larger); the map's "
      "part: %.2f\n",
      sizes[1].mergeBatchMs / sizes[0].mergeBatchMs, sizes[1].mapMergeMs / sizes[0].mapMergeMs);

  const SweepFigures sweep = measureSweep(100'000, data / "sweep");
  std::printf(
      "\nsweep of 100,000 photos in %zu batches of %zu: main thread's merges %.1f ms in all; copying the "
      "whole map at every batch %.1f ms\n",
      sweep.batches, kBatch, sweep.mergesMs, sweep.copyingMs);
  std::printf("ratio sweep's merges / copying at every batch: %.4f\n", sweep.mergesMs / sweep.copyingMs);
  // If the sweep's total comes near sweep.batches (3,125), each merge cost about what one merge
  // into the full 100,000 costs.
  std::printf("ratio sweep's merges / merge of one batch into 100,000: %.0f batches' worth\n",
              sweep.mergesMs / sizes[1].mergeBatchMs);
  std::filesystem::remove_all(data);
  return 0;
}
