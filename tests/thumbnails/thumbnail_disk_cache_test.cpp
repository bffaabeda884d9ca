/*
 * Tests ThumbnailDiskCache's entry naming, storing, loading, eviction, pruning, removal and
 * clearing, using a CacheHarness whose POSIX operations and inspection can be faked. Payload
 * entries are named by a canonical identifier plus ".ksthumb". ".png" and ".thumbnail-…partial"
 * names are recognised leftovers, and any other name is unrelated. Tests wrap harness.operations
 * before make() to inject failing system calls, and they use the fake's inode sets to make files
 * look foreign, changing or carrying an access list. storeReturningIdentity's third argument is
 * false where a test relies on no eviction.
 */
#include "thumbnails/thumbnail_disk_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "thumbnail_cache_fixtures.hpp"

namespace kestrune {
namespace {

using testing::CacheHarness;
using testing::payloadOf;
using testing::uuidNumber;
using Cache = ThumbnailDiskCache;
using Kind = Cache::EntryKind;
namespace fs = std::filesystem;

const std::string kUpper = "0A1B2C3D-4E5F-4061-8273-9485A6B7C8D9";

// Sets both access and modification time to the same instant, without following links. The
// eviction and prune tests use it to fix the age order.
void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Returns all ones when status is unavailable, so a check against a real byte count fails instead
// of passing by accident.
std::uint64_t countedBytes(Cache& cache) {
  const auto status = cache.status();
  return status.availableValue() ? status.availableValue()->byteCount : ~std::uint64_t{0};
}

TEST(ThumbnailDiskCacheTest, EntryKindsAcceptOnlyCanonicalNames) {
  std::string lower = kUpper;
  // Lowercase copy of the canonical identifier, to show that case matters.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Each name must match exactly: uppercase hyphenated identifier, exact-case suffix, and for
  // staging both the dotted prefix and the suffix. Anything else, including an empty name, is
  // unrelated.
  const std::vector<std::pair<std::string, Kind>> cases{
      {kUpper + ".ksthumb", Kind::payload},
      {kUpper + ".png", Kind::legacyPayload},
      {".thumbnail-" + kUpper + ".partial", Kind::staging},
      {lower + ".ksthumb", Kind::unrelated},
      {"0A1B2C3D4E5F406182739485A6B7C8D9.ksthumb", Kind::unrelated},
      {kUpper + ".KSTHUMB", Kind::unrelated},
      {kUpper, Kind::unrelated},
      {".thumbnail-" + kUpper, Kind::unrelated},
      {".thumbnail-.partial", Kind::unrelated},
      {"thumbnail-" + kUpper + ".partial", Kind::unrelated},
      {"x" + kUpper + ".ksthumb", Kind::unrelated},
      {"", Kind::unrelated},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(Cache::entryKind(name), kind) << name;
}

TEST(ThumbnailDiskCacheTest, StoresLoadsAndReplacesEntries) {
  CacheHarness harness;
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  const Uuid id = uuidNumber(1);
  EXPECT_FALSE(cache->contains(id));
  EXPECT_FALSE(cache->load(id));

  // The returned identity names the file just published. Its inode matches the file now at the
  // entry's name.
  const auto first = cache->storeReturningIdentity(payloadOf(300, 1), id, true);
  ASSERT_EQ(first.result, Cache::StoreResult::stored);
  ASSERT_TRUE(first.identity);
  EXPECT_EQ(first.identity->inode, testing::inodeOf(harness.entry(id)));
  // Entries are created owner-only, whatever the umask.
  EXPECT_EQ(testing::modeOf(harness.entry(id)) & 07777, 0600U);
  EXPECT_TRUE(cache->contains(id));
  EXPECT_EQ(cache->load(id), payloadOf(300, 1));

  // The replacement is a new file, so its identity differs from the first.
  const auto second = cache->storeReturningIdentity(payloadOf(200, 2), id, false);
  ASSERT_EQ(second.result, Cache::StoreResult::stored);
  EXPECT_NE(second.identity, first.identity);
  EXPECT_EQ(cache->load(id), payloadOf(200, 2));
  // The old entry went with the staging name it was swapped into.
  EXPECT_EQ(harness.namesIn(harness.cacheDirectory()), std::set<std::string>{Cache::entryName(id)});
  // The fields are count, bytes and the cap, which matches the cap given to make in the status
  // test. One entry of 200 bytes remains after the replacement.
  EXPECT_EQ(cache->status(), ThumbnailCacheStorageStatus::available(1, 200, 1 << 20));
}

TEST(ThumbnailDiskCacheTest, LimitsAreClampedToTheirRanges) {
  CacheHarness harness;
  // The arguments are disk cap, maximum payload and maximum entries. Each is clamped: all ones
  // becomes 8,589,934,592 (8 × 2^30), zero becomes 1, and a million becomes 100,000.
  auto cache = harness.make(~std::uint64_t{0}, 0, 1'000'000);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->diskCapBytes(), 8'589'934'592ULL);
  EXPECT_EQ(cache->maximumPayloadBytes(), 1);
  EXPECT_EQ(cache->maximumEntries(), 100'000);
}

// Every name below is left untouched by load, contains and a store for its identifier.
TEST(ThumbnailDiskCacheTest, EntriesTheCacheDidNotMakeAreNeverReadOrReplaced) {
  struct Case {
    const char* what;
    std::function<void(CacheHarness&, const fs::path&)> make;
    bool listed;          // a regular file of the user: counted by status
    bool clearRemovesIt;  // guarded removal asks for one link, the owner and a regular file only
  };
  // Each case puts something at the entry's path that the cache did not create.
  const std::vector<Case> cases{
      {"mode 0644", [](CacheHarness& h, const fs::path& p) { h.writePrivate(p, payloadOf(10, 7), 0644); }, true, true},
      {"second hard link",
       [](CacheHarness& h, const fs::path& p) {
         h.writePrivate(p, payloadOf(10, 7));
         fs::create_hard_link(p, h.cacheDirectory() / "other-link");
       },
       true, false},
      {"symbolic link",
       [](CacheHarness& h, const fs::path& p) {
         h.writePrivate(h.base() / "outside", payloadOf(10, 7));
         fs::create_symlink(h.base() / "outside", p);
       },
       false, false},
      {"directory", [](CacheHarness&, const fs::path& p) { fs::create_directory(p); }, false, false},
      {"FIFO", [](CacheHarness&, const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false, false},
      {"another user's file",
       [](CacheHarness& h, const fs::path& p) {
         h.writePrivate(p, payloadOf(10, 7));
         h.fake().foreignInodes.insert(testing::inodeOf(p));
       },
       false, false},
      {"extended access list",
       [](CacheHarness& h, const fs::path& p) {
         h.writePrivate(p, payloadOf(10, 7));
         h.fake().withDefaultAccessList.insert(testing::inodeOf(p));
       },
       true, true},
  };
  const Uuid id = uuidNumber(9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CacheHarness harness;
    auto cache = harness.make();
    ASSERT_TRUE(cache);
    const fs::path path = harness.entry(id);
    c.make(harness, path);
    // Comparing inodes later proves the failed store did not replace what was there.
    const auto inode = testing::inodeOf(path);

    EXPECT_FALSE(cache->load(id));
    EXPECT_FALSE(cache->contains(id));
    EXPECT_EQ(cache->storeReturningIdentity(payloadOf(20, 1), id, true).result, Cache::StoreResult::failed);
    EXPECT_EQ(testing::inodeOf(path), inode);
    const auto status = cache->status();
    ASSERT_TRUE(status.availableValue());
    EXPECT_EQ(status.availableValue()->thumbnailCount, c.listed ? 1 : 0);
    // clear answers false only when a listed entry must stay, which is the second-hard-link case.
    // For example, mode 0644 is listed and removed, so true; a symbolic link is not listed, so
    // true, and it stays.
    EXPECT_EQ(cache->clear(), c.clearRemovesIt || !c.listed);
    // symlink_status lets a link whose target is outside still count as existing.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.clearRemovesIt);
  }
}

TEST(ThumbnailDiskCacheTest, LoadRefusesSizesOutsideTheLimitsAndFilesChangingUnderneath) {
  CacheHarness harness;
  // The maximum payload is 64 bytes, so an empty entry and a 65-byte entry are refused, and
  // exactly 64 loads.
  auto cache = harness.make(1 << 20, 64);
  ASSERT_TRUE(cache);
  harness.writePrivate(harness.entry(uuidNumber(1)), {});
  harness.writePrivate(harness.entry(uuidNumber(2)), payloadOf(65, 1));
  harness.writePrivate(harness.entry(uuidNumber(3)), payloadOf(64, 1));
  harness.writePrivate(harness.entry(uuidNumber(4)), payloadOf(64, 1));
  // The fake reports this inode as changing during the read, so the load is refused even though
  // the size is in range.
  harness.fake().changingInodes.insert(testing::inodeOf(harness.entry(uuidNumber(4))));
  EXPECT_FALSE(cache->load(uuidNumber(1)));
  EXPECT_FALSE(cache->contains(uuidNumber(1)));
  EXPECT_FALSE(cache->load(uuidNumber(2)));
  EXPECT_FALSE(cache->contains(uuidNumber(2)));
  EXPECT_EQ(cache->load(uuidNumber(3)), payloadOf(64, 1));
  EXPECT_FALSE(cache->load(uuidNumber(4)));
}

TEST(ThumbnailDiskCacheTest, StatusCountsPayloadsOnlyAndFailsPastTheNameLimit) {
  CacheHarness harness;
  auto cache = harness.make(1 << 20, 1 << 16, 4);
  ASSERT_TRUE(cache);
  harness.writePrivate(harness.entry(uuidNumber(1)), payloadOf(10, 1));
  harness.writePrivate(harness.cacheDirectory() / (kUpper + ".png"), payloadOf(50, 1));
  harness.writePrivate(harness.cacheDirectory() / (".thumbnail-" + kUpper + ".partial"), payloadOf(70, 1));
  harness.writePrivate(harness.cacheDirectory() / "unrelated", payloadOf(90, 1));
  // Only the .ksthumb entry counts, giving 1 and 10 bytes. The .png, .partial and unrelated files
  // add nothing to the totals.
  EXPECT_EQ(cache->status(), ThumbnailCacheStorageStatus::available(1, 10, 1 << 20));
  // Five names: one more than the cache may list.
  harness.writePrivate(harness.cacheDirectory() / "unrelated-too", payloadOf(1, 1));
  EXPECT_EQ(cache->status(), ThumbnailCacheStorageStatus::unavailable());
  // A store that cannot list the folder fails too.
  EXPECT_EQ(cache->storeReturningIdentity(payloadOf(5, 1), uuidNumber(2), true).result, Cache::StoreResult::failed);
}

TEST(ThumbnailDiskCacheTest, AFullCacheWithoutEvictionAnswersCapacityReachedAndKeepsItsPayloads) {
  CacheHarness harness;
  // With a cap of 250, two 100-byte payloads fit, but a third would make 300.
  auto cache = harness.make(250);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->storeReturningIdentity(payloadOf(100, 1), uuidNumber(1), false).result, Cache::StoreResult::stored);
  ASSERT_EQ(cache->storeReturningIdentity(payloadOf(100, 2), uuidNumber(2), false).result, Cache::StoreResult::stored);
  const fs::path leftover =
      harness.writePrivate(harness.cacheDirectory() / (".thumbnail-" + kUpper + ".partial"), payloadOf(5, 1));
  // This answer differs from failed: the store fits no limit of its own, but the cap is reached
  // and eviction is off.
  ASSERT_EQ(cache->storeReturningIdentity(payloadOf(100, 3), uuidNumber(3), false).result,
            Cache::StoreResult::capacityReached);
  EXPECT_TRUE(cache->contains(uuidNumber(1)));
  EXPECT_TRUE(cache->contains(uuidNumber(2)));
  EXPECT_FALSE(cache->contains(uuidNumber(3)));
  // Even this refused store listed the folder and removed the staging leftover.
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(ThumbnailDiskCacheTest, EvictionRemovesTheOldestBySecondsNanosecondsAndNameButNeverTheReplacedEntry) {
  CacheHarness harness;
  auto cache = harness.make(400);
  ASSERT_TRUE(cache);
  // Ages: 3 and 4 share a time and go by name; 2 differs from them by a nanosecond.
  const std::vector<std::tuple<std::uint8_t, std::int64_t, long>> ages{
      {1, 1000, 0}, {2, 2000, 5}, {3, 2000, 4}, {4, 2000, 4}};
  for (const auto& [n, seconds, nanoseconds] : ages) {
    ASSERT_EQ(cache->storeReturningIdentity(payloadOf(100, n), uuidNumber(n), true).result, Cache::StoreResult::stored);
    setModified(harness.entry(uuidNumber(n)), seconds, nanoseconds);
  }
  // Replacing the oldest entry: the other oldest one goes instead, and then the next.
  ASSERT_EQ(cache->storeReturningIdentity(payloadOf(150, 9), uuidNumber(1), true).result, Cache::StoreResult::stored);
  EXPECT_TRUE(cache->contains(uuidNumber(1)));
  EXPECT_FALSE(cache->contains(uuidNumber(3)));
  EXPECT_FALSE(cache->contains(uuidNumber(4)));
  EXPECT_TRUE(cache->contains(uuidNumber(2)));
  EXPECT_EQ(cache->load(uuidNumber(1)), payloadOf(150, 9));
  EXPECT_EQ(countedBytes(*cache), 250U);

  // With nothing else to evict, a replacement that does not fit beside its old entry fails.
  ASSERT_TRUE(cache->clear());
  ASSERT_EQ(cache->storeReturningIdentity(payloadOf(300, 1), uuidNumber(5), true).result, Cache::StoreResult::stored);
  // 300 plus 200 beside the old entry exceeds 400, and nothing else can be evicted, so the old
  // payload stays.
  EXPECT_EQ(cache->storeReturningIdentity(payloadOf(200, 2), uuidNumber(5), true).result, Cache::StoreResult::failed);
  EXPECT_EQ(cache->load(uuidNumber(5)), payloadOf(300, 1));
}

TEST(ThumbnailDiskCacheTest, PayloadsOutsideTheLimitsFailWithoutListing) {
  CacheHarness harness;
  // The cap is 40 and the maximum payload is 50. Sizes 0, 41 (over the cap) and 51 (over the
  // maximum) are each refused.
  auto cache = harness.make(40, 50);
  ASSERT_TRUE(cache);
  // A store that lists the folder would remove this leftover.
  const fs::path legacy = harness.writePrivate(harness.cacheDirectory() / (kUpper + ".png"), payloadOf(1, 1));
  for (std::size_t size : {std::size_t{0}, std::size_t{41}, std::size_t{51}}) {
    EXPECT_EQ(cache->storeReturningIdentity(payloadOf(size, 1), uuidNumber(1), true).result, Cache::StoreResult::failed)
        << size;
  }
  // The leftover survives, showing these refusals come before any listing.
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(harness.entry(uuidNumber(1))));
}

TEST(ThumbnailDiskCacheTest, AfterTwoHundredFiftySixStoresTheNextOneListsAgain) {
  CacheHarness harness;
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  // This store lists the folder. The leftover written after it then waits for the next listing.
  ASSERT_EQ(cache->storeReturningIdentity(payloadOf(8, 0), uuidNumber(0), true).result, Cache::StoreResult::stored);
  // Only a store that lists the folder removes leftovers, so the leftover shows when it lists.
  const fs::path legacy = harness.cacheDirectory() / (kUpper + ".png");
  harness.writePrivate(legacy, payloadOf(1, 1));
  // Identifiers repeat from n = 200 on (n % 200), so replacements also count toward the 256. Only
  // store 256 lists and removes the leftover.
  for (int n = 1; n <= 256; ++n) {
    ASSERT_EQ(
        cache->storeReturningIdentity(payloadOf(8, 1), uuidNumber(static_cast<std::uint8_t>(n % 200)), true).result,
        Cache::StoreResult::stored);
    ASSERT_EQ(fs::exists(legacy), n < 256) << "store " << n;
  }
}

TEST(ThumbnailDiskCacheTest, ALegacyEntryWithASecondLinkFailsEveryListingStore) {
  CacheHarness harness;
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  const fs::path legacy = harness.writePrivate(harness.cacheDirectory() / (kUpper + ".png"), payloadOf(1, 1));
  fs::create_hard_link(legacy, harness.base() / "elsewhere");
  // The legacy file has a second link and cannot be removed, which fails this listing store. The
  // repeat shows the next store lists again instead of waiting 256 stores.
  EXPECT_EQ(cache->storeReturningIdentity(payloadOf(8, 1), uuidNumber(1), true).result, Cache::StoreResult::failed);
  EXPECT_EQ(cache->storeReturningIdentity(payloadOf(8, 1), uuidNumber(1), true).result, Cache::StoreResult::failed);
  EXPECT_TRUE(fs::exists(legacy));
  fs::remove(harness.base() / "elsewhere");
  // Once the extra link is gone, the listing store removes the leftover and succeeds.
  EXPECT_EQ(cache->storeReturningIdentity(payloadOf(8, 1), uuidNumber(1), true).result, Cache::StoreResult::stored);
  EXPECT_FALSE(fs::exists(legacy));
}

// Failing system calls: the store reports failure, leaves no staging file and the entry as it
// was (or absent, for a new entry).
TEST(ThumbnailDiskCacheTest, FailuresDuringAStoreLeaveTheEntryAsItWas) {
  // The lambdas hold the shared_ptr by value, so the armed flag and counters set later by the test
  // reach the copies stored inside the cache.
  struct Faults {
    bool armed = false;
    int directorySyncs = 0;
    int interruptions = 0;
  };
  using Inject = std::function<void(Cache::POSIXOperations&, std::shared_ptr<Faults>)>;
  // Tells a folder descriptor from a file descriptor, so folder syncs and file syncs can fail
  // separately.
  const auto isDirectory = [](int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  };
  struct Case {
    const char* what;
    Inject inject;
    bool storesNew;
    bool replaces;
  };
  const std::vector<Case> cases{
      {"write fails",
       [](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         ops.write = [live = ops.write, faults](int fd, const void* bytes, std::int64_t count) -> std::int64_t {
           if (!faults->armed) return live(fd, bytes, count);
           errno = ENOSPC;
           return -1;
         };
       },
       false, false},
      {"write makes no progress",
       [](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         // A write that returns 0 bytes must end the store as a failure rather than retry forever.
         ops.write = [live = ops.write, faults](int fd, const void* bytes, std::int64_t count) -> std::int64_t {
           return faults->armed ? 0 : live(fd, bytes, count);
         };
       },
       false, false},
      {"file sync fails",
       [isDirectory](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         // Only file syncs fail here; folder syncs pass through.
         ops.fsync = [live = ops.fsync, faults, isDirectory](int fd) -> std::int32_t {
           if (!faults->armed || isDirectory(fd)) return live(fd);
           errno = EIO;
           return -1;
         };
       },
       false, false},
      {"close fails",
       [](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         // The descriptor is really closed before failure is reported, so no descriptor leaks from
         // the fault.
         ops.close = [faults](int fd) -> std::int32_t {
           ::close(fd);
           if (!faults->armed) return 0;
           errno = EIO;
           return -1;
         };
       },
       false, false},
      {"folder sync after the rename fails",
       [isDirectory](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         ops.fsync = [live = ops.fsync, faults, isDirectory](int fd) -> std::int32_t {
           // Only the first folder sync after arming fails, and the counter keeps later syncs
           // working.
           if (faults->armed && isDirectory(fd) && faults->directorySyncs++ == 0) {
             errno = EIO;
             return -1;
           }
           return live(fd);
         };
       },
       false, false},
      {"swap unsupported",
       [](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         ops.renameat2 = [live = ops.renameat2, faults](int a, const std::string& from, int b, const std::string& to,
                                                        std::uint32_t flags) -> std::int32_t {
           // Only renames asking for a swap are refused. A replacement needs the swap, so it
           // fails, but a new entry does not.
           if (faults->armed && (flags & kRenameSwap) != 0) {
             errno = EINVAL;
             return -1;
           }
           return live(a, from, b, to, flags);
         };
       },
       true, false},  // a new entry is published by an exclusive rename
      {"interrupted calls are repeated",
       [](Cache::POSIXOperations& ops, std::shared_ptr<Faults> faults) {
         ops.fsync = [live = ops.fsync, faults](int fd) -> std::int32_t {
           // One counter is shared by fsync, unlinkat and write, so every other call across all
           // three is interrupted once before it succeeds.
           if (faults->armed && faults->interruptions++ % 2 == 0) {
             errno = EINTR;
             return -1;
           }
           return live(fd);
         };
         ops.unlinkat = [live = ops.unlinkat, faults](int fd, const std::string& name,
                                                      std::int32_t flags) -> std::int32_t {
           if (faults->armed && faults->interruptions++ % 2 == 0) {
             errno = EINTR;
             return -1;
           }
           return live(fd, name, flags);
         };
         ops.write = [live = ops.write, faults](int fd, const void* bytes, std::int64_t count) -> std::int64_t {
           if (faults->armed && faults->interruptions++ % 2 == 0) {
             errno = EINTR;
             return -1;
           }
           // Short writes too: one byte at a time.
           return live(fd, bytes, std::min<std::int64_t>(count, 1));
         };
       },
       true, true},
  };
  // Each fault runs against both a new entry and a replacement, with the expected result taken
  // from storesNew or replaces.
  for (const bool replacing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing" : ", new entry"));
      CacheHarness harness;
      auto faults = std::make_shared<Faults>();
      c.inject(harness.operations, faults);
      auto cache = harness.make();
      ASSERT_TRUE(cache);
      const Uuid id = uuidNumber(1);
      const Uuid neighbour = uuidNumber(2);
      // The neighbour shows that a failing store leaves other entries intact.
      ASSERT_EQ(cache->storeReturningIdentity(payloadOf(30, 5), neighbour, true).result, Cache::StoreResult::stored);
      if (replacing) {
        ASSERT_EQ(cache->storeReturningIdentity(payloadOf(30, 1), id, true).result, Cache::StoreResult::stored);
      }
      // Faults apply only to this one store. Disarming afterwards lets the checks below read
      // normally.
      faults->armed = true;
      const auto outcome = cache->storeReturningIdentity(payloadOf(40, 2), id, true);
      faults->armed = false;
      const bool stores = replacing ? c.replaces : c.storesNew;
      if (stores) {
        EXPECT_EQ(outcome.result, Cache::StoreResult::stored);
        EXPECT_EQ(cache->load(id), payloadOf(40, 2));
      } else {
        EXPECT_EQ(outcome.result, Cache::StoreResult::failed);
        EXPECT_FALSE(outcome.identity);
        if (replacing) {
          EXPECT_EQ(cache->load(id), payloadOf(30, 1));
        } else {
          EXPECT_FALSE(fs::exists(harness.entry(id)));
        }
      }
      EXPECT_EQ(cache->load(neighbour), payloadOf(30, 5));
      std::set<std::string> expected{Cache::entryName(neighbour)};
      if (replacing || stores) expected.insert(Cache::entryName(id));
      // The folder holds exactly the expected entries, so no staging file survives any case.
      EXPECT_EQ(harness.namesIn(harness.cacheDirectory()), expected);
    }
  }
}

TEST(ThumbnailDiskCacheTest, RemoveDeletesOnlyTheFileItWasGiven) {
  CacheHarness harness;
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  const Uuid id = uuidNumber(1);
  const auto first = cache->storeReturningIdentity(payloadOf(10, 1), id, true);
  const auto second = cache->storeReturningIdentity(payloadOf(10, 2), id, true);
  ASSERT_TRUE(first.identity && second.identity);
  // The first file was already swapped out of the name, so remove reports true and leaves the
  // second payload.
  EXPECT_TRUE(cache->remove(id, *first.identity));  // that file is gone from the name already
  EXPECT_EQ(cache->load(id), payloadOf(10, 2));
  EXPECT_TRUE(cache->remove(id, *second.identity));
  EXPECT_FALSE(fs::exists(harness.entry(id)));
  // A missing entry also counts as removed.
  EXPECT_TRUE(cache->remove(id, *second.identity));  // a missing entry

  const auto third = cache->storeReturningIdentity(payloadOf(10, 3), id, true);
  ASSERT_TRUE(third.identity);
  fs::create_hard_link(harness.entry(id), harness.base() / "elsewhere");
  // A second link makes the file not removable, so remove answers false and the entry stays.
  EXPECT_FALSE(cache->remove(id, *third.identity));
  EXPECT_TRUE(fs::exists(harness.entry(id)));
  fs::remove(harness.entry(id));
  fs::create_directory(harness.entry(id));
  // A directory at the entry's name is refused too.
  EXPECT_FALSE(cache->remove(id, *third.identity));
}

TEST(ThumbnailDiskCacheTest, ClearLeavesAHardLinkedEntryAndSaysSo) {
  CacheHarness harness;
  auto cache = harness.make();
  ASSERT_TRUE(cache);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(cache->storeReturningIdentity(payloadOf(10, n), uuidNumber(n), true).result, Cache::StoreResult::stored);
  }
  harness.writePrivate(harness.cacheDirectory() / (kUpper + ".png"), payloadOf(1, 1));
  fs::create_hard_link(harness.entry(uuidNumber(2)), harness.base() / "elsewhere");
  // Entries 1 and 3 and the .png leftover go, but entry 2 stays because of its second link, so
  // clear answers false.
  EXPECT_FALSE(cache->clear());
  EXPECT_EQ(harness.namesIn(harness.cacheDirectory()), std::set<std::string>{Cache::entryName(uuidNumber(2))});
  fs::remove(harness.base() / "elsewhere");
  EXPECT_TRUE(cache->clear());
  EXPECT_TRUE(cache->clear());  // an empty cache
}

TEST(ThumbnailDiskCacheTest, PruneRemovesLeftoversAndTheOldestPayloadsAboveTheCap) {
  CacheHarness harness;
  auto cache = harness.make(1000);
  ASSERT_TRUE(cache);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(cache->storeReturningIdentity(payloadOf(100, n), uuidNumber(n), true).result, Cache::StoreResult::stored);
    // Times are 99, 98 and 97 seconds for entries 1, 2 and 3, so 3 is the oldest.
    setModified(harness.entry(uuidNumber(n)), 100 - n, 0);
  }
  const fs::path staging =
      harness.writePrivate(harness.cacheDirectory() / (".thumbnail-" + kUpper + ".partial"), payloadOf(5, 1));
  {
    // acquireLock, forgetKnownTotals and pruneLocked all take the same held lock. The scope ends
    // it before status is read.
    auto held = cache->acquireLock();
    cache->forgetKnownTotals(held);
    EXPECT_TRUE(cache->pruneLocked(held));
  }
  EXPECT_FALSE(fs::exists(staging));
  // Pruning removed the staging leftover, and the three 100-byte payloads stay under the cap of
  // 1000.
  EXPECT_EQ(countedBytes(*cache), 300U);

  // Entries written behind the cache's back push it over its cap: the oldest go first.
  harness.writePrivate(harness.entry(uuidNumber(4)), payloadOf(900, 4));
  setModified(harness.entry(uuidNumber(4)), 500, 0);
  auto held = cache->acquireLock();
  cache->forgetKnownTotals(held);
  EXPECT_TRUE(cache->pruneLocked(held));
  held.unlock();
  EXPECT_EQ(harness.namesIn(harness.cacheDirectory()),
            (std::set<std::string>{Cache::entryName(uuidNumber(1)), Cache::entryName(uuidNumber(4))}));
}

}  // namespace
}  // namespace kestrune
