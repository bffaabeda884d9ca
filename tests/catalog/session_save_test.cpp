/*
 * Exercises save() end to end against a temporary base folder: fixtures build valid sessions and
 * paths, save() publishes each into a private sessions folder, and the tests then inspect
 * permissions, inodes, contents and the folder's names. Optional arguments let a test replace the
 * flush step (a callback given an int that returns whether it succeeded), the retention step (a
 * callback given an int64 that returns false to stop), and the system calls, through an Operations
 * table built from Operations::live(). The twenty-file tests show saved(n) carrying the number of
 * other sessions removed by retention, while failed and savedWithWarning separate a clean undo
 * from an undo that itself broke.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/session_store_internal.hpp"
#include "session_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::SessionStore {
namespace {

using kestrune::testing::folderNames;
using kestrune::testing::inodeOf;
using kestrune::testing::openFolder;
using kestrune::testing::readFile;
using kestrune::testing::sessionPath;
using kestrune::testing::sessionsFolder;
using kestrune::testing::setModificationTime;
using kestrune::testing::stagingCount;
using kestrune::testing::TempDir;
using kestrune::testing::validSession;
using kestrune::testing::writeText;

// Gives each save of one identity its own mediaName, so a test can tell from the file's text which
// save holds the name, as with "OLD" and "NEW".
Session renamed(std::string identity, std::string mediaName) {
  Session session = validSession(std::move(identity));
  session.mediaName = std::move(mediaName);
  return session;
}

// Returns the raw bytes as a std::string so HasSubstr can look for a quoted mediaName in the
// encoded session.
std::string contents(const std::filesystem::path& path) {
  const Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Fills the folder with sessions of other cards, the i-th modified at 1,000 + i seconds.
void fillWithOthers(const TempDir& base, int count) {
  // With count 20 the names run other-0 to other-19 at 1,000 to 1,019 seconds, so other-0 is the
  // oldest of them.
  for (int i = 0; i < count; ++i) {
    const auto path = sessionPath(base, "other-" + std::to_string(i));
    writeText(path, "{}");
    setModificationTime(path, 1000 + i);
  }
}

// Only calls whose flags equal flags exactly fail, with errno set to error; every other rename
// reaches ::renameat2. RENAME_EXCHANGE with EINVAL, for example, mimics a filesystem that cannot
// exchange while exclusive renames still work.
Operations failingRenames(unsigned int flags, int error) {
  Operations operations = Operations::live();
  operations.renameat2 = [flags, error](int from, const char* a, int to, const char* b, unsigned int f) {
    if (f == flags) {
      errno = error;
      return -1;
    }
    return ::renameat2(from, a, to, b, f);
  };
  return operations;
}

// saved(0): with no other sessions nothing is pruned, and the single name left shows no staging
// file outlives a successful save.
TEST(SessionSave, FirstSaveCreatesThePrivateFolderAndPublishes) {
  TempDir base;
  EXPECT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  EXPECT_EQ(std::filesystem::status(sessionsFolder(base)).permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(sessionPath(base, "card-A")).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{fileName("card-A")});
}

TEST(SessionSave, ASecondSaveExchangesTheFiles) {
  TempDir base;
  ASSERT_EQ(save(renamed("card-A", "FIRST"), base.path()), SessionSaveOutcome::saved(0));
  const auto path = sessionPath(base, "card-A");
  const ino_t firstInode = inodeOf(path);

  EXPECT_EQ(save(renamed("card-A", "SECOND"), base.path()), SessionSaveOutcome::saved(0));
  // A new inode shows a freshly written file was exchanged in rather than the first one rewritten;
  // the single name shows the old file was then removed.
  EXPECT_NE(inodeOf(path), firstInode);
  EXPECT_THAT(contents(path), ::testing::HasSubstr("\"SECOND\""));
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{fileName("card-A")});
}

TEST(SessionSave, KeepsTheNewestTwentyAndNeverPrunesTheNewFile) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  fillWithOthers(base, 20);
  // Made older than every other file once published (the folder flush comes before the
  // retention), and still not a victim.
  bool aged = false;
  // Runs after publication: on its first call it dates card-A to 10 seconds, older than other-0 at
  // 1,000, and it always reports success. other-0 is still the victim, so the new file is excluded
  // from retention whatever its age. Twenty others plus card-A make twenty-one, so exactly one
  // goes.
  const auto ageOnFirstFlush = [&](int) {
    if (!aged) setModificationTime(sessionPath(base, "card-A"), 10);
    aged = true;
    return true;
  };
  EXPECT_EQ(save(validSession("card-A"), base.path(), 4096, ageOnFirstFlush), SessionSaveOutcome::saved(1));
  EXPECT_FALSE(std::filesystem::exists(sessionPath(base, "other-0")));
  EXPECT_TRUE(std::filesystem::exists(sessionPath(base, "other-1")));
  EXPECT_TRUE(std::filesystem::exists(sessionPath(base, "card-A")));
  EXPECT_EQ(folderNames(sessionsFolder(base)).size(), 20U);
}

TEST(SessionSave, AmongEqualTimesTheLaterNameGoesFirst) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  fillWithOthers(base, 20);
  const auto a = sessionPath(base, "other-3");
  const auto b = sessionPath(base, "other-4");
  setModificationTime(a, 500);
  setModificationTime(b, 500);
  // Computed rather than assumed because fileName decides the stored names. Both files sit at 500
  // seconds, older than every other, and the one whose name sorts later is expected to be removed.
  const bool bSortsLater = b.filename().string() > a.filename().string();

  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(1));
  EXPECT_EQ(std::filesystem::exists(a), bSortsLater);
  EXPECT_EQ(std::filesystem::exists(b), !bSortsLater);
}

TEST(SessionSave, PublishesAtMostThePayloadCap) {
  TempDir base;
  auto folder = openFolder(base);
  ASSERT_NE(folder, nullptr);
  // kMaximumPayloadBytes is accepted exactly; one byte more must be refused before anything
  // appears under the target name, which the listing confirms.
  const Bytes largest(static_cast<std::size_t>(kMaximumPayloadBytes), '7');
  const auto always = [](int) { return true; };
  EXPECT_TRUE(writePayloadAtomically(largest, fileName("big"), folder->fd(), always).has_value());
  EXPECT_EQ(std::filesystem::file_size(sessionPath(base, "big")), largest.size());

  const Bytes tooLarge(largest.size() + 1, '7');
  EXPECT_FALSE(writePayloadAtomically(tooLarge, fileName("bigger"), folder->fd(), always).has_value());
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{fileName("big")});
}

TEST(SessionSave, AnInvalidSessionIsNeverWritten) {
  TempDir base;
  Session session = validSession("card-A");
  // Sixty-four upper-case digits fail validation, so save must stop before it even creates the
  // thekestrune folder.
  session.fingerprint = std::string(64, 'F');
  EXPECT_EQ(save(session, base.path()), SessionSaveOutcome::failed());
  EXPECT_FALSE(std::filesystem::exists(base / "thekestrune"));
}

TEST(SessionSave, AFailedFlushWithdrawsThePublication) {
  TempDir base;
  // Exclusive rename: the new file goes again.
  EXPECT_EQ(save(validSession("card-A"), base.path(), 4096, [](int) { return false; }), SessionSaveOutcome::failed());
  // An empty listing: neither the published name nor any staging file is left behind.
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{});

  // Exchange: the old file comes back under its name.
  ASSERT_EQ(save(renamed("card-A", "OLD"), base.path()), SessionSaveOutcome::saved(0));
  const ino_t oldInode = inodeOf(sessionPath(base, "card-A"));
  // The always-failing flush makes save undo the exchange; the old inode and its OLD text back
  // under card-A show the files were swapped back, not the old one rewritten.
  EXPECT_EQ(save(renamed("card-A", "NEW"), base.path(), 4096, [](int) { return false; }), SessionSaveOutcome::failed());
  EXPECT_EQ(inodeOf(sessionPath(base, "card-A")), oldInode);
  EXPECT_THAT(contents(sessionPath(base, "card-A")), ::testing::HasSubstr("\"OLD\""));
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{fileName("card-A")});
}

TEST(SessionSave, AStoppedRetentionPutsEverythingBack) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  fillWithOthers(base, 20);
  const auto before = folderNames(sessionsFolder(base));
  // The retention callback returning false stops pruning; save reports failed and restores the
  // exact listing, so card-A is withdrawn and no other session is lost.
  EXPECT_EQ(save(validSession("card-A"), base.path(), 4096, {}, {}, [](std::int64_t) { return false; }),
            SessionSaveOutcome::failed());
  EXPECT_EQ(folderNames(sessionsFolder(base)), before);
}

TEST(SessionSave, AVictimThatCannotGoBackKeepsTheNewFileAndSaysSo) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  fillWithOthers(base, 20);
  // Setting the victim aside works; putting it back (the second exclusive rename) does not.
  Operations operations = Operations::live();
  int exclusiveRenames = 0;
  operations.renameat2 = [&](int from, const char* a, int to, const char* b, unsigned int flags) {
    // The count includes the exclusive rename that publishes card-A, so the third call is the one
    // putting the victim back, and it fails with EIO.
    if (flags == RENAME_NOREPLACE && ++exclusiveRenames == 3) {
      errno = EIO;
      return -1;
    }
    return ::renameat2(from, a, to, b, flags);
  };
  EXPECT_EQ(save(
                validSession("card-A"), base.path(), 4096, {}, {}, [](std::int64_t) { return false; }, operations),
            SessionSaveOutcome::savedWithWarning());
  EXPECT_TRUE(std::filesystem::exists(sessionPath(base, "card-A")));
  EXPECT_EQ(stagingCount(sessionsFolder(base)), 1U);  // the victim, swept by the next save

  // The sweep removes the set-aside victim first; nineteen others plus card-A and card-B make
  // twenty-one, so one is pruned.
  EXPECT_EQ(save(validSession("card-B"), base.path()), SessionSaveOutcome::saved(1));
  EXPECT_EQ(stagingCount(sessionsFolder(base)), 0U);
}

TEST(SessionSave, AnExchangeThatCannotBeUndoneIsNotReportedAsFailed) {
  TempDir base;
  ASSERT_EQ(save(renamed("card-A", "OLD"), base.path()), SessionSaveOutcome::saved(0));
  // The flush fails, and the exchange back that would restore the old file fails too: the new
  // file holds the name and the old one is only under a staging name.
  Operations operations = Operations::live();
  int exchanges = 0;
  operations.renameat2 = [&](int from, const char* a, int to, const char* b, unsigned int flags) {
    // The first exchange publishes NEW; the failing flush then asks for the exchange back, and
    // this second exchange fails, so the name cannot return to OLD.
    if (flags == RENAME_EXCHANGE && ++exchanges == 2) {
      errno = EIO;
      return -1;
    }
    return ::renameat2(from, a, to, b, flags);
  };
  EXPECT_EQ(save(
                renamed("card-A", "NEW"), base.path(), 4096, [](int) { return false; }, {}, {}, operations),
            SessionSaveOutcome::savedWithWarning());
  EXPECT_THAT(contents(sessionPath(base, "card-A")), ::testing::HasSubstr("\"NEW\""));
}

TEST(SessionSave, InjectedFaultsFailTheSaveAndKeepThePreviousFile) {
  // Each case starts from a folder holding an OLD session and expects NEW's save to fail with the
  // OLD inode still under card-A.
  struct Case {
    const char* name;
    std::function<void(Operations&)> inject;
    std::size_t residues;  // staging files left for the next sweep
  };
  const std::vector<Case> cases = {
      {"write fails",
       [](Operations& o) {
         o.write = [](int, const void*, std::size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       1},
      {"write writes nothing",
       [](Operations& o) { o.write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; }, 1},
      {"staged file flush fails",
       [](Operations& o) {
         // Fails only for regular files, so the staged file's flush breaks while flushes of the
         // folder still reach ::fsync.
         o.fsync = [](int fd) {
           struct stat status {};
           ::fstat(fd, &status);
           if (S_ISREG(status.st_mode)) {
             errno = EIO;
             return -1;
           }
           return ::fsync(fd);
         };
       },
       1},
      // A filesystem without exchange: never a plain rename instead.
      {"exchange unsupported", [](Operations& o) { o = failingRenames(RENAME_EXCHANGE, EINVAL); }, 0},
      {"close fails",
       [](Operations& o) {
         // Closes the descriptor for real before reporting EIO, so nothing leaks while save still
         // sees a failed close.
         o.close = [](int fd) {
           ::close(fd);
           errno = EIO;
           return -1;
         };
       },
       0},
  };
  for (const Case& c : cases) {
    TempDir base;
    ASSERT_EQ(save(renamed("card-A", "OLD"), base.path()), SessionSaveOutcome::saved(0));
    const ino_t oldInode = inodeOf(sessionPath(base, "card-A"));
    Operations operations = Operations::live();
    c.inject(operations);
    EXPECT_EQ(save(renamed("card-A", "NEW"), base.path(), 4096, {}, {}, {}, operations), SessionSaveOutcome::failed())
        << c.name;
    EXPECT_EQ(inodeOf(sessionPath(base, "card-A")), oldInode) << c.name;
    EXPECT_EQ(stagingCount(sessionsFolder(base)), c.residues) << c.name;
  }

  // A first save without the exclusive rename fails too, leaving nothing.
  TempDir base;
  EXPECT_EQ(save(validSession("card-A"), base.path(), 4096, {}, {}, {}, failingRenames(RENAME_NOREPLACE, EINVAL)),
            SessionSaveOutcome::failed());
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{});
}

TEST(SessionSave, RetriesInterruptedWrites) {
  TempDir base;
  Operations operations = Operations::live();
  int writes = 0;
  // Odd-numbered calls fail with EINTR and even ones write at most 100 bytes, so save must retry
  // interruptions and carry on after short writes; loading the result back checks that every byte
  // arrived in order.
  operations.write = [&](int fd, const void* bytes, std::size_t count) -> ssize_t {
    if (++writes % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, bytes, std::min<std::size_t>(count, 100));  // and short ones
  };
  EXPECT_EQ(save(validSession("card-A"), base.path(), 4096, {}, {}, {}, operations), SessionSaveOutcome::saved(0));
  EXPECT_NE(load("card-A", base.path()).loaded(), nullptr);
}

TEST(SessionSave, SweepsResiduesAndRefusesOnesItCannotRemove) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  const auto dir = sessionsFolder(base);
  const std::string residue = freshStagingName();
  writeText(dir / residue, "left over");
  // A hard-linked leftover is not ours to remove: skipped.
  const std::string linked = freshStagingName();
  writeText(dir / "keep", "x");
  // A second link to keep gives the staging name a link count of two, which the sweep leaves in
  // place.
  std::filesystem::create_hard_link(dir / "keep", dir / linked);

  EXPECT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  EXPECT_FALSE(std::filesystem::exists(dir / residue));
  EXPECT_TRUE(std::filesystem::exists(dir / linked));

  writeText(dir / freshStagingName(), "left over");
  Operations operations = Operations::live();
  // Every unlink fails with EBUSY, so the fresh leftover cannot be swept and the save reports
  // failed.
  operations.unlinkat = [](int, const char*, int) {
    errno = EBUSY;
    return -1;
  };
  EXPECT_EQ(save(validSession("card-A"), base.path(), 4096, {}, {}, {}, operations), SessionSaveOutcome::failed());
}

TEST(SessionSave, NeverWritesIntoAnOverfullFolder) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  for (int i = 0; i < 4; ++i) writeText(sessionsFolder(base) / ("entry" + std::to_string(i)), "");
  // Four entries already exceed the limit of 3 passed here, so save fails before publishing
  // anything under card-A.
  EXPECT_EQ(save(validSession("card-A"), base.path(), 3), SessionSaveOutcome::failed());
  EXPECT_FALSE(std::filesystem::exists(sessionPath(base, "card-A")));
}

}  // namespace
}  // namespace kestrune::SessionStore
