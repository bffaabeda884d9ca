/*
 * Tests both forms of AppModel::copyMap. One judges whether a recovered file touches bytes the
 * protective copy has not read cleanly. The other finds the copy's region map behind a reader,
 * through zero, one or two WatchdogReader layers. sampleMap builds a 100,000-byte map with one
 * unreadable and one untried run, and fileAt builds a RecoveredFile with optional extents. The
 * second test writes a real copy package to a temporary folder, checkpoints a map and reads it
 * back through the package's reader.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "model/app_model.hpp"
#include "platform/dispatch.hpp"
#include "recovery/protective_copy_package.hpp"
#include "recovery/protective_copy_test_support.hpp"
#include "support/memory_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using State = ProtectiveCopyRegionState;
// Used as a file size so that offset plus size overflows 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 100,000 bytes: read cleanly except 40,000–50,000 (unreadable) and 60,000–80,000 (untried).
ProtectiveCopyMap sampleMap() {
  // Later marks overwrite earlier ones, so the map ends as five runs: readable 0–40,000,
  // unreadable 40,000–50,000, readable 50,000–60,000, untried 60,000–80,000 and readable
  // 80,000–100,000.
  auto map = ProtectiveCopyMap::fresh(100'000, 1);
  map.mark({0, 100'000}, State::readable);
  map.mark({40'000, 50'000}, State::unreadable);
  map.mark({60'000, 80'000}, State::untried);
  return map;
}

// Leaving extents unset makes the file one span from its offset over its size.
RecoveredFile fileAt(std::uint64_t offset, std::uint64_t size, std::optional<std::vector<FileExtent>> extents = {}) {
  RecoveredFile file;
  file.deviceOffset = offset;
  file.size = size;
  file.extents = std::move(extents);
  return file;
}

TEST(AppModelCopyMap, MissingBytes) {
  const auto map = sampleMap();
  ASSERT_EQ(map.runs.size(), 5U);
  struct Case {
    const char* name;
    RecoveredFile file;
    bool missing;
  };
  // Worked rows: 39,990 plus 20 spans 39,990–40,010 and crosses into the unreadable run, so true.
  // 30,000 plus 10,000 ends at 40,000, an exclusive end, so false. 85,000 with kMax overflows and
  // is clipped at 100,000, leaving only readable bytes. 79,000 with kMax starts inside the untried
  // run, so true.
  const Case cases[] = {
      {"wholly read cleanly", fileAt(1'000, 30'000), false},
      {"wholly on an unreadable run", fileAt(41'000, 100), true},
      {"only zero-length extents, though offset and size touch an unread run",
       fileAt(45'000, 10, std::vector<FileExtent>{{45'000, 0}, {70'000, 0}}), false},
      {"extents only: offset and size touch an unread run, the extents do not",
       fileAt(45'000, 200, std::vector<FileExtent>{{0, 100}, {85'000, 100}}), false},
      {"an extent on an unread run", fileAt(0, 110, std::vector<FileExtent>{{0, 100}, {45'500, 10}}), true},
      {"empty extents fall back to offset and size", fileAt(45'000, 10, std::vector<FileExtent>{}), true},
      {"starts exactly at the copy's end", fileAt(100'000, 500), false},
      {"lies far beyond the copy's end", fileAt(5'000'000, 500), false},
      {"runs past the end: judged on its part inside", fileAt(99'000, 5'000), false},
      {"offset plus size overflows: judged up to the end", fileAt(85'000, kMax), false},
      {"overflowing size from inside an untried run", fileAt(79'000, kMax), true},
      {"ends exactly where an unreadable run starts", fileAt(30'000, 10'000), false},
      {"starts exactly where an unreadable run ends", fileAt(50'000, 100), false},
      {"a run boundary inside the file", fileAt(39'990, 20), true},
      {"starts readable, ends inside an untried run", fileAt(55'000, 6'000), true},
      {"zero size", fileAt(45'000, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppModel::copyMap(map, c.file), c.missing) << c.name;
  }
  // A zero-length copy has no runs, so nothing can be reported missing.
  EXPECT_FALSE(AppModel::copyMap(ProtectiveCopyMap::fresh(0, 1), fileAt(0, 100))) << "an empty copy";
}

TEST(AppModelCopyMap, TheMapIsFoundBehindWatchdogsOnly) {
  testing::TempDir dir;
  // The map starts fresh for a 1 MiB manifest. Marking 4096 bytes readable and checkpointing makes
  // it differ from a fresh one, so the equalities below show the map really came from the package.
  auto package = ProtectiveCopyPackage::create(testing::destinationAt(dir.path()), "card.kestrunecopy",
                                               testing::manifestFor(1 << 20));
  ASSERT_TRUE(package.has_value());
  auto map = (*package)->currentMap();
  map.mark({0, 4096}, State::readable);
  ASSERT_TRUE((*package)->checkpoint(map).has_value());
  auto copyReader = (*package)->makeReader();
  ASSERT_TRUE(copyReader.has_value());

  const auto queue = std::make_shared<ConcurrentQueue>("copy-map-test");
  const auto watched = std::make_shared<WatchdogReader>(*copyReader, 4.0, queue);
  // A watchdog wrapped around a watchdog: the lookup must pass through both layers to reach the
  // package reader.
  const auto twice = std::make_shared<WatchdogReader>(watched, 4.0, queue);
  EXPECT_EQ(AppModel::copyMap(**copyReader), map);
  EXPECT_EQ(AppModel::copyMap(*watched), map);
  EXPECT_EQ(AppModel::copyMap(*twice), map);

  // A card or an image has none, watched or not.
  const auto card = testing::MemoryReader::make(testing::patternedBytes(4096));
  EXPECT_EQ(AppModel::copyMap(*card), std::nullopt);
  EXPECT_EQ(AppModel::copyMap(WatchdogReader(card, 4.0, queue)), std::nullopt);
}

}  // namespace
}  // namespace kestrune
