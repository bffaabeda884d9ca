/*
 * Exercises the live recovery batch writer against real temporary folders, injecting failures and
 * delays through the POSIXOperations table of system calls. Batch bundles a folder with the
 * request callbacks, records each progress count, and builds a new validated destination for every
 * run. The tests cover name collisions, duplicate skipping, modes and ACLs, modification times,
 * folder layout, and how one I/O error ends a batch: the failing file is Failed and each later
 * file is NotAttempted with the same error. Several tests hold fsync or reads on other threads to
 * check that the writer, with several files in flight, still publishes in order and leaves no
 * staging files behind.
 */
#include "recovery/recovery_writer.hpp"

#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <acl/libacl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "recovery_writer_fixtures.hpp"
#include "support/scripted_reader.hpp"

namespace kestrune {
namespace {

using namespace RecoveryWriter;
using testing::PhotoImage;
using testing::TempDir;

// Both callbacks answer nothing found for every path, so the outcome of a batch does not depend on
// the folders of the machine that runs it.
SyncFolderProbe noCloud() {
  return SyncFolderProbe{[](const std::filesystem::path&) { return std::vector<std::string>{}; },
                         [](const std::filesystem::path&) { return false; }};
}

// The default request names each file IMG_ with its index in four digits, uses no subfolder and no
// date, never cancels, and skips duplicates; each test replaces only the callbacks it needs.
struct Batch {
  TempDir dir;
  std::vector<std::int64_t> progress;
  std::function<std::string(const RecoveredFile&)> name = [](const RecoveredFile& f) {
    return fmt::format("IMG_{:04}.JPG", f.index);
  };
  std::function<std::string(const RecoveredFile&)> subpath = [](const RecoveredFile&) { return std::string(); };
  std::function<std::optional<CaptureDate>(const RecoveredFile&)> date = [](const RecoveredFile&) {
    return std::optional<CaptureDate>{};
  };
  std::function<bool()> cancelled = [] { return false; };
  bool skipDuplicates = true;

  // Only the settled count of each progress report is kept, so a test can check how many files had
  // an outcome at each report.
  BatchResult run(const PhotoImage& photos, BlockReader& reader, const POSIXOperations& ops,
                  DestinationDirectoryFD::IdentityReader identity = DestinationDirectoryFD::readIdentity) {
    // A new destination is made for each run; the identity reader passed here decides what the
    // writer sees when it checks the folder again.
    auto destination = testing::validatedDestination(dir.path(), std::move(identity));
    return LiveRecoveryBatchWriter(ops, noCloud())
        .writeAll(photos.files, reader, destination, RecoveryRequest{name, subpath, date, skipDuplicates}, cancelled,
                  [&](std::int64_t settled, std::int64_t, const RecoveredFile&) { progress.push_back(settled); });
  }
  BatchResult run(const PhotoImage& photos, const POSIXOperations& ops = POSIXOperations::live()) {
    auto reader = photos.reader();
    return run(photos, *reader, ops);
  }
};

bool isDirectory(int fd) { return testing::isDirectoryFd(fd); }

// The size of a regular file behind a descriptor; -1 for anything else.
std::int64_t regularFileSize(int fd) {
  struct stat status {};
  // Folders and failed calls give -1. Since each photo's size is unique, tests use this size to
  // recognise one photo's staging file inside an fsync.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return status.st_size;
}

// Waits (at most ten seconds, so a broken writer fails instead of hanging) until `ready`.
void waitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(RecoveryWriter, FortyPhotosWithDuplicateCollisionsAndOrganisedFolders) {
  PhotoImage photos(40);
  // Photo 17 is a byte-identical copy of photo 5.
  const Bytes copy = photos.bytesOf(photos.files[4]);
  // Overwrites the start of photo 17 with photo 5's bytes and shrinks its recorded size to match;
  // photo 17 is 16 × 7 = 112 bytes longer than photo 1 and photo 5 is 28 longer, so the copy fits
  // in its slot with 84 bytes to spare.
  std::copy(copy.begin(), copy.end(),
            photos.image.begin() + static_cast<std::ptrdiff_t>(photos.files[16].deviceOffset));
  photos.files[16].size = copy.size();
  photos.files.resize(40);
  Batch batch;
  // With the plain name and (2) already taken, photo 1, which has no subfolder, must land as
  // IMG_0001 (3).JPG.
  batch.dir.write("IMG_0001.JPG", Bytes{1});
  batch.dir.write("IMG_0001 (2).JPG", Bytes{2});
  // An inherited default list would give new files extra entries unless the writer drops them.
  acl_t inherited = acl_from_text("u::rwx,g::rx,o::rx,u:nobody:rwx,m::rwx");
  // Setting a default list fails where the filesystem has no ACLs; the ACL check below is then
  // skipped rather than failing the test.
  const bool hasDefaultAcl = acl_set_file(batch.dir.path().c_str(), ACL_TYPE_DEFAULT, inherited) == 0;
  acl_free(inherited);
  batch.subpath = [](const RecoveredFile& f) {
    // Photo 1 goes to the top folder; the others spread by index over Camera_0 or Camera_1 and a
    // day from 00 to 02. Photo 2, for example, goes to Camera_0/2024-03-02.
    return f.index == 1 ? std::string() : fmt::format("Camera_{}/2024-03-0{}", f.index % 2, f.index % 3);
  };
  // A quarter second past a whole second, so the test can see that the writer keeps the fraction:
  // 0.25 s must appear as 250,000,000 ns in the file's modification time.
  const auto captured = CaptureDate(std::chrono::duration<double>(1'700'000'000.25));
  batch.date = [&](const RecoveredFile&) { return std::optional<CaptureDate>(captured); };

  const BatchResult result = batch.run(photos);

  ASSERT_EQ(result.outcomes.size(), 40U);
  // Only photo 17 is skipped, because its bytes equal those of photo 5.
  EXPECT_EQ(result.skippedDuplicates(), 1);
  EXPECT_EQ(result.savedFiles.size(), 39U);
  EXPECT_FALSE(result.wasCancelled());
  EXPECT_TRUE(result.failed().empty());
  // Outcomes keep the input order, so index 16 is photo 17, and it names photo 5 as the file it
  // repeats.
  const auto* duplicate = result.outcomes[16].getIf<FileOutcome::SkippedDuplicate>();
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ(duplicate->of, photos.files[4]);
  const auto* first = result.outcomes[0].getIf<FileOutcome::Written>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->url, batch.dir / "IMG_0001 (3).JPG");
  for (std::size_t i = 0; i < result.outcomes.size(); ++i) {
    const auto* written = result.outcomes[i].getIf<FileOutcome::Written>();
    if (written == nullptr) continue;
    SCOPED_TRACE(written->url.string());
    EXPECT_EQ(testing::readFile(written->url), photos.bytesOf(photos.files[i]));
    struct stat status {};
    ASSERT_EQ(::stat(written->url.c_str(), &status), 0);
    // Every written file is readable and writable by its owner only, whatever the process umask.
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 250'000'000);
    if (hasDefaultAcl) {
      acl_t access = acl_get_file(written->url.c_str(), ACL_TYPE_ACCESS);
      ASSERT_NE(access, nullptr);
      // acl_equiv_mode returns 0 when the access list says no more than the mode bits, so the
      // inherited entry for nobody was dropped.
      EXPECT_EQ(acl_equiv_mode(access, nullptr), 0);
      acl_free(access);
    }
  }
  // savedFiles holds only written files in input order: its index 1 is photo 2, whose index 2
  // gives Camera_0 and day 02.
  EXPECT_EQ(result.savedFiles[1].url, batch.dir / "Camera_0/2024-03-02/IMG_0002.JPG");
  // There is one report for each of the 40 files, the skipped duplicate included, and the last
  // says all 40 are settled.
  EXPECT_EQ(batch.progress.size(), 40U);
  EXPECT_EQ(batch.progress.back(), 40);
  EXPECT_TRUE(testing::stagingLeftovers(batch.dir.path()).empty());
  // The file that was there before keeps its byte, so a collision never overwrites.
  EXPECT_EQ(testing::readFile(batch.dir / "IMG_0001.JPG"), Bytes{1});
}

TEST(RecoveryWriter, EmptyBatchCallsNothing) {
  PhotoImage photos(0);
  Batch batch;
  int calls = 0;
  batch.name = [&](const RecoveredFile&) { return ++calls, std::string("x"); };
  // The name and cancel callbacks both count their calls; an empty batch must run neither of them.
  batch.cancelled = [&] { return ++calls, false; };
  const BatchResult result = batch.run(photos);
  EXPECT_TRUE(result.outcomes.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(batch.progress.empty());
}

TEST(RecoveryWriter, DuplicatesWrittenTwiceWhenNotSkipped) {
  PhotoImage photos(1);
  photos.add(photos.bytesOf(photos.files[0]));
  Batch batch;
  batch.skipDuplicates = false;
  batch.name = [](const RecoveredFile&) { return std::string("a.jpg"); };
  // With skipping off, the second photo has the same bytes and the same requested name, so it is
  // written again under a (2).jpg.
  const BatchResult result = batch.run(photos);
  EXPECT_EQ(result.savedFiles.size(), 2U);
  EXPECT_EQ(testing::namesIn(batch.dir.path()), (std::vector<std::string>{"a (2).jpg", "a.jpg"}));
}

// name labels the case in traces, inject patches the operations table, and expected is the error
// the first file fails with and every later file is marked with.
struct InjectedCase {
  const char* name;
  // The table is called from several threads at once, so its counters are atomic.
  std::function<void(POSIXOperations&, std::atomic<int>& calls)> inject;
  WriteError expected;
};

TEST(RecoveryWriter, InjectedFailuresStopTheBatchWithTheirError) {
  const InjectedCase cases[] = {
      {"write returns 0",
       [](POSIXOperations& ops, std::atomic<int>&) {
         // A write that reports no bytes and sets no errno must still end the copy instead of
         // looping, and the error carries EIO.
         ops.write = [](int, const void*, std::int64_t) -> std::int64_t { return 0; };
       },
       WriteError::DestinationWriteFailed{0, EIO}},
      {"folder fsync fails after the rename",
       [](POSIXOperations& ops, std::atomic<int>& calls) {
         ops.fsync = [&calls](int fd) -> std::int32_t {
           // Only the first folder flush fails, so the failure lands on the first file's
           // publication.
           if (isDirectory(fd) && ++calls == 1) {
             errno = EIO;
             return -1;
           }
           return ::fsync(fd);
         };
       },
       WriteError::SynchronizeFailed{EIO}},
      {"file fsync fails",
       [](POSIXOperations& ops, std::atomic<int>&) {
         ops.fsync = [](int fd) -> std::int32_t {
           // Folder flushes pass through, so only the staging file's flush fails.
           if (!isDirectory(fd)) return errno = ENOSPC, -1;
           return ::fsync(fd);
         };
       },
       WriteError::SynchronizeFailed{ENOSPC}},
      {"close fails",
       [](POSIXOperations& ops, std::atomic<int>&) {
         ops.close = [](int fd) -> std::int32_t {
           // Looked at before the close: afterwards the number may already be another file's.
           const bool directory = isDirectory(fd);
           ::close(fd);
           // Only closes of non-folder descriptors report failure; the descriptor is closed in
           // every case, so nothing is left open.
           if (!directory) return errno = EIO, -1;
           return 0;
         };
       },
       WriteError::CloseFailed{EIO}},
      {"rename fails for another reason",
       [](POSIXOperations& ops, std::atomic<int>&) {
         // Every rename fails whatever its flags, so there is no way round through a plain rename.
         ops.renameat2 = [](int, const std::string&, int, const std::string&, std::uint32_t) -> std::int32_t {
           return errno = EROFS, -1;
         };
       },
       WriteError::ExclusiveClaimFailed{EROFS}},
      {"permissions refused on a filesystem with modes",
       [](POSIXOperations& ops, std::atomic<int>&) {
         ops.changeMode = [](int, mode_t) -> std::int32_t { return errno = EPERM, -1; };
         // With mode support reported, a refused chmod is an error; the test of filesystems
         // without modes reports 0 here and the same refusal is accepted.
         ops.posixModeSupport = [](int) -> std::int64_t { return 1; };
       },
       WriteError::PermissionsFailed{EPERM}},
  };
  // Each case gets new photos, a new folder and a new counter, so one case's injected state cannot
  // reach the next.
  for (const InjectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoImage photos(3);
    Batch batch;
    POSIXOperations ops = POSIXOperations::live();
    std::atomic<int> calls = 0;
    c.inject(ops, calls);
    // The folder fsync case must fail on the first file's publication, not on a leftover sweep.
    const BatchResult result = batch.run(photos, ops);
    ASSERT_EQ(result.outcomes.size(), 3U);
    const auto* failed = result.outcomes[0].getIf<FileOutcome::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, c.expected) << failed->error.description();
    for (std::size_t i = 1; i < 3; ++i) {
      const auto* skipped = result.outcomes[i].getIf<FileOutcome::NotAttempted>();
      ASSERT_NE(skipped, nullptr);
      EXPECT_EQ(skipped->after, c.expected);
    }
    EXPECT_EQ(result.failed().size(), 3U);
    // Progress is reported once, for the failed first file; the two files never attempted settle
    // without a report.
    EXPECT_EQ(batch.progress, (std::vector<std::int64_t>{1}));
    // The folder ends empty: the failed file is taken back and nothing else was published.
    EXPECT_TRUE(testing::namesIn(batch.dir.path()).empty());
  }
}

TEST(RecoveryWriter, ExistingNameOnRenameMovesToTheNextNumber) {
  PhotoImage photos(1);
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  int calls = 0;
  ops.renameat2 = [&calls](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    // The first exclusive rename reports EEXIST as if a.jpg had been taken between choosing the
    // name and moving the file; the writer then moves on to a (2).jpg.
    if (++calls == 1) return errno = EEXIST, -1;
    return ::renameat2(from, a.c_str(), to, b.c_str(), flags);
  };
  batch.name = [](const RecoveredFile&) { return std::string("a.jpg"); };
  const BatchResult result = batch.run(photos, ops);
  ASSERT_EQ(result.savedFiles.size(), 1U);
  EXPECT_EQ(result.savedFiles[0].url, batch.dir / "a (2).jpg");
}

// A burst shot within one second, or photos named without their dates, all want one name: each
// takes the next number without trying again every number taken before it (quadratic in the
// number of such photos), in each folder on its own, and a name taken before the batch is still
// passed over.
TEST(RecoveryWriter, ManyPhotosOfOneNameEachTakeTheNextNumberInTheirFolder) {
  PhotoImage photos(60);
  Batch batch;
  batch.dir.write("a.jpg", Bytes{1});
  batch.name = [](const RecoveredFile&) { return std::string("a.jpg"); };
  batch.subpath = [](const RecoveredFile& f) { return f.index % 2 == 0 ? std::string("even") : std::string(); };
  POSIXOperations ops = POSIXOperations::live();
  // Atomic because the rename may run on more than one thread; the expected 61 shows no name is
  // tried twice apart from the one taken before the batch.
  std::atomic<int> renames = 0;
  ops.renameat2 = [&renames](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    ++renames;
    return POSIXOperations::live().renameat2(from, a, to, b, flags);
  };
  const BatchResult result = batch.run(photos, ops);

  ASSERT_EQ(result.savedFiles.size(), 60U);
  for (std::size_t i = 0; i < photos.files.size(); ++i) {
    const auto* written = result.outcomes[i].getIf<FileOutcome::Written>();
    ASSERT_NE(written, nullptr) << i;
    // Photos alternate folders: odd indexes go to the top folder, where a.jpg was taken
    // beforehand, so they are one number higher than their count; even indexes go to even/. For
    // example, i = 0 (index 1) expects number 2 at the top, and i = 1 (index 2) expects number 1
    // in even/.
    const std::int64_t number = static_cast<std::int64_t>(i / 2) + 1;
    const bool even = photos.files[i].index % 2 == 0;
    const std::string name = collisionName("a.jpg", even ? number : number + 1);
    EXPECT_EQ(written->url, even ? batch.dir / "even" / name : batch.dir / name);
    EXPECT_EQ(testing::readFile(written->url), photos.bytesOf(photos.files[i]));
  }
  EXPECT_EQ(testing::readFile(batch.dir / "a.jpg"), Bytes{1});
  // One exclusive move per photo, and one more for the name that was there before.
  EXPECT_EQ(renames.load(), 61);
}

// Records the buffers a batch hands back to be filled again, and reads on through the image.
// The second photo's read returns only once the first is completely written (its staging file
// flushed and closed, its buffer given back), so the first one's buffer is taken by the second
// read, when the first was written before it began, or else by the third, however the threads run.
class ReuseRecordingReader final : public BlockReader {
 public:
  explicit ReuseRecordingReader(std::shared_ptr<BlockReader> inner) : inner_(std::move(inner)) {}
  std::uint64_t length() const override { return inner_->length(); }
  std::optional<int> fileDescriptor() const override { return inner_->fileDescriptor(); }
  std::int64_t readAlignment() const override { return inner_->readAlignment(); }
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override { return inner_->read(at, count); }
  // Every call that hands a buffer back is recorded. The second such call is held until a complete
  // staging file is closed, which fixes when the first photo's buffer can come back.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count, Bytes reuse) override {
    std::unique_lock lock(mutex_);
    handed_.push_back(reuse);
    // Only the second call waits; all other calls go straight through.
    if (handed_.size() == 2) {
      // Bounded only so that a broken writer fails the test instead of hanging it.
      stagingClosedChanged_.wait_for(lock, std::chrono::minutes(2), [&] { return stagingClosed_; });
    }
    // Released before the inner read so that close callbacks on other threads can take the lock
    // and notify while this read runs.
    lock.unlock();
    return inner_->read(at, count, std::move(reuse));
  }
  std::vector<Bytes> handed() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  // Notes when a flushed regular file is closed: a staging file that is complete.
  POSIXOperations operations() {
    POSIXOperations ops = POSIXOperations::live();
    // Notes each descriptor that was flushed; a later close of one of them that is a regular file
    // marks a finished staging file.
    ops.fsync = [this](int fd) {
      const int result = ::fsync(fd);
      std::lock_guard lock(mutex_);
      flushed_.insert(fd);
      return result;
    };
    ops.close = [this](int fd) {
      struct stat status {};
      // Checked before the close, because after it the number may already belong to another file.
      const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
      {
        std::lock_guard lock(mutex_);
        // The descriptor is erased on close, so a number reused later for a new file is not taken
        // for a flushed one.
        if (flushed_.erase(fd) > 0 && regular) stagingClosed_ = true;
      }
      stagingClosedChanged_.notify_all();
      return ::close(fd);
    };
    return ops;
  }

 private:
  std::shared_ptr<BlockReader> inner_;
  mutable std::mutex mutex_;
  std::condition_variable stagingClosedChanged_;
  std::vector<Bytes> handed_;
  std::set<int> flushed_;
  bool stagingClosed_ = false;
};

// The memory of a piece already written is filled with the next piece read, and what the card
// held is wiped from it before it is handed back.
TEST(RecoveryWriter, PiecesWrittenAreWipedAndFilledAgain) {
  PhotoImage photos(12);
  Batch batch;
  ReuseRecordingReader reader(photos.reader());
  const BatchResult result = batch.run(photos, reader, reader.operations());

  ASSERT_EQ(result.savedFiles.size(), 12U);
  for (std::size_t i = 0; i < photos.files.size(); ++i) {
    EXPECT_EQ(testing::readFile(result.savedFiles[i].url), photos.bytesOf(photos.files[i])) << i;
  }
  const auto handed = reader.handed();
  // All 12 reads hand back a buffer, an empty one when none has been returned yet.
  ASSERT_EQ(handed.size(), 12U) << "every piece is read into a buffer handed back where there is one";
  EXPECT_TRUE(!handed[1].empty() || !handed[2].empty())
      << "the first photo's buffer was back before the third was read";
  for (const Bytes& buffer : handed) {
    // Every buffer handed back is all zeros, so the card's bytes are wiped before reuse; empty
    // buffers pass this check trivially.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(RecoveryWriter, FilesystemWithoutExclusiveRenamePublishesThroughAClaim) {
  PhotoImage photos(3);
  Batch batch;
  batch.dir.write("a.jpg", Bytes{9});
  POSIXOperations ops = POSIXOperations::live();
  int plainRenames = 0;
  ops.renameat2 = [&](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    // Any rename with flags is refused with EINVAL, as on a driver without exclusive rename; plain
    // renames go through and are counted.
    if (flags != 0) return errno = EINVAL, -1;
    ++plainRenames;
    return ::renameat(from, a.c_str(), to, b.c_str());
  };
  batch.name = [](const RecoveredFile&) { return std::string("a.jpg"); };
  const BatchResult result = batch.run(photos, ops);
  ASSERT_EQ(result.savedFiles.size(), 3U);
  // There is exactly one plain rename per photo, so each publication uses the fallback path once.
  EXPECT_EQ(plainRenames, 3);
  // a.jpg was taken beforehand, so the three photos land at a (2), a (3) and a (4) in input order,
  // which is why a (3) holds photo 2.
  EXPECT_EQ(testing::namesIn(batch.dir.path()),
            (std::vector<std::string>{"a (2).jpg", "a (3).jpg", "a (4).jpg", "a.jpg"}));
  EXPECT_EQ(testing::readFile(batch.dir / "a.jpg"), Bytes{9});
  EXPECT_EQ(testing::readFile(batch.dir / "a (3).jpg"), photos.bytesOf(photos.files[1]));
}

TEST(RecoveryWriter, ReadErrorStopsTheBatchUnlessItIsTheLastFile) {
  for (const std::size_t failing : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(failing);
    PhotoImage photos(5);
    auto reader = testing::ScriptedReader::make(photos.reader());
    const RecoveredFile& bad = photos.files[failing];
    // Only a read that covers the photo's first byte fails.
    reader->onRange(bad.deviceOffset, bad.deviceOffset + 1,
                    testing::ScriptedReader::Fail{BlockReaderError::readFailed("gone")});
    Batch batch;
    const BatchResult result = batch.run(photos, *reader, POSIXOperations::live());
    const WriteError expected = WriteError::SourceReadFailed{bad.deviceOffset, 0};
    ASSERT_EQ(result.outcomes.size(), 5U);
    // Run with 1, the failure stops the batch before photos 3 to 5; run with 4, the last photo,
    // nothing comes after it, so only that photo fails.
    EXPECT_EQ(result.outcomes[failing], (FileOutcome{FileOutcome::Failed{bad, expected}}));
    for (std::size_t i = failing + 1; i < 5; ++i) {
      EXPECT_EQ(result.outcomes[i], (FileOutcome{FileOutcome::NotAttempted{photos.files[i], expected}}));
    }
    // failing 1 gives 4 failed outcomes, the photo itself plus three never attempted; failing 4
    // gives only 1.
    EXPECT_EQ(result.failed().size(), 5 - failing);
    EXPECT_FALSE(result.wasCancelled());
    EXPECT_TRUE(testing::stagingLeftovers(batch.dir.path()).empty());
  }
}

TEST(RecoveryWriter, CancellationLeavesNothingHalfWritten) {
  // Cancelled while file 3 is copied: its bytes so far are reported and nothing of it remains.
  PhotoImage photos(5, 40'000);
  auto reader = testing::ScriptedReader::make(photos.reader());
  std::atomic<bool> stop = false;
  const RecoveredFile& third = photos.files[2];
  // Photo 3 has 40,014 bytes, and its first read returns only 10,000 of them, so it is partly
  // copied when cancellation is next checked.
  reader->onRange(third.deviceOffset, third.deviceOffset + 1, testing::ScriptedReader::ShortRead{10'000});
  Batch batch;
  batch.cancelled = [&] {
    // Cancellation turns on after three reads and then stays on.
    if (reader->callCount() >= 3) stop = true;
    return stop.load();
  };
  BatchResult result = batch.run(photos, *reader, POSIXOperations::live());
  ASSERT_EQ(result.outcomes.size(), 5U);
  EXPECT_EQ(result.outcomes[2], (FileOutcome{FileOutcome::Cancelled{third, 0}}));
  EXPECT_TRUE(result.outcomes[3].is<FileOutcome::NotAttemptedCancelled>());
  EXPECT_TRUE(result.wasCancelled());
  // Progress ends at 3: the cancelled file settles with a report, and the files never attempted
  // settle without one.
  EXPECT_EQ(batch.progress.back(), 3);
  EXPECT_EQ(testing::namesIn(batch.dir.path()), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));

  // Cancelled before file 3 begins.
  Batch before;
  int asked = 0;
  before.name = [&](const RecoveredFile& f) { return ++asked, fmt::format("{}.jpg", f.index); };
  // Cancellation is seen once two names have been asked for, so file 3 is never started.
  before.cancelled = [&] { return asked >= 2; };
  result = before.run(photos);
  EXPECT_TRUE(result.outcomes[2].is<FileOutcome::NotAttemptedCancelled>());
  EXPECT_EQ(before.progress.back(), 2);
}

TEST(RecoveryWriter, ThirdFileFailingToFlushEndsTheBatchAsIfFilesWereWrittenOneAtATime) {
  // Files 4 and 5 are already read when file 3's flush fails: 4 is staged and waiting, 5 is
  // being copied. Neither may stay behind, and the outcomes are those of a writer that took
  // one file at a time.
  PhotoImage photos(6);
  auto reader = testing::ScriptedReader::make(photos.reader());
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  // Only photo 3's staging file has this size, since photo sizes differ by 7 bytes.
  const auto third = static_cast<std::int64_t>(photos.files[2].size);
  ops.fsync = [&](int fd) -> std::int32_t {
    if (regularFileSize(fd) != third) return ::fsync(fd);
    // The flush fails only after five reads have begun, so files 4 and 5 are in flight when it
    // does.
    waitUntil([&] { return reader->callCount() >= 5; });
    return errno = EIO, -1;
  };
  const BatchResult result = batch.run(photos, *reader, ops);

  const WriteError expected = WriteError::SynchronizeFailed{EIO};
  ASSERT_EQ(result.outcomes.size(), 6U);
  EXPECT_TRUE(result.outcomes[0].is<FileOutcome::Written>());
  EXPECT_TRUE(result.outcomes[1].is<FileOutcome::Written>());
  EXPECT_EQ(result.outcomes[2], (FileOutcome{FileOutcome::Failed{photos.files[2], expected}}));
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(result.outcomes[i], (FileOutcome{FileOutcome::NotAttempted{photos.files[i], expected}}));
  }
  EXPECT_EQ(result.savedFiles.size(), 2U);
  EXPECT_EQ(result.failed().size(), 4U);
  EXPECT_FALSE(result.wasCancelled());
  // Progress stops at 3, as it would for a writer taking one file at a time.
  EXPECT_EQ(batch.progress, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_GE(reader->callCount(), 5U);
  EXPECT_EQ(testing::namesIn(batch.dir.path()), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
  EXPECT_EQ(testing::readFile(batch.dir / "IMG_0002.JPG"), photos.bytesOf(photos.files[1]));
}

TEST(RecoveryWriter, CancellationWithFourFilesInFlightLeavesOnlyCompletePublishedFiles) {
  // Files 1 to 3 are written and held in their flush while file 4 is read; then the user
  // cancels. The three finish and are published whole; nothing of file 4 or later remains.
  PhotoImage photos(7, 40'000);
  auto reader = testing::ScriptedReader::make(photos.reader());
  // Held with a time limit rather than at a gate, so that a writer that flushes on the
  // reading thread fails here instead of waiting for itself.
  std::atomic<bool> stop = false;
  std::atomic<int> held = 0;
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  ops.fsync = [&](int fd) -> std::int32_t {
    // Each file flush blocks until cancellation, with the ten-second limit of waitUntil; folder
    // flushes pass.
    if (!isDirectory(fd)) {
      ++held;
      waitUntil([&] { return stop.load(); });
      --held;
    }
    return ::fsync(fd);
  };
  int heldInFlush = 0;
  std::size_t stagedAtCancel = 0;
  batch.cancelled = [&] {
    // At the fourth read, waits for three files to sit in their flush, records how many are held
    // and how many staging files exist (four: three flushed and file 4's), then cancels.
    if (!stop && reader->callCount() >= 4) {
      waitUntil([&] { return held.load() >= 3; });
      heldInFlush = held.load();
      stagedAtCancel = testing::stagingLeftovers(batch.dir.path()).size();
      stop = true;
    }
    return stop.load();
  };
  const BatchResult result = batch.run(photos, *reader, ops);

  EXPECT_EQ(heldInFlush, 3);
  // Four staging files at cancel time shows the writer reads ahead while earlier files are still
  // flushing.
  EXPECT_EQ(stagedAtCancel, 4U);
  ASSERT_EQ(result.outcomes.size(), 7U);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* written = result.outcomes[i].getIf<FileOutcome::Written>();
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(testing::readFile(written->url), photos.bytesOf(photos.files[i]));
  }
  // File 4 is cancelled while being copied; files 5 to 7 are never attempted.
  EXPECT_EQ(result.outcomes[3], (FileOutcome{FileOutcome::Cancelled{photos.files[3], 0}}));
  for (std::size_t i = 4; i < 7; ++i) EXPECT_TRUE(result.outcomes[i].is<FileOutcome::NotAttemptedCancelled>());
  EXPECT_TRUE(result.wasCancelled());
  EXPECT_EQ(batch.progress, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(testing::namesIn(batch.dir.path()),
            (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}));
}

TEST(RecoveryWriter, SlowFirstFlushDoesNotChangeThePublicationOrder) {
  // File 1's flush ends only after files 2 and 3 are flushed; still file 1 is published first,
  // and never more files than the window are staged at once.
  PhotoImage photos(8);
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  std::mutex mutex;
  std::vector<std::int64_t> flushed;
  std::vector<std::string> published;
  const auto first = static_cast<std::int64_t>(photos.files[0].size);
  ops.fsync = [&](int fd) -> std::int32_t {
    const std::int64_t size = regularFileSize(fd);
    if (size < 0) return ::fsync(fd);
    // Photo 1's flush waits until two other files have been flushed, so it finishes after theirs.
    if (size == first) {
      waitUntil([&] {
        std::lock_guard lock(mutex);
        return flushed.size() >= 2;
      });
    }
    const int result = ::fsync(fd);
    std::lock_guard lock(mutex);
    flushed.push_back(size);
    return result;
  };
  // Records each target name in call order; publication must still run IMG_0001 to IMG_0008 in
  // order.
  ops.renameat2 = [&](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    {
      std::lock_guard lock(mutex);
      published.push_back(b);
    }
    return POSIXOperations::live().renameat2(from, a, to, b, flags);
  };
  std::size_t mostStaged = 0;
  // Each write samples the staging files present, keeping the largest number seen at once.
  ops.write = [&](int fd, const void* bytes, std::int64_t count) -> std::int64_t {
    {
      std::lock_guard lock(mutex);
      mostStaged = std::max(mostStaged, testing::stagingLeftovers(batch.dir.path()).size());
    }
    return ::write(fd, bytes, static_cast<std::size_t>(count));
  };
  const BatchResult result = batch.run(photos, ops);

  ASSERT_EQ(result.savedFiles.size(), 8U);
  std::vector<std::string> expected;
  for (const RecoveredFile& file : photos.files) expected.push_back(fmt::format("IMG_{:04}.JPG", file.index));
  EXPECT_EQ(published, expected);
  ASSERT_EQ(flushed.size(), 8U);
  // Photo 1 is not among the first two flushes, which shows its flush really ended later.
  EXPECT_NE(flushed[0], first);
  EXPECT_NE(flushed[1], first);
  // Never more staging files than kFilesInFlight, and at least 3, which shows the writer
  // overlapped several files.
  EXPECT_LE(mostStaged, kFilesInFlight);
  EXPECT_GE(mostStaged, 3U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(testing::readFile(result.savedFiles[i].url), photos.bytesOf(photos.files[i]));
  }
}

TEST(RecoveryWriter, EachFolderIsFlushedOncePerWindowNotOncePerFile) {
  PhotoImage photos(40);
  Batch batch;
  batch.subpath = [](const RecoveredFile& f) { return fmt::format("Camera_{}", f.index % 2); };
  POSIXOperations ops = POSIXOperations::live();
  std::atomic<int> folderFlushes = 0;
  ops.fsync = [&](int fd) -> std::int32_t {
    // Only folder flushes are counted; file flushes pass through uncounted.
    if (isDirectory(fd)) ++folderFlushes;
    return ::fsync(fd);
  };
  const BatchResult result = batch.run(photos, ops);

  ASSERT_EQ(result.savedFiles.size(), 40U);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(testing::readFile(result.savedFiles[i].url), photos.bytesOf(photos.files[i]));
  }
  EXPECT_EQ(batch.progress.size(), 40U);
  // Two folders, each made once (which flushes its parent) and flushed with every window.
  EXPECT_LT(folderFlushes.load(), 20) << "one flush per file would be 40 or more";
}

TEST(RecoveryWriter, AFolderFlushFailingInTheSecondWindowTakesBackThatWindowOnly) {
  // The first window's files are flushed and stay; the second window's folder flush fails, so
  // its files are taken back: the first of them fails, the rest were never published.
  const std::size_t count = kWindowFiles + 4;
  PhotoImage photos(count);
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  std::atomic<int> folderFlushes = 0;
  ops.fsync = [&](int fd) -> std::int32_t {
    // Only the second folder flush fails, so the first window's files stay published and the
    // failure lands on the second window.
    if (isDirectory(fd) && ++folderFlushes == 2) return errno = EIO, -1;
    return ::fsync(fd);
  };
  const BatchResult result = batch.run(photos, ops);

  const WriteError expected = WriteError::SynchronizeFailed{EIO};
  ASSERT_EQ(result.outcomes.size(), count);
  for (std::size_t i = 0; i < kWindowFiles; ++i) EXPECT_TRUE(result.outcomes[i].is<FileOutcome::Written>()) << i;
  EXPECT_EQ(result.outcomes[kWindowFiles], (FileOutcome{FileOutcome::Failed{photos.files[kWindowFiles], expected}}));
  for (std::size_t i = kWindowFiles + 1; i < count; ++i) {
    EXPECT_EQ(result.outcomes[i], (FileOutcome{FileOutcome::NotAttempted{photos.files[i], expected}}));
  }
  EXPECT_EQ(result.savedFiles.size(), kWindowFiles);
  std::vector<std::string> published;
  for (std::size_t i = 0; i < kWindowFiles; ++i) published.push_back(fmt::format("IMG_{:04}.JPG", i + 1));
  EXPECT_EQ(testing::namesIn(batch.dir.path()), published);
  // Progress reaches kWindowFiles + 1: the second window's first file settles as Failed with a
  // report, and the rest settle without one.
  EXPECT_EQ(batch.progress.back(), static_cast<std::int64_t>(kWindowFiles + 1));
}

TEST(RecoveryWriter, BadNamesAndFoldersFailOnlyTheirFile) {
  PhotoImage photos(4);
  Batch batch;
  batch.name = [](const RecoveredFile& f) {
    // Photo 1's name has a slash and photo 2's is "..", so both fail as not one component; photo
    // 3's subfolder climbs with "..", which fails as an invalid subfolder; photo 4 is written.
    // These fail only their own file, and each file still reports progress.
    return f.index == 1 ? std::string("a/b.jpg") : f.index == 2 ? std::string("..") : fmt::format("{}.jpg", f.index);
  };
  batch.subpath = [](const RecoveredFile& f) { return f.index == 3 ? std::string("ok/../x") : std::string("ok"); };
  const BatchResult result = batch.run(photos);
  const WriteError badName = WriteError::InvalidRequest{"output name must be one path component"};
  EXPECT_EQ(result.outcomes[0], (FileOutcome{FileOutcome::Failed{photos.files[0], badName}}));
  EXPECT_EQ(result.outcomes[1], (FileOutcome{FileOutcome::Failed{photos.files[1], badName}}));
  EXPECT_EQ(result.outcomes[2], (FileOutcome{FileOutcome::Failed{photos.files[2], WriteError::InvalidSubdirectory{}}}));
  EXPECT_TRUE(result.outcomes[3].is<FileOutcome::Written>());
  EXPECT_EQ(batch.progress, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(RecoveryWriter, ChangedDestinationStopsBeforeWriting) {
  PhotoImage photos(3);
  Batch batch;
  int reads = 0;
  const auto identity = DestinationDirectoryFD::readIdentity;
  auto changing = [&](int fd) -> std::expected<DestinationDirectoryIdentity, DestinationSafetyError> {
    auto real = identity(fd);
    // From the second read on, the inode differs by one, so the check before photo 2 sees another
    // folder.
    if (++reads > 1 && real) real->inode += 1;  // the first file sees the real folder
    return real;
  };
  auto reader = photos.reader();
  const BatchResult result = batch.run(photos, *reader, POSIXOperations::live(), changing);
  EXPECT_TRUE(result.outcomes[0].is<FileOutcome::Written>());
  EXPECT_EQ(result.outcomes[1],
            (FileOutcome{FileOutcome::Failed{photos.files[1], WriteError::DestinationIdentityChanged{}}}));
  EXPECT_TRUE(result.outcomes[2].is<FileOutcome::NotAttempted>());
  // Only photo 1's file is in the folder; nothing was written after the change was seen.
  EXPECT_EQ(testing::namesIn(batch.dir.path()).size(), 1U);
}

TEST(RecoveryWriter, ErrorOutsideTheWriterIsAnInternalFailure) {
  PhotoImage photos(3);
  Batch batch;
  batch.name = [](const RecoveredFile& f) -> std::string {
    // An exception thrown from the caller's name callback for photo 2 becomes an InternalFailure
    // that stops the batch.
    if (f.index == 2) throw std::bad_alloc();
    return fmt::format("{}.jpg", f.index);
  };
  const BatchResult result = batch.run(photos);
  EXPECT_EQ(result.outcomes[1], (FileOutcome{FileOutcome::Failed{photos.files[1], WriteError::InternalFailure{}}}));
  EXPECT_EQ(result.outcomes[2],
            (FileOutcome{FileOutcome::NotAttempted{photos.files[2], WriteError::InternalFailure{}}}));
}

TEST(RecoveryWriter, FileHiddenBySystemStaysPublishedButIsNotSaved) {
  PhotoImage photos(2);
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  int clears = 0;
  // Every file reports the hidden flag, and clearing it reports success without changing anything,
  // so the flag never goes away.
  ops.fileFlags = [](int) -> std::int64_t { return kHiddenFlag; };
  ops.setFileFlags = [&](int, std::uint32_t) -> std::int32_t { return ++clears, 0; };
  const BatchResult result = batch.run(photos, ops);
  EXPECT_EQ(result.outcomes[0], (FileOutcome{FileOutcome::Failed{photos.files[0], WriteError::HiddenBySystem{}}}));
  EXPECT_TRUE(result.outcomes[1].is<FileOutcome::Failed>());  // the batch went on
  EXPECT_TRUE(result.savedFiles.empty());
  // Clearing is tried twice for each photo, 4 in all; the files stay published but are not counted
  // as saved.
  EXPECT_EQ(clears, 4);
  EXPECT_EQ(testing::namesIn(batch.dir.path()), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
}

TEST(RecoveryWriter, FilesystemWithoutModesOrListsCountsAsPrivate) {
  PhotoImage photos(1);
  Batch batch;
  POSIXOperations ops = POSIXOperations::live();
  ops.changeMode = [](int, mode_t) -> std::int32_t { return errno = EPERM, -1; };
  // With no mode support, a refused chmod is accepted and the file still counts as private.
  ops.posixModeSupport = [](int) -> std::int64_t { return 0; };
  EXPECT_EQ(batch.run(photos, ops).savedFiles.size(), 1U);

  Batch noLists;
  POSIXOperations withoutAcl = POSIXOperations::live();
  withoutAcl.setExtendedACL = [](int, acl_t) -> std::int32_t { return errno = ENOTSUP, -1; };
  // With no list support, a refused ACL call is accepted in the same way.
  withoutAcl.extendedSecuritySupport = [](int) -> std::int64_t { return 0; };
  EXPECT_EQ(noLists.run(photos, withoutAcl).savedFiles.size(), 1U);

  // FUSE exFAT: the mode change is accepted but not kept, lists are refused, and reading a
  // list back says there is none rather than that lists are unsupported.
  Batch fuseExfat;
  POSIXOperations acceptsModes = POSIXOperations::live();
  acceptsModes.setExtendedACL = [](int, acl_t) -> std::int32_t { return errno = EOPNOTSUPP, -1; };
  acceptsModes.extendedSecuritySupport = [](int) -> std::int64_t { return 1; };
  // Lists reported as supported are still refused here, yet the photo is saved because modes are
  // not supported.
  acceptsModes.posixModeSupport = [](int) -> std::int64_t { return 0; };
  EXPECT_EQ(fuseExfat.run(photos, acceptsModes).savedFiles.size(), 1U);

  Batch refused;
  POSIXOperations refusing = POSIXOperations::live();
  refusing.setExtendedACL = [](int, acl_t) -> std::int32_t { return errno = ENOTSUP, -1; };
  // Lists reported as supported but refused, with modes supported: the photo fails with ENOTSUP
  // and its file is taken back.
  refusing.extendedSecuritySupport = [](int) -> std::int64_t { return 1; };
  EXPECT_EQ(refused.run(photos, refusing).outcomes[0],
            (FileOutcome{FileOutcome::Failed{photos.files[0], WriteError::PermissionsFailed{ENOTSUP}}}));
  EXPECT_TRUE(testing::namesIn(refused.dir.path()).empty());
}

TEST(RecoveryWriter, LeftoverStagingFilesOfAnEarlierRunAreRemoved) {
  PhotoImage photos(1);
  Batch batch;
  const std::string hidden = RecoveryStagingName{RecoveryStagingName::Form::hidden}.name(std::nullopt, Uuid::random());
  const std::string visible = RecoveryStagingName{RecoveryStagingName::Form::visible}.name("x.jpg", Uuid::random());
  batch.dir.write(hidden, Bytes{1});
  batch.dir.write("Sub/" + visible, Bytes{1});
  // Ends in .partial but is not a staging name, so it must survive the sweep.
  batch.dir.write("keep.partial", Bytes{1});
  // A folder with a staging name inside Sub; the sweep leaves it, which is the one leftover
  // counted below.
  std::filesystem::create_directory(batch.dir / "Sub" / RecoveryStagingName{}.name(std::nullopt, Uuid::random()));
  batch.subpath = [](const RecoveredFile&) { return std::string("Sub"); };
  batch.run(photos);
  EXPECT_FALSE(std::filesystem::exists(batch.dir / "Sub" / visible));
  EXPECT_TRUE(std::filesystem::exists(batch.dir / "keep.partial"));
  // Only folders being written are swept.
  EXPECT_TRUE(std::filesystem::exists(batch.dir / hidden));
  EXPECT_EQ(testing::stagingLeftovers(batch.dir / "Sub").size(), 1U);  // the folder is not ours to remove
}

TEST(RecoveryWriter, MountOnASubFolderIsAnotherDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  PhotoImage photos(1);
  Batch batch;
  std::filesystem::create_directory(batch.dir / "Mounted");
  // A tmpfs on Mounted puts Mounted/Inner on a device other than the destination's.
  if (::mount("kestrune-test", (batch.dir / "Mounted").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  batch.subpath = [](const RecoveredFile&) { return std::string("Mounted/Inner"); };
  const BatchResult result = batch.run(photos);
  ::umount2((batch.dir / "Mounted").c_str(), MNT_DETACH);
  EXPECT_EQ(result.outcomes[0],
            (FileOutcome{FileOutcome::Failed{photos.files[0], WriteError::SubdirectoryOnDifferentDevice{}}}));
}

}  // namespace
}  // namespace kestrune
