/*
 * Checks the rules a session must keep and the reading and loading paths built around them.
 * validationFailure takes a session, the identity the caller expects and an optional size
 * presented by the medium, and names the first broken rule as a SessionValidationFailure, or gives
 * nullopt; the table tests break one rule at a time on a three-file fixture. The SessionFileRead
 * fixture drives boundedPayload directly on an opened sessions folder, with Operations replacing
 * system calls, and the load tests go through load and loadSummary, whose results are missing,
 * failed or loaded.
 */
#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/session_store_internal.hpp"
#include "session_fixtures.hpp"

namespace kestrune::SessionStore {
namespace {

using kestrune::testing::openFolder;
using kestrune::testing::sessionPath;
using kestrune::testing::sessionsFolder;
using kestrune::testing::TempDir;
using kestrune::testing::validSession;
using kestrune::testing::writeText;
using F = SessionValidationFailure;

// 2^63-1; the index cases below sit one and two under it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(SessionValidation, AValidSessionPasses) {
  // nullopt skips the size comparison, 1<<30 matches the fixture's stored size, and a session with
  // zero files also passes.
  EXPECT_EQ(validationFailure(validSession(), "card-A", std::nullopt), std::nullopt);
  EXPECT_EQ(validationFailure(validSession(), "card-A", 1ULL << 30), std::nullopt);
  EXPECT_EQ(validationFailure(validSession("card-A", 0), "card-A", std::nullopt), std::nullopt);
}

// One broken rule at a time, with what it must give.
TEST(SessionValidation, NamesTheRuleThatFails) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    std::optional<F> expected;
    // nullopt unless a case sets it, so only the size-mismatch case compares against a medium
    // size.
    std::optional<std::uint64_t> presented = std::nullopt;
  };
  // Offsets below follow from the fixture: a medium of 1<<30 bytes and a first file of 1,000 bytes
  // at 4096. Ending at 2^30 - 1000 fits, one byte further does not, and an offset near UINT64_MAX
  // must be refused even though offset plus size wraps round.
  const std::vector<Case> cases = {
      {"empty stored identity", [](Session& s) { s.identity.clear(); }, F::identityMismatch},
      {"other identity", [](Session& s) { s.identity = "card-B"; }, F::identityMismatch},
      {"size 0", [](Session& s) { s.sizeBytes = 0; }, F::invalidMediaSize},
      {"size 2^63", [](Session& s) { s.sizeBytes = 1ULL << 63; }, F::invalidMediaSize},
      {"presented size differs", [](Session&) {}, F::mediaSizeMismatch, (1ULL << 30) + 1},
      {"63 digits", [](Session& s) { s.fingerprint.pop_back(); }, F::invalidFingerprint},
      {"65 digits", [](Session& s) { s.fingerprint += "0"; }, F::invalidFingerprint},
      {"a letter beyond f", [](Session& s) { s.fingerprint[10] = 'g'; }, F::invalidFingerprint},
      // An upper-case fingerprint would never equal a fresh one, whose text is lower-case.
      {"upper-case digits", [](Session& s) { s.fingerprint = std::string(64, 'A'); }, F::invalidFingerprint},
      {"indices 1, 2, 2", [](Session& s) { s.files[2].index = 2; }, F::invalidFileIndex},
      {"index 0", [](Session& s) { s.files[0].index = 0; }, F::invalidFileIndex},
      {"largest index 2^63-2", [](Session& s) { s.files[2].index = kMax - 1; }, F::invalidFileIndex},
      {"largest index 2^63-3", [](Session& s) { s.files[2].index = kMax - 2; }, std::nullopt},
      {"duplicate id", [](Session& s) { s.files[2].id = s.files[0].id; }, F::duplicateFileID},
      {"upper-case extension", [](Session& s) { s.files[0].ext = "JPG"; }, F::unsupportedExtension},
      {"unknown extension", [](Session& s) { s.files[0].ext = "gif"; }, F::unsupportedExtension},
      {"size 0 file", [](Session& s) { s.files[0].size = 0; }, F::fileOutOfBounds},
      {"ends at the medium's end", [](Session& s) { s.files[0].deviceOffset = (1ULL << 30) - 1000; }, std::nullopt},
      {"ends one byte later", [](Session& s) { s.files[0].deviceOffset = (1ULL << 30) - 999; }, F::fileOutOfBounds},
      {"end overflows", [](Session& s) { s.files[0].deviceOffset = UINT64_MAX - 10; }, F::fileOutOfBounds},
      {"scan offset at the end", [](Session& s) { s.lastScannedOffset = 1ULL << 30; }, std::nullopt},
      {"scan offset past the end", [](Session& s) { s.lastScannedOffset = (1ULL << 30) + 1; },
       F::scanOffsetOutOfBounds},
      {"lower-case meta key",
       [](Session& s) {
         // Moves the first file's metadata entry under a lower-cased copy of its key, keeping the
         // value; the expected failure shows keys must match a file's id text exactly, case
         // included.
         auto node = s.meta.extract(s.files[0].id.text());
         std::string key = node.key();
         for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         node.key() = key;
         s.meta.insert(std::move(node));
       },
       F::orphanedMetadata},
      {"carved with a name", [](Session& s) { s.files[0].originalName = "IMG_1.JPG"; }, F::invalidListing},
      {"listed without a name", [](Session& s) { s.files[1].originalName.reset(); }, F::invalidListing},
      {"listed name with a slash", [](Session& s) { s.files[1].originalName = "a/b"; }, F::invalidListing},
      {"listed name of 256 bytes", [](Session& s) { s.files[1].originalName = std::string(256, 'n'); },
       F::invalidListing},
      {"folder with empty pieces", [](Session& s) { s.files[1].originalFolder = "/DCIM//100CANON/"; }, std::nullopt},
      {"folder '/'", [](Session& s) { s.files[1].originalFolder = "/"; }, std::nullopt},
      {"folder with ..", [](Session& s) { s.files[1].originalFolder = "DCIM/../x"; }, F::invalidListing},
      {"folder with .", [](Session& s) { s.files[1].originalFolder = "./DCIM"; }, F::invalidListing},
      {"folder with NUL", [](Session& s) { s.files[1].originalFolder = std::string("DC\0IM", 5); }, F::invalidListing},
      {"folder of 1025 bytes", [](Session& s) { s.files[1].originalFolder = std::string(1025, 'f'); },
       F::invalidListing},
      {"folder piece of 256", [](Session& s) { s.files[1].originalFolder = "a/" + std::string(256, 'f'); },
       F::invalidListing},
      {"one extent",
       [](Session& s) {
         // One extent covering all 1,000 bytes from 4096 is still refused, so a file with extents
         // needs at least two.
         s.files[0].extents = std::vector<FileExtent>{{4096, 1000}};
       },
       F::invalidExtents},
      {"extents off the start",
       [](Session& s) {
         // The first extent must start at the file's own offset, 4096 in the passing case.
         s.files[0].extents = std::vector<FileExtent>{{0, 500}, {90000, 500}};
       },
       F::invalidExtents},
      {"extents short of the size",
       [](Session& s) {
         // 500 plus 499 leaves the extents one byte short of the 1,000-byte file.
         s.files[0].extents = std::vector<FileExtent>{{4096, 500}, {90000, 499}};
       },
       F::invalidExtents},
      {"extent past the medium",
       [](Session& s) {
         // The second extent starts on the medium's last byte and runs 499 bytes past its end.
         s.files[0].extents = std::vector<FileExtent>{{4096, 500}, {(1ULL << 30) - 1, 500}};
       },
       F::invalidExtents},
      {"extent of length 0",
       [](Session& s) {
         // The lengths add up to 1,000, yet the zero-length extent alone is enough to refuse them.
         s.files[0].extents = std::vector<FileExtent>{{4096, 1000}, {90000, 0}};
       },
       F::invalidExtents},
      {"extents that fit",
       [](Session& s) {
         // Starts at the file's offset and totals its size, so the file passes.
         s.files[0].extents = std::vector<FileExtent>{{4096, 500}, {90000, 500}};
       },
       std::nullopt},
  };
  // Each case changes a fresh three-file session, so no change leaks into the next.
  for (const Case& c : cases) {
    Session session = validSession("card-A", 3);
    c.change(session);
    EXPECT_EQ(validationFailure(session, "card-A", c.presented), c.expected) << c.name;
  }
  // An empty expected identity never matches, even a valid session.
  EXPECT_EQ(validationFailure(validSession(), "", std::nullopt), F::identityMismatch);

  Session empty = validSession("card-A", 0);
  // With zero files, any metadata entry, here one for id 9, has no file to belong to.
  empty.meta.emplace(kestrune::testing::sessionFileID(9).text(), FileMeta{});
  EXPECT_EQ(validationFailure(empty, "card-A", std::nullopt), F::orphanedMetadata);
}

// Session-wide checks run in a fixed order: the fingerprint before file ids, file indices before
// duplicate ids.
TEST(SessionValidation, ReportsTheFirstRuleInTheFixedOrder) {
  Session session = validSession("card-A", 3);
  session.fingerprint = "bad";
  session.files[2].id = session.files[0].id;
  EXPECT_EQ(validationFailure(session, "card-A", std::nullopt), F::invalidFingerprint);

  session = validSession("card-A", 3);
  session.files[2].id = session.files[0].id;
  // Gives files[1] the same index as files[0], breaking the strictly rising order; the duplicate
  // id on files[2] is not the one reported.
  session.files[1].index = 1;
  EXPECT_EQ(validationFailure(session, "card-A", std::nullopt), F::invalidFileIndex);

  // All checks of one file before any of the next.
  session = validSession("card-A", 3);
  session.files[0].ext = "gif";
  session.files[2].id = session.files[1].id;
  EXPECT_EQ(validationFailure(session, "card-A", std::nullopt), F::unsupportedExtension);
}

TEST(SessionValidation, NextFileIndex) {
  // One past the largest index, with 1 for an empty list: 7 gives 8 and kMax-2 gives kMax-1, while
  // a negative index makes the list invalid and yields nullopt.
  EXPECT_EQ(validatedNextFileIndex({}), 1);
  auto files = validSession("card-A", 3).files;
  files[0].index = 7;
  EXPECT_EQ(validatedNextFileIndex(files), 8);
  files[2].index = kMax - 2;
  EXPECT_EQ(validatedNextFileIndex(files), kMax - 1);
  files[1].index = -4;
  EXPECT_EQ(validatedNextFileIndex(files), std::nullopt);
}

class SessionFileRead : public ::testing::Test {
 protected:
  // Opens the sessions folder under a fresh temporary base before each test; read hands its
  // descriptor to boundedPayload with the chosen limit.
  void SetUp() override {
    folder_ = openFolder(base_);
    ASSERT_NE(folder_, nullptr);
  }
  std::filesystem::path at(std::string_view name) const { return sessionsFolder(base_) / name; }
  std::expected<Bytes, BoundedPayloadError> read(const std::string& name, std::int64_t limit,
                                                 const Operations& operations = Operations::live()) {
    return boundedPayload(name, folder_->fd(), limit, operations);
  }

  TempDir base_;
  std::shared_ptr<SessionsDirectory> folder_;
  // card-A's stored file name as fileName derives it.
  const std::string name_ = fileName("card-A");
};

TEST_F(SessionFileRead, ReadsUpToItsLimitAndNoFurther) {
  writeText(at(name_), "0123456789");
  // A limit equal to the file's ten bytes is enough; nine is oversized, zero is an invalid limit,
  // and the name notes.txt gets that same invalidLimit error.
  ASSERT_TRUE(read(name_, 10).has_value());
  EXPECT_EQ(*read(name_, 10), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  EXPECT_EQ(read(name_, 9).error(), BoundedPayloadError::oversized);
  EXPECT_EQ(read(name_, 0).error(), BoundedPayloadError::invalidLimit);
  EXPECT_EQ(read("notes.txt", 10).error(), BoundedPayloadError::invalidLimit);
}

TEST_F(SessionFileRead, TellsAMissingFileFromEveryOtherFailure) {
  // Nothing under the name gives missing; a symbolic link fails to open, while a second hard link
  // or a directory is reported as not a regular file.
  const auto missing = read(name_, 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), BoundedPayloadError::missing);

  writeText(at("elsewhere"), "x");
  std::filesystem::create_symlink(at("elsewhere"), at(name_));
  EXPECT_EQ(read(name_, 100).error(), BoundedPayloadError::openFailed);
  std::filesystem::remove(at(name_));

  std::filesystem::create_hard_link(at("elsewhere"), at(name_));
  EXPECT_EQ(read(name_, 100).error(), BoundedPayloadError::notRegularFile);
  std::filesystem::remove(at(name_));

  std::filesystem::create_directory(at(name_));
  EXPECT_EQ(read(name_, 100).error(), BoundedPayloadError::notRegularFile);
}

TEST_F(SessionFileRead, NoticesAFileThatChangesWhileItIsRead) {
  writeText(at(name_), "0123456789");
  Operations grows = Operations::live();
  // Reports one byte less than the file holds, so the read finds more than the size it was told
  // and answers changedDuringRead.
  grows.fstat = [](int fd, struct stat* status) {
    const int result = ::fstat(fd, status);
    if (S_ISREG(status->st_mode)) status->st_size -= 1;
    return result;
  };
  EXPECT_EQ(read(name_, 100, grows).error(), BoundedPayloadError::changedDuringRead);

  Operations shrinks = Operations::live();
  // Reports one byte more, so the file ends before the promised size and the read fails.
  shrinks.fstat = [](int fd, struct stat* status) {
    const int result = ::fstat(fd, status);
    if (S_ISREG(status->st_mode)) status->st_size += 1;
    return result;
  };
  EXPECT_EQ(read(name_, 100, shrinks).error(), BoundedPayloadError::readFailed);

  Operations interrupted = Operations::live();
  int reads = 0;
  // The first read is interrupted and later ones return at most three bytes, so the ten bytes
  // arrive over several calls after a retry.
  interrupted.read = [&](int fd, void* bytes, std::size_t count) -> ssize_t {
    if (++reads == 1) {
      errno = EINTR;
      return -1;
    }
    return ::read(fd, bytes, std::min<std::size_t>(count, 3));
  };
  EXPECT_TRUE(read(name_, 100, interrupted).has_value());
}

TEST_F(SessionFileRead, MakesTheFilePrivate) {
  writeText(at(name_), "x");
  // Opened to group and others first; a successful read narrows the mode back to 0600.
  std::filesystem::permissions(at(name_), std::filesystem::perms(0644));
  ASSERT_TRUE(read(name_, 100).has_value());
  EXPECT_EQ(std::filesystem::status(at(name_)).permissions(), std::filesystem::perms(0600));
}

TEST(SessionLoad, GivesMissingFailedOrTheSession) {
  TempDir base;
  // Without an expected identity the result is missing; with one but no folder it is missing too,
  // and the load must not create the folder.
  EXPECT_TRUE(load(std::nullopt, base.path()).missing());
  EXPECT_TRUE(load("card-A", base.path()).missing());  // no folder
  EXPECT_FALSE(std::filesystem::exists(base / "thekestrune"));

  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  EXPECT_TRUE(load("card-B", base.path()).missing());
  const auto loaded = load("card-A", base.path());
  ASSERT_NE(loaded.loaded(), nullptr);
  // The loaded session compares equal to the one saved, so the round trip keeps every field the
  // equality looks at.
  EXPECT_EQ(*loaded.loaded(), validSession("card-A"));

  // A damaged file fails and stays in place for a later attempt.
  writeText(sessionPath(base, "card-A"), "{\"identity\":");
  EXPECT_TRUE(load("card-A", base.path()).failed());
  EXPECT_TRUE(std::filesystem::exists(sessionPath(base, "card-A")));
}

TEST(SessionLoad, FailsAFileThatDecodesButBreaksARule) {
  TempDir base;
  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  // Written by hand under card-A's name, but claiming another identity.
  Session other = validSession("card-B");
  // A correctly encoded card-B session under card-A's name decodes, yet load still fails it
  // because the identity differs.
  const auto bytes = encodedPayload(other);
  ASSERT_TRUE(bytes.has_value());
  writeText(sessionPath(base, "card-A"), std::string(bytes->begin(), bytes->end()));
  EXPECT_TRUE(load("card-A", base.path()).failed());
}

TEST(SessionLoad, SweepsLeftoverStagingFilesFirst) {
  TempDir base;
  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  writeText(sessionsFolder(base) / freshStagingName(), "interrupted");
  ASSERT_NE(load("card-A", base.path()).loaded(), nullptr);
  // A successful load has swept the leftover staging file first.
  EXPECT_EQ(kestrune::testing::stagingCount(sessionsFolder(base)), 0U);

  // A residue that cannot be removed fails the load.
  writeText(sessionsFolder(base) / freshStagingName(), "interrupted");
  Operations operations = Operations::live();
  // Every unlink fails, so the leftover stays and the load reports failed although card-A's own
  // file is intact.
  operations.unlinkat = [](int, const char*, int) {
    errno = EIO;
    return -1;
  };
  EXPECT_TRUE(load("card-A", base.path(), 4096, operations).failed());
}

// Junk under a session's name is refused as soon as it stops being a session, without reading
// the rest of the file; a session whose catalog is read as it streams gives the same result
// through the full load and the summary.
TEST(SessionLoad, RefusesJunkAfterReadingOnlyItsStart) {
  TempDir base;
  ASSERT_EQ(save(validSession("card-A"), base.path()), SessionSaveOutcome::saved(0));
  const std::string head = R"({"identity":"card-A","files":[)";
  // Each document is 8 MiB of filler, four times the 2 MiB the counting read allows, so passing
  // shows the parser stopped early instead of reading the file through.
  const std::vector<std::pair<std::string, std::string>> junk = {
      {"a flat array", "[" + std::string(8 << 20, '0') + "]"},
      {"files that are numbers", head + std::string(8 << 20, '0') + "]}"},
      {"a file record that never ends", head + R"({"extents":[)" + std::string(8 << 20, '[') + "]}"},
  };
  for (const auto& [name, document] : junk) {
    writeText(sessionPath(base, "card-A"), document);
    std::size_t bytesRead = 0;
    Operations counting = Operations::live();
    // Adds up every byte really read from the file, for load and for loadSummary alike.
    counting.read = [&](int fd, void* bytes, std::size_t count) -> ssize_t {
      const ssize_t result = ::read(fd, bytes, count);
      if (result > 0) bytesRead += static_cast<std::size_t>(result);
      return result;
    };
    EXPECT_TRUE(load("card-A", base.path(), 4096, counting).failed()) << name;
    EXPECT_LE(bytesRead, std::size_t{2} << 20) << name;
    bytesRead = 0;
    // value.index() == 2 picks the third alternative of the summary's result, the one the junk
    // must produce.
    EXPECT_TRUE(loadSummary("card-A", base.path(), 4096, counting).value.index() == 2) << name;
    EXPECT_LE(bytesRead, std::size_t{2} << 20) << name;
  }
}

TEST(SessionLoad, TheSummaryTellsWhatTheCatalogHoldsWithoutIt) {
  TempDir base;
  EXPECT_TRUE(loadSummary("card-A", base.path()).missing());
  Session session = validSession("card-A", 5);
  session.lastScannedOffset = 4096;
  ASSERT_EQ(save(session, base.path()), SessionSaveOutcome::saved(0));
  const auto summary = loadSummary("card-A", base.path());
  ASSERT_NE(summary.loaded(), nullptr);
  // The summary repeats identity, size, fingerprint and save time, counts the five files and
  // carries the scan offset 4096, all without the catalog itself.
  EXPECT_EQ(*summary.loaded(), (SessionSummary{"card-A", session.sizeBytes, session.fingerprint, session.savedAt, 5,
                                               std::optional<std::uint64_t>(4096)}));
  EXPECT_TRUE(loadSummary("card-B", base.path()).missing());

  // A document that claims another identity, or is cut short, is no saved scan to offer.
  const auto other = encodedPayload(validSession("card-B"));
  ASSERT_TRUE(other.has_value());
  writeText(sessionPath(base, "card-A"), std::string(other->begin(), other->end()));
  EXPECT_EQ(loadSummary("card-A", base.path()).loaded(), nullptr);
  const auto whole = encodedPayload(session);
  ASSERT_TRUE(whole.has_value());
  // Dropping the last byte cuts the document short: the summary gives nothing loaded and the full
  // load fails as well.
  writeText(sessionPath(base, "card-A"), std::string(whole->begin(), whole->end() - 1));
  EXPECT_EQ(loadSummary("card-A", base.path()).loaded(), nullptr);
  EXPECT_TRUE(load("card-A", base.path()).failed());
}

}  // namespace
}  // namespace kestrune::SessionStore
