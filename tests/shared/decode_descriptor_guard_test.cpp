/*
 * Tests DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec. It inspects a caller's descriptor,
 * refuses anything not opened read-only, and returns a close-on-exec duplicate whose flags it
 * checks again after creating it. Failures of fcntl are injected through an Operations value that
 * wraps the live fcntl. Leaks are found by counting the entries of /proc/self/fd before and after
 * a call. Each failure path must give its own error case and leave no new descriptor open.
 */
#include "shared/decode_descriptor_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace kestrune {
namespace {

// Counts the entries of /proc/self/fd, or gives -1 when the folder cannot be opened. The total
// also includes the dot entries and the listing's own descriptor, so only the difference between
// two counts means anything.
int openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

UniqueFd openNull(int flags) { return UniqueFd(::open("/dev/null", flags | O_CLOEXEC)); }

// The live fcntl, except where the test says otherwise.
DecodeDescriptorGuard::Operations substitute(
    std::function<std::optional<int>(int fd, int command, int argument)> override) {
  auto live = DecodeDescriptorGuard::Operations::live();
  // The override answers whenever it returns a value. Returning nullopt falls through to the
  // copied live fcntl.
  return {[live, override](int fd, int command, int argument) {
    if (auto result = override(fd, command, argument)) return *result;
    return live.fcntl(fd, command, argument);
  }};
}

TEST(DecodeDescriptorGuard, DuplicatesAReadOnlyDescriptorWithCloseOnExec) {
  // Without O_CLOEXEC on the original: the duplicate must have it anyway.
  UniqueFd original(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(original.valid());
  auto handle = DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(original.get());
  ASSERT_TRUE(handle.has_value());
  EXPECT_NE(handle->get(), original.get());
  // Close-on-exec is set on the duplicate itself, and the duplicate's access mode stays read-only.
  EXPECT_NE(::fcntl(handle->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(handle->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // The application's own descriptor is untouched.
  EXPECT_EQ(::fcntl(original.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(DecodeDescriptorGuard, RefusesWritableAndPathDescriptorsWithoutDuplicating) {
  // O_PATH descriptors are refused along with the writable modes, each with NotReadOnly.
  for (int flags : {O_WRONLY, O_RDWR, O_PATH}) {
    UniqueFd original = openNull(flags);
    ASSERT_TRUE(original.valid());
    const int before = openDescriptorCount();
    auto handle = DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(original.get());
    // An unchanged count shows that no duplicate was left open for a refused descriptor.
    EXPECT_EQ(openDescriptorCount(), before) << flags;
    ASSERT_FALSE(handle.has_value()) << flags;
    EXPECT_EQ(handle.error(), DecodeDescriptorError::NotReadOnly{}) << flags;
  }
}

TEST(DecodeDescriptorGuard, AClosedDescriptorCannotBeInspected) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // fd now names nothing, and the EBADF from inspecting it is carried in InspectionFailed.
  auto handle = DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(fd);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), DecodeDescriptorError::InspectionFailed{EBADF});
}

TEST(DecodeDescriptorGuard, DuplicationFailureCarriesErrno) {
  UniqueFd original = openNull(O_RDONLY);
  auto operations = substitute([](int, int command, int) -> std::optional<int> {
    // Only the duplication command fails; every other fcntl runs live.
    if (command != F_DUPFD_CLOEXEC) return std::nullopt;
    errno = EMFILE;
    return -1;
  });
  auto handle = DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(original.get(), operations);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), DecodeDescriptorError::DuplicationFailed{EMFILE});
}

TEST(DecodeDescriptorGuard, EveryFailedCheckOnTheDuplicateClosesIt) {
  // Each case makes one fcntl command on the duplicate return the given result. The result is
  // either -1 for a failing call or a value whose bits fail the check.
  struct Case {
    const char* name;
    int command;
    int result;
  };
  const std::vector<Case> cases = {
      {"flags unreadable", F_GETFL, -1},
      {"flags not read-only", F_GETFL, O_RDWR},
      {"flags name a path", F_GETFL, O_PATH},
      {"setting close-on-exec fails", F_SETFD, -1},
      {"close-on-exec reads back clear", F_GETFD, 0},
      {"descriptor flags unreadable", F_GETFD, -1},
  };
  for (const auto& c : cases) {
    UniqueFd original = openNull(O_RDONLY);
    // The count is taken after the original is open, so any duplicate left behind would raise it.
    const int before = openDescriptorCount();
    const int originalFd = original.get();
    auto operations = substitute([&](int fd, int command, int) -> std::optional<int> {
      // Only the duplicate misbehaves; the original is inspected honestly.
      if (fd == originalFd || command != c.command) return std::nullopt;
      errno = EIO;
      return c.result;
    });
    auto handle = DecodeDescriptorGuard::duplicateReadOnlyCloseOnExec(originalFd, operations);
    EXPECT_EQ(openDescriptorCount(), before) << c.name;
    ASSERT_FALSE(handle.has_value()) << c.name;
    // Whichever check fails on the duplicate, even an access mode that is not read-only, the error
    // is CloseOnExecUnavailable, not NotReadOnly.
    EXPECT_EQ(handle.error(), DecodeDescriptorError::CloseOnExecUnavailable{}) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
