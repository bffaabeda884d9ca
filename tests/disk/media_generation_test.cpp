/*
 * Tests generation numbers for media operations. Generations order and hash by their raw value,
 * and the default value is 0. The counter starts handing out numbers at 1 and returns nullopt once
 * the maximum has been given, and it keeps returning nullopt after that. Numbers taken
 * concurrently never repeat. The process-wide source is checked only for increasing values and for
 * its exhausted message.
 */
#include "disk/media_generation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrune {
namespace {

TEST(MediaGenerationTest, OrdersAndHashesByRawValue) {
  EXPECT_LT(MediaGeneration{2}, MediaGeneration{10});
  EXPECT_EQ(MediaGeneration{}, MediaGeneration{0});
  std::unordered_set<MediaGeneration> set{{1}, {1}, {2}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(MediaGenerationCounterTest, CountsFromOneAndRefusesToWrap) {
  MediaGenerationCounter fresh;
  EXPECT_EQ(fresh.next(), MediaGeneration{1});
  EXPECT_EQ(fresh.next(), MediaGeneration{2});

  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Constructed at max minus one, so the next call returns the last representable value.
  MediaGenerationCounter nearlySpent(max - 1);
  EXPECT_EQ(nearlySpent.next(), MediaGeneration{max});
  // Wrapping to 0 would name "no medium"; wrapping further would reuse live numbers.
  EXPECT_EQ(nearlySpent.next(), std::nullopt);
  // Exhaustion is sticky: a second call after the end still returns nothing.
  EXPECT_EQ(nearlySpent.next(), std::nullopt);
}

TEST(MediaGenerationCounterTest, NumbersAreUniqueAcrossThreads) {
  MediaGenerationCounter counter;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(counter.next()->rawValue);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& values : taken) all.insert(values.begin(), values.end());
  // 4 threads taking 500 each give 2000 numbers; a set of size 2000 with 1 as its least and 2000
  // as its greatest shows there are no repeats and no gaps.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(MediaGenerationSourceTest, GivesIncreasingGenerationsAndTheExhaustedText) {
  // The source is shared by the whole process, so other tests may already have drawn from it; only
  // positivity and order are checked, not exact values.
  auto first = MediaGenerationSource::next();
  auto second = MediaGenerationSource::next();
  ASSERT_TRUE(first && second);
  EXPECT_GT(first->rawValue, 0u);
  EXPECT_LT(*first, *second);
  EXPECT_EQ(MediaGenerationSource::exhaustedDescription(),
            "The media operation counter was exhausted. Quit and reopen the app before reading another card.");
}

}  // namespace
}  // namespace kestrune
