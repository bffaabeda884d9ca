/*
 * Tests DisplayedIDList as an append-only sequence of ids whose views are snapshots. A view keeps
 * the size and contents it had when it was taken, and indexOf reports an id's first position.
 * Views outlive a move of their list and can be read on other threads while the owner keeps
 * appending.
 */
#include "thumbnails/displayed_id_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/numbered_id.hpp"

namespace kestrune {
namespace {

// Each test number maps to its own id, and the checks below compare positions against these
// numbers.
Uuid idNumber(std::int64_t n) { return testing::numberedID(n, 0xAB); }

TEST(DisplayedIDListTest, AViewKeepsItsIdsAndPositionsWhileTheListGrowsPastNewTablesAndChunks) {
  DisplayedIDList list;
  EXPECT_EQ(list.view().size(), 0u);
  EXPECT_EQ(list.view().indexOf(idNumber(0)), std::nullopt);
  for (std::int64_t n = 0; n < 10; ++n) list.append(idNumber(n));
  const auto early = list.view();
  // Several table enlargements and chunk tables later.
  for (std::int64_t n = 10; n < 5000; ++n) list.append(idNumber(n));
  const auto late = list.view();

  ASSERT_EQ(early.size(), 10u);
  for (std::int64_t n = 0; n < 10; ++n) {
    EXPECT_EQ(early[static_cast<std::size_t>(n)], idNumber(n));
    EXPECT_EQ(early.indexOf(idNumber(n)), n);
  }
  EXPECT_EQ(early.indexOf(idNumber(10)), std::nullopt) << "appended after the view was taken";
  EXPECT_EQ(early.indexOf(idNumber(4999)), std::nullopt);

  ASSERT_EQ(late.size(), 5000u);
  // Samples the first and last ids and those around 1024 instead of checking all 5000.
  for (const std::int64_t n : {0, 9, 10, 1023, 1024, 1025, 4999}) {
    EXPECT_EQ(late[static_cast<std::size_t>(n)], idNumber(n)) << n;
    EXPECT_EQ(late.indexOf(idNumber(n)), n) << n;
  }
  EXPECT_EQ(late.indexOf(idNumber(5000)), std::nullopt);
}

TEST(DisplayedIDListTest, ARepeatedIdIsFoundAtItsFirstPositionAndAMovedListHoldsNothing) {
  // The ids are 1, 2, 1, 3. The repeated id is still stored at position 2, but indexOf reports its
  // first position, 0.
  DisplayedIDList list(std::vector<Uuid>{idNumber(1), idNumber(2), idNumber(1), idNumber(3)});
  const auto view = list.view();
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(view[2], idNumber(1));
  EXPECT_EQ(view.indexOf(idNumber(1)), 0);
  EXPECT_EQ(view.indexOf(idNumber(3)), 3);

  DisplayedIDList taken = std::move(list);
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(list.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  // A moved-from list reports failure on append, and its view stays empty.
  EXPECT_FALSE(list.append(idNumber(4)));
  EXPECT_EQ(list.view().indexOf(idNumber(1)), std::nullopt);
  EXPECT_EQ(view.indexOf(idNumber(3)), 3) << "views outlive the list they came from";
}

// Workers rank their requests by views of the list while the main thread appends a scan's
// batches to it: every reader finds exactly its own ids, at their positions.
TEST(DisplayedIDListTest, ReadersOnOtherThreadsSeeTheirOwnViewWhileTheWriterAppends) {
  // The writer publishes a view every 256 appends, so 40,000 appends give the readers many
  // publications to chase.
  constexpr std::int64_t kTotal = 40'000;
  DisplayedIDList list;
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::mutex handOver;
  // This is the handoff slot. The writer replaces it under handOver, and each reader copies it
  // under the same mutex, so list data crosses threads only through views.
  DisplayedIDList::View latest;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::int64_t probe = r;
      while (!done.load()) {
        DisplayedIDList::View view;
        {
          std::lock_guard guard(handOver);
          view = latest;
        }
        const auto size = static_cast<std::int64_t>(view.size());
        // A cheap pseudo-random walk over 0..kTotal-1. Each reader starts at its own r, so the
        // readers probe different ids. Example: from 0 the walk goes to 7, then to 224.
        for (int i = 0; i < 64; ++i, probe = (probe * 31 + 7) % kTotal) {
          const auto found = view.indexOf(idNumber(probe));
          // An id below the view's size must sit at its own number. An id at or past the size was
          // appended after the view was taken and must not be found.
          if (found != (probe < size ? std::optional<std::int64_t>(probe) : std::nullopt)) ++wrong;
        }
      }
    });
  }
  for (std::int64_t n = 0; n < kTotal; ++n) {
    list.append(idNumber(n));
    if (n % 256 == 255) {
      std::lock_guard guard(handOver);
      latest = list.view();
    }
  }
  // Set only after the last append, so every reader runs until the writer has finished.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrune
