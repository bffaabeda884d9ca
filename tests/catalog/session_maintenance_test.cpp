/*
 * Tests for the session store's maintenance calls: deleting one session, counting what is stored,
 * clearing all sessions, and the live persistence adapter. Each test sets up a temporary base
 * folder, fills its sessions folder either through save or by writing files directly, then checks
 * both the returned outcome and what remains on disk. Replacing the flush callback with kNoFlush
 * produces the durability-uncertain outcomes. Overriding unlinkat in an Operations value makes one
 * removal fail. A handle returned by openFolder keeps the folder held, so calls made while it is
 * alive fail.
 */
#include <stdlib.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/session_persistence.hpp"
#include "catalog/session_store_internal.hpp"
#include "session_fixtures.hpp"

namespace kestrune::SessionStore {
namespace {

using kestrune::testing::folderNames;
using kestrune::testing::openFolder;
using kestrune::testing::sessionPath;
using kestrune::testing::sessionsFolder;
using kestrune::testing::TempDir;
using kestrune::testing::validSession;
using kestrune::testing::writeText;

// Flush callback that reports failure for any descriptor it is given, so a removal still happens
// but is reported as possibly not durable.
const auto kNoFlush = [](int) { return false; };

TEST(SessionDelete, RemovesOnlyARegularSessionFile) {
  TempDir base;
  EXPECT_EQ(deleteSession("card-A", base.path()), SessionDeleteOutcome::alreadyMissing);  // no folder
  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  EXPECT_EQ(deleteSession("card-B", base.path()), SessionDeleteOutcome::alreadyMissing);
  EXPECT_EQ(deleteSession("card-A", base.path()), SessionDeleteOutcome::removed);
  // Deleting the same identity twice is not an error: the second call reports alreadyMissing, just
  // as for an identity that was never saved.
  EXPECT_EQ(deleteSession("card-A", base.path()), SessionDeleteOutcome::alreadyMissing);

  const auto path = sessionPath(base, "card-A");
  writeText(sessionsFolder(base) / "target", "x");
  // Only a regular file at the session path is removed; a symlink here is refused and left in
  // place, and the same holds for the directory and the hard link below.
  std::filesystem::create_symlink(sessionsFolder(base) / "target", path);
  EXPECT_EQ(deleteSession("card-A", base.path()), SessionDeleteOutcome::failed);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  std::filesystem::remove(path);

  std::filesystem::create_directory(path);
  EXPECT_EQ(deleteSession("card-A", base.path()), SessionDeleteOutcome::failed);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  std::filesystem::remove(path);

  // After this call the file has a second name, and deleteSession refuses it: both names stay on
  // disk.
  std::filesystem::create_hard_link(sessionsFolder(base) / "target", path);
  EXPECT_EQ(deleteSession("card-A", base.path()), SessionDeleteOutcome::failed);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(sessionsFolder(base) / "target"));
}

TEST(SessionDelete, SaysWhenTheRemovalMayNotBeDurable) {
  TempDir base;
  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  EXPECT_EQ(deleteSession("card-A", base.path(), kNoFlush), SessionDeleteOutcome::removedDurabilityUncertain);
  EXPECT_FALSE(std::filesystem::exists(sessionPath(base, "card-A")));
}

TEST(SessionStatus, CountsExactSessionFilesOnly) {
  TempDir base;
  // On a base with nothing in it, status reports an empty store without creating anything under
  // base, as the next line checks.
  EXPECT_EQ(SessionStore::status(base.path()), SessionStorageStatus::available(0, 0, 20));
  EXPECT_FALSE(std::filesystem::exists(base / "thekestrune"));

  ASSERT_NE(openFolder(base), nullptr);
  writeText(sessionPath(base, "a"), std::string(10, 'a'));
  writeText(sessionPath(base, "b"), std::string(20, 'b'));
  writeText(sessionPath(base, "c"), std::string(30, 'c'));
  // The staging file and notes.txt are not session files, so the count below is 3 sessions of 10 +
  // 20 + 30 = 60 bytes, and the 1000 staging bytes are left out.
  writeText(sessionsFolder(base) / freshStagingName(), std::string(1000, 'r'));
  writeText(sessionsFolder(base) / "notes.txt", "n");
  EXPECT_EQ(SessionStore::status(base.path()), SessionStorageStatus::available(3, 60, 20));
  // With an entry limit of 4, the folder's five entries (three sessions, the staging file and the
  // notes) exceed it, so status reports unavailable rather than a partial count.
  EXPECT_EQ(SessionStore::status(base.path(), 4), SessionStorageStatus::unavailable());  // five entries
}

TEST(SessionClearAll, RemovesEverySessionFile) {
  TempDir base;
  EXPECT_EQ(clearAll(base.path()), SessionClearAllOutcome::alreadyEmpty());
  ASSERT_NE(openFolder(base), nullptr);
  EXPECT_EQ(clearAll(base.path()), SessionClearAllOutcome::alreadyEmpty());

  writeText(sessionPath(base, "a"), std::string(10, 'a'));
  writeText(sessionPath(base, "b"), std::string(20, 'b'));
  writeText(sessionsFolder(base) / "notes.txt", "n");
  // Only the two session files go, 10 + 20 = 30 bytes, and notes.txt stays.
  EXPECT_EQ(clearAll(base.path()), SessionClearAllOutcome::cleared(2, 30));
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{"notes.txt"});

  writeText(sessionPath(base, "a"), std::string(10, 'a'));
  writeText(sessionPath(base, "b"), std::string(20, 'b'));
  // An entry limit of 4096 is ample here; the failing flush turns the result into
  // clearedDurabilityUncertain with the same count and bytes.
  EXPECT_EQ(clearAll(base.path(), 4096, kNoFlush), SessionClearAllOutcome::clearedDurabilityUncertain(2, 30));
}

TEST(SessionClearAll, FailsWithoutRemovingWhenTheFolderIsHeldOrOverfull) {
  TempDir base;
  // While this handle is alive, clearAll, status and deleteSession all fail or report unavailable;
  // resetting it below lets later calls in.
  auto held = openFolder(base);
  ASSERT_NE(held, nullptr);
  writeText(sessionPath(base, "a"), "a");
  writeText(sessionPath(base, "b"), "b");
  EXPECT_EQ(clearAll(base.path()), SessionClearAllOutcome::failed());
  EXPECT_EQ(SessionStore::status(base.path()), SessionStorageStatus::unavailable());
  EXPECT_EQ(deleteSession("a", base.path()), SessionDeleteOutcome::failed);
  held.reset();

  // A limit of one entry is below the two files present, so clearAll fails before removing either
  // one.
  EXPECT_EQ(clearAll(base.path(), 1), SessionClearAllOutcome::failed());
  EXPECT_EQ(folderNames(sessionsFolder(base)).size(), 2U);
}

TEST(SessionClearAll, AFileThatCannotBeRemovedFailsTheRunButTheOthersGo) {
  TempDir base;
  ASSERT_NE(openFolder(base), nullptr);
  writeText(sessionPath(base, "a"), "a");
  writeText(sessionPath(base, "b"), "b");
  Operations operations = Operations::live();
  const std::string stuck = fileName("a");
  // Wraps the real unlinkat so that only session "a" fails with EBUSY; clearAll still removes "b"
  // but reports the whole run as failed.
  operations.unlinkat = [&](int dirfd, const char* name, int flags) {
    if (stuck == name) {
      errno = EBUSY;
      return -1;
    }
    return ::unlinkat(dirfd, name, flags);
  };
  EXPECT_EQ(clearAll(base.path(), 4096, {}, operations), SessionClearAllOutcome::failed());
  EXPECT_EQ(folderNames(sessionsFolder(base)), std::vector<std::string>{stuck});
}

// The live adapter forwards to the user's own folder: $XDG_DATA_HOME, pointed at a temporary
// folder for this one test.
TEST(LiveSessionPersistence, ForwardsToTheUsersSessionsFolder) {
  TempDir base;
  // The previous value is kept so the environment can be restored before any assertion runs,
  // because an early ASSERT return would otherwise leave it pointing at a deleted temporary
  // folder.
  const char* previous = ::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_DATA_HOME", base.path().c_str(), 1);

  LiveSessionPersistence sessions;
  const auto saveOutcome = sessions.save(validSession("card-A"));
  const auto loaded = sessions.load("card-A");
  const auto counted = sessions.status();
  const auto deleted = sessions.deleteSession("card-A");
  // Called after the only session was deleted, so there is nothing left to clear and the result is
  // alreadyEmpty.
  const auto cleared = sessions.clearAll();
  const bool inPlace = std::filesystem::exists(sessionsFolder(base));

  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(saveOutcome, SessionSaveOutcome::saved(0));
  ASSERT_NE(loaded.loaded(), nullptr);
  EXPECT_EQ(loaded.loaded()->identity, "card-A");
  EXPECT_EQ(counted.sessionCount, 1);
  EXPECT_EQ(deleted, SessionDeleteOutcome::removed);
  EXPECT_EQ(cleared, SessionClearAllOutcome::alreadyEmpty());
  EXPECT_TRUE(inPlace);
  // Loading with no identity reports missing instead of reading any file.
  EXPECT_TRUE(sessions.load(std::nullopt).missing());
}

// Given a base folder, the adapter keeps to it and never looks at the user's own folder.
TEST(LiveSessionPersistence, KeepsToTheBaseFolderItWasGiven) {
  TempDir base;
  // Given an explicit base, all five calls resolve their paths under it, so XDG_DATA_HOME is never
  // consulted.
  LiveSessionPersistence sessions(base.path());
  EXPECT_EQ(sessions.save(validSession("card-B")), SessionSaveOutcome::saved(0));
  EXPECT_TRUE(std::filesystem::exists(sessionPath(base, "card-B")));
  ASSERT_NE(sessions.load("card-B").loaded(), nullptr);
  EXPECT_EQ(sessions.status().sessionCount, 1);
  EXPECT_EQ(sessions.deleteSession("card-B"), SessionDeleteOutcome::removed);
  EXPECT_FALSE(std::filesystem::exists(sessionPath(base, "card-B")));
}

}  // namespace
}  // namespace kestrune::SessionStore
