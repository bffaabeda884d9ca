/*
 * Exercises probe, which should leave a usable destination folder just as it found it, and the
 * path matching of isCloudSynced. Each test takes a live POSIXOperations table and replaces one
 * call, either to record it or to make it fail. probe gets a destination built from a validated
 * temporary folder and a sync probe with fixed answers.
 */
#include "recovery/destination_probe.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "recovery_writer_fixtures.hpp"

namespace kestrune {
namespace {

using namespace RecoveryWriter;

ResolvedRecoveryDestination resolved(const std::filesystem::path& folder) {
  auto validated = testing::validatedDestination(folder);
  return ResolvedRecoveryDestination{validated.identity(), validated.directory()};
}

// Sync probe whose first callback lists no strings for any path and whose second answers `managed`
// for every path.
SyncFolderProbe cloud(bool managed) {
  return SyncFolderProbe{[](const std::filesystem::path&) { return std::vector<std::string>{}; },
                         [managed](const std::filesystem::path&) { return managed; }};
}

TEST(DestinationProbe, LeavesAWritableFolderAsItWasAndUsesTheNameFormOfTheFolder) {
  for (const bool managed : {false, true}) {
    testing::TempDir dir;
    dir.write("existing.jpg", Bytes{1});
    POSIXOperations ops = POSIXOperations::live();
    std::vector<std::string> removed;
    // Records each name and still does the real removal, so the folder contents can be checked
    // afterwards.
    ops.unlinkat = [&](int fd, const std::string& name, std::int32_t flags) {
      removed.push_back(name);
      return ::unlinkat(fd, name.c_str(), flags);
    };
    EXPECT_TRUE(probe(resolved(dir.path()), ops, cloud(managed)).has_value());
    EXPECT_EQ(testing::namesIn(dir.path()), (std::vector<std::string>{"existing.jpg"}));
    ASSERT_EQ(removed.size(), 1U);
    // Exactly one staged file is removed. Its name takes the visible staging form only when the
    // folder is reported as managed, and the hidden form otherwise.
    EXPECT_EQ(RecoveryStagingName::isVisibleStagingName(removed[0]), managed);
    EXPECT_EQ(RecoveryStagingName::isHiddenStagingName(removed[0]), !managed);
  }
}

TEST(DestinationProbe, TakesTheFallbackWhereExclusiveRenameIsMissing) {
  testing::TempDir dir;
  POSIXOperations ops = POSIXOperations::live();
  ops.renameat2 = [](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    // Any rename with flags fails with EINVAL, while a plain one goes through. probe must still
    // succeed and leave no staged file behind.
    if (flags != 0) return errno = EINVAL, -1;
    return ::renameat(from, a.c_str(), to, b.c_str());
  };
  EXPECT_TRUE(probe(resolved(dir.path()), ops, cloud(false)).has_value());
  EXPECT_TRUE(testing::namesIn(dir.path()).empty());
}

TEST(DestinationProbe, RefusesAFolderWherePublicationOrWritingFails) {
  struct Case {
    const char* name;
    std::function<void(POSIXOperations&)> inject;
    WriteError expected;
  };
  const Case cases[] = {
      {"no rename at all",
       [](POSIXOperations& ops) {
         ops.renameat2 = [](int, const std::string&, int, const std::string&, std::uint32_t) {
           // Every rename fails with EXDEV, so the expected error carries that errno.
           return errno = EXDEV, -1;
         };
       },
       WriteError::ExclusiveClaimFailed{EXDEV}},
      {"write returns 0",
       [](POSIXOperations& ops) { ops.write = [](int, const void*, std::int64_t) -> std::int64_t { return 0; }; },
       WriteError::DestinationWriteFailed{0, EIO}},
      {"flush fails", [](POSIXOperations& ops) { ops.fsync = [](int) { return errno = EIO, -1; }; },
       WriteError::SynchronizeFailed{EIO}},
  };
  // Each case runs in a fresh empty folder, which must be empty again after the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    POSIXOperations ops = POSIXOperations::live();
    c.inject(ops);
    const auto result = probe(resolved(dir.path()), ops, cloud(false));
    ASSERT_FALSE(result.has_value());
    // A failing folder flush after the removal reports the clean-up; everything else its own error.
    if (c.expected.is<WriteError::SynchronizeFailed>()) {
      EXPECT_EQ(result.error(), WriteError::CleanupFailed{EIO});
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
    EXPECT_TRUE(testing::namesIn(dir.path()).empty());
  }
}

TEST(DestinationProbe, CloudLocations) {
  EXPECT_TRUE(isCloudSynced("/Users/a/Library/Mobile Documents/com~apple~CloudDocs/x"));
  EXPECT_TRUE(isCloudSynced("/home/a/Dropbox/Photos"));
  // A name that only contains the same letters, in lower case and with more after them, is not
  // matched.
  EXPECT_FALSE(isCloudSynced("/home/a/dropboxarchive/Photos"));
  EXPECT_FALSE(isCloudSynced("/home/a/Pictures"));
}

}  // namespace
}  // namespace kestrune
