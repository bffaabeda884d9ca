// The metadata map against a plain ordered map doing the same changes: the changed copy holds
// what the plain map holds, the version it was copied from is untouched, and the comparison of
// the two names exactly the ids that differ.

#include "catalog/meta_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_fixtures.hpp"
#include "catalog/file_meta.hpp"

namespace kestrune {
namespace {

using testing::idFor;
using Plain = std::map<Uuid, FileMeta>;

// Builds a reading that depends only on its seed. The date is 1,700,000,000 plus the seed and the
// model is "Model" plus the seed mod 7. The serial is present only when the seed is a multiple of
// 3: seed 6 gives "Model 6" with "SN6", seed 7 gives "Model 0" with none. Distinct seeds always
// give distinct dates, so distinct values.
FileMeta reading(int seed, Integrity integrity = Integrity::intact) {
  return FileMeta{testing::at(1'700'000'000 + seed), "Model " + std::to_string(seed % 7),
                  seed % 3 == 0 ? std::optional<std::string>("SN" + std::to_string(seed)) : std::nullopt, integrity};
}

// Checks the map four ways against the plain map: size and emptiness, a walk that yields each
// entry once, the walked entries equal to the plain ones, and find and contains agreeing for every
// plain id.
void expectHolds(const MetaMap& map, const Plain& plain, const std::string& which) {
  SCOPED_TRACE(which);
  EXPECT_EQ(map.size(), plain.size());
  EXPECT_EQ(map.empty(), plain.empty());
  Plain seen;
  std::size_t visited = 0;
  for (const auto& [id, meta] : map) {
    ++visited;
    // emplace into the plain map fails on a repeated id, which catches a walk that yields one
    // entry twice.
    EXPECT_TRUE(seen.emplace(id, meta).second) << "visited twice: " << id.text();
  }
  EXPECT_EQ(visited, plain.size());
  EXPECT_EQ(seen, plain);
  for (const auto& [id, meta] : plain) {
    const auto found = map.find(id);
    ASSERT_NE(found, map.end()) << id.text();
    EXPECT_EQ(found->first, id);
    EXPECT_EQ(found->second, meta);
    EXPECT_TRUE(map.contains(id));
  }
}

// The reference for forEachDifference. It keeps ids present on only one side or mapped to unequal
// values, and drops ids with equal values on both sides.
std::set<Uuid> differingIds(const Plain& a, const Plain& b) {
  std::set<Uuid> ids;
  for (const auto& [id, meta] : a) {
    const auto other = b.find(id);
    if (other == b.end() || !(other->second == meta)) ids.insert(id);
  }
  for (const auto& [id, meta] : b) {
    if (!a.contains(id)) ids.insert(id);
  }
  return ids;
}

enum class Op { assign, emplace, erase, subscript };
struct Change {
  Op op;
  int first;  // ids first .. last - 1
  int last;
  // Adding the id number to the seed gives each id in a change its own value. With seed 0, assign
  // writes back exactly reading(n), the value the map was built with.
  int seed;  // the value's seed is seed + id number
};

struct MergeCase {
  const char* name;
  int size;  // ids 0 .. size - 1 before the changes
  std::vector<Change> changes;
};

// Two traces: the 5,000 batch assigns ids 4984..5015, replacing 16 and adding 16, so 32 ids
// differ. The emplace case tries ids 10..59 on 50 entries, so ids 10..49 keep their old value and
// only 50..59 differ.
const MergeCase kMergeCases[] = {
    {"one entry into an empty map", 0, {{Op::assign, 0, 1, 5}}},
    {"a replaced value in a full leaf", 16, {{Op::assign, 3, 4, 1000}}},
    {"the entry after a full leaf splits it", 16, {{Op::assign, 16, 17, 0}}},
    {"a value equal to the one kept changes nothing", 100, {{Op::assign, 40, 60, 0}}},
    {"the only entry erased", 1, {{Op::erase, 0, 1, 0}}},
    {"an id not there erased", 50, {{Op::erase, 70, 80, 0}}},
    {"an insertion of a kept id keeps the old value", 50, {{Op::emplace, 10, 60, 500}}},
    {"a batch of 32 new and replaced into 5,000", 5000, {{Op::assign, 4984, 5016, 77}}},
    {"most of a map erased, then some added back", 300, {{Op::erase, 0, 290, 0}, {Op::assign, 100, 120, 3}}},
    {"edited through the subscript", 200, {{Op::subscript, 150, 250, 9}}},
    {"every entry replaced", 1000, {{Op::assign, 0, 1000, 1}}},
};

// gtest calls this to print a parameter, so a failure names the case instead of dumping its bytes.
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

class MetaMapMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MetaMapMerge, TheCopyChangesAloneAndTheComparisonNamesExactlyWhatDiffers) {
  const MergeCase& c = GetParam();
  MetaMap original;
  Plain plainOriginal;
  for (int n = 0; n < c.size; ++n) {
    original.insert_or_assign(idFor(n), reading(n));
    plainOriginal.insert_or_assign(idFor(n), reading(n));
  }
  // Shares a copy taken before any change, so the test can check that a copy held elsewhere never
  // sees later edits.
  const auto held = std::make_shared<const MetaMap>(original);  // what a reader on another thread holds

  MetaMap changed(original);
  Plain plainChanged = plainOriginal;
  for (const Change& change : c.changes) {
    for (int n = change.first; n < change.last; ++n) {
      const Uuid id = idFor(n);
      const FileMeta value = reading(change.seed + n);
      switch (change.op) {
        case Op::assign:
          // insert_or_assign reports true only when the id was new, so it is compared with the
          // plain map's contents before the same change.
          EXPECT_EQ(changed.insert_or_assign(id, value), !plainChanged.contains(id));
          plainChanged.insert_or_assign(id, value);
          break;
        case Op::emplace:
          // emplace never overwrites: it reports whether it inserted, exactly like the plain map's
          // second.
          EXPECT_EQ(changed.emplace(id, value), plainChanged.emplace(id, value).second);
          break;
        case Op::erase:
          // erase reports whether an entry was removed. The plain map returns a count, here 0 or
          // 1.
          EXPECT_EQ(changed.erase(id), plainChanged.erase(id) == 1);
          break;
        case Op::subscript:
          // The subscript creates a default entry for an absent id before the model is set, and
          // the plain map does the same. For existing ids, (9+n) mod 7 never equals n mod 7, so
          // every touched id differs.
          changed[id].cameraModel = value.cameraModel;
          plainChanged[id].cameraModel = value.cameraModel;
          break;
      }
    }
  }

  expectHolds(changed, plainChanged, "the changed copy");
  expectHolds(original, plainOriginal, "the map it was copied from");
  expectHolds(*held, plainOriginal, "the version a reader holds");

  // A multiset keeps repeats: the set comparison checks which ids were reported, and the size
  // comparison checks that each was reported once.
  std::multiset<Uuid> reported;
  MetaMap::forEachDifference(*held, changed, [&](const Uuid& id) { reported.insert(id); });
  const std::set<Uuid> expected = differingIds(plainOriginal, plainChanged);
  EXPECT_EQ(std::set<Uuid>(reported.begin(), reported.end()), expected);
  EXPECT_EQ(reported.size(), expected.size()) << "an id reported twice";
  // Map equality must hold exactly when no id differs. For example, the case that reassigns equal
  // values expects both no report and equality.
  EXPECT_EQ(*held == changed, expected.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MetaMapMerge, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& param) {
                           std::string name;
                           // gtest allows only letters, digits and underscores in parameter names,
                           // so the readable name is cut down to its letters and digits: "one
                           // entry into an empty map" becomes "oneentryintoanemptymap".
                           for (const char ch : std::string(param.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(MetaMap, MapsBuiltInAnotherOrderAreEqualAndDifferNowhere) {
  MetaMap forward;
  MetaMap backward;
  for (int n = 0; n < 500; ++n) forward.insert_or_assign(idFor(n), reading(n));
  for (int n = 499; n >= 0; --n) backward.insert_or_assign(idFor(n), reading(n));
  // Equality and the difference walk must depend only on contents, not on the order of insertion.
  EXPECT_EQ(forward, backward);
  int differences = 0;
  MetaMap::forEachDifference(forward, backward, [&](const Uuid&) { ++differences; });
  EXPECT_EQ(differences, 0);
}

// Readers on other threads walk the versions they took while the main thread goes on merging
// batches: no version a reader holds ever changes.
TEST(MetaMap, VersionsHeldOnOtherThreadsStayAsTheyWereWhileBatchesAreMerged) {
  // 125 batches of 32 fill ids 0..3999, and the replacements add none, which gives the size
  // checked at the end.
  constexpr int kPhotos = 4000;
  constexpr int kBatch = 32;
  auto current = std::make_shared<const MetaMap>();
  std::mutex lock;
  // Atomics let the readers see the stop flag, and let the count be read after join without a data
  // race.
  std::atomic<bool> done = false;
  std::atomic<int> changedUnderReader = 0;

  const auto reader = [&] {
    while (!done) {
      std::shared_ptr<const MetaMap> held;
      {
        std::lock_guard guard(lock);
        // Only taking the pointer is under the lock. The walk that follows runs unlocked on the
        // held version while the main thread merges.
        held = current;
      }
      const std::size_t size = held->size();
      std::size_t walked = 0;
      for (const auto& entry : *held) walked += entry.second.integrity == Integrity::intact ? 1 : 0;
      // Every reading is intact, so a walk of a version that stays unchanged counts exactly its
      // size. Any mismatch, or a size that moved during the walk, means a held version changed.
      if (walked != size || held->size() != size) ++changedUnderReader;
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  for (int start = 0; start < kPhotos; start += kBatch) {
    // Each batch is merged into a fresh copy of the current version, and only the pointer swap
    // happens under the lock.
    auto merged = std::make_shared<MetaMap>(*current);
    for (int n = start; n < start + kBatch; ++n) merged->insert_or_assign(idFor(n), reading(n));
    // Replacing earlier readings touches nodes the readers' versions share.
    if (start >= kBatch) merged->insert_or_assign(idFor(start - kBatch), reading(start + 1));
    std::lock_guard guard(lock);
    current = std::move(merged);
  }
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(changedUnderReader, 0);
  EXPECT_EQ(current->size(), static_cast<std::size_t>(kPhotos));
}

}  // namespace
}  // namespace kestrune
