/*
 * Tests the names SessionStore gives session and staging files, and how openSessionsDirectory
 * creates, checks and locks the sessions folder below a base. Each folder test lays out entries in
 * a temporary base and sometimes swaps an entry of the Operations table for a stub that fails or
 * reports altered metadata. It then checks the outcome kind: opened, missing or unavailable. The
 * last tests list the folder against an entry limit and remove a file only while it is still the
 * one that regularFile examined.
 */
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/session_store_internal.hpp"
#include "session_fixtures.hpp"

namespace kestrune::SessionStore {
namespace {

using kestrune::testing::openFolder;
using kestrune::testing::sessionsFolder;
using kestrune::testing::TempDir;
using kestrune::testing::writeText;
using Case = SessionsDirectoryOutcome::Case;

// lstat gives a link's own mode. If the call fails, the zeroed status yields 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

bool hasAttribute(const std::filesystem::path& path, const char* name) {
  // A null buffer of size 0 asks only for the value's size. A result of 0 or more means the
  // attribute exists on the path itself, not through a link.
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// An access list with a named user entry and, for a folder, a default list new files inherit.
bool giveACL(const std::filesystem::path& path) {
  // A named user entry needs the mask entry m::. On a filesystem without access lists the calls
  // fail and the function returns false, which the caller uses to skip.
  acl_t access = acl_from_text("u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x");
  const bool accessSet = access != nullptr && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access) == 0;
  if (access != nullptr) acl_free(access);
  acl_t inherited = acl_from_text("u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x");
  const bool defaultSet = inherited != nullptr && acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, inherited) == 0;
  if (inherited != nullptr) acl_free(inherited);
  return accessSet && defaultSet;
}

TEST(SessionFileNames, DeriveFromTheIdentity) {
  const std::string empty = fileName("");
  EXPECT_TRUE(empty.starts_with("session-")) << empty;
  // An empty identity gives "session-", then 12 characters, then ".json" (5 characters).
  EXPECT_EQ(empty.size(), std::string("session-").size() + 12 + 5);
  EXPECT_TRUE(isOwnedSessionFileName(empty));

  const std::string letters(60, 'a');
  const std::string longName = fileName(letters);
  // A 60-letter identity keeps only its first 48 letters in the readable part.
  EXPECT_TRUE(longName.starts_with(std::string(48, 'a') + "-")) << longName;
  EXPECT_TRUE(isOwnedSessionFileName(longName));

  // Same readable part, different identities: different names through the digits.
  EXPECT_NE(fileName("Card 1"), fileName("Card_1"));
  EXPECT_EQ(fileName("Card 1"), fileName("Card 1"));
}

TEST(SessionFileNames, RecogniseOnlyTheirOwnForms) {
  // The cases fix the accepted form. It is a readable part of 1 to 48 characters that may hold
  // hyphens but no dot and may not begin with an underscore. After it come a hyphen, exactly 12
  // lowercase hexadecimal digits and a lowercase ".json".
  const std::vector<std::pair<std::string, bool>> sessionNames = {
      {"a-b-0123456789ab.json", true},
      {"session-0123456789ab.json", true},
      {std::string(48, 'x') + "-0123456789ab.json", true},
      {std::string(49, 'x') + "-0123456789ab.json", false},
      {"-0123456789ab.json", false},
      {"a-0123456789AB.json", false},
      {"a_0123456789ab.json", false},
      {"_a-0123456789ab.json", false},
      {"a.b-0123456789ab.json", false},
      {"a-0123456789a.json", false},
      {"a-0123456789ab.JSON", false},
  };
  for (const auto& [name, expected] : sessionNames) EXPECT_EQ(isOwnedSessionFileName(name), expected) << name;

  const std::string uuid = "5E0C2A4B-1111-4222-8333-944455556666";
  // An uppercase identifier between the leading-dot prefix and ".partial" is accepted. A lowercase
  // identifier, a missing suffix, an empty identifier or a missing leading dot are each rejected.
  const std::vector<std::pair<std::string, bool>> stagingNames = {
      {".thekestrune-session-" + uuid + ".partial", true},
      {".thekestrune-session-5e0c2a4b-1111-4222-8333-944455556666.partial", false},
      {".thekestrune-session-" + uuid, false},
      {".thekestrune-session-.partial", false},
      {"thekestrune-session-" + uuid + ".partial", false},
  };
  for (const auto& [name, expected] : stagingNames) EXPECT_EQ(isOwnedStagingFileName(name), expected) << name;
  EXPECT_TRUE(isOwnedStagingFileName(freshStagingName()));
}

TEST(SessionsFolder, IsCreatedPrivateOnlyWhenAsked) {
  TempDir base;
  EXPECT_EQ(openSessionsDirectory(base.path(), false).kind, Case::missing);
  EXPECT_FALSE(std::filesystem::exists(base / "thekestrune"));

  int flushes = 0;
  // The flush stub counts its calls and always reports success.
  const auto opened = openSessionsDirectory(base.path(), true, [&](int) { return ++flushes > 0; });
  ASSERT_EQ(opened.kind, Case::opened);
  EXPECT_EQ(flushes, 2);  // the base after creating "thekestrune", that one after "sessions"
  EXPECT_EQ(modeOf(base / "thekestrune"), 0700U);
  EXPECT_EQ(modeOf(sessionsFolder(base)), 0700U);
}

TEST(SessionsFolder, AMissingBaseIsNeverCreated) {
  TempDir base;
  // Even when creation is asked for, only the two levels below the base are made, never the base
  // itself.
  EXPECT_EQ(openSessionsDirectory(base / "absent", true).kind, Case::missing);
  EXPECT_FALSE(std::filesystem::exists(base / "absent"));
}

TEST(SessionsFolder, PutsBackItsModeAndClearsBothAccessLists) {
  TempDir base;
  std::filesystem::create_directories(sessionsFolder(base));
  // The folder is widened to 0755 and given both access lists, so opening it must narrow it to
  // 0700 and strip both lists.
  std::filesystem::permissions(sessionsFolder(base), std::filesystem::perms(0755));
  if (!giveACL(sessionsFolder(base))) GTEST_SKIP() << "this filesystem keeps no access lists";
  ASSERT_TRUE(hasAttribute(sessionsFolder(base), "system.posix_acl_default"));

  ASSERT_NE(openFolder(base), nullptr);
  EXPECT_EQ(modeOf(sessionsFolder(base)), 0700U);
  EXPECT_FALSE(hasAttribute(sessionsFolder(base), "system.posix_acl_access"));
  EXPECT_FALSE(hasAttribute(sessionsFolder(base), "system.posix_acl_default"));
}

TEST(SessionsFolder, IsUnavailableWhenItsListCannotBeCleared) {
  TempDir base;
  std::filesystem::create_directories(sessionsFolder(base));
  Operations operations = Operations::live();
  // Removing an access list fails with EPERM, which makes the folder unavailable rather than
  // opened.
  operations.fremovexattr = [](int, const char*) {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(openSessionsDirectory(base.path(), false, {}, operations).kind, Case::unavailable);

  // A list that reads back after removal is not cleared either.
  operations = Operations::live();
  // After removal, reading back reports a value of 28 bytes, so the list seems still present.
  operations.fgetxattr = [](int, const char*, void*, std::size_t) -> ssize_t { return 28; };
  EXPECT_EQ(openSessionsDirectory(base.path(), false, {}, operations).kind, Case::unavailable);
}

TEST(SessionsFolder, FollowsNoSymbolicLinkBelowTheBase) {
  TempDir base;
  // Three layouts follow: "thekestrune" as a link, "sessions" as a link, and "sessions" as a plain
  // file. Each is refused even with creation asked for.
  std::filesystem::create_directories(base / "elsewhere" / "sessions");
  std::filesystem::create_directory_symlink(base / "elsewhere", base / "thekestrune");
  EXPECT_EQ(openSessionsDirectory(base.path(), true).kind, Case::unavailable);

  TempDir second;
  std::filesystem::create_directories(second / "thekestrune" / "real");
  std::filesystem::create_directory_symlink(second / "thekestrune" / "real", sessionsFolder(second));
  EXPECT_EQ(openSessionsDirectory(second.path(), true).kind, Case::unavailable);

  TempDir third;
  std::filesystem::create_directories(third / "thekestrune");
  writeText(sessionsFolder(third), "not a folder");
  EXPECT_EQ(openSessionsDirectory(third.path(), true).kind, Case::unavailable);
}

TEST(SessionsFolder, RefusesAnotherOwnerOrDevice) {
  TempDir base;
  std::filesystem::create_directories(sessionsFolder(base));
  Operations operations = Operations::live();
  // The sessions folder reports another device than the base, as a mount point would.
  const ino_t sessionsInode = kestrune::testing::inodeOf(sessionsFolder(base));
  operations.fstat = [&](int fd, struct stat* status) {
    const int result = ::fstat(fd, status);
    if (result == 0 && status->st_ino == sessionsInode) status->st_dev += 1;
    return result;
  };
  EXPECT_EQ(openSessionsDirectory(base.path(), false, {}, operations).kind, Case::unavailable);

  operations = Operations::live();
  // The effective user id no longer matches the folder's owner.
  operations.geteuid = [] { return static_cast<uid_t>(4242); };
  EXPECT_EQ(openSessionsDirectory(base.path(), false, {}, operations).kind, Case::unavailable);
}

TEST(SessionsFolder, IsHeldByOneOpenerAtATime) {
  TempDir base;
  auto first = openFolder(base);
  ASSERT_NE(first, nullptr);
  // A second open in the same process is refused while the first handle lives; reset releases it.
  EXPECT_EQ(openSessionsDirectory(base.path(), true).kind, Case::unavailable);
  first.reset();
  EXPECT_EQ(openSessionsDirectory(base.path(), true).kind, Case::opened);
}

TEST(SessionsFolder, IsUnavailableWhileAnotherProcessHoldsItsLock) {
  TempDir base;
  std::filesystem::create_directories(sessionsFolder(base));
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string folder = sessionsFolder(base).string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes an exclusive, non-blocking flock on the folder and holds it until the release
  // pipe reaches end of file.
  if (child == 0) {
    // Only async-signal-safe calls in the child. Its copy of the release pipe's write end goes,
    // so that the parent closing its own ends the wait.
    ::close(release[1]);
    ::close(ready[0]);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // 'L' means the lock was taken and 'F' means it was not. This byte is the parent's signal to
    // go on.
    const char status = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'F';
    (void)!::write(ready[1], &status, 1);
    char ignored = 0;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char status = 0;
  // This read returns only after the child tried the lock, so the parent's open happens while the
  // child holds it.
  const bool childLocked = ::read(ready[0], &status, 1) == 1 && status == 'L';
  const auto whileHeld = openSessionsDirectory(base.path(), false).kind;

  ::close(release[1]);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
  ::close(ready[0]);
  // The asserts come after waitpid so a failure cannot return while the child still blocks.
  ASSERT_TRUE(childLocked);
  EXPECT_EQ(whileHeld, Case::unavailable);
  EXPECT_EQ(openSessionsDirectory(base.path(), false).kind, Case::opened);
}

TEST(SessionsFolder, ListsOnlyExactSessionFilesWithinTheEntryLimit) {
  TempDir base;
  auto folder = openFolder(base);
  ASSERT_NE(folder, nullptr);
  const auto dir = sessionsFolder(base);
  writeText(dir / fileName("card-A"), "a");
  writeText(dir / fileName("card-B"), "bb");
  // The hard link raises card-B's link count to 2, which excludes it. The symbolic link, the text
  // file and the directory are excluded too, leaving card-A alone.
  std::filesystem::create_hard_link(dir / fileName("card-B"), dir / "linked-0123456789ab.json");
  std::filesystem::create_symlink(dir / fileName("card-A"), dir / "link-0123456789ab.json");
  writeText(dir / "notes.txt", "x");
  std::filesystem::create_directory(dir / "folder-0123456789ab.json");
  const std::string residue = freshStagingName();
  writeText(dir / residue, "partial");

  const auto files = ownedSessionFiles(folder->fd(), 4096);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1U);  // card-B has two links now
  EXPECT_EQ(files->front().name, fileName("card-A"));
  EXPECT_EQ(files->front().size, 1U);

  const auto residues = stagingResidues(folder->fd(), 4096);
  ASSERT_TRUE(residues.has_value());
  ASSERT_EQ(residues->size(), 1U);
  EXPECT_EQ(residues->front().name, residue);

  // Limits of -1 and 4097 are both refused, while 4096 works above.
  for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{4097}}) {
    EXPECT_FALSE(ownedSessionFiles(folder->fd(), limit).has_value()) << limit;
    EXPECT_FALSE(stagingResidues(folder->fd(), limit).has_value()) << limit;
  }
}

TEST(SessionsFolder, HoldingMoreEntriesThanTheLimitCannotBeListed) {
  TempDir base;
  auto folder = openFolder(base);
  ASSERT_NE(folder, nullptr);
  // Every entry counts against the limit, not only session names. 4096 entries still list, and the
  // 4097th makes both listings fail.
  for (int i = 0; i < 4096; ++i) writeText(sessionsFolder(base) / ("entry" + std::to_string(i)), "");
  EXPECT_TRUE(ownedSessionFiles(folder->fd(), 4096).has_value());
  writeText(sessionsFolder(base) / "one-too-many", "");
  EXPECT_FALSE(ownedSessionFiles(folder->fd(), 4096).has_value());
  EXPECT_FALSE(stagingResidues(folder->fd(), 4096).has_value());
}

TEST(SessionsFolder, RemovesOnlyTheFileItExamined) {
  TempDir base;
  auto folder = openFolder(base);
  ASSERT_NE(folder, nullptr);
  const auto dir = sessionsFolder(base);
  const std::string name = fileName("card-A");
  writeText(dir / name, "old");
  // The record holds the file as it was examined here; removal later checks against it.
  const auto record = regularFile(name, folder->fd());
  ASSERT_TRUE(record.has_value());

  // Replaced by another file under the same name (made while the first still exists, so that
  // its inode cannot be reused): left alone.
  writeText(dir / "other", "new");
  // The rename puts a different file under the same name, and removal by the old record must
  // refuse it.
  std::filesystem::rename(dir / "other", dir / name);
  EXPECT_FALSE(unlinkExactRegularFile(*record, folder->fd()));
  EXPECT_TRUE(std::filesystem::exists(dir / name));

  // A fresh record of the current file matches, so that file is removed.
  const auto current = regularFile(name, folder->fd());
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(unlinkExactRegularFile(*current, folder->fd()));
  EXPECT_FALSE(std::filesystem::exists(dir / name));
}

}  // namespace
}  // namespace kestrune::SessionStore
