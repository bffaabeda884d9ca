#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk/authorized_device.hpp"
#include "disk/loop_device.hpp"
#include "helpers/authopen/authopen_exit_code.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

const std::filesystem::path kHelper = KESTRUNE_AUTHOPEN_PATH;
const std::filesystem::path kLoopHelper = KESTRUNE_AUTHOPEN_LOOPCHECK_PATH;

AuthorizedDevice::AuthorizationRuntime runtimeWith(const std::filesystem::path& helper) {
  auto runtime = AuthorizedDevice::AuthorizationRuntime::live();
  runtime.launch = [helper](const std::string& device) { return AuthorizedDevice::launchAuthorization(device, helper); };
  return runtime;
}

std::string failureText(const std::expected<int, BlockReaderError>& result) {
  if (result) return "succeeded";
  const auto* failed = result.error().getIf<BlockReaderError::OpenFailed>();
  return failed ? failed->text : result.error().description();
}

TEST(AuthopenHelper, ExitCodesAgreeWithTheLauncher) {
  using H = AuthorizedDevice::HelperExit;
  EXPECT_EQ(static_cast<int>(H::badCall), authopen::kBadCall);
  EXPECT_EQ(static_cast<int>(H::badDevice), authopen::kBadDevice);
  EXPECT_EQ(static_cast<int>(H::noMedium), authopen::kNoMedium);
  EXPECT_EQ(static_cast<int>(H::permissionDenied), authopen::kPermissionDenied);
  EXPECT_EQ(static_cast<int>(H::openFailed), authopen::kOpenFailed);
  EXPECT_EQ(static_cast<int>(H::sendFailed), authopen::kSendFailed);
}

TEST(AuthopenHelper, RefusesAnythingButAWholeDiskBlockDevice) {
  testing::TempDir temp;
  const auto file = temp.write("card.img", Bytes(4096, 1));
  for (const std::string& device : {file.string(), std::string("/dev/null"), std::string("/dev/../dev/null"),
                                   std::string("/dev/sda1"), std::string("/dev/loop0")}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(failureText(AuthorizedDevice::openDescriptor(device, 10.0, runtimeWith(kHelper))),
              "the device is not a whole physical disk");
  }
}

TEST(AuthopenHelper, RefusesBadCalls) {
  const std::string helper = kHelper.string();
  for (const char* arguments : {" -stdoutpipe /dev/sda >/dev/null", " </dev/null", " -x /dev/sda",
                                      " -stdoutpipe /dev/sda extra"}) {
    SCOPED_TRACE(arguments);
    const int status = std::system((helper + std::string(arguments)).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), authopen::kBadCall);
  }
}

TEST(AuthopenHelper, WorksWithTheStandardDescriptorsClosed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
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

  EXPECT_EQ(failureText(AuthorizedDevice::openDescriptor(*loop.path(), 10.0, runtimeWith(kHelper))),
            "the device is not a whole physical disk");

  const auto fd = AuthorizedDevice::openDescriptor(*loop.path(), 10.0, runtimeWith(kLoopHelper));
  ASSERT_TRUE(fd) << failureText(fd);
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(::fstat(*fd, &opened), 0);
  ASSERT_EQ(::stat(loop.path()->c_str(), &named), 0);
  EXPECT_TRUE(S_ISBLK(opened.st_mode));
  EXPECT_EQ(opened.st_rdev, named.st_rdev);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
}

}  // namespace
}  // namespace kestrune
