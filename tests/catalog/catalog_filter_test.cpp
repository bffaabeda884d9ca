#include "catalog/catalog_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "catalog/unicode_text.hpp"
#include "catalog_fixtures.hpp"

namespace kestrune {
namespace {

using testing::at;
using testing::file;
using testing::indices;
using testing::listed;
using testing::meta;
using testing::shared;
using testing::sharedMeta;

const auto kNever = [] { return false; };

class CatalogFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { unicode::setCurrentLocale("en_US"); }

  std::vector<std::int64_t> run(const CatalogFilter::Inputs& inputs) {
    const auto snapshot = CatalogFilter::compute(inputs, nullptr, kNever);
    EXPECT_TRUE(snapshot.has_value());
    if (!snapshot) return {};
    EXPECT_EQ(snapshot->ids.size(), snapshot->files.size());
    for (const auto& f : snapshot->files) EXPECT_TRUE(snapshot->ids.contains(f->id));
    return indices(snapshot->files);
  }
};

TEST_F(CatalogFilterTest, EmptyCatalog) {
  const CatalogFilter::Inputs inputs;
  const std::vector<SharedRecoveredFile> none;
  const auto withPrevious = CatalogFilter::compute(inputs, &none, kNever);
  ASSERT_TRUE(withPrevious.has_value());
  EXPECT_TRUE(withPrevious->files.empty());
  EXPECT_TRUE(withPrevious->ids.empty());
  EXPECT_FALSE(withPrevious->identityChanged);
  const auto withoutPrevious = CatalogFilter::compute(inputs, nullptr, kNever);
  ASSERT_TRUE(withoutPrevious.has_value());
  EXPECT_TRUE(withoutPrevious->identityChanged);
}

// A catalog that every filter case below draws on.
CatalogFilter::Inputs mixedCatalog() {
  CatalogFilter::Inputs inputs;
  inputs.files = shared({file(1, "jpg"), file(2, "CR2"),
                         listed(3, "IMG_0003.JPG", "DCIM/100CANON", RecoveredFileOrigin::listedDeleted),
                         listed(4, "beach.png", ""), file(5, "heic"), file(6, "jpg")});
  MetaMap metadata;
  metadata[testing::idFor(1)] = meta("EOS R5", "11", Integrity::intact);
  metadata[testing::idFor(2)] = meta("EOS R5", "11", Integrity::partial);
  metadata[testing::idFor(3)] = meta(std::nullopt, std::nullopt, Integrity::intact);
  metadata[testing::idFor(4)] = meta("", std::nullopt, Integrity::failed);
  metadata[testing::idFor(5)] = meta("X100V", std::nullopt, Integrity::unknown);
  inputs.meta = sharedMeta(std::move(metadata));
  return inputs;
}

TEST_F(CatalogFilterTest, FiltersKeepCatalogOrder) {
  struct Case {
    const char* name;
    void (*choose)(CatalogFilter::Inputs&);
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"nothing chosen", [](CatalogFilter::Inputs&) {}, {1, 2, 3, 4, 5, 6}},
      {"one camera", [](auto& in) { in.cameras = {"EOS R5 \u00B7 SN 11"}; }, {1, 2}},
      {"empty camera key: no metadata or no model", [](auto& in) { in.cameras = {""}; }, {3, 6}},
      {"present but empty model", [](auto& in) { in.cameras = {"Unknown camera"}; }, {4}},
      {"intact only", [](auto& in) { in.onlyIntact = true; }, {1, 3}},
      {"types match lower-cased extensions",
       [](auto& in) {
         in.types = {"jpg", "cr2"};
       },
       {1, 2, 3, 4, 6}},
      {"a type that matches nothing", [](auto& in) { in.types = {"png"}; }, {}},
      {"origins",
       [](auto& in) {
         in.origins = {RecoveredFileOrigin::listedDeleted, RecoveredFileOrigin::listedLive};
       },
       {3, 4}},
      {"all together",
       [](auto& in) {
         in.types = {"jpg"};
         in.onlyIntact = true;
         in.origins = {RecoveredFileOrigin::carved};
       },
       {1}},
  };
  for (const auto& c : cases) {
    auto inputs = mixedCatalog();
    c.choose(inputs);
    EXPECT_EQ(run(inputs), c.expected) << c.name;
  }
}

TEST_F(CatalogFilterTest, SearchLooksAtNamesFoldersTypesLabelsAndModelsOnly) {
  struct Case {
    std::string search;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {" \n\t\u3000 ", {1, 2, 3, 4, 5, 6}},  // only white space: no search at all
      {"BEACH", {4}},                        // capitals find lower case
      {"00005", {5}},                        // digits of a generated name
      {"img_00001.jpg", {1}},
      {"100canon", {3}},   // folder
      {"heic", {5}},       // extension
      {"canon raw", {2}},  // kind label
      {"x100", {5}},       // camera model
      {"11", {}},          // only serials hold it, and serials are not searched
  };
  for (const auto& c : cases) {
    auto inputs = mixedCatalog();
    inputs.search = c.search;
    EXPECT_EQ(run(inputs), c.expected) << c.search;
  }
}

TEST_F(CatalogFilterTest, CanonicallyEquivalentNamesMatch) {
  CatalogFilter::Inputs inputs;
  inputs.files = shared({listed(1, "Cafe\u0301 Nin\u0303o.jpg"),  // written decomposed, as some cards do
                         listed(2, "Caf\u00E9.jpg"), listed(3, "Cafe.jpg"), listed(4, "\u00C9T\u00C9.JPG")});
  inputs.search = "caf\u00E9";  // typed composed
  EXPECT_EQ(run(inputs), (std::vector<std::int64_t>{1, 2}));
  inputs.search = "CAFE\u0301";  // typed decomposed, in capitals
  EXPECT_EQ(run(inputs), (std::vector<std::int64_t>{1, 2}));
  inputs.search = "\u00E9t\u00E9";  // upper-case non-ASCII name, lower-case search
  EXPECT_EQ(run(inputs), (std::vector<std::int64_t>{4}));
  inputs.search = "ni\u00F1o";
  EXPECT_EQ(run(inputs), (std::vector<std::int64_t>{1}));
}

TEST_F(CatalogFilterTest, SortsUnderEachOrderWithTiesInCatalogOrder) {
  CatalogFilter::Inputs inputs;
  std::vector<RecoveredFile> files = {file(1, "jpg", 500), listed(2, "img_10.jpg"), listed(3, "IMG_2.jpg"),
                                      file(4, "jpg", 500), listed(5, "b.jpg"),      listed(6, "A.jpg"),
                                      listed(7, "a.jpg"),  file(8, "jpg", 9000)};
  files[1].size = 9000;
  files[1].listedDate = at(300);  // listed date stands in for a missing capture date
  files[4].listedDate = at(100);
  inputs.files = shared(files);
  MetaMap metadata;
  metadata[testing::idFor(1)] = meta("Nikon Z6", std::nullopt, Integrity::partial, 200);
  metadata[testing::idFor(2)] = meta("Canon", std::nullopt, Integrity::failed);
  metadata[testing::idFor(3)] = meta("Canon", std::nullopt, Integrity::intact, 50);
  metadata[testing::idFor(4)] = meta("Canon", std::nullopt, Integrity::unknown, 100);
  metadata[testing::idFor(6)] = meta("", std::nullopt, Integrity::intact, 400);
  metadata[testing::idFor(8)] = meta("Nikon Z6", std::nullopt, Integrity::partial);
  inputs.meta = sharedMeta(std::move(metadata));

  struct Case {
    SortOrder order;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {SortOrder::discovery, {1, 2, 3, 4, 5, 6, 7, 8}},
      // 3@50, 4@100 and 5 listed @100 tie (catalog order), 1@200, 2 listed @300, 6@400, undated last.
      {SortOrder::date, {3, 4, 5, 1, 2, 6, 7, 8}},
      // Case-insensitive with digit runs by value: IMG_00001 < IMG_2 < IMG_00004 < IMG_00008 < img_10.
      {SortOrder::name, {6, 7, 5, 1, 3, 4, 8, 2}},
      {SortOrder::size, {2, 8, 3, 5, 6, 7, 1, 4}},
      // Canon by date (undated 2 last in Canon), Nikon Z6 by date, Unknown camera, then "~" (no metadata).
      {SortOrder::camera, {3, 4, 2, 1, 8, 6, 5, 7}},
      {SortOrder::condition, {3, 6, 1, 8, 2, 4, 5, 7}},
  };
  for (const auto& c : cases) {
    inputs.sort = c.order;
    EXPECT_EQ(run(inputs), c.expected) << rawValue(c.order);
  }
}

// Against the library's stable sort, on lengths around the merge widths and with many ties.
TEST_F(CatalogFilterTest, MergeSortIsStableForAnyLength) {
  std::mt19937 random(7);
  for (std::size_t n : {2U, 3U, 5U, 127U, 128U, 129U, 1000U, 1025U}) {
    CatalogFilter::Inputs inputs;
    MetaMap metadata;
    for (std::size_t i = 0; i < n; ++i) {
      auto f = file(static_cast<std::int64_t>(i + 1), "jpg", random() % 7);
      if (random() % 2 == 0) f.listedDate = at(static_cast<std::int64_t>(random() % 5));
      // Names that repeat, differ only in case or in their numbers, or are generated.
      static const std::vector<std::string> names = {"IMG_2.JPG", "img_2.jpg", "IMG_10.JPG",
                                                     "b.jpg",     "",          "DSC_0001.JPG"};
      if (random() % 2 == 0) f.originalName = names[random() % names.size()];
      inputs.files.push_back(std::make_shared<const RecoveredFile>(f));
      if (random() % 3 != 0) {
        // Cameras whose identities differ but whose keys are equal ("Unknown camera" from an
        // absent and from an empty model) must tie.
        static const std::vector<std::optional<std::string>> models = {"C0", "C1", "C2", std::nullopt, ""};
        metadata[f.id] =
            meta(models[random() % models.size()], random() % 4 == 0 ? std::optional<std::string>("7") : std::nullopt,
                 static_cast<Integrity>(static_cast<int>(random() % 4) - 1));
      }
    }
    inputs.meta = sharedMeta(std::move(metadata));
    const unicode::StandardCollator collator;
    for (SortOrder order :
         {SortOrder::size, SortOrder::date, SortOrder::condition, SortOrder::camera, SortOrder::name}) {
      inputs.sort = order;
      std::vector<RecoveredFile> expected;
      for (const auto& f : inputs.files) expected.push_back(*f);
      const auto key = [&](const RecoveredFile& f) {
        const auto it = inputs.meta->find(f.id);
        const FileMeta* m = it == inputs.meta->end() ? nullptr : &it->second;
        const double date = f.listedDate ? f.listedDate->time_since_epoch().count() : 1e18;
        switch (order) {
          case SortOrder::size:
            return std::make_tuple(std::string(), -static_cast<double>(f.size));
          case SortOrder::date:
            return std::make_tuple(std::string(), date);
          case SortOrder::condition:
            return std::make_tuple(std::string(),
                                   static_cast<double>(m == nullptr || m->integrity == Integrity::unknown ? 3
                                                       : m->integrity == Integrity::intact                ? 0
                                                       : m->integrity == Integrity::partial               ? 1
                                                                                                          : 2));
          default:
            return std::make_tuple(m == nullptr ? std::string("~") : m->cameraKey(), date);
        }
      };
      if (order == SortOrder::name) {
        std::stable_sort(expected.begin(), expected.end(), [&](const RecoveredFile& a, const RecoveredFile& b) {
          return collator.compare(a.suggestedName(), b.suggestedName()) < 0;
        });
      } else {
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const RecoveredFile& a, const RecoveredFile& b) { return key(a) < key(b); });
      }
      EXPECT_EQ(run(inputs), indices(expected)) << "n=" << n << " order=" << rawValue(order);
    }
  }
}

TEST_F(CatalogFilterTest, IdentityChangesOnlyWhenThePositionsDiffer) {
  auto inputs = mixedCatalog();
  inputs.sort = SortOrder::size;
  const auto first = CatalogFilter::compute(inputs, nullptr, kNever);
  ASSERT_TRUE(first.has_value());
  const auto same = CatalogFilter::compute(inputs, &first->files, kNever);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->identityChanged);

  auto swapped = first->files;
  std::swap(swapped[1], swapped[4]);
  EXPECT_TRUE(CatalogFilter::compute(inputs, &swapped, kNever)->identityChanged);
  auto shorter = first->files;
  shorter.pop_back();
  EXPECT_TRUE(CatalogFilter::compute(inputs, &shorter, kNever)->identityChanged);
}

// The list shown holds the catalog's own records rather than copies of them, so that a large
// catalog is not copied on every keystroke in the search field.
TEST_F(CatalogFilterTest, SnapshotSharesTheCatalogRecords) {
  auto inputs = mixedCatalog();
  inputs.files.insert(inputs.files.begin() + 2, nullptr);  // an empty slot is passed over
  inputs.sort = SortOrder::size;
  const auto snapshot = CatalogFilter::compute(inputs, nullptr, kNever);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->files.size(), 6U);
  for (const auto& shown : snapshot->files) {
    EXPECT_NE(std::find(inputs.files.begin(), inputs.files.end(), shown), inputs.files.end());
  }
  std::vector<SharedRecoveredFile> previous = snapshot->files;
  previous[3] = nullptr;
  EXPECT_TRUE(CatalogFilter::compute(inputs, &previous, kNever)->identityChanged);
}

std::size_t ceilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Every loop tests the token once per 128 steps (keying loops once per 16 files); a run whose
// token flips at any test stops right there with nothing.
TEST_F(CatalogFilterTest, CancellationAtAnyTestGivesNothing) {
  constexpr std::size_t n = 1000;
  CatalogFilter::Inputs inputs;
  for (std::size_t i = 1; i <= n; ++i)
    inputs.files.push_back(std::make_shared<const RecoveredFile>(listed(static_cast<std::int64_t>(i), "photo.jpg")));
  inputs.search = "photo";  // keeps every file
  for (SortOrder order : allSortOrders()) {
    inputs.sort = order;
    std::size_t calls = 0;
    ASSERT_TRUE(CatalogFilter::compute(inputs, nullptr, [&] { return ++calls, false; }).has_value());

    const std::size_t perLoop = ceilDiv(n, 128);
    const std::size_t perKeying = ceilDiv(n, 16);
    // First and last test; the records taken in; the searched texts and the metadata keyed;
    // the one camera's model searched; the filter, identity (each id a fresh table's page) and
    // output passes.
    std::size_t expected = 1 + perLoop + perKeying + perKeying + 1 + perLoop + perKeying + perLoop + 1;
    // Every key is the same, so a sort is its count of keys and no pass that moves them.
    if (order != SortOrder::discovery) expected += perLoop;
    // Names are keyed and their one distinct text ranked.
    if (order == SortOrder::name) expected += perKeying + 1;
    // The one camera ranked; the kept files sorted by date, then given their camera's rank and
    // counted again.
    if (order == SortOrder::camera) expected += 1 + perLoop + perLoop;
    EXPECT_EQ(calls, expected) << rawValue(order);

    for (std::size_t flip = 1; flip <= calls; ++flip) {
      std::size_t seen = 0;
      const auto result = CatalogFilter::compute(inputs, nullptr, [&] { return ++seen >= flip; });
      EXPECT_FALSE(result.has_value()) << rawValue(order) << " flip at test " << flip;
      EXPECT_EQ(seen, flip) << "no test after the one that saw the cancellation";
    }
  }
}

TEST(FilterCancellation, OnlyGoesOneWay) {
  FilterCancellation token;
  EXPECT_FALSE(token.isCancelled());
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
}

}  // namespace
}  // namespace kestrune
