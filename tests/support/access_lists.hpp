#pragma once
// POSIX access lists for tests, written as the kernel's own attributes so that no list tool or
// library is needed. Filesystems that keep no lists refuse them; tests then skip.

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace kestrune::testing {

struct AccessListEntry {
  std::uint16_t tag = 0;  // 0x01 owner, 0x02 named user, 0x04 group, 0x08 named group, 0x10 mask, 0x20 other
  std::uint16_t permissions = 0;
  std::uint32_t id = 0xFFFFFFFF;  // named entries only
};

// The attribute's bytes: version 2, then the entries, all little-endian.
inline std::vector<std::uint8_t> accessListBytes(std::initializer_list<AccessListEntry> entries,
                                                 std::uint32_t version = 2) {
  std::vector<std::uint8_t> bytes;
  const auto put = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(version, 4);
  for (const auto& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// Owner rwx, a named user rwx, group r-x, mask rwx, other r-x.
inline std::vector<std::uint8_t> namedUserAccessList() {
  return accessListBytes({{0x01, 7}, {0x02, 7, 12345}, {0x04, 5}, {0x10, 7}, {0x20, 5}});
}

// Gives the path an access list naming another user and, for a folder, the same list as the
// default its new files inherit. False when the filesystem keeps no lists.
inline bool giveNamedUserAccessList(const std::filesystem::path& path) {
  const auto bytes = namedUserAccessList();
  if (::lsetxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) return false;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    return ::lsetxattr(path.c_str(), "system.posix_acl_default", bytes.data(), bytes.size(), 0) == 0;
  }
  return true;
}

inline bool hasAttribute(const std::filesystem::path& path, const char* name) {
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

}  // namespace kestrune::testing
