// The filter working from keys kept between runs, against the rules written out plainly: one
// file at a time, texts lower-cased as they are compared, a library stable sort.

#include "catalog/catalog_key_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "catalog/catalog_filter.hpp"
#include "catalog/result_condition.hpp"
#include "catalog/unicode_text.hpp"
#include "catalog_fixtures.hpp"

namespace kestrune {
namespace {

// The inputs hold the metadata as the application does, shared and read-only: a test edits its
// own copy, which then replaces the shared one (earlier copies of the inputs keep theirs).
MetaMap& editMeta(CatalogFilter::Inputs& inputs) {
  auto copy = std::make_shared<MetaMap>(inputs.meta ? *inputs.meta : MetaMap{});
  MetaMap& map = *copy;
  inputs.meta = std::move(copy);
  return map;
}

using testing::at;

const auto kNever = [] { return false; };

template <typename T>
const T& pick(std::mt19937& random, const std::vector<T>& choices) {
  return choices[random() % choices.size()];
}

// Names that differ in case, in digit runs, in normal form, that repeat, that are not UTF-8,
// that are empty (the generated name stands in) or absent.
std::optional<std::string> randomName(std::mt19937& random) {
  const int kind = static_cast<int>(random() % 12);
  const std::string number = std::to_string(random() % 300);
  switch (kind) {
    case 0:
      return "IMG_" + number + ".JPG";
    case 1:
      return "img_" + number + ".jpg";
    case 2:
      return "DSC" + number + ".ARW";
    case 3:
      return "Cafe\u0301 " + number + ".jpg";
    case 4:
      return "Caf\u00E9 " + number + ".JPG";
    case 5:
      return "\u00C9T\u00C9_" + number + ".jpg";
    case 6:
      return "\xFF\xFE" + number + ".jpg";
    case 7:
      return "";
    case 8:
      return std::string("a\0b", 3) + number;
    case 9:
      return "holiday " + number + ".jpeg";
    default:
      return std::nullopt;
  }
}

double randomSeconds(std::mt19937& random) {
  switch (random() % 8) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return -0.0;
    case 2:
      return 0;
    case 3:
      return -1e9 + static_cast<double>(random() % 1000);
    default:
      return 1.6e9 + static_cast<double>(random() % 5000);  // many ties
  }
}

FileMeta randomMeta(std::mt19937& random) {
  static const std::vector<std::optional<std::string>> models = {
      std::nullopt, "", "EOS R5", "X100V", "x100v", "\u00C9clair", "E\u0301clair", "Z 6II"};
  static const std::vector<std::optional<std::string>> serials = {std::nullopt, std::nullopt, "", "1", "2"};
  FileMeta meta;
  meta.cameraModel = pick(random, models);
  meta.cameraSerial = pick(random, serials);
  if (random() % 4 != 0) meta.date = at(0) + std::chrono::duration<double>(randomSeconds(random));
  meta.integrity = static_cast<Integrity>(static_cast<int>(random() % 4) - 1);
  return meta;
}

// Index i + 1 for the file at position i, so results compare by index.
RecoveredFile randomFile(std::mt19937& random, std::int64_t index) {
  static const std::vector<std::string> exts = {"jpg", "JPG", "CR2", "heic", "\uFF2A\uFF30\uFF27", "Jpg"};
  static const std::vector<std::string> labels = {"JPEG", "Canon RAW", "HEIF photo"};
  static const std::vector<std::optional<std::string>> folders = {std::nullopt, "", "DCIM/100CANON", "DCIM/101NIKON",
                                                                  "\u00DCbersicht/Ordner"};
  RecoveredFile file = testing::file(index, pick(random, exts), random() % 4 == 0 ? 1000 : random() % 100000);
  file.label = pick(random, labels);
  file.origin = static_cast<RecoveredFileOrigin>(random() % 3);
  file.originalName = randomName(random);
  file.originalFolder = pick(random, folders);
  if (random() % 2 == 0) file.listedDate = at(0) + std::chrono::duration<double>(randomSeconds(random));
  return file;
}

CatalogFilter::Inputs randomCatalog(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  CatalogFilter::Inputs inputs;
  MetaMap& meta = editMeta(inputs);
  for (std::size_t i = 0; i < count; ++i) {
    // Now and then an empty slot, which every list passes over.
    if (random() % 500 == 0) {
      inputs.files.push_back(nullptr);
      continue;
    }
    RecoveredFile file = randomFile(random, static_cast<std::int64_t>(i + 1));
    if (random() % 10 < 7) meta[file.id] = randomMeta(random);
    inputs.files.push_back(std::make_shared<const RecoveredFile>(std::move(file)));
  }
  return inputs;
}

// The rules, one file at a time. The sorted orders of the whole catalog are made once: a stable
// sort of a part keeps the order the whole has.
class Reference {
 public:
  explicit Reference(const CatalogFilter::Inputs& inputs) : inputs_(inputs) {
    for (const auto& file : inputs.files) {
      if (!file) continue;
      Entry entry;
      entry.file = file.get();
      const auto it = inputs.meta->find(file->id);
      entry.meta = it == inputs.meta->end() ? nullptr : &it->second;
      entry.name = file->suggestedName();
      entry.texts = {unicode::lowercasedNFC(entry.name), unicode::lowercasedNFC(file->ext),
                     unicode::lowercasedNFC(file->label)};
      if (file->originalFolder) entry.texts.push_back(unicode::lowercasedNFC(*file->originalFolder));
      if (entry.meta != nullptr && entry.meta->cameraModel) {
        entry.texts.push_back(unicode::lowercasedNFC(*entry.meta->cameraModel));
      }
      entry.type = unicode::lowercasedNFC(file->ext);
      const double distantFuture = static_cast<double>(
          std::chrono::sys_days(std::chrono::year(4001) / 1 / 1).time_since_epoch().count() * 86400LL);
      entry.date = entry.meta != nullptr && entry.meta->date ? entry.meta->date->time_since_epoch().count()
                   : file->listedDate                        ? file->listedDate->time_since_epoch().count()
                                                             : distantFuture;
      entry.camera = entry.meta == nullptr ? "~" : unicode::nfc(entry.meta->cameraKey());
      entries_.push_back(std::move(entry));
    }
  }

  std::vector<std::int64_t> expected(const CatalogFilter::Inputs& choices) {
    const std::string needle = unicode::lowercasedNFC(unicode::trimmed(choices.search));
    std::vector<std::int64_t> kept;
    for (const Entry* entry : sorted(choices.sort)) {
      if (!choices.cameras.empty() && !choices.cameras.contains(FileMeta::catalogCameraKey(entry->meta))) continue;
      if (choices.onlyIntact && (entry->meta == nullptr || entry->meta->integrity != Integrity::intact)) continue;
      if (!choices.types.empty() && !choices.types.contains(entry->type)) continue;
      if (!choices.origins.empty() && !choices.origins.contains(entry->file->origin)) continue;
      if (!needle.empty() && std::none_of(entry->texts.begin(), entry->texts.end(), [&](const std::string& text) {
            return text.find(needle) != std::string::npos;
          })) {
        continue;
      }
      kept.push_back(entry->file->index);
    }
    return kept;
  }

 private:
  struct Entry {
    const RecoveredFile* file = nullptr;
    const FileMeta* meta = nullptr;
    std::string name, type, camera;
    std::vector<std::string> texts;
    double date = 0;
  };

  // A date that is not a number comes after every other; -0 and 0 are one date.
  static bool earlier(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  }

  const std::vector<const Entry*>& sorted(SortOrder order) {
    auto& list = sorted_[order];
    if (!list.empty() || entries_.empty()) return list;
    for (const Entry& entry : entries_) list.push_back(&entry);
    const unicode::StandardCollator collator;
    std::stable_sort(list.begin(), list.end(), [&](const Entry* a, const Entry* b) {
      switch (order) {
        case SortOrder::discovery:
          return false;
        case SortOrder::date:
          return earlier(a->date, b->date);
        case SortOrder::name:
          return collator.compare(a->name, b->name) < 0;
        case SortOrder::size:
          return a->file->size > b->file->size;
        case SortOrder::camera:
          return a->camera < b->camera || (a->camera == b->camera && earlier(a->date, b->date));
        case SortOrder::condition:
          return resultCondition(a->meta) < resultCondition(b->meta);
      }
      return false;
    });
    return list;
  }

  const CatalogFilter::Inputs& inputs_;
  std::vector<Entry> entries_;
  std::map<SortOrder, std::vector<const Entry*>> sorted_;
};

std::vector<std::int64_t> run(const CatalogFilter::Inputs& inputs, CatalogKeyCache* keys) {
  const auto snapshot = keys != nullptr ? CatalogFilter::compute(inputs, nullptr, kNever, *keys)
                                        : CatalogFilter::compute(inputs, nullptr, kNever);
  EXPECT_TRUE(snapshot.has_value());
  if (!snapshot) return {};
  // Files that share an id share their entry.
  EXPECT_LE(snapshot->ids.size(), snapshot->files.size());
  for (const auto& file : snapshot->files) EXPECT_TRUE(snapshot->ids.contains(file->id));
  return testing::indices(snapshot->files);
}

// Every combination of the filters below under every order.
template <typename Check>
void forEachChoice(const CatalogFilter::Inputs& catalog, const Check& check) {
  const std::vector<std::set<std::string>> cameras = {
      {}, {"EOS R5", ""}, {"Unknown camera \u00B7 SN 1", "\u00C9clair"}};
  const std::vector<std::set<std::string>> types = {{}, {"jpg", "cr2"}, {"\uFF4A\uFF50\uFF47"}};
  const std::vector<std::set<RecoveredFileOrigin>> origins = {
      {}, {RecoveredFileOrigin::listedLive, RecoveredFileOrigin::carved}};
  const std::vector<std::string> searches = {"", "img", " CAFE\u0301\n", "x100", "\xEF\xBF\xBD"};
  CatalogFilter::Inputs inputs = catalog;
  for (SortOrder order : allSortOrders()) {
    for (const auto& camera : cameras) {
      for (bool onlyIntact : {false, true}) {
        for (const auto& type : types) {
          for (const auto& origin : origins) {
            for (const auto& search : searches) {
              inputs.sort = order;
              inputs.cameras = camera;
              inputs.onlyIntact = onlyIntact;
              inputs.types = type;
              inputs.origins = origin;
              inputs.search = search;
              check(inputs);
            }
          }
        }
      }
    }
  }
}

class CatalogKeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { unicode::setCurrentLocale("en_US"); }
};

TEST_F(CatalogKeyCacheTest, FilterFollowsTheRulesForEveryOrderAndFilter) {
  const CatalogFilter::Inputs catalog = randomCatalog(10'000, 1);
  Reference reference(catalog);
  CatalogKeyCache keys;
  std::size_t checked = 0, nonEmpty = 0;
  forEachChoice(catalog, [&](const CatalogFilter::Inputs& inputs) {
    const std::vector<std::int64_t> expected = reference.expected(inputs);
    ASSERT_EQ(run(inputs, &keys), expected)
        << rawValue(inputs.sort) << " intact " << inputs.onlyIntact << " search \"" << inputs.search << "\" cameras "
        << inputs.cameras.size() << " types " << inputs.types.size() << " origins " << inputs.origins.size();
    ++checked;
    if (!expected.empty()) ++nonEmpty;
  });
  // The catalog is varied enough that most choices keep something.
  EXPECT_GT(nonEmpty, checked / 2);
  EXPECT_EQ(keys.size(), catalog.files.size());

  // Keys made for one run alone give the same lists.
  CatalogFilter::Inputs inputs = catalog;
  inputs.search = "img";
  for (SortOrder order : allSortOrders()) {
    inputs.sort = order;
    EXPECT_EQ(run(inputs, nullptr), reference.expected(inputs)) << rawValue(order);
  }
}

// A scan appends to the catalog, the metadata sweep replaces files' metadata, a record may be
// replaced, another source brings another catalog: each run sees what the catalog now holds.
TEST_F(CatalogKeyCacheTest, KeysFollowTheCatalogAsItGrowsAndChanges) {
  const CatalogFilter::Inputs full = randomCatalog(3000, 2);
  CatalogKeyCache keys;
  const auto checkAll = [&](const CatalogFilter::Inputs& catalog, const char* step) {
    Reference reference(catalog);
    forEachChoice(catalog, [&](const CatalogFilter::Inputs& inputs) {
      ASSERT_EQ(run(inputs, &keys), reference.expected(inputs))
          << step << ": " << rawValue(inputs.sort) << " search \"" << inputs.search << "\"";
    });
  };

  CatalogFilter::Inputs growing = full;
  growing.files.resize(1000);
  checkAll(growing, "first part");
  growing.files = full.files;
  checkAll(growing, "appended");
  EXPECT_EQ(keys.size(), full.files.size());

  // The sweep: new metadata for some files, none any more for others, some for the first time.
  std::mt19937 random(9);
  std::vector<Uuid> changed;
  MetaMap& growingMeta = editMeta(growing);
  for (const auto& file : growing.files) {
    if (!file || random() % 5 != 0) continue;
    if (random() % 4 == 0) {
      growingMeta.erase(file->id);
    } else {
      growingMeta[file->id] = randomMeta(random);
    }
    changed.push_back(file->id);
  }
  keys.metaChanged(changed);
  checkAll(growing, "metadata replaced");

  // A record replaced in place, as an updated copy under the same id.
  RecoveredFile updated = *growing.files[1500];
  updated.originalName = "zzz_updated.png";
  updated.ext = "png";
  updated.size = 1;
  growing.files[1500] = std::make_shared<const RecoveredFile>(updated);
  checkAll(growing, "record replaced");

  // A shorter catalog, then another catalog altogether.
  growing.files.resize(2000);
  checkAll(growing, "shortened");
  checkAll(randomCatalog(1500, 3), "another catalog");
}

TEST_F(CatalogKeyCacheTest, NamesFollowTheLocale) {
  CatalogFilter::Inputs inputs;
  inputs.files = testing::shared(
      {testing::listed(1, "\u00E4rm.jpg"), testing::listed(2, "zoo.jpg"), testing::listed(3, "abc.jpg")});
  inputs.sort = SortOrder::name;
  CatalogKeyCache keys;
  EXPECT_EQ(run(inputs, &keys), (std::vector<std::int64_t>{3, 1, 2}));
  // Swedish puts a-umlaut after z.
  unicode::setCurrentLocale("sv_SE");
  EXPECT_EQ(run(inputs, &keys), (std::vector<std::int64_t>{3, 2, 1}));
  unicode::setCurrentLocale("en_US");
  EXPECT_EQ(run(inputs, &keys), (std::vector<std::int64_t>{3, 1, 2}));
}

// A record whose id another record also has: a change to that id's metadata reaches both.
TEST_F(CatalogKeyCacheTest, MetadataChangesReachFilesThatShareAnId) {
  CatalogFilter::Inputs inputs;
  RecoveredFile twin = testing::listed(2, "b.jpg");
  twin.id = testing::idFor(1);
  inputs.files = testing::shared({testing::listed(1, "a.jpg"), twin, testing::listed(3, "c.jpg")});
  editMeta(inputs)[testing::idFor(1)] = testing::meta("Old", std::nullopt, Integrity::partial);
  editMeta(inputs)[testing::idFor(3)] = testing::meta("Old", std::nullopt, Integrity::intact);
  inputs.onlyIntact = true;
  CatalogKeyCache keys;
  EXPECT_EQ(run(inputs, &keys), (std::vector<std::int64_t>{3}));
  editMeta(inputs)[testing::idFor(1)] = testing::meta("New", std::nullopt, Integrity::intact);
  const std::vector<Uuid> changed = {testing::idFor(1)};
  keys.metaChanged(changed);
  EXPECT_EQ(run(inputs, &keys), (std::vector<std::int64_t>{1, 2, 3}));
  inputs.onlyIntact = false;
  inputs.search = "new";
  EXPECT_EQ(run(inputs, &keys), (std::vector<std::int64_t>{1, 2}));
}

// A run cancelled at any of its tests, while it keys appended files, applies metadata changes,
// ranks names or cameras or sorts, leaves keys that the next run completes correctly.
TEST_F(CatalogKeyCacheTest, ARunCancelledAtAnyTestLeavesUsableKeys) {
  const CatalogFilter::Inputs full = randomCatalog(400, 4);
  CatalogFilter::Inputs part = full;
  part.files.resize(150);
  CatalogFilter::Inputs changed = full;
  std::vector<Uuid> changedIds;
  std::mt19937 random(5);
  MetaMap& changedMeta = editMeta(changed);
  for (std::size_t i = 0; i < 150; i += 7) {
    if (!full.files[i]) continue;
    changedMeta[full.files[i]->id] = randomMeta(random);
    changedIds.push_back(full.files[i]->id);
  }
  for (const std::string search : {"", "img"}) {
    changed.search = part.search = search;
    for (SortOrder order : allSortOrders()) {
      changed.sort = part.sort = order;
      Reference reference(changed);
      const std::vector<std::int64_t> expected = reference.expected(changed);
      const auto prepared = [&] {
        auto keys = std::make_unique<CatalogKeyCache>();
        run(part, keys.get());
        keys->metaChanged(changedIds);
        return keys;
      };
      std::size_t calls = 0;
      {
        auto keys = prepared();
        ASSERT_TRUE(CatalogFilter::compute(
                        changed, nullptr, [&] { return ++calls, false; }, *keys)
                        .has_value());
      }
      for (std::size_t flip = 1; flip <= calls; ++flip) {
        auto keys = prepared();
        std::size_t seen = 0;
        EXPECT_FALSE(CatalogFilter::compute(
                         changed, nullptr, [&] { return ++seen >= flip; }, *keys)
                         .has_value());
        EXPECT_EQ(seen, flip);
        ASSERT_EQ(run(changed, keys.get()), expected) << rawValue(order) << " cancelled at test " << flip;
      }
    }
  }
}

TEST_F(CatalogKeyCacheTest, ClearForgetsTheCatalog) {
  CatalogFilter::Inputs inputs = randomCatalog(200, 6);
  inputs.sort = SortOrder::camera;
  CatalogKeyCache keys;
  const auto before = run(inputs, &keys);
  EXPECT_EQ(keys.size(), inputs.files.size());
  keys.clear();
  EXPECT_EQ(keys.size(), 0U);
  EXPECT_EQ(run(inputs, &keys), before);
}

}  // namespace
}  // namespace kestrune
