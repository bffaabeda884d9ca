/*
 * Tests FileList. appending returns a new list and leaves the original unchanged, storage is split
 * into chunks of kChunkSize, and the lists hold the caller's records by pointer, not copies.
 * startsWith compares record identity, not values, and a snapshot can be read on one thread while
 * the owner keeps appending on another.
 */
#include "model/file_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "model_test_files.hpp"

namespace kestrune {
namespace {

using testing::modelFile;
using testing::modelFiles;

// Reduces a list to its records' indices, so lists can be compared by content.
std::vector<std::int64_t> indices(const FileList& list) {
  std::vector<std::int64_t> out;
  for (const auto& file : list) out.push_back(file->index);
  return out;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

TEST(FileList, AppendingLeavesEveryEarlierListAsItWasAcrossChunkBoundaries) {
  // Batches that straddle the chunk size, so that the chunk table grows between lists.
  const std::int64_t batch = static_cast<std::int64_t>(FileList::kChunkSize) - 3;
  std::vector<FileList> lists{FileList()};
  for (std::int64_t i = 0; i < 5; ++i) {
    const auto files = modelFiles(1 + i * batch, batch);
    lists.push_back(lists.back().appending(files));
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // List i holds exactly files 1 to i * batch, so no earlier list sees records appended after
    // it.
    EXPECT_EQ(indices(lists[i]), range(1, static_cast<std::int64_t>(i) * batch)) << "list " << i;
  }
  const FileList& last = lists.back();
  EXPECT_EQ(last.size(), 5U * static_cast<std::size_t>(batch));
  // Indices start at 1, so the record at position kChunkSize has index kChunkSize + 1; this checks
  // lookup into the second chunk.
  EXPECT_EQ(last[FileList::kChunkSize]->index, static_cast<std::int64_t>(FileList::kChunkSize) + 1);
  EXPECT_EQ(last.toVector().size(), last.size());
  EXPECT_EQ(std::distance(last.begin(), last.end()), static_cast<std::ptrdiff_t>(last.size()));
  EXPECT_TRUE(lists.front().empty());
}

TEST(FileList, TheRecordsAreSharedNotCopied) {
  const auto files = modelFiles(1, 3);
  const FileList list = FileList::of(files);
  // Pointer equality: the list holds the caller's records, not copies.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(list[i].get(), files[i].get());
}

TEST(FileList, AppendingTwiceToOneListGivesTwoIndependentLists) {
  const FileList base = FileList::of(modelFiles(1, 10));
  const FileList first = base.appending(modelFiles(100, 2));
  // base is extended twice. second must not see the records of first, even though both grew from
  // base.
  const FileList second = base.appending(modelFiles(200, 3));
  const FileList third = first.appending(modelFiles(300, 1));

  EXPECT_EQ(indices(base), range(1, 10));
  std::vector<std::int64_t> expectFirst = range(1, 10);
  expectFirst.insert(expectFirst.end(), {100, 101});
  EXPECT_EQ(indices(first), expectFirst);
  std::vector<std::int64_t> expectSecond = range(1, 10);
  expectSecond.insert(expectSecond.end(), {200, 201, 202});
  EXPECT_EQ(indices(second), expectSecond);
  expectFirst.push_back(300);
  EXPECT_EQ(indices(third), expectFirst);
  // Appending nothing yields a list with the same contents.
  EXPECT_EQ(indices(base.appending({})), range(1, 10));
}

TEST(FileList, StartsWithTellsAListThatOnlyGrewFromOneReplaced) {
  const FileList base = FileList::of(modelFiles(1, 10));
  const FileList grown = base.appending(modelFiles(11, 5));
  // Shares base's prefix but diverges from grown after record 10.
  const FileList branch = base.appending(modelFiles(100, 5));  // a storage of its own
  const FileList sameRecords = FileList::of(grown.toVector());
  const FileList copies = FileList::of(modelFiles(1, 15));  // equal contents, other objects

  EXPECT_TRUE(grown.startsWith(base));
  EXPECT_TRUE(grown.startsWith(grown));
  EXPECT_TRUE(grown.startsWith(FileList()));
  EXPECT_TRUE(FileList().startsWith(FileList()));
  EXPECT_FALSE(base.startsWith(grown)) << "shorter";
  EXPECT_TRUE(branch.startsWith(base));
  EXPECT_FALSE(branch.startsWith(grown));
  EXPECT_FALSE(grown.startsWith(branch));
  // startsWith compares record pointers, so the same records in separate storage still match,
  // while equal copies below do not.
  EXPECT_TRUE(sameRecords.startsWith(base)) << "the same records in another storage";
  EXPECT_FALSE(copies.startsWith(base)) << "records equal in value are still other records";
}

// A reader on another thread walks its list while the main thread keeps appending, as the
// filter does while a scan streams files in (the thread sanitizer build checks the sharing).
TEST(FileList, AnotherThreadReadsItsListWhileTheOwnerAppends) {
  FileList list = FileList::of(modelFiles(1, 256));
  std::atomic<bool> done = false;
  std::int64_t checksum = 0;
  // The snapshot is captured by value, so appends to list must never change what the reader sums.
  std::thread reader([snapshot = list, &done, &checksum] {
    do {
      std::int64_t sum = 0;
      for (const auto& file : snapshot) sum += file->index;
      checksum = sum;
    } while (!done.load());
  });
  for (std::int64_t i = 0; i < 40; ++i) list = list.appending(modelFiles(257 + i * 256, 256));
  done = true;
  reader.join();
  // The snapshot holds indices 1 to 256, whose sum is 256 * 257 / 2 = 32896.
  EXPECT_EQ(checksum, 256 * 257 / 2);
  EXPECT_EQ(list.size(), 41U * 256U);
  // There are 41 batches of 256 starting at index 1, so the last index is 41 * 256 = 10496.
  EXPECT_EQ(list[list.size() - 1]->index, 41 * 256);
}

}  // namespace
}  // namespace kestrune
