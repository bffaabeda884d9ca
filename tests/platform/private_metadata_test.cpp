/*
 * Tests applyPrivateMetadata and hasNoExtendedACL. applyPrivateMetadata gives a descriptor's file
 * the requested mode and removes its access and default lists. hasNoExtendedACL reports whether
 * the file's lists grant nothing beyond its mode. Both take an Operations table of system calls;
 * the tests start from Operations::live() and replace single calls to force answers or failures.
 * They expect false wherever the outcome cannot be confirmed.
 */
#include "platform/private_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/access_lists.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::PrivateMetadata {
namespace {

using testing::accessListBytes;
using testing::TempDir;

// What the two attribute reads answer: bytes, or a failure with an errno.
struct AttributeAnswer {
  // When empty, the read fails with error. The default ENODATA stands for an attribute that is not
  // there.
  std::optional<std::vector<std::uint8_t>> bytes;
  int error = ENODATA;
};

Operations answering(AttributeAnswer access, AttributeAnswer inherited) {
  Operations operations = Operations::live();
  // Picks the answer by name: kAccessACL gets the access answer and any other name the inherited
  // one. A null buffer is a size query answered with the length; a buffer shorter than the bytes
  // fails with ERANGE, as fgetxattr does.
  operations.fgetxattr = [access, inherited](int, const char* name, void* value, std::size_t size) -> ssize_t {
    const AttributeAnswer& answer = std::string(name) == kAccessACL ? access : inherited;
    if (!answer.bytes) {
      errno = answer.error;
      return -1;
    }
    if (value == nullptr) return static_cast<ssize_t>(answer.bytes->size());
    if (answer.bytes->size() > size) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(value, answer.bytes->data(), answer.bytes->size());
    return static_cast<ssize_t>(answer.bytes->size());
  };
  return operations;
}

mode_t modeOf(const std::filesystem::path& path) {
  // The lstat result is not checked, so a failure leaves the zeroed status and mode 0. The 07777
  // mask keeps the setuid, setgid and sticky bits with the permissions.
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(PrivateMetadata, TellsAListThatGrantsMoreThanTheModeFromOneThatDoesNot) {
  const auto base = accessListBytes({{0x01, 7}, {0x04, 5}, {0x20, 5}});
  struct Case {
    const char* what;
    AttributeAnswer access;
    AttributeAnswer inherited;
    bool none;
  };
  // Only absence, an unsupported filesystem, or an access list holding nothing beyond owner, group
  // and other counts as none. Another version, a truncated entry, a mask, a named user, a default
  // list or any other read failure gives false.
  const Case cases[] = {
      {"no lists", {}, {}, true},
      {"a filesystem without lists", {std::nullopt, ENOTSUP}, {std::nullopt, EOPNOTSUPP}, true},
      {"owner, group and other only", {base}, {}, true},
      {"a list without entries", {accessListBytes({})}, {}, true},
      {"a named user", {testing::namedUserAccessList()}, {}, false},
      {"a mask entry", {accessListBytes({{0x01, 7}, {0x04, 5}, {0x10, 7}, {0x20, 5}})}, {}, false},
      {"another version", {accessListBytes({{0x01, 7}, {0x04, 5}, {0x20, 5}}, 1)}, {}, false},
      {"a torn entry", {std::vector<std::uint8_t>(base.begin(), base.end() - 3)}, {}, false},
      {"a list too long to read", {std::nullopt, ERANGE}, {}, false},
      {"a read error", {std::nullopt, EIO}, {}, false},
      {"a default list", {}, {base}, false},
      {"a default list that cannot be read", {}, {std::nullopt, EACCES}, false},
  };
  TempDir folder;
  const UniqueFd fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hasNoExtendedACL(fd.get(), answering(c.access, c.inherited)), c.none);
  }
}

TEST(PrivateMetadata, PutsBackTheModeAndRemovesBothLists) {
  TempDir base;
  const auto folder = base / "private";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // Skips where the filesystem takes no named-user entry. Otherwise the list must be seen first,
  // then applying 0700 must leave exactly that mode and neither attribute.
  if (!testing::giveNamedUserAccessList(folder)) GTEST_SKIP() << "this filesystem keeps no access lists";
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(hasNoExtendedACL(fd.get()));

  EXPECT_TRUE(applyPrivateMetadata(fd.get(), 0700));
  EXPECT_EQ(modeOf(folder), 0700U);
  EXPECT_FALSE(testing::hasAttribute(folder, kAccessACL));
  EXPECT_FALSE(testing::hasAttribute(folder, kDefaultACL));
  EXPECT_TRUE(hasNoExtendedACL(fd.get()));
}

TEST(PrivateMetadata, FailsWhereTheResultCannotBeProven) {
  TempDir base;
  const auto file = base.write("record", ByteView());
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The real call succeeds on this file, so each failure below comes only from the one replaced
  // operation.
  ASSERT_TRUE(applyPrivateMetadata(fd.get(), 0600));

  Operations refusedMode = Operations::live();
  refusedMode.fchmod = [](int, mode_t) {
    errno = EPERM;
    return -1;
  };
  Operations listStays = Operations::live();
  listStays.fremovexattr = [](int, const char*) {
    errno = EPERM;
    return -1;
  };
  // A filesystem without POSIX modes shows fixed bits whatever was asked.
  Operations fixedModes = Operations::live();
  // Forces the low bits to 0755 whatever fstat found, even when fstat failed, so the mode read
  // back never matches the 0600 asked for.
  fixedModes.fstat = [](int descriptor, struct stat* status) {
    const int result = ::fstat(descriptor, status);
    status->st_mode = (status->st_mode & ~07777U) | 0755;
    return result;
  };
  Operations anotherOwner = Operations::live();
  // An effective user other than the file's owner makes the call refuse.
  anotherOwner.geteuid = [] { return static_cast<uid_t>(4242); };
  for (const auto& [what, operations] :
       {std::pair{"mode refused", refusedMode}, std::pair{"list stays", listStays},
        std::pair{"fixed modes", fixedModes}, std::pair{"another owner", anotherOwner}}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(applyPrivateMetadata(fd.get(), 0600, operations));
  }
}

TEST(PrivateMetadata, RefusesAFileOfAnotherUser) {
  TempDir base;
  const auto file = base.write("foreign", ByteView());
  // Giving a file to another user needs privilege, so unprivileged runs skip rather than fail.
  if (::chown(file.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "only root can give a file away";
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(applyPrivateMetadata(fd.get(), 0600));
}

}  // namespace
}  // namespace kestrune::PrivateMetadata
