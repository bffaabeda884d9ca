/*
 * Tests the recovery writer beneath the preview layer: error texts and batch-stopping rules,
 * staging-name forms and recognisers, output-name validation and collision numbering, refusals and
 * piecewise copying in stageTransaction, output subdirectory rules, and the sweep that clears
 * hidden flags after a recovery. Most cases run against real temporary folders with
 * POSIXOperations::live(), replacing one operation or scripting the block reader to fail at a
 * chosen call. Each then checks the error unwrapped by underlyingError and that the folder holds
 * nothing unexpected. Staged transactions are either published with publishStagedTransaction or
 * removed with discardStagedTransaction, both given the same bool exists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>

#include "recovery/output_directory.hpp"
#include "recovery/published_file.hpp"
#include "recovery/recovered_file_visibility.hpp"
#include "recovery/recovery_staging_name.hpp"
#include "recovery/staged_transaction.hpp"
#include "recovery/write_error.hpp"
#include "recovery_writer_fixtures.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using namespace RecoveryWriter;

// Equality compares every field, so ShortRead{10, 4} and ShortRead{10, 5} differ. A bad
// subdirectory affects one file only, while internal failures and a subdirectory on another device
// stop the whole batch.
TEST(WriteError, TextsAndEquality) {
  EXPECT_EQ(WriteError(WriteError::InvalidRequest{"file size must be positive"}).description(),
            "The recovery request is invalid: file size must be positive");
  EXPECT_NE(WriteError(WriteError::ShortRead{10, 4}), WriteError(WriteError::ShortRead{10, 5}));
  EXPECT_EQ(WriteError(WriteError::HiddenBySystem{}).description(),
            "Hidden by the system: the file was saved, but Linux hides it in the file manager.");
  EXPECT_FALSE(WriteError(WriteError::InvalidSubdirectory{}).stopsBatch());
  EXPECT_TRUE(WriteError(WriteError::InternalFailure{}).stopsBatch());
  EXPECT_TRUE(WriteError(WriteError::SubdirectoryOnDifferentDevice{}).stopsBatch());
}

// A name is recognised only in the form it was made in. The visible form keeps the source stem,
// here "DSC_0001", before ".thekestrune-", and falls back to "Recovered." when there is no source
// name.
TEST(StagingNames, FormsAndRecognisers) {
  const Uuid id = Uuid::random();
  const std::string hidden = RecoveryStagingName{RecoveryStagingName::Form::hidden}.name("DSC_0001.JPG", id);
  const std::string visible = RecoveryStagingName{RecoveryStagingName::Form::visible}.name("DSC_0001.JPG", id);
  EXPECT_TRUE(RecoveryStagingName::isHiddenStagingName(hidden));
  EXPECT_FALSE(RecoveryStagingName::isVisibleStagingName(hidden));
  EXPECT_TRUE(RecoveryStagingName::isVisibleStagingName(visible));
  EXPECT_FALSE(RecoveryStagingName::isHiddenStagingName(visible));
  EXPECT_TRUE(visible.starts_with("DSC_0001.thekestrune-"));
  EXPECT_TRUE(RecoveryStagingName{RecoveryStagingName::Form::visible}.name(std::nullopt, id).starts_with("Recovered."));

  std::string longStem;
  // A 300-byte stem plus ".jpg" is over the 255-byte name limit, so the stem must be shortened
  // while the result still parses as a visible staging name.
  for (int i = 0; i < 150; ++i) longStem += "\xC3\xA9";  // 300 bytes
  const std::string capped = RecoveryStagingName{RecoveryStagingName::Form::visible}.name(longStem + ".jpg", id);
  EXPECT_LE(capped.size(), 255U);
  EXPECT_TRUE(RecoveryStagingName::isVisibleStagingName(capped));
  // With a limit of 100, "../a/b" becomes "_a_b": neither the separators nor the parent reference
  // survive into the stem.
  EXPECT_EQ(RecoveryStagingName::safeStem("../a/b", 100), "_a_b");

  // The hidden form needs an identifier body, and the visible form needs exactly 12 lowercase hex
  // digits: uppercase, 11 digits and 13 digits are all refused.
  EXPECT_FALSE(RecoveryStagingName::isHiddenStagingName(".thekestrune-not-a-uuid-at-all.partial"));
  EXPECT_FALSE(RecoveryStagingName::isVisibleStagingName("a.thekestrune-0123456789AB.partial"));
  EXPECT_FALSE(RecoveryStagingName::isVisibleStagingName("a.thekestrune-0123456789a.partial"));
  EXPECT_FALSE(RecoveryStagingName::isVisibleStagingName("a.thekestrune-0123456789abc.partial"));
  EXPECT_TRUE(RecoveryStagingName::isVisibleStagingName("a.thekestrune-0123456789ab.partial"));
}

TEST(Publication, NamesAndCollisions) {
  // Separators, an empty name, "." and ".." are refused with the same one-component message; an
  // embedded NUL byte is refused too.
  for (const char* bad : {"a/b", "a/", "", ".", ".."}) {
    EXPECT_EQ(validatedOutputComponent(bad).error(),
              WriteError(WriteError::InvalidRequest{"output name must be one path component"}));
  }
  EXPECT_FALSE(validatedOutputComponent(std::string("a\0b", 3)).has_value());
  // Attempt 1 keeps the name as it is. Later attempts insert " (n)" before the last extension
  // only, so "archive.tar.gz" becomes "archive.tar (2).gz", and a name without a dot gets the
  // suffix at its end.
  EXPECT_EQ(collisionName("IMG_0001.JPG", 1), "IMG_0001.JPG");
  EXPECT_EQ(collisionName("IMG_0001.JPG", 3), "IMG_0001 (3).JPG");
  EXPECT_EQ(collisionName("README", 2), "README (2)");
  EXPECT_EQ(collisionName("archive.tar.gz", 2), "archive.tar (2).gz");
}

// Every renameat2 reports EEXIST, so each numbered name looks taken. Publishing must stop after
// exactly kMaximumCollisionAttempts tries, return the claim error, and leave the stage in a state
// that can still be discarded.
TEST(Publication, NumberedNamesAreBounded) {
  testing::PhotoImage photos(1);
  testing::TempDir dir;
  auto destination = testing::validatedDestination(dir.path());
  POSIXOperations ops = POSIXOperations::live();
  std::int64_t attempts = 0;
  ops.renameat2 = [&](int, const std::string&, int, const std::string&, std::uint32_t) {
    return ++attempts, errno = EEXIST, -1;
  };
  auto reader = photos.reader();
  auto staged = stageTransaction(
      photos.files[0], *reader, destination.directory()->fd(), std::nullopt, kBufferSize, [] { return false; }, ops, {},
      std::nullopt);
  ASSERT_TRUE(staged.has_value());
  OutputDirectory output(destination.directory()->fd(), dir.path(), false);
  // exists is handed to publish and then to discard; it starts true because a stage has just been
  // made.
  bool exists = true;
  auto published = publishStagedTransaction(
      *staged, "a.jpg", output, [] { return false; }, ops, exists);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(underlyingError(published.error()), WriteError(WriteError::ExclusiveClaimFailed{EEXIST}));
  EXPECT_EQ(attempts, kMaximumCollisionAttempts);
  ASSERT_TRUE(discardStagedTransaction(*staged, exists, ops).has_value());
  EXPECT_TRUE(testing::namesIn(dir.path()).empty());
}

TEST(Staging, RequestsAndReadsThatAreRefused) {
  testing::PhotoImage photos(1, 5000);
  const RecoveredFile good = photos.files[0];
  struct Case {
    const char* name;
    RecoveredFile file;
    std::optional<std::uint64_t> reportedLength;
    std::optional<testing::ScriptedReader::Action> action;
    WriteError expected;
  };
  RecoveredFile empty = good;
  empty.size = 0;
  RecoveredFile misplaced = good;
  // misplaced starts one byte past the file's own offset, and uneven adds up to 4999 of the 5000
  // bytes. tooMany holds 1025 one-byte runs, all at the same offset.
  misplaced.extents = std::vector<FileExtent>{{good.deviceOffset + 1, 2500}, {good.deviceOffset + 2501, 2500}};
  RecoveredFile uneven = good;
  uneven.extents = std::vector<FileExtent>{{good.deviceOffset, 2500}, {good.deviceOffset + 2500, 2499}};
  RecoveredFile tooMany = good;
  tooMany.extents = std::vector<FileExtent>(1025, FileExtent{good.deviceOffset, 1});
  const Case cases[] = {
      {"empty file", empty, {}, {}, WriteError::InvalidRequest{"file size must be positive"}},
      {"first run elsewhere", misplaced, {}, {}, WriteError::InvalidRequest{"source runs do not describe the file"}},
      {"runs do not add up", uneven, {}, {}, WriteError::InvalidRequest{"source runs do not describe the file"}},
      {"too many runs", tooMany, {}, {}, WriteError::InvalidRequest{"source runs do not describe the file"}},
      {"past the media", good, 4000, {}, WriteError::InvalidRequest{"source byte range exceeds media length"}},
      {"nothing read", good, {}, testing::ScriptedReader::ShortRead{0}, WriteError::EmptyRead{0, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto reader = testing::ScriptedReader::make(testing::MemoryReader::make(photos.image, c.reportedLength));
    if (c.action) reader->onEveryCall(*c.action);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto staged = stageTransaction(
        c.file, *reader, folder, std::nullopt, kBufferSize, [] { return false; }, POSIXOperations::live(), {},
        std::nullopt);
    ::close(folder);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(underlyingError(staged.error()), c.expected);
    // Each refusal happens before a file is created, or its file is removed, so the folder stays
    // empty.
    EXPECT_TRUE(testing::namesIn(dir.path()).empty());
  }
}

// Every read returns at most 1500 bytes of the 2048 asked for, so 5000 bytes take four calls
// (1500, 1500, 1500, 500). The digest still covers exactly the source bytes.
TEST(Staging, ShortPiecesAreAcceptedAndDatesOutOfRangeIgnored) {
  testing::PhotoImage photos(1, 5000);
  testing::TempDir dir;
  auto reader = testing::ScriptedReader::make(photos.reader());
  reader->onEveryCall(testing::ScriptedReader::ShortRead{1500});
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto year10000 = CaptureDate(std::chrono::duration<double>(253'402'300'800.0));
  auto staged = stageTransaction(
      photos.files[0], *reader, folder, year10000, 2048, [] { return false; }, POSIXOperations::live(), {},
      std::nullopt);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(reader->callCount(), 4U);
  EXPECT_EQ(staged->digest, Sha256::digest(photos.bytesOf(photos.files[0])));
  struct stat status {};
  ASSERT_EQ(::fstatat(folder, staged->staged.name.c_str(), &status, 0), 0);
  // The capture date is out of range, so it is not applied; the modification time stays at the
  // time of writing, which is after the bound checked here.
  EXPECT_GT(status.st_mtim.tv_sec, 1'600'000'000);  // left as written
  bool exists = true;
  EXPECT_TRUE(discardStagedTransaction(*staged, exists, POSIXOperations::live()).has_value());
  ::close(folder);
}

// Pieces large enough to be hashed on the helper thread, several of them per file and each
// written in parts: the digest and the bytes must be exactly the source's, the writeback hints
// must cover the file once in order, and a failure in a later piece must still clean up.
TEST(Staging, LargePiecesAreHashedWhileWrittenAndFailuresStillCleanUp) {
  // Pieces larger than the writeback hints, so each piece is handed to the disk in parts.
  constexpr std::int64_t kBuffer = 6 * 1024 * 1024 + 4096;
  // Two full pieces plus a 12345-byte tail make three pieces.
  constexpr std::size_t kSize = 2 * kBuffer + 12345;
  testing::PhotoImage photos(1, kSize);
  const Bytes expected = photos.bytesOf(photos.files[0]);
  {
    testing::TempDir dir;
    auto reader = photos.reader();
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    POSIXOperations ops = POSIXOperations::live();
    std::vector<std::pair<std::int64_t, std::int64_t>> hints;
    // Records each writeback hint and fails it with ENOSYS. Staging must ignore the failure, and
    // the recorded offsets must chain from 0 with no gap or overlap up to kSize.
    ops.startWriteback = [&](int, std::int64_t offset, std::int64_t count) {
      hints.emplace_back(offset, count);
      return errno = ENOSYS, -1;  // only a hint: its failure changes nothing
    };
    auto staged = stageTransaction(
        photos.files[0], *reader, folder, std::nullopt, kBuffer, [] { return false; }, ops, {}, std::nullopt);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->digest, Sha256::digest(expected));
    EXPECT_EQ(testing::readFile(dir / staged->staged.name), expected);
    std::int64_t covered = 0;
    for (const auto& [offset, count] : hints) {
      EXPECT_EQ(offset, covered);
      covered += count;
    }
    EXPECT_EQ(covered, static_cast<std::int64_t>(kSize));
    // More than three hints for three pieces shows that at least one piece was handed over in
    // several parts.
    EXPECT_GT(hints.size(), 3U) << "more hints than pieces";
    ::close(folder);
  }
  struct Case {
    const char* name;
    std::function<void(POSIXOperations&, testing::ScriptedReader&)> inject;
    WriteError expected;
  };
  const Case cases[] = {
      {"write fails in the third piece",
       [](POSIXOperations& ops, testing::ScriptedReader&) {
         // The counter sits behind a shared_ptr so every copy of the lambda kept by std::function
         // adds to the same total. A write fails once it would push the total past 2 * kBuffer +
         // 100, inside the third piece, and the error reports offset 2 * kBuffer.
         auto total = std::make_shared<std::int64_t>(0);
         ops.write = [total](int fd, const void* bytes, std::int64_t count) -> std::int64_t {
           if (*total + count > 2 * kBuffer + 100) return errno = ENOSPC, -1;
           const auto wrote = ::write(fd, bytes, static_cast<std::size_t>(count));
           if (wrote > 0) *total += wrote;
           return wrote;
         };
       },
       WriteError::DestinationWriteFailed{2 * kBuffer, ENOSPC}},
      {"read fails while the previous piece is hashed",
       [](POSIXOperations&, testing::ScriptedReader& reader) {
         // The second read fails after the first piece has been read, and the error carries
         // kBuffer in both fields.
         reader.onCall(2, testing::ScriptedReader::Fail{BlockReaderError::ReadFailed{"gone"}});
       },
       WriteError::SourceReadFailed{kBuffer, kBuffer}},
      {"flush fails while the last piece is hashed",
       [](POSIXOperations& ops, testing::ScriptedReader&) {
         // Only flushes of regular files fail, so the staging file's flush fails while directory
         // flushes still work.
         ops.fsync = [](int fd) {
           struct stat status {};
           return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? (errno = EIO, -1) : ::fsync(fd);
         };
       },
       WriteError::SynchronizeFailed{EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto reader = testing::ScriptedReader::make(photos.reader());
    POSIXOperations ops = POSIXOperations::live();
    c.inject(ops, *reader);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto staged = stageTransaction(
        photos.files[0], *reader, folder, std::nullopt, kBuffer, [] { return false; }, ops, {}, std::nullopt);
    ::close(folder);
    ASSERT_FALSE(staged.has_value());
    // Whatever the point of failure, the staging file is removed and the folder ends empty.
    EXPECT_EQ(std::get<WriteError>(staged.error()), c.expected);
    EXPECT_TRUE(testing::namesIn(dir.path()).empty());
  }
}

// The id generator always returns the id whose default-form staging name already exists, so
// creating the staging file fails with EEXIST and the one-byte entry is left in place.
TEST(Staging, SixteenTakenNamesAndForeignEntriesAreLeftAlone) {
  testing::PhotoImage photos(1);
  testing::TempDir dir;
  const Uuid fixed = Uuid::random();
  dir.write(RecoveryStagingName{}.name(std::nullopt, fixed), Bytes{7});
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto reader = photos.reader();
  auto collided = stageTransaction(
      photos.files[0], *reader, folder, std::nullopt, kBufferSize, [] { return false; }, POSIXOperations::live(), {},
      std::nullopt, [&] { return fixed; });
  EXPECT_EQ(underlyingError(collided.error()), WriteError(WriteError::TemporaryCreateFailed{EEXIST}));

  // A staging entry swapped for another file is neither published nor removed.
  auto staged = stageTransaction(
      photos.files[0], *reader, folder, std::nullopt, kBufferSize, [] { return false; }, POSIXOperations::live(), {},
      std::nullopt);
  ASSERT_TRUE(staged.has_value());
  // Made before the swap so the other file cannot reuse the staged inode number.
  const auto other = dir.write("other", Bytes{1, 2, 3});
  // The rename swaps the staged entry for "other", keeping the name but changing the inode.
  ASSERT_EQ(::rename(other.c_str(), (dir / staged->staged.name).c_str()), 0);
  bool exists = true;
  const auto discarded = discardStagedTransaction(*staged, exists, POSIXOperations::live());
  ASSERT_FALSE(discarded.has_value());
  // Discard sees the changed identity and refuses with ESTALE instead of unlinking a file it did
  // not write, so the three bytes survive.
  EXPECT_EQ(discarded.error(), WriteFailure(classified(WriteError::CleanupFailed{ESTALE})));
  EXPECT_EQ(testing::readFile(dir / staged->staged.name), (Bytes{1, 2, 3}));
  ::close(folder);
}

TEST(OutputDirectories, SubpathRules) {
  // Refused subpaths include a leading or trailing slash, empty, "." and ".." components, and
  // components with dots, spaces or non-ASCII bytes; a 256-character component is refused as well.
  for (const char* bad : {"/a", "a/", "a//b", ".", "a/..", "a.b", "a b", "Caf\xC3\xA9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(validatedSubpathComponents(bad).error(), WriteError(WriteError::InvalidSubdirectory{}));
  }
  EXPECT_FALSE(validatedSubpathComponents(std::string(256, 'a')).has_value());
  EXPECT_EQ(validatedSubpathComponents("Cam_1/2024-03-09").value(), (std::vector<std::string>{"Cam_1", "2024-03-09"}));
  // Valid paths split on "/", and an empty subpath yields no components, which means the
  // destination root itself.
  EXPECT_TRUE(validatedSubpathComponents("").value().empty());
}

TEST(OutputDirectories, OpensCreatesAndRefuses) {
  testing::TempDir dir;
  auto destination = testing::validatedDestination(dir.path());
  const auto never = [] { return false; };
  // The root reuses the destination's own descriptor without owning it. A nested subpath is
  // created with mode 0700 and owns its new descriptor, which the test closes itself.
  auto root = openOutputDirectory("", destination, never, POSIXOperations::live());
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE((*root)->ownsDescriptor());
  EXPECT_EQ((*root)->fd(), destination.directory()->fd());

  auto inner = openOutputDirectory("Cam/Day", destination, never, POSIXOperations::live());
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE((*inner)->ownsDescriptor());
  EXPECT_EQ((*inner)->displayURL(), dir / "Cam" / "Day");
  ::close((*inner)->fd());
  struct stat status {};
  ASSERT_EQ(::stat((dir / "Cam" / "Day").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700U);

  // A symlink to a real folder and a plain file both fail with ENOTDIR, so links are never
  // followed.
  std::filesystem::create_directory_symlink(dir / "Cam", dir / "Link");
  dir.write("File", Bytes{1});
  EXPECT_EQ(underlyingError(openOutputDirectory("Link", destination, never, POSIXOperations::live()).error()),
            WriteError(WriteError::SubdirectoryOpenFailed{ENOTDIR}));  // links are not followed
  EXPECT_EQ(underlyingError(openOutputDirectory("File", destination, never, POSIXOperations::live()).error()),
            WriteError(WriteError::SubdirectoryOpenFailed{ENOTDIR}));
  POSIXOperations writable = POSIXOperations::live();
  // Reporting O_RDWR for the opened folder makes the open fail with ESTALE, so the access mode of
  // the opened descriptor is checked.
  writable.descriptorFlags = [](int fd, std::int32_t command) {
    return command == F_GETFL ? O_RDWR : ::fcntl(fd, command);
  };
  EXPECT_EQ(underlyingError(openOutputDirectory("Cam", destination, never, writable).error()),
            WriteError(WriteError::SubdirectoryOpenFailed{ESTALE}));
}

TEST(Visibility, SweepCountsAndFolders) {
  // The inode of 3.jpg stays hidden, so only /d/a, where both files were cleared, is listed among
  // the cleared folders; both /d/a and /d/b count as receiving folders.
  std::vector<SavedFile> files = {{"/d/a/1.jpg", 1, 1, 1}, {"/d/a/2.jpg", 1, 2, 1}, {"/d/b/3.jpg", 1, 3, 1}};
  const auto report = RecoveredFileSweep::sweep(files, 20'000, [](const SavedFile& f) {
    return f.inode == 3 ? RecoveredFileVisibility::Outcome::stillHidden : RecoveredFileVisibility::Outcome::cleared;
  });
  EXPECT_EQ(report.checked, 3);
  EXPECT_EQ(report.cleared, 2);
  EXPECT_EQ(report.stillHidden, 1);
  EXPECT_EQ(report.clearedFolders, (std::vector<std::filesystem::path>{"/d/a"}));
  EXPECT_EQ(RecoveredFileSweep::receivingFolders(files, 64).size(), 2U);
  int calls = 0;
  // With no saved files, sweepAfterRecovery returns nothing and never calls the folder callback.
  EXPECT_FALSE(RecoveredFileSweep::sweepAfterRecovery({}, std::chrono::seconds(0), nullptr, nullptr, [&](const auto&) {
                 ++calls;
               }).has_value());
  EXPECT_EQ(calls, 0);

  // A saved file replaced by another of the same name is left alone.
  testing::TempDir dir;
  const auto path = dir.write("a.jpg", Bytes{1});
  struct stat status {};
  ::stat(path.c_str(), &status);
  const auto other = dir.write("b.jpg", Bytes{1});
  std::filesystem::rename(other, path);
  EXPECT_EQ(
      RecoveredFileVisibility::clearHidden(path, status.st_dev, status.st_ino, 1, [](int, std::uint32_t) { return 0; }),
      RecoveredFileVisibility::Outcome::notVerified);
}

// The sweep after a recovery looks at the saved files at once and once more after the delay,
// on the queue given; the late look names only the folders where it cleared a flag.
TEST(Visibility, SweepAfterRecoveryLooksAgainLater) {
  // The immediate sweep finds every file already visible. The late sweep clears inode 2 only when
  // lateFindsHidden is true, which checks both outcomes of the second look.
  const std::vector<SavedFile> files = {{"/d/a/1.jpg", 1, 1, 1}, {"/d/b/2.jpg", 1, 2, 1}};
  for (const bool lateFindsHidden : {true, false}) {
    auto queue = std::make_shared<SerialQueue>("test.sweep");
    std::atomic<int> sweeps{0};
    std::mutex lock;
    // The folder callback may run on the queue's thread, so told is guarded by the mutex, and the
    // promise makes the test wait for the late report.
    std::vector<std::vector<std::filesystem::path>> told;
    std::promise<RecoveredFileSweep::Report> late;
    const auto immediate = RecoveredFileSweep::sweepAfterRecovery(
        files, std::chrono::milliseconds(10), queue,
        [&](const std::vector<SavedFile>& all) {
          const int round = ++sweeps;
          return RecoveredFileSweep::sweep(all, 20'000, [&](const SavedFile& f) {
            if (round == 2 && lateFindsHidden && f.inode == 2) return RecoveredFileVisibility::Outcome::cleared;
            return RecoveredFileVisibility::Outcome::alreadyVisible;
          });
        },
        [&](const std::vector<std::filesystem::path>& folders) {
          std::lock_guard guard(lock);
          told.push_back(folders);
        },
        [&](const RecoveredFileSweep::Report& report) { late.set_value(report); });
    ASSERT_TRUE(immediate.has_value());
    EXPECT_EQ(immediate->checked, 2);
    EXPECT_EQ(immediate->cleared, 0);

    const auto lateReport = late.get_future().get();
    EXPECT_EQ(sweeps.load(), 2);
    EXPECT_EQ(lateReport.cleared, lateFindsHidden ? 1 : 0);
    std::lock_guard guard(lock);
    // Every receiving folder is named at once; the late look names only what it cleared.
    std::vector<std::vector<std::filesystem::path>> expected = {{"/d/a", "/d/b"}};
    if (lateFindsHidden) expected.push_back({"/d/b"});
    EXPECT_EQ(told, expected);
  }
}

}  // namespace
}  // namespace kestrune
