#pragma once
// Files and folders that only their owner may reach: exactly the permission bits asked for and
// no POSIX access list that grants anyone more than those bits say. The session store, the
// thumbnail cache and the preview store all keep their files this way.
//
// The access lists are read and removed as the kernel's "system.posix_acl_access" and
// "system.posix_acl_default" attributes, so that no list library is needed and every step can
// be replaced in tests.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace kestrune::PrivateMetadata {

inline constexpr const char* kAccessACL = "system.posix_acl_access";
inline constexpr const char* kDefaultACL = "system.posix_acl_default";

// The calls behind the checks, each returning the call's own result and leaving errno as the
// call left it.
struct Operations {
  std::function<int(int fd, struct stat* status)> fstat;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<ssize_t(int fd, const char* attribute, void* value, std::size_t size)> fgetxattr;
  std::function<int(int fd, const char* attribute)> fremovexattr;
  std::function<uid_t()> geteuid;

  static const Operations& live();
};

// True when the descriptor's file carries no access list beyond its mode: no access list at
// all (or a filesystem that keeps none), or one that holds only the owner, group and other
// entries; and, for a folder, no default list that new files would inherit. Any other failure
// to read the lists counts as a list being there.
bool hasNoExtendedACL(int fd, const Operations& operations = Operations::live());

// Removes both lists and sets exactly `mode`; true only when a fresh status then shows the
// effective user as owner and exactly those bits, and hasNoExtendedACL holds. A filesystem
// that keeps no POSIX modes cannot show the bits, so it fails here.
bool applyPrivateMetadata(int fd, mode_t mode, const Operations& operations = Operations::live());

}  // namespace kestrune::PrivateMetadata
