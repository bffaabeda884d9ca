/*
 * Tests how the thumbnail disk cache swaps its folder out at start-up and how the retired-folder
 * cleaner later removes retired folders. Each test builds a CacheHarness and starts a cache with
 * make(). It then drains the harness queue with runAll(), which is the only point where queued
 * cleaner work runs, and inspects the application directory. Start-up renames the current
 * thumbnails folder to a ".thumbnails-retired-" name carrying an identifier and creates a fresh
 * one. The tests also cover refusal of linked, file or foreign folders, the lock that protects a
 * live instance's folder, and which names count as retired.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "thumbnail_cache_fixtures.hpp"
#include "thumbnails/retired_directory_cleaner.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace kestrune {
namespace {

using testing::CacheHarness;
using testing::payloadOf;
using testing::uuidNumber;
using Cache = ThumbnailDiskCache;
namespace fs = std::filesystem;

// Canonical uppercase identifier reused as the base of cache and retired names, so one spelling is
// known to be accepted.
const std::string kUpper = "0A1B2C3D-4E5F-4061-8273-9485A6B7C8D9";

// Matches on the prefix alone, so it also counts names that isRetiredName would reject. Tests use
// it to find the folder start-up produced.
std::vector<std::string> retiredNames(const CacheHarness& harness) {
  std::vector<std::string> names;
  for (const auto& name : harness.namesIn(harness.applicationDirectory())) {
    if (name.starts_with(".thumbnails-retired-")) names.push_back(name);
  }
  return names;
}

// The chmod after mkdir sets the exact mode, since mkdir's mode is reduced by the umask. Without
// it, a 0755 folder could come out stricter than the test intends.
fs::path makeRetired(const CacheHarness& harness, const std::string& uuidText, mode_t mode = 0700) {
  const fs::path path = harness.applicationDirectory() / (".thumbnails-retired-" + uuidText);
  ::mkdir(path.c_str(), mode);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ThumbnailDirectoryRotationTest, FirstStartCreatesPrivateFoldersAndTheCleanerRemovesTheRetiredOne) {
  CacheHarness harness;
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  EXPECT_EQ(testing::modeOf(harness.applicationDirectory()) & 07777, 0700U);
  EXPECT_EQ(testing::modeOf(harness.cacheDirectory()) & 07777, 0700U);
  // Appending an empty component makes the expected path end in a separator, so the URL must be
  // given as a directory.
  EXPECT_EQ(cache->cacheDirectoryURL(), harness.base() / "thekestrune" / "thumbnails" / "");
  // The folder made a moment ago was swapped out under a retired name, not deleted at start-up.
  EXPECT_EQ(retiredNames(harness).size(), 1U);
  // Until the queue runs, only start-up work has happened. Draining it is what lets the cleaner
  // delete the retired folder.
  harness.queue().runAll();
  EXPECT_EQ(harness.namesIn(harness.applicationDirectory()), std::set<std::string>{"thumbnails"});
}

TEST(ThumbnailDirectoryRotationTest, SecondStartRetiresTheFirstFolderAndTheCleanerEmptiesIt) {
  CacheHarness harness;
  auto first = harness.make();
  ASSERT_TRUE(first);
  harness.queue().runAll();
  ASSERT_EQ(first->storeReturningIdentity(payloadOf(10, 1), uuidNumber(1), true).result, Cache::StoreResult::stored);
  // The inode follows the folder through a rename, so the first folder can be recognised again
  // under its retired name.
  const auto oldInode = testing::inodeOf(harness.cacheDirectory());
  // A live cache blocks a second start (see the lock test), so the first must go before the second
  // make.
  first.reset();

  auto second = harness.make();
  ASSERT_TRUE(second);
  EXPECT_NE(testing::inodeOf(harness.cacheDirectory()), oldInode);
  EXPECT_FALSE(second->contains(uuidNumber(1)));
  const auto retired = retiredNames(harness);
  ASSERT_EQ(retired.size(), 1U);
  // The same inode shows that the old folder was renamed, not copied or recreated.
  EXPECT_EQ(testing::inodeOf(harness.applicationDirectory() / retired[0]), oldInode);
  harness.queue().runAll();
  EXPECT_EQ(harness.namesIn(harness.applicationDirectory()), std::set<std::string>{"thumbnails"});
}

TEST(ThumbnailDirectoryRotationTest, RefusesCachesFoldersThatAreLinksOrFiles) {
  {
    CacheHarness harness;
    fs::create_directory(harness.base() / "real");
    fs::create_directory_symlink(harness.base() / "real", harness.base() / "link");
    // Here the base given to create is itself a symbolic link.
    EXPECT_FALSE(
        Cache::create(harness.base() / "link", 1000, 1000, 10, harness.operations, harness.inspection(), nullptr));
  }
  {
    CacheHarness harness;
    fs::create_directory(harness.base() / "real");
    // Here the application directory is a link to another folder. The check on "real" afterwards
    // shows nothing was created through the link.
    fs::create_directory_symlink(harness.base() / "real", harness.applicationDirectory());
    EXPECT_FALSE(harness.make());
    EXPECT_TRUE(fs::is_empty(harness.base() / "real"));
  }
  {
    CacheHarness harness;
    // A regular file sits where the application directory should be.
    harness.writePrivate(harness.applicationDirectory(), payloadOf(1, 1));
    EXPECT_FALSE(harness.make());
  }
  {
    CacheHarness harness;
    fs::create_directory(harness.applicationDirectory());
    // The fake inspection reports this inode as foreign, so the folder looks as if another user
    // owns it.
    harness.fake().foreignInodes.insert(testing::inodeOf(harness.applicationDirectory()));
    EXPECT_FALSE(harness.make());
  }
}

TEST(ThumbnailDirectoryRotationTest, CleanerDeletesOnlyCacheFilesOfTheUserInRetiredFoldersOfTheUser) {
  CacheHarness harness;
  fs::create_directories(harness.cacheDirectory());
  ::chmod(harness.applicationDirectory().c_str(), 0700);
  ::chmod(harness.cacheDirectory().c_str(), 0700);

  // A retired folder with cache files, an unrelated file and a hard-linked cache file.
  const fs::path mixed = makeRetired(harness, "11111111-1111-4111-8111-111111111111");
  // This is the only kind of file in "mixed" expected to vanish, together with the .png and
  // .partial leftovers written next to it.
  const fs::path payload = harness.writePrivate(mixed / (kUpper + ".ksthumb"), payloadOf(5, 1));
  harness.writePrivate(mixed / (kUpper + ".png"), payloadOf(5, 1));
  harness.writePrivate(mixed / (".thumbnail-" + kUpper + ".partial"), payloadOf(5, 1));
  const fs::path unrelated = harness.writePrivate(mixed / "notes.txt", payloadOf(5, 1));
  const fs::path linked =
      harness.writePrivate(mixed / ("2A1B2C3D-4E5F-4061-8273-9485A6B7C8D9.ksthumb"), payloadOf(5, 1));
  // A second link gives this file a link count of two, so the cleaner must keep it, and
  // "elsewhere" must survive.
  fs::create_hard_link(linked, harness.base() / "elsewhere");
  const fs::path foreignFile =
      harness.writePrivate(mixed / ("3A1B2C3D-4E5F-4061-8273-9485A6B7C8D9.ksthumb"), payloadOf(5, 1));
  harness.fake().foreignInodes.insert(testing::inodeOf(foreignFile));
  // A directory link under a cache-entry name must be left in place, not followed.
  fs::create_directory_symlink(harness.base(), mixed / ("4A1B2C3D-4E5F-4061-8273-9485A6B7C8D9.ksthumb"));

  // Folders the cleaner must leave alone, each with one cache file inside.
  const fs::path open = makeRetired(harness, "22222222-2222-4222-8222-222222222222", 0755);
  const fs::path foreign = makeRetired(harness, "33333333-3333-4333-8333-333333333333");
  harness.fake().foreignInodes.insert(testing::inodeOf(foreign));
  const fs::path otherDevice = makeRetired(harness, "44444444-4444-4444-8444-444444444444");
  // Gives the folder a device number in the fake that differs from the application directory's.
  harness.fake().otherDevice[testing::inodeOf(otherDevice)] = 0xFEED;
  // Lowercase hex is not the canonical form, so this name is not retired.
  const fs::path lowerCase = makeRetired(harness, "55555555-aaaa-4555-8555-555555555555");
  const fs::path linkedFolder =
      harness.applicationDirectory() / ".thumbnails-retired-66666666-6666-4666-8666-666666666666";
  // A retired name that is a link to a folder must neither be followed nor removed.
  fs::create_directory_symlink(open, linkedFolder);
  for (const fs::path& folder : {open, foreign, otherDevice, lowerCase}) {
    harness.writePrivate(folder / (kUpper + ".ksthumb"), payloadOf(5, 1));
  }
  // And one the cleaner removes whole.
  const fs::path plain = makeRetired(harness, "77777777-7777-4777-8777-777777777777");
  harness.writePrivate(plain / (kUpper + ".ksthumb"), payloadOf(5, 1));

  // Start-up rotates the live folder too, and the cleaner later runs over every retired name
  // found.
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  harness.queue().runAll();

  // "mixed" survives because it still holds entries the cleaner may not delete. Only the three
  // cache-kind files written by the user are gone.
  EXPECT_EQ(harness.namesIn(mixed), (std::set<std::string>{"notes.txt", "2A1B2C3D-4E5F-4061-8273-9485A6B7C8D9.ksthumb",
                                                           "3A1B2C3D-4E5F-4061-8273-9485A6B7C8D9.ksthumb",
                                                           "4A1B2C3D-4E5F-4061-8273-9485A6B7C8D9.ksthumb"}));
  EXPECT_FALSE(fs::exists(payload));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(harness.base() / "elsewhere"));
  for (const fs::path& folder : {open, foreign, otherDevice, lowerCase}) {
    EXPECT_TRUE(fs::exists(folder / (kUpper + ".ksthumb"))) << folder;
  }
  EXPECT_TRUE(fs::is_symlink(linkedFolder));
  EXPECT_FALSE(fs::exists(plain));
  // The fresh live folder is untouched by the cleaner.
  EXPECT_TRUE(fs::exists(harness.cacheDirectory()));
}

TEST(ThumbnailDirectoryRotationTest, ALargeRetiredFolderIsRemovedInBatchesOfSixtyFour) {
  CacheHarness harness;
  fs::create_directories(harness.cacheDirectory());
  // The files go into the live folder before make, so start-up retires a folder holding 10,000
  // entries.
  for (int i = 0; i < 10'000; ++i) {
    Uuid id;
    id.bytes[0] = 0xC0;
    // The identifiers differ in their last two bytes. For example, i = 300 gives 0x01 and 0x2C, so
    // all 10,000 names are distinct.
    id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(i);
    harness.writePrivate(harness.cacheDirectory() / Cache::entryName(id), {});
  }
  int unlinks = 0;
  // Captures the live unlinkat by value before replacing it, so the wrapper counts each call and
  // then forwards it without calling itself.
  harness.operations.unlinkat = [&unlinks, live = harness.operations.unlinkat](int fd, const std::string& name,
                                                                               std::int32_t flags) {
    ++unlinks;
    return live(fd, name, flags);
  };
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  const auto retired = retiredNames(harness);
  ASSERT_EQ(retired.size(), 1U);

  int mostInOneItem = 0;
  int previous = 0;
  // The callback runs after each queue item. The difference from the previous count gives the
  // unlinks done by that one item.
  const int items = harness.queue().runAll([&] {
    mostInOneItem = std::max(mostInOneItem, unlinks - previous);
    previous = unlinks;
  });
  // Batches of 64 need at least 157 items: 156 full batches remove 9,984 files, and one more
  // removes the last 16.
  EXPECT_GE(items, 157);
  EXPECT_LE(mostInOneItem, 64);
  EXPECT_EQ(unlinks, 10'001);  // every file, then the folder
  EXPECT_FALSE(fs::exists(harness.applicationDirectory() / retired[0]));
}

TEST(ThumbnailDirectoryRotationTest, AnotherInstanceHoldingTheLockKeepsItsFolderAlive) {
  CacheHarness harness;
  auto first = harness.make();
  ASSERT_TRUE(first);
  harness.queue().runAll();
  ASSERT_EQ(first->storeReturningIdentity(payloadOf(10, 1), uuidNumber(1), true).result, Cache::StoreResult::stored);
  const auto liveInode = testing::inodeOf(harness.cacheDirectory());

  // A second start while the first cache lives leaves the first one's folder in place.
  EXPECT_FALSE(harness.make());
  harness.queue().runAll();
  EXPECT_EQ(testing::inodeOf(harness.cacheDirectory()), liveInode);
  // The first cache keeps both reading and writing after the refused start.
  EXPECT_EQ(first->load(uuidNumber(1)), payloadOf(10, 1));
  EXPECT_EQ(first->storeReturningIdentity(payloadOf(10, 2), uuidNumber(2), true).result, Cache::StoreResult::stored);
  first.reset();

  // The same with the lock held by another process.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the parent may keep the write end, or the read below would never see its end.
    ::close(release[1]);
    ::close(ready[0]);
    // The child takes a non-blocking exclusive flock on the application directory. It answers 'y'
    // only if it now holds that lock.
    const int fd = ::open(harness.applicationDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char answer = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    char ignored = 0;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // Lets the child go and reaps it however this test ends, so a failure cannot leave it waiting.
  struct ChildGuard {
    pid_t pid;
    int releaseFD;
    int readyFD;
    // Closing releaseFD lets the child's read end, so waitpid cannot block forever. The order
    // matters.
    ~ChildGuard() {
      ::close(releaseFD);
      ::close(readyFD);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  };
  {
    ChildGuard guard{child, release[1], ready[0]};
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    // With the lock held by another process, the start is refused, and both the folder and its
    // entry stay.
    EXPECT_FALSE(harness.make());
    EXPECT_EQ(testing::inodeOf(harness.cacheDirectory()), liveInode);
    EXPECT_TRUE(fs::exists(harness.entry(uuidNumber(2))));
  }

  // Once that process is gone, the next start retires the folder as usual.
  auto next = harness.make();
  ASSERT_TRUE(next);
  EXPECT_NE(testing::inodeOf(harness.cacheDirectory()), liveInode);
}

TEST(ThumbnailDirectoryRotationTest, RetiredNamesMustCarryACanonicalIdentifier) {
  using Cleaner = Cache::RetiredDirectoryCleaner;
  // Only the prefix followed by exactly one canonical uppercase identifier is accepted. Lowercase,
  // a trailing character, the bare folder name and the prefix alone are all rejected.
  EXPECT_TRUE(Cleaner::isRetiredName(".thumbnails-retired-" + kUpper));
  EXPECT_FALSE(Cleaner::isRetiredName(".thumbnails-retired-0a1b2c3d-4e5f-4061-8273-9485a6b7c8d9"));
  EXPECT_FALSE(Cleaner::isRetiredName(".thumbnails-retired-" + kUpper + "x"));
  EXPECT_FALSE(Cleaner::isRetiredName("thumbnails"));
  EXPECT_FALSE(Cleaner::isRetiredName(".thumbnails-retired-"));
}

}  // namespace
}  // namespace kestrune
