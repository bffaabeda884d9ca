/*
 * Exercises the run-length map that records, for each byte of a card, whether it is untried,
 * readable or unreadable. Tests change maps through mark and check the resulting runs, which must
 * tile the card from zero with no empty run and no two equal neighbours. Other tests cover the
 * summary counts and the binary form: serialized and fromSerialized must round-trip, and each kind
 * of damaged input must give its own error. The local file helper writes the binary form by hand,
 * so the expected layout can be broken one field at a time.
 */
#include "recovery/protective_copy_map.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/sha256.hpp"

namespace kestrune {
namespace {

using State = ProtectiveCopyRegionState;
using MapRun = ProtectiveCopyMap::Run;
using MapCase = ProtectiveCopyMapError;

// Replaces the fresh single run with the given runs directly, without going through mark, so a
// test can start from a layout that mark would only build in several steps; the runs must already
// tile the card.
ProtectiveCopyMap mapOf(std::uint64_t total, std::vector<MapRun> runs) {
  auto map = ProtectiveCopyMap::fresh(total, 512);
  map.runs = std::move(runs);
  return map;
}

TEST(ProtectiveCopyMapTest, MarkSplitsClipsAndMerges) {
  auto map = ProtectiveCopyMap::fresh(1000, 512);
  const auto fresh = map;
  // An empty range, a range starting at the card's end and a reversed range must all leave the map
  // exactly as it was.
  map.mark({10, 10}, State::readable);
  map.mark({1000, 2000}, State::readable);
  map.mark({20, 5}, State::readable);
  EXPECT_EQ(map, fresh);

  // Marking 100..200 inside one untried run splits it into three pieces: the untouched head
  // 0..100, the marked middle and the untouched tail 200..1000.
  map.mark({100, 200}, State::readable);
  EXPECT_EQ(map.runs,
            (std::vector<MapRun>{{0, 100, State::untried}, {100, 200, State::readable}, {200, 1000, State::untried}}));
  // Once both outer pieces are readable too, all three share a state and must collapse into the
  // single run checked below.
  map.mark({0, 100}, State::readable);
  map.mark({200, 5000}, State::readable);  // clipped to the card
  EXPECT_EQ(map.runs, (std::vector<MapRun>{{0, 1000, State::readable}}));

  // A range spanning several runs that matches both outer neighbours merges everything.
  auto many = mapOf(100, {{0, 10, State::readable},
                          {10, 20, State::unreadable},
                          {20, 30, State::untried},
                          {30, 40, State::unreadable},
                          {40, 100, State::readable}});
  // The range 10..40 covers three whole runs and meets readable runs on both sides, so five runs
  // join into one.
  many.mark({10, 40}, State::readable);
  EXPECT_EQ(many.runs, (std::vector<MapRun>{{0, 100, State::readable}}));

  // Partly covering the first and last touched runs keeps their outer parts.
  auto partial = mapOf(100, {{0, 50, State::untried}, {50, 100, State::readable}});
  // Covering 25..75 cuts both touched runs, and their outside halves keep their old states.
  partial.mark({25, 75}, State::unreadable);
  EXPECT_EQ(partial.runs,
            (std::vector<MapRun>{{0, 25, State::untried}, {25, 75, State::unreadable}, {75, 100, State::readable}}));

  // A zero-byte card has no runs, and marking it must not create one.
  auto empty = ProtectiveCopyMap::fresh(0, 512);
  empty.mark({0, 10}, State::readable);
  EXPECT_TRUE(empty.runs.empty());
}

TEST(ProtectiveCopyMapTest, MarkKeepsInvariantsUnderRandomMarks) {
  auto map = ProtectiveCopyMap::fresh(4096, 512);
  // A fixed seed makes the sequence, and so any failure, repeat on every run.
  std::uint32_t seed = 12345;
  // A linear congruential step; unsigned 32-bit arithmetic wraps, which is well defined in C++.
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::vector<State> truth(4096, State::untried);
  for (int i = 0; i < 2000; ++i) {
    // Starts reach 4199 and ends go up to 299 further, so some ranges lie partly or wholly past
    // the 4096-byte card and exercise clipping.
    const std::uint64_t a = next() % 4200;
    const std::uint64_t b = a + next() % 300;
    // Draws a raw state from 0 to 2, the values the binary format accepts; 3 is refused in the
    // reading test.
    const auto state = static_cast<State>(next() % 3);
    map.mark({a, b}, state);
    // The byte-by-byte model clips at 4096 the same way, so it stays a faithful reference for the
    // runs.
    for (std::uint64_t k = a; k < std::min<std::uint64_t>(b, 4096); ++k) truth[k] = state;
  }
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < map.runs.size(); ++i) {
    const auto& run = map.runs[i];
    // Each run must start where the previous one ended, beginning at zero, so there are neither
    // gaps nor overlaps.
    ASSERT_EQ(run.start, expected);
    ASSERT_LT(run.start, run.end);
    if (i > 0) {
      // Equal neighbours here would mean mark failed to merge them.
      ASSERT_NE(map.runs[i - 1].state, run.state);
    }
    for (auto k = run.start; k < run.end; ++k) {
      ASSERT_EQ(truth[k], run.state);
    }
    expected = run.end;
  }
  EXPECT_EQ(expected, 4096u);
}

TEST(ProtectiveCopyMapTest, SummaryAndRanges) {
  const auto map = mapOf(
      100,
      {{0, 10, State::unreadable}, {10, 50, State::readable}, {50, 60, State::unreadable}, {60, 100, State::untried}});
  // Expected values: readable is 10..50, 40 bytes; unreadable is 0..10 and 50..60, 20 bytes in two
  // ranges spanning 0 to 60; untried 60..100 keeps the map incomplete; 40 of 100 bytes gives a
  // fraction of 0.4.
  const auto summary = map.summary();
  EXPECT_EQ(summary.readableBytes, 40u);
  EXPECT_EQ(summary.unreadableBytes, 20u);
  EXPECT_EQ(summary.untriedBytes, 40u);
  EXPECT_EQ(summary.firstUnreadableOffset, 0u);
  EXPECT_EQ(summary.lastUnreadableEnd, 60u);
  EXPECT_EQ(summary.unreadableRangeCount, 2);
  EXPECT_FALSE(summary.isComplete);
  EXPECT_DOUBLE_EQ(summary.readableFraction, 0.4);
  EXPECT_EQ(map.ranges(State::unreadable), (std::vector<ByteRange>{{0, 10}, {50, 60}}));

  // An empty card has nothing untried, so it counts as complete, with no unreadable bounds and a
  // fraction of zero instead of dividing by zero.
  const auto clean = ProtectiveCopyMap::fresh(0, 512).summary();
  EXPECT_FALSE(clean.firstUnreadableOffset);
  EXPECT_FALSE(clean.lastUnreadableEnd);
  EXPECT_EQ(clean.unreadableRangeCount, 0);
  EXPECT_TRUE(clean.isComplete);
  EXPECT_EQ(clean.readableFraction, 0.0);
}

TEST(ProtectiveCopyMapTest, FreshMapSerialisesTo93BytesAndRoundTrips) {
  auto map = ProtectiveCopyMap::fresh(1'000'000, 65536);
  // A fresh map holds one run: 44 header bytes, one 17-byte run and a 32-byte SHA-256 digest make
  // 93.
  const auto bytes = map.serialized().value();
  EXPECT_EQ(bytes.size(), 93u);
  EXPECT_EQ(std::memcmp(bytes.data(), "KCPYMAP1", 8), 0);
  EXPECT_EQ(ProtectiveCopyMap::fromSerialized(bytes).value(), map);

  // Marking 100..300 splits the single run into three, so the size grows to 76 fixed bytes plus 3
  // runs of 17, 127 in all; the pass and retry cursor must survive the round trip as well.
  map.mark({100, 300}, State::unreadable);
  map.copyPass = 2;
  map.retryCursor = 150;
  const auto more = map.serialized().value();
  EXPECT_EQ(more.size(), 76u + 17u * 3u);
  EXPECT_EQ(ProtectiveCopyMap::fromSerialized(more).value(), map);
}

// Builds a map file with a correct digest from a header and raw runs.
Bytes file(std::uint64_t total, std::uint64_t granularity, std::uint32_t pass, std::uint64_t cursor,
           std::uint32_t count, const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>>& runs,
           std::uint32_t version = 1) {
  // Layout: 8-byte magic, then version, total, granularity, pass, cursor and run count as 4, 8, 8,
  // 4, 8 and 4 byte little-endian fields, 44 bytes in all; each run is an 8-byte start, an 8-byte
  // end and a state byte; a SHA-256 digest of everything before it ends the file.
  Bytes out = {'K', 'C', 'P', 'Y', 'M', 'A', 'P', '1'};
  const auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(version, 4);
  le(total, 8);
  le(granularity, 8);
  le(pass, 4);
  le(cursor, 8);
  le(count, 4);
  for (const auto& [s, e, st] : runs) {
    le(s, 8);
    le(e, 8);
    out.push_back(st);
  }
  const auto digest = Sha256::digest(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

TEST(ProtectiveCopyMapTest, ReadingRefusesDamagedFilesWithTheDocumentedError) {
  struct Case {
    const char* name;
    Bytes bytes;
    MapCase expected;
  };
  // Version 2 with a broken digest must report the checksum, so the digest is checked before the
  // version.
  Bytes wrongDigest = file(100, 1, 1, 0, 1, {{0, 100, 0}}, 2);
  wrongDigest.back() ^= 1;
  Bytes shortByOne = file(100, 1, 1, 0, 2, {{0, 50, 0}, {50, 100, 1}});
  // Offset 61 is the first byte of the second run (44 header bytes plus one 17-byte run); dropping
  // it leaves 77 body bytes where a count of 2 needs 78.
  shortByOne.erase(shortByOne.begin() + 44 + 17);  // drop a run byte, then re-digest
  // The old digest is cut off and a correct one appended, so the shortfall, not the checksum, is
  // what fails.
  shortByOne.resize(shortByOne.size() - 32);
  {
    const auto d = Sha256::digest(shortByOne);
    shortByOne.insert(shortByOne.end(), d.begin(), d.end());
  }
  // Forty bytes carry the magic but fall below the 76-byte minimum of header and digest.
  Bytes fortyMagic(40, 0);
  std::memcpy(fortyMagic.data(), "KCPYMAP1", 8);
  // The too-many-runs case carries no run bytes yet expects tooManyEntries, so the count limit is
  // checked before the body length.
  const Case cases[] = {
      {"empty", {}, MapCase::truncated},
      {"seven bytes", Bytes(7, 'K'), MapCase::truncated},
      {"short with magic", fortyMagic, MapCase::truncated},
      {"short without magic", Bytes(40, 'x'), MapCase::badMagic},
      {"long without magic", Bytes(200, 'x'), MapCase::badMagic},
      {"wrong digest and version", wrongDigest, MapCase::badChecksum},
      {"version 2", file(100, 1, 1, 0, 1, {{0, 100, 0}}, 2), MapCase::unsupportedVersion},
      {"too many runs", file(100, 1, 1, 0, 4'000'001, {}), MapCase::tooManyEntries},
      {"count beyond size", shortByOne, MapCase::truncated},
      {"pass 0", file(100, 1, 0, 0, 1, {{0, 100, 0}}), MapCase::invalidRuns},
      {"pass 4", file(100, 1, 4, 0, 1, {{0, 100, 0}}), MapCase::invalidRuns},
      {"cursor past end", file(100, 1, 2, 101, 1, {{0, 100, 0}}), MapCase::invalidRuns},
      {"granularity 0", file(100, 0, 1, 0, 1, {{0, 100, 0}}), MapCase::invalidRuns},
      {"state 3", file(100, 1, 1, 0, 1, {{0, 100, 3}}), MapCase::invalidRuns},
      {"gap", file(100, 1, 1, 0, 2, {{0, 40, 0}, {50, 100, 1}}), MapCase::invalidRuns},
      {"overlap", file(100, 1, 1, 0, 2, {{0, 60, 0}, {50, 100, 1}}), MapCase::invalidRuns},
      {"empty run", file(100, 1, 1, 0, 2, {{0, 0, 0}, {0, 100, 1}}), MapCase::invalidRuns},
      {"short of the end", file(100, 1, 1, 0, 1, {{0, 90, 0}}), MapCase::invalidRuns},
      {"past the end", file(100, 1, 1, 0, 1, {{0, 110, 0}}), MapCase::invalidRuns},
      {"no runs for a card", file(100, 1, 1, 0, 0, {}), MapCase::invalidRuns},
  };
  for (const auto& c : cases) {
    const auto result = ProtectiveCopyMap::fromSerialized(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_FALSE(description(result.error()).empty());
  }
  // Every length below the minimum, with and without the magic.
  for (std::size_t size = 0; size < 76; ++size) {
    Bytes withMagic(size, 0);
    if (size > 0) std::memcpy(withMagic.data(), "KCPYMAP1", std::min<std::size_t>(size, 8));
    EXPECT_EQ(ProtectiveCopyMap::fromSerialized(withMagic).error(), MapCase::truncated) << size;
    if (size >= 8) {
      EXPECT_EQ(ProtectiveCopyMap::fromSerialized(Bytes(size, 0)).error(), MapCase::badMagic) << size;
    }
  }
}

TEST(ProtectiveCopyMapTest, ReadingAcceptsAnEmptyCardAndMergesEqualNeighbours) {
  // A zero-byte card with no runs is accepted, unlike the 100-byte card with none above, and pass
  // 3 is within range.
  EXPECT_TRUE(ProtectiveCopyMap::fromSerialized(file(0, 1, 3, 0, 0, {})).has_value());
  // Runs 0..30 and 30..60 share raw state 1, so reading joins them into one readable run.
  const auto merged = ProtectiveCopyMap::fromSerialized(file(100, 1, 1, 0, 3, {{0, 30, 1}, {30, 60, 1}, {60, 100, 0}}));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->runs, (std::vector<MapRun>{{0, 60, State::readable}, {60, 100, State::untried}}));
}

TEST(ProtectiveCopyMapTest, WritingRefusesMoreRunsThanTheFormatHolds) {
  const std::uint64_t count = ProtectiveCopyMap::kMaxRuns + 1;
  ProtectiveCopyMap map;
  map.totalBytes = count;
  map.runs.reserve(count);
  // States alternate between raw 1 and 2 so no neighbours are equal, and the one-byte runs exactly
  // tile a card of count bytes; the run count is the only fault left.
  for (std::uint64_t i = 0; i < count; ++i) map.runs.push_back({i, i + 1, static_cast<State>(1 + i % 2)});
  const auto result = map.serialized();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), MapCase::tooManyEntries);
}

}  // namespace
}  // namespace kestrune
