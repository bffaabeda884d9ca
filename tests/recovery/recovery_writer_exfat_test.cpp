// Recovery into a real exFAT volume mounted through exfat-fuse on a loop device. The FUSE
// driver has no exclusive rename (renameat2 with RENAME_NOREPLACE gives EINVAL) and keeps no
// POSIX modes, so this is where the claim-then-rename publication and the no-modes privacy
// rule meet a real filesystem. Needs root, /dev/fuse, loop devices and the exFAT tools; skips
// cleanly without them.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "recovery/destination_probe.hpp"
#include "recovery/recovery_writer.hpp"
#include "recovery/staged_preview.hpp"
#include "recovery_writer_fixtures.hpp"

namespace kestrune {
namespace {

using namespace RecoveryWriter;

bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::optional<std::string> outputOf(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// An exFAT image attached to a loop device and mounted through FUSE. Unmounts and detaches in
// its destructor, so every way out of a test (also a failed assertion) leaves nothing behind.
class ExfatMount {
 public:
  // Empty text when ready, else why the machine cannot do it.
  std::string setUp() {
    if (::geteuid() != 0) return "needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount"}) {
      if (!runQuietly(fmt::format("command -v {}", tool))) return fmt::format("{} missing", tool);
    }
    const std::filesystem::path image = dir_ / "card.img";
    std::filesystem::create_directory(mountPoint());
    if (!runQuietly(fmt::format("truncate -s 32M '{}' && mkfs.exfat '{}'", image.string(), image.string()))) {
      return "mkfs.exfat failed";
    }
    auto loop = outputOf(fmt::format("losetup -f --show '{}'", image.string()));
    if (!loop || !loop->starts_with("/dev/loop")) return "no loop device";
    loop_ = *loop;
    if (!runQuietly(fmt::format("mount.exfat-fuse '{}' '{}'", loop_, mountPoint().string()))) {
      return "cannot mount through FUSE";
    }
    mounted_ = true;
    return {};
  }

  ~ExfatMount() {
    if (mounted_ && !runQuietly(fmt::format("fusermount -u '{}'", mountPoint().string()))) {
      (void)::umount2(mountPoint().c_str(), MNT_DETACH);
    }
    // A device still held by the exiting driver is detached as soon as it is released.
    if (!loop_.empty()) (void)runQuietly(fmt::format("losetup -d '{}'", loop_));
  }

  std::filesystem::path mountPoint() const { return dir_ / "mnt"; }

 private:
  testing::TempDir dir_;
  std::string loop_;
  bool mounted_ = false;
};

SyncFolderProbe noCloud() {
  return SyncFolderProbe{[](const std::filesystem::path&) { return std::vector<std::string>{}; },
                         [](const std::filesystem::path&) { return false; }};
}

TEST(RecoveryWriterOnExfat, PublishesThroughTheClaimWhereExclusiveRenameIsMissing) {
  ExfatMount mount;
  if (const std::string missing = mount.setUp(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path folder = mount.mountPoint();
  {
    std::FILE* existing = std::fopen((folder / "a.jpg").c_str(), "wb");
    ASSERT_NE(existing, nullptr);
    std::fputc(9, existing);
    std::fclose(existing);
  }

  testing::PhotoImage photos(3, 70000);
  POSIXOperations ops = POSIXOperations::live();
  int refusedExclusive = 0;
  int plainRenames = 0;
  ops.renameat2 = [&](int from, const std::string& a, int to, const std::string& b, std::uint32_t flags) {
    const int result = POSIXOperations::live().renameat2(from, a, to, b, flags);
    const int code = errno;
    if (flags == kRenameExclusive && result != 0 && code == EINVAL) ++refusedExclusive;
    if (flags == 0 && result == 0) ++plainRenames;
    errno = code;
    return result;
  };
  {
    auto destination = testing::validatedDestination(folder);
    const auto probed =
        probe(ResolvedRecoveryDestination{destination.identity(), destination.directory()}, ops, noCloud());
    ASSERT_TRUE(probed.has_value()) << probed.error().description();
    auto reader = photos.reader();
    const RecoveryRequest request{[](const RecoveredFile&) { return std::string("a.jpg"); },
                                  [](const RecoveredFile&) { return std::string("DCIM"); },
                                  [](const RecoveredFile&) { return std::optional<CaptureDate>{}; }, true};
    const BatchResult result = LiveRecoveryBatchWriter(ops, noCloud())
                                   .writeAll(
                                       photos.files, *reader, destination, request, [] { return false; }, nullptr);
    ASSERT_EQ(result.savedFiles.size(), 3U);
  }
  if (refusedExclusive == 0) GTEST_SKIP() << "this exFAT driver has an exclusive rename";
  EXPECT_EQ(plainRenames, refusedExclusive);  // the probe's publication and the three photos'
  EXPECT_EQ(plainRenames, 4);
  EXPECT_EQ(testing::namesIn(folder / "DCIM"), (std::vector<std::string>{"a (2).jpg", "a (3).jpg", "a.jpg"}));
  EXPECT_EQ(testing::readFile(folder / "DCIM" / "a.jpg"), photos.bytesOf(photos.files[0]));
  EXPECT_EQ(testing::readFile(folder / "DCIM" / "a (3).jpg"), photos.bytesOf(photos.files[2]));
  EXPECT_EQ(testing::readFile(folder / "a.jpg"), Bytes{9});
  EXPECT_TRUE(testing::stagingLeftovers(folder).empty());

  // A preview published there under a taken name is refused without touching the other file.
  testing::PhotoImage preview(1, 5000);
  auto reader = preview.reader();
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto staged = stagePreview(
      preview.files[0], *reader, fd.get(), [] { return false; }, ops);
  ASSERT_TRUE(staged.has_value());
  auto taken = publishStagedPreview(
      *staged, "a.jpg", fd.get(), folder, [] { return false; }, ops);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), (PreviewWriteFailure{WriteError::ExclusiveClaimFailed{EEXIST}, false}));
  staged = stagePreview(
      preview.files[0], *reader, fd.get(), [] { return false; }, ops);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(publishStagedPreview(
                  *staged, "b.jpg", fd.get(), folder, [] { return false; }, ops)
                  .has_value());
  EXPECT_EQ(testing::readFile(folder / "b.jpg"), preview.bytesOf(preview.files[0]));
  EXPECT_EQ(testing::readFile(folder / "a.jpg"), Bytes{9});
  EXPECT_TRUE(testing::stagingLeftovers(folder).empty());
}

}  // namespace
}  // namespace kestrune
