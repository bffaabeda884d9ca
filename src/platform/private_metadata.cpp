#include "platform/private_metadata.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace kestrune::PrivateMetadata {
namespace {

// The kernel's attribute form of a list: a little-endian version word (2), then entries of a
// 16-bit tag, a 16-bit permission set and a 32-bit id.
constexpr std::uint32_t kListVersion = 2;
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kEntryBytes = 8;
constexpr std::uint16_t kUserObject = 0x01;
constexpr std::uint16_t kGroupObject = 0x04;
constexpr std::uint16_t kOther = 0x20;
// Room for the three base entries and one more, so that a longer list is seen as longer
// rather than as an error of a buffer too small for a list that would pass.
constexpr std::size_t kReadBytes = kHeaderBytes + 4 * kEntryBytes;

// The attribute is gone, or the filesystem keeps none at all.
bool attributeAbsent(int code) { return code == ENODATA || code == ENOTSUP || code == EOPNOTSUPP; }

std::uint16_t little16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (static_cast<unsigned>(bytes[1]) << 8));
}

std::uint32_t little32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// A well-formed list that names nobody beyond owner, group and other (a mask entry is there
// only when someone else is named).
bool onlyBaseEntries(const std::uint8_t* bytes, std::size_t size) {
  if (size < kHeaderBytes || (size - kHeaderBytes) % kEntryBytes != 0) return false;
  if (little32(bytes) != kListVersion) return false;
  for (std::size_t at = kHeaderBytes; at < size; at += kEntryBytes) {
    const std::uint16_t tag = little16(bytes + at);
    if (tag != kUserObject && tag != kGroupObject && tag != kOther) return false;
  }
  return true;
}

bool removeList(int fd, const char* attribute, const Operations& operations) {
  errno = 0;
  return operations.fremovexattr(fd, attribute) == 0 || attributeAbsent(errno);
}

}  // namespace

const Operations& Operations::live() {
  static const Operations operations{
      .fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); },
      .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      .fgetxattr = [](int fd, const char* attribute, void* value,
                      std::size_t size) { return ::fgetxattr(fd, attribute, value, size); },
      .fremovexattr = [](int fd, const char* attribute) { return ::fremovexattr(fd, attribute); },
      .geteuid = [] { return ::geteuid(); },
  };
  return operations;
}

bool hasNoExtendedACL(int fd, const Operations& operations) {
  std::array<std::uint8_t, kReadBytes> bytes{};
  errno = 0;
  const ssize_t size = operations.fgetxattr(fd, kAccessACL, bytes.data(), bytes.size());
  if (size >= 0) {
    if (static_cast<std::size_t>(size) > bytes.size() ||
        !onlyBaseEntries(bytes.data(), static_cast<std::size_t>(size))) {
      return false;
    }
  } else if (!attributeAbsent(errno)) {
    // ERANGE among them: a list longer than any list of base entries alone.
    return false;
  }
  errno = 0;
  if (operations.fgetxattr(fd, kDefaultACL, nullptr, 0) >= 0) return false;
  return attributeAbsent(errno);
}

bool applyPrivateMetadata(int fd, mode_t mode, const Operations& operations) {
  struct stat status {};
  if (operations.fstat(fd, &status) != 0) return false;
  // The lists go first: removing an access list leaves its mask in the group bits, which the
  // mode then overwrites.
  if (!removeList(fd, kAccessACL, operations)) return false;
  if (S_ISDIR(status.st_mode) && !removeList(fd, kDefaultACL, operations)) return false;
  if (operations.fchmod(fd, mode) != 0) return false;
  if (operations.fstat(fd, &status) != 0) return false;
  if (status.st_uid != operations.geteuid() || (status.st_mode & 07777) != mode) return false;
  return hasNoExtendedACL(fd, operations);
}

}  // namespace kestrune::PrivateMetadata
