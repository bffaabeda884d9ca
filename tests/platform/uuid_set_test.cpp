#include "platform/uuid_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kestrune {
namespace {

Uuid counted(std::uint64_t n, std::size_t at) {
  Uuid id;
  for (std::size_t i = 0; i < 8; ++i) id.bytes[(at + i) % 16] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// Against the standard ordered set: random ids, ids that differ in one byte at either end,
// the all-zero id, repeats, and growth from empty with and without a reservation.
TEST(UuidSet, AgreesWithTheStandardSet) {
  std::mt19937_64 random(11);
  for (const bool reserved : {false, true}) {
    UuidSet set;
    std::set<Uuid> expected;
    if (reserved) set.reserve(3000);
    EXPECT_FALSE(set.contains(Uuid{}));
    for (std::uint64_t n = 0; n < 1000; ++n) {
      for (const Uuid& id : {counted(n, 0), counted(n, 8), counted(random(), 4)}) {
        EXPECT_EQ(set.insert(id), expected.insert(id).second);
      }
    }
    EXPECT_EQ(set.insert(Uuid{}), expected.insert(Uuid{}).second);
    EXPECT_FALSE(set.insert(Uuid{}));
    EXPECT_EQ(set.size(), expected.size());
    for (const Uuid& id : expected) EXPECT_TRUE(set.contains(id));
    for (std::uint64_t n = 1000; n < 1100; ++n) EXPECT_FALSE(set.contains(counted(n, 0)));
  }
  EXPECT_TRUE(UuidSet().empty());
}

// Lists are published and kept by value: a copy holds the same ids and goes its own way, a move
// leaves an empty set behind.
TEST(UuidSet, CopiesAndMovesKeepTheIds) {
  UuidSet set;
  set.reserve(100'000);
  for (std::uint64_t n = 0; n < 500; ++n) set.insert(counted(n, 0));
  UuidSet copy = set;
  EXPECT_TRUE(copy.insert(counted(1000, 0)));
  EXPECT_FALSE(set.contains(counted(1000, 0)));
  EXPECT_EQ(copy.size(), 501U);
  EXPECT_EQ(set.size(), 500U);
  for (std::uint64_t n = 0; n < 500; ++n) EXPECT_TRUE(copy.contains(counted(n, 0)));

  UuidSet moved = std::move(set);
  EXPECT_EQ(moved.size(), 500U);
  EXPECT_TRUE(moved.contains(counted(499, 0)));
  EXPECT_TRUE(set.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
  EXPECT_FALSE(set.contains(counted(499, 0)));
  EXPECT_TRUE(set.insert(counted(7, 0)));

  copy = moved;
  EXPECT_EQ(copy.size(), 500U);
  EXPECT_FALSE(copy.contains(counted(1000, 0)));
  copy = UuidSet();
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(copy.contains(counted(1, 0)));
}

// A large set is let go of in parts, asking between them: a cancel stops it with the rest still
// held and the set empty and usable, and a later call lets go of the rest. A small set goes at
// once.
TEST(UuidSet, ReleasesALargeTableInPartsAndStopsWhenCancelled) {
  UuidSet set;
  set.reserve(100'000);  // 262,144 slots: a 4 MiB table of ids
  for (std::uint64_t n = 0; n < 500; ++n) set.insert(counted(n, 0));
  int asked = 0;
  EXPECT_FALSE(set.release([&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(counted(1, 0)));
  EXPECT_TRUE(set.insert(counted(1, 0)));
  EXPECT_TRUE(set.contains(counted(1, 0)));

  UuidSet again;
  again.reserve(100'000);
  again.insert(counted(2, 0));
  asked = 0;
  EXPECT_FALSE(again.release([&] { return ++asked == 1; }));
  asked = 0;
  EXPECT_TRUE(again.release([&] { return ++asked > 1000; }));
  EXPECT_GT(asked, 10) << "the ids' table in parts, and the other table after it";
  EXPECT_TRUE(again.empty());

  UuidSet small;
  small.insert(counted(3, 0));
  EXPECT_TRUE(small.release([] { return true; })) << "a table small enough goes in one step";
  EXPECT_TRUE(small.empty());
}

}  // namespace
}  // namespace kestrune
