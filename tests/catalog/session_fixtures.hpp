/*
 * Builds the sessions and sessions folders that the session store tests start from. validSession
 * makes a fixed Session whose file ids come from sessionFileID and whose metadata is keyed by each
 * id's text. sessionsFolder and sessionPath give where the store keeps such files below a
 * temporary base, and openFolder opens that folder through SessionStore and returns the shared
 * handle. The remaining helpers write, timestamp, inspect and list entries directly with system
 * calls, bypassing the store, so tests can prepare and check exactly what the store finds on disk.
 */
#pragma once
// Sessions and sessions folders for the session store tests: a valid session of any size, the
// folder below a temporary base, and a copy of the live operation table to break on demand.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "catalog/session.hpp"
#include "catalog/session_store_internal.hpp"
#include "catalog_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

inline constexpr char kFingerprint[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline Uuid sessionFileID(std::int64_t index) { return idFor(index, 0x5E); }

inline Session::Date sessionDate(std::int64_t seconds) { return at(seconds); }

// A valid session: files of 1,000 bytes at 4 KiB steps, every other one listed, each with
// metadata.
inline Session validSession(std::string identity = "card-A", std::int64_t fileCount = 3) {
  Session session;
  session.identity = std::move(identity);
  session.mediaName = "NO NAME";
  // One GiB, from 1 shifted left by 30.
  session.sizeBytes = 1ULL << 30;
  session.fingerprint = kFingerprint;
  session.savedAt = sessionDate(1'709'647'629);  // 2024-03-05T14:07:09Z
  // File i starts at i * 4096, so the default three files sit at 4096, 8192 and 12288. Only even
  // indexes are listed; with three files that is file 2 alone, named "IMG_2.JPG" with listed date
  // 1,700,000,002.
  for (std::int64_t i = 1; i <= fileCount; ++i) {
    RecoveredFile file;
    file.id = sessionFileID(i);
    file.index = i;
    file.label = "JPEG image";
    file.ext = "jpg";
    file.deviceOffset = static_cast<std::uint64_t>(i) * 4096;
    file.size = 1000;
    file.structuralClean = true;
    if (i % 2 == 0) {
      file.origin = RecoveredFileOrigin::listedLive;
      file.originalName = "IMG_" + std::to_string(i) + ".JPG";
      file.originalFolder = "DCIM/100CANON";
      file.listedDate = sessionDate(1'700'000'000 + i);
    }
    FileMeta meta;
    meta.cameraModel = "Canon EOS R5";
    meta.cameraSerial = "012345678901";
    // Capture dates differ per file and from every listed date, so a test can tell which date a
    // name or field came from.
    meta.date = sessionDate(1'690'000'000 + i);
    meta.integrity = Integrity::intact;
    // One metadata entry per file, keyed by the text form of its id.
    session.meta.emplace(file.id.text(), meta);
    session.files.push_back(std::move(file));
  }
  return session;
}

inline std::filesystem::path sessionsFolder(const TempDir& base) { return base.path() / "thekestrune" / "sessions"; }

inline std::filesystem::path sessionPath(const TempDir& base, std::string_view identity) {
  return sessionsFolder(base) / SessionStore::fileName(identity);
}

// The opened folder; fails the test when it cannot be opened.
inline std::shared_ptr<SessionStore::SessionsDirectory> openFolder(const TempDir& base, bool create = true) {
  // EXPECT_EQ is used because gtest's ASSERT macros cannot appear in a function that returns a
  // value; callers check the result against nullptr themselves.
  auto opened = SessionStore::openSessionsDirectory(base.path(), create);
  EXPECT_EQ(opened.kind, SessionStore::SessionsDirectoryOutcome::Case::opened);
  return opened.directory;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC replaces any earlier content. A failed ASSERT here leaves only this helper, not the
  // calling test.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

inline void setModificationTime(const std::filesystem::path& path, std::int64_t seconds) {
  // Access and modification times are both set to the given seconds. AT_SYMLINK_NOFOLLOW changes a
  // link itself rather than its target.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline ino_t inodeOf(const std::filesystem::path& path) {
  struct stat status {};
  // lstat reports a symbolic link's own inode. A path that does not exist gives 0.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_ino;
}

// Names in the folder, "." and ".." left out, sorted.
inline std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code form, a missing or unreadable folder yields an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Counts the entries whose names carry the store's staging prefix, such as partial files left
// behind.
inline std::size_t stagingCount(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& name : folderNames(folder)) {
    if (name.starts_with(SessionStore::kStagingPrefix)) ++count;
  }
  return count;
}

}  // namespace kestrune::testing
