/*
 * Tests the two-step preview flow. stagePreview copies one recovered photo from an in-memory image
 * into a hidden staging file inside an open folder. publishStagedPreview then renames that file to
 * a chosen name, reports the final path through a callback, and undoes the rename if the folder
 * flush fails; discardStagedPreview removes the staged file instead. PreviewFolder gives each test
 * a fresh empty folder, its descriptor, a one-photo image and a list of published paths. Every
 * failure arrives as a PreviewWriteFailure, which pairs the WriteError with a flag saying whether
 * something may be left behind and needs quarantine.
 */
#include "recovery/staged_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "platform/unique_fd.hpp"
#include "recovery_writer_fixtures.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using namespace RecoveryWriter;
using testing::PhotoImage;
using testing::TempDir;

// If open fails, the -1 is wrapped as it is, and later calls on that descriptor fail rather than
// this helper.
UniqueFd openFolder(const std::filesystem::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Members initialise in declaration order, so dir exists before fd opens it and photos exists
// before reader is taken from it.
struct PreviewFolder {
  TempDir dir;
  UniqueFd fd = openFolder(dir.path());
  // One recovered file of 20000 bytes; the tests below expect bytesWritten, the Cancelled count
  // and the published size to be this figure.
  PhotoImage photos{1, 20000};
  std::shared_ptr<testing::MemoryReader> reader = photos.reader();

  // Stages files[0] into this folder with a cancellation check that never fires; tests pass a
  // modified POSIXOperations to inject failures into single calls.
  StagedPreview stage(const POSIXOperations& operations = POSIXOperations::live()) {
    auto staged = stagePreview(
        photos.files[0], *reader, fd.get(), [] { return false; }, operations);
    EXPECT_TRUE(staged.has_value());
    return staged.value();
  }
  PreviewResult<PreviewPublication> publish(
      const StagedPreview& preview, const std::string& name,
      const POSIXOperations& operations = POSIXOperations::live(),
      const IsCancelled& cancelled = [] { return false; }) {
    // Passes both the descriptor and the path of the same folder, and records every URL the
    // callback reports, so a test can tell whether publication was announced once or not at all.
    return publishStagedPreview(preview, name, fd.get(), dir.path(), cancelled, operations,
                                [this](const std::filesystem::path& url) { published.push_back(url); });
  }
  std::vector<std::filesystem::path> published;
};

// Traces the success path: the stage is hidden, is bound to this folder's descriptor and holds all
// 20000 bytes, and publishing renames it rather than copying it.
TEST(Preview, StagedCopyIsPublishedUnderItsExactName) {
  PreviewFolder folder;
  const StagedPreview preview = folder.stage();
  EXPECT_TRUE(RecoveryStagingName::isHiddenStagingName(preview.transaction.staged.name));
  EXPECT_EQ(preview.transaction.directoryFD, folder.fd.get());
  EXPECT_EQ(preview.transaction.bytesWritten, 20000U);

  const auto publication = folder.publish(preview, "IMG_0001.JPG");
  ASSERT_TRUE(publication.has_value()) << publication.error().description();
  const std::filesystem::path url = folder.dir / "IMG_0001.JPG";
  struct stat status {};
  ASSERT_EQ(::stat(url.c_str(), &status), 0);
  // Device and inode are taken from stat of the final path, so the publication names the exact
  // file on disk and not just its path.
  EXPECT_EQ(*publication, (PreviewPublication{url, "IMG_0001.JPG", static_cast<std::uint64_t>(status.st_dev),
                                              static_cast<std::uint64_t>(status.st_ino), 20000}));
  EXPECT_EQ(folder.published, std::vector<std::filesystem::path>{url});
  EXPECT_EQ(testing::readFile(url), folder.photos.bytesOf(folder.photos.files[0]));
  // Only the final name remains, so the staging entry was consumed by the rename and no temporary
  // file was left beside it.
  EXPECT_EQ(testing::namesIn(folder.dir.path()), std::vector<std::string>{"IMG_0001.JPG"});
}

// Every refusal before the rename leaves the folder without the staging file and without
// anything new; only the pre-existing file remains.
TEST(Preview, RefusedPublicationsRemoveTheStagingFile) {
  // otherFolder passes a second folder's descriptor although the stage was made in folder, and
  // cancelled makes the check return true.
  struct Case {
    const char* label;
    std::string name;
    bool otherFolder;
    bool cancelled;
    WriteError expected;
  };
  // A taken name gives EEXIST from the exclusive claim, cancellation reports the full 20000 bytes
  // already staged, and empty, ".." and two-part names all fail the one-component rule.
  const Case cases[] = {
      {"taken name", "taken.jpg", false, false, WriteError::ExclusiveClaimFailed{EEXIST}},
      {"another folder", "a.jpg", true, false, WriteError::InvalidRequest{"stage belongs to another directory"}},
      {"cancelled", "a.jpg", false, true, WriteError::Cancelled{20000}},
      {"empty name", "", false, false, WriteError::InvalidRequest{"output name must be one path component"}},
      {"dot dot", "..", false, false, WriteError::InvalidRequest{"output name must be one path component"}},
      {"two components", "sub/a.jpg", false, false,
       WriteError::InvalidRequest{"output name must be one path component"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PreviewFolder folder;
    // The pre-existing file both causes the collision case and shows that refusals never overwrite
    // or delete what was already there.
    folder.dir.write("taken.jpg", Bytes{1, 2, 3});
    TempDir elsewhere;
    UniqueFd elsewhereFd = openFolder(elsewhere.path());
    const StagedPreview preview = folder.stage();
    const auto result = publishStagedPreview(
        preview, c.name, c.otherFolder ? elsewhereFd.get() : folder.fd.get(), folder.dir.path(),
        [&] { return c.cancelled; }, POSIXOperations::live(),
        [&](const std::filesystem::path& url) { folder.published.push_back(url); });
    ASSERT_FALSE(result.has_value());
    // The quarantine flag is false in every case, because the staging file is removed before the
    // error returns.
    EXPECT_EQ(result.error(), (PreviewWriteFailure{c.expected, false}));
    EXPECT_EQ(testing::namesIn(folder.dir.path()), std::vector<std::string>{"taken.jpg"});
    EXPECT_EQ(testing::readFile(folder.dir / "taken.jpg"), (Bytes{1, 2, 3}));
    EXPECT_TRUE(testing::namesIn(elsewhere.path()).empty());
    EXPECT_TRUE(folder.published.empty());
  }
}

// The staging name now points at a different inode of the same size, so the identity check fails
// with ESTALE and the foreign file is neither renamed nor deleted.
TEST(Preview, StagingEntryReplacedByAnotherFileIsLeftAlone) {
  PreviewFolder folder;
  const StagedPreview preview = folder.stage();
  const std::filesystem::path staging = folder.dir / preview.transaction.staged.name;
  // Moved aside rather than deleted, so the new file cannot reuse its inode number.
  std::filesystem::rename(staging, folder.dir / "moved");
  // 20000 bytes of 7, the same length as the staged copy, so the replacement can only be told
  // apart by its identity.
  folder.dir.write(preview.transaction.staged.name, Bytes(20000, 7));

  const auto result = folder.publish(preview, "a.jpg");
  ASSERT_FALSE(result.has_value());
  // The quarantine flag is true because the staged bytes still sit under "moved" and the foreign
  // file stays under the staging name.
  EXPECT_EQ(result.error(), (PreviewWriteFailure{WriteError::ExclusiveClaimFailed{ESTALE}, true}));
  EXPECT_EQ(testing::readFile(staging), Bytes(20000, 7));
  EXPECT_EQ(testing::namesIn(folder.dir.path()), (std::vector<std::string>{preview.transaction.staged.name, "moved"}));
  EXPECT_TRUE(folder.published.empty());
}

// The publication is undone when the first flush of the folder fails, and the callback is never
// called in either branch.
TEST(Preview, FolderFlushFailureUndoesThePublication) {
  for (const bool undoFails : {false, true}) {
    SCOPED_TRACE(undoFails ? "undo fails" : "undo succeeds");
    PreviewFolder folder;
    const StagedPreview preview = folder.stage();
    POSIXOperations ops = POSIXOperations::live();
    int folderFlushes = 0;
    // The && short-circuits, so only flushes of the folder descriptor are counted; the first of
    // them fails with EIO and every other fsync goes to the real call.
    ops.fsync = [&](int fd) { return fd == folder.fd.get() && ++folderFlushes == 1 ? (errno = EIO, -1) : ::fsync(fd); };
    if (undoFails) ops.unlinkat = [](int, const std::string&, std::int32_t) { return errno = EACCES, -1; };

    const auto result = folder.publish(preview, "a.jpg", ops);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(folder.published.empty());
    // When the unlink that undoes the rename also fails, a.jpg stays published without a durable
    // folder entry, which is reported as PublicationUncertain with quarantine; otherwise the
    // folder ends empty with the flush error and no quarantine.
    if (undoFails) {
      EXPECT_EQ(result.error(), (PreviewWriteFailure{WriteError::PublicationUncertain{EACCES}, true}));
      EXPECT_EQ(testing::namesIn(folder.dir.path()), std::vector<std::string>{"a.jpg"});
    } else {
      EXPECT_EQ(result.error(), (PreviewWriteFailure{WriteError::SynchronizeFailed{EIO}, false}));
      EXPECT_TRUE(testing::namesIn(folder.dir.path()).empty());
    }
  }
}

// renameat2 refuses any non-zero flags with EINVAL, as a filesystem without exclusive rename
// would, while plain renames still work. Publishing must then go through a claim that still
// refuses an existing name.
TEST(Preview, FilesystemWithoutExclusiveRenamePublishesThroughAClaim) {
  PreviewFolder folder;
  folder.dir.write("taken.jpg", Bytes{1});
  POSIXOperations ops = POSIXOperations::live();
  ops.renameat2 = [](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    if (flags != 0) return errno = EINVAL, -1;
    return ::renameat(from, a.c_str(), to, b.c_str());
  };
  const auto first = folder.publish(folder.stage(), "a.jpg", ops);
  ASSERT_TRUE(first.has_value());
  const auto taken = folder.publish(folder.stage(), "taken.jpg", ops);
  ASSERT_FALSE(taken.has_value());
  // The fallback claim still fails with EEXIST on a taken name, and the second stage is removed:
  // only a.jpg and the untouched one-byte taken.jpg remain.
  EXPECT_EQ(taken.error(), (PreviewWriteFailure{WriteError::ExclusiveClaimFailed{EEXIST}, false}));
  EXPECT_EQ(testing::namesIn(folder.dir.path()), (std::vector<std::string>{"a.jpg", "taken.jpg"}));
  EXPECT_EQ(testing::readFile(folder.dir / "taken.jpg"), Bytes{1});
  EXPECT_EQ(folder.published, std::vector<std::filesystem::path>{folder.dir / "a.jpg"});
}

// A callback that throws after the rename becomes InternalFailure with quarantine, and the already
// renamed a.jpg is kept rather than removed.
TEST(Preview, CallbackThatThrowsKeepsTheFileAndAsksForQuarantine) {
  PreviewFolder folder;
  const auto result = publishStagedPreview(
      folder.stage(), "a.jpg", folder.fd.get(), folder.dir.path(), [] { return false; }, POSIXOperations::live(),
      [](const std::filesystem::path&) { throw std::runtime_error("x"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (PreviewWriteFailure{WriteError::InternalFailure{}, true}));
  EXPECT_EQ(testing::namesIn(folder.dir.path()), std::vector<std::string>{"a.jpg"});
}

// Discard removes its own staged file, and it refuses with quarantine when the entry has vanished
// (ENOENT) or has been replaced by another file (ESTALE).
TEST(Preview, DiscardRemovesOnlyTheStagedFile) {
  PreviewFolder folder;
  const StagedPreview preview = folder.stage();
  ASSERT_TRUE(discardStagedPreview(preview, POSIXOperations::live()).has_value());
  EXPECT_TRUE(testing::namesIn(folder.dir.path()).empty());

  // Gone already (someone else deleted it), or replaced by a foreign file.
  const StagedPreview deleted = folder.stage();
  std::filesystem::remove(folder.dir / deleted.transaction.staged.name);
  const auto again = discardStagedPreview(deleted, POSIXOperations::live());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), (PreviewWriteFailure{WriteError::CleanupFailed{ENOENT}, true}));

  const StagedPreview replaced = folder.stage();
  const std::string name = replaced.transaction.staged.name;
  std::filesystem::rename(folder.dir / name, folder.dir / "moved");
  folder.dir.write(name, Bytes{5});
  const auto foreign = discardStagedPreview(replaced, POSIXOperations::live());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), (PreviewWriteFailure{WriteError::CleanupFailed{ESTALE}, true}));
  // The foreign one-byte file under the staging name survives the refused discard.
  EXPECT_EQ(testing::readFile(folder.dir / name), Bytes{5});
}

// A staging failure is reported as settled (no quarantine) only when the folder is left empty.
TEST(Preview, StagingFailuresTellWhetherTheFolderIsSettled) {
  {
    PreviewFolder folder;
    auto reader = testing::ScriptedReader::make(folder.reader);
    // The first read fails, so no byte reaches the staging file; it is removed and the error asks
    // for no quarantine.
    reader->onCall(1, testing::ScriptedReader::Fail{BlockReaderError::ReadFailed{"gone"}});
    const auto staged = stagePreview(
        folder.photos.files[0], *reader, folder.fd.get(), [] { return false; }, POSIXOperations::live());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), (PreviewWriteFailure{WriteError::SourceReadFailed{0, 0}, false}));
    EXPECT_TRUE(testing::namesIn(folder.dir.path()).empty());
  }
  {
    // The write fails and so does the removal of the staging file: it stays, unsettled.
    PreviewFolder folder;
    POSIXOperations ops = POSIXOperations::live();
    // Every write fails with ENOSPC and every unlink with EBUSY; the reported error is the cleanup
    // failure, not the write error, and exactly one staging leftover stays in the folder.
    ops.write = [](int, const void*, std::int64_t) -> std::int64_t { return errno = ENOSPC, -1; };
    ops.unlinkat = [](int, const std::string&, std::int32_t) { return errno = EBUSY, -1; };
    const auto staged = stagePreview(
        folder.photos.files[0], *folder.reader, folder.fd.get(), [] { return false; }, ops);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), (PreviewWriteFailure{WriteError::CleanupFailed{EBUSY}, true}));
    EXPECT_EQ(testing::stagingLeftovers(folder.dir.path()).size(), 1U);
  }
  // The plain conversion rule: only errors that may leave a file behind ask for quarantine.
  EXPECT_FALSE(previewFailure(WriteError::DestinationWriteFailed{1, EIO}).requiresQuarantine);
  EXPECT_TRUE(previewFailure(WriteError::PublicationUncertain{EIO}).requiresQuarantine);
  EXPECT_TRUE(previewFailure(WriteError::CleanupFailed{EIO}).requiresQuarantine);
  EXPECT_FALSE(previewFailure(ClassifiedWriteFailure{WriteError::Cancelled{1}, false}).requiresQuarantine);
  // A PreviewWriteFailure's description is exactly the text of the WriteError it wraps.
  EXPECT_EQ(PreviewWriteFailure{WriteError::Cancelled{3}}.description(),
            WriteError(WriteError::Cancelled{3}).description());
}

}  // namespace
}  // namespace kestrune
