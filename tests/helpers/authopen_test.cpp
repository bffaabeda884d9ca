/*
 * Tests the helper that opens a disk device and hands its descriptor back over a socket, driven
 * through AuthorizedDevice::openDescriptor. runtimeWith keeps the live runtime but points its
 * launch step at a chosen helper binary. runtimeCalling instead spawns the helper with exact
 * arguments, with its standard output on one end of a socket pair. The cases check that exit codes
 * match the launcher's, that only a whole-disk block device opens, that bad command lines,
 * mismatched disk descriptions and mounted disks are refused, and that only the helper at
 * kLoopHelper accepts loop devices.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk/authorized_device.hpp"
#include "disk/loop_device.hpp"
#include "helpers/authopen/authopen_exit_code.hpp"
#include "platform/disk_prompt_text.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

// Both helper paths come from compile definitions; as the loop tests show, only the second opens
// loop devices.
const std::filesystem::path kHelper = KESTRUNE_AUTHOPEN_PATH;
const std::filesystem::path kLoopHelper = KESTRUNE_AUTHOPEN_LOOPCHECK_PATH;

AuthorizedDevice::AuthorizationRuntime runtimeWith(const std::filesystem::path& helper) {
  auto runtime = AuthorizedDevice::AuthorizationRuntime::live();
  // The device name is forwarded unchanged; only the helper path differs from the live runtime.
  runtime.launch = [helper](const std::string& device) {
    return AuthorizedDevice::launchAuthorization(device, helper);
  };
  return runtime;
}

// Starts the helper with exactly these arguments, as the launcher would start it.
AuthorizedDevice::AuthorizationRuntime runtimeCalling(const std::filesystem::path& helper,
                                                      std::vector<std::string> arguments) {
  auto runtime = AuthorizedDevice::AuthorizationRuntime::live();
  // The device argument is ignored and the helper sees only the fixed arguments, so a test can
  // pass a description that does not match the disk.
  runtime.launch = [helper, arguments](
                       const std::string&) -> std::expected<AuthorizedDevice::AuthorizationProcess, BlockReaderError> {
    int ends[2];
    // SOCK_CLOEXEC keeps both ends out of the spawned child except the copy dup2 places on
    // descriptor 1, since a dup2 copy does not carry the close-on-exec flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unexpected(BlockReaderError::openFailed("socketpair"));
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    std::vector<std::string> all{helper.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings held in all, which must outlive the spawn call.
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      ::close(ends[0]);
      return std::unexpected(BlockReaderError::openFailed("spawn"));
    }
    return AuthorizedDevice::AuthorizationProcess{.socket = ends[0], .pid = pid, .throughAdministratorPrompt = false};
  };
  return runtime;
}

// Turns an open result into the text the tests compare: the OpenFailed message when there is one,
// otherwise the error's description.
std::string failureText(const std::expected<int, BlockReaderError>& result) {
  if (result) return "succeeded";
  const auto* failed = result.error().getIf<BlockReaderError::OpenFailed>();
  return failed ? failed->text : result.error().description();
}

TEST(AuthopenHelper, ExitCodesAgreeWithTheLauncher) {
  using H = AuthorizedDevice::HelperExit;
  // Each helper exit code must equal the launcher's enum value, so a status from the helper maps
  // to the right error.
  EXPECT_EQ(static_cast<int>(H::badCall), authopen::kBadCall);
  EXPECT_EQ(static_cast<int>(H::badDevice), authopen::kBadDevice);
  EXPECT_EQ(static_cast<int>(H::noMedium), authopen::kNoMedium);
  EXPECT_EQ(static_cast<int>(H::permissionDenied), authopen::kPermissionDenied);
  EXPECT_EQ(static_cast<int>(H::openFailed), authopen::kOpenFailed);
  EXPECT_EQ(static_cast<int>(H::sendFailed), authopen::kSendFailed);
  EXPECT_EQ(static_cast<int>(H::systemDisk), authopen::kSystemDisk);
}

TEST(AuthopenHelper, RefusesAnythingButAWholeDiskBlockDevice) {
  testing::TempDir temp;
  const auto file = temp.write("card.img", Bytes(4096, 1));
  // A regular file, a character device, a path through .. to it, a partition and a loop device all
  // get the same refusal from the default helper.
  for (const std::string& device : {file.string(), std::string("/dev/null"), std::string("/dev/../dev/null"),
                                    std::string("/dev/sda1"), std::string("/dev/loop0")}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(failureText(AuthorizedDevice::openDescriptor(device, 10.0, runtimeWith(kHelper))),
              "the device is not a whole physical disk");
  }
}

TEST(AuthopenHelper, RefusesBadCalls) {
  const std::string helper = kHelper.string();
  // Each command line breaks one rule: standard output that is not a socket, no arguments, an
  // unknown option, or a word past the device or past its description. All must exit with
  // kBadCall.
  for (const char* arguments : {" -stdoutpipe /dev/sda >/dev/null", " </dev/null", " -x /dev/sda",
                                " -stdoutpipe /dev/sda extra", " -stdoutpipe /dev/sda 'Disk, 1.0 GB' extra"}) {
    SCOPED_TRACE(arguments);
    const int status = std::system((helper + std::string(arguments)).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), authopen::kBadCall);
  }
}

TEST(AuthopenHelper, WorksWithTheStandardDescriptorsClosed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // With descriptors 0 to 2 closed, the next descriptors the launcher opens take those numbers,
  // and the helper must still give its normal refusal. _exit skips the test framework's exit
  // handlers in the child.
  if (child == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    const auto result = AuthorizedDevice::openDescriptor("/dev/null", 10.0, runtimeWith(kHelper));
    ::_exit(failureText(result) == "the device is not a whole physical disk" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AuthopenHelper, HandsBackALoopDeviceOnlyInItsTestBuild) {
  testing::TempDir temp;
  testing::LoopDevice loop(temp / "backing.img", 1 << 20);
  if (!loop.path()) GTEST_SKIP() << "no loop devices here";

  // The default helper refuses the loop device, while the test build below opens it.
  EXPECT_EQ(failureText(AuthorizedDevice::openDescriptor(*loop.path(), 10.0, runtimeWith(kHelper))),
            "the device is not a whole physical disk");

  const auto fd = AuthorizedDevice::openDescriptor(*loop.path(), 10.0, runtimeWith(kLoopHelper));
  ASSERT_TRUE(fd) << failureText(fd);
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(::fstat(*fd, &opened), 0);
  ASSERT_EQ(::stat(loop.path()->c_str(), &named), 0);
  // The descriptor must be the loop device itself, opened read-only and with close-on-exec set.
  EXPECT_TRUE(S_ISBLK(opened.st_mode));
  EXPECT_EQ(opened.st_rdev, named.st_rdev);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
}

TEST(AuthopenHelper, OpensOnlyTheDiskItsCommandLineDescribes) {
  // The administrator prompt shows the command line; the words there must be the disk's.
  testing::TempDir temp;
  testing::LoopDevice loop(temp / "backing.img", 1 << 20);
  if (!loop.path()) GTEST_SKIP() << "no loop devices here";
  const auto text = DiskPromptText::read("/sys", loop.name());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1.0 MB");  // a loop device has no model

  // A different disk, an empty description and the right text with a trailing space must all be
  // refused as a bad call; only the exact text opens the disk.
  for (const std::string& wrong : {std::string("SD Card, 64.0 GB"), std::string(), *text + " "}) {
    SCOPED_TRACE(wrong);
    const auto refused = AuthorizedDevice::openDescriptor(
        *loop.path(), 10.0, runtimeCalling(kLoopHelper, {"-stdoutpipe", *loop.path(), wrong}));
    EXPECT_EQ(failureText(refused), "authopen was called incorrectly");
  }
  const auto fd = AuthorizedDevice::openDescriptor(*loop.path(), 10.0,
                                                   runtimeCalling(kLoopHelper, {"-stdoutpipe", *loop.path(), *text}));
  ASSERT_TRUE(fd) << failureText(fd);
  ::close(*fd);
}

TEST(AuthopenHelper, RefusesADiskTheSystemHasMounted) {
  testing::TempDir temp;
  const std::filesystem::path image = temp / "backing.img";
  testing::LoopDevice loop(image, 8 << 20);
  if (!loop.path()) GTEST_SKIP() << "no loop devices here";
  // ext4 rather than FAT: kernels in containers and build machines often lack vfat.
  if (std::system(("mkfs.ext4 -q -F '" + *loop.path() + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mkfs.ext4 is missing";
  }
  // Mounted outside the removable-media folders, as the system mounts its own disks.
  const std::filesystem::path mountPoint = temp / "mounted";
  std::filesystem::create_directory(mountPoint);
  if (::mount(loop.path()->c_str(), mountPoint.c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "filesystems cannot be mounted here";
  }
  // Detaches the mount when the test leaves scope, so a failed expectation still unmounts.
  // MNT_DETACH unmounts lazily even while something holds the filesystem.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  EXPECT_EQ(failureText(AuthorizedDevice::openDescriptor(*loop.path(), 10.0, runtimeWith(kLoopHelper))),
            "the disk is in use by the running system");
}

}  // namespace
}  // namespace kestrune
