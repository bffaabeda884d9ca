/*
 * Collects the write, fsync, close, unlinkat and renameat2 calls as callables; live() fills them
 * with the system's own calls and maps the kRename flags onto renameat2's flags. The static live*
 * functions handle the parts that depend on the filesystem: access lists, the FAT hidden attribute
 * set through ioctl, and whether POSIX modes are supported. Mode support is decided from the
 * statfs type value. For FUSE it is decided from the mount table entry found by the descriptor's
 * device numbers.
 */
#include "platform/posix_operations.hpp"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/mount_info.hpp"
#include "platform/posix.hpp"

namespace kestrune {
namespace {

// These are compared with statfs's f_type as integers, each named for its filesystem.
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kNtfs3Magic = 0x7366746e;
constexpr long kFuseMagic = 0x65735546;

bool isKernelVfat(int fd) {
  struct statfs info {};
  if (posix::retryEINTR([&] { return ::fstatfs(fd, &info); }) != 0) return false;
  // The integer type of f_type varies between platforms, so both sides are compared as long.
  return static_cast<long>(info.f_type) == kMsdosMagic;
}

// The filesystem type of a FUSE mount, from the mount table, by the descriptor's device.
std::string fuseType(int fd) {
  struct stat status {};
  // st_dev is split into major and minor to find the mount in the table. Any failure gives an
  // empty string, which is not a type livePosixModeSupport lists, so the mount counts as
  // supporting modes.
  if (::fstat(fd, &status) != 0) return {};
  const auto table = MountInfo::readTable();
  if (!table) return {};
  const auto mount = MountInfo::findDevice(*table, major(status.st_dev), minor(status.st_dev));
  return mount ? mount->fileSystemType : std::string();
}

}  // namespace

POSIXOperations::POSIXOperations(Write write_, Fsync fsync_, Close close_, Unlinkat unlinkat_, Renameat2 renameat2_)
    : write(std::move(write_)),
      fsync(std::move(fsync_)),
      close(std::move(close_)),
      unlinkat(std::move(unlinkat_)),
      renameat2(std::move(renameat2_)) {}

POSIXOperations POSIXOperations::live() {
  return POSIXOperations(
      [](int fd, const void* bytes, std::int64_t count) -> std::int64_t {
        // The result is passed through unchanged: the byte count, or -1 with errno set.
        return ::write(fd, bytes, static_cast<std::size_t>(count));
      },
      [](int fd) -> std::int32_t { return ::fsync(fd); }, [](int fd) -> std::int32_t { return ::close(fd); },
      [](int dirfd, const std::string& name, std::int32_t flags) -> std::int32_t {
        return ::unlinkat(dirfd, name.c_str(), flags);
      },
      [](int fromDirfd, const std::string& from, int toDirfd, const std::string& to,
         std::uint32_t flags) -> std::int32_t {
        unsigned int native = 0;
        // Only these two bits are mapped; any other bit in flags is not passed on.
        if ((flags & kRenameExclusive) != 0) native |= RENAME_NOREPLACE;
        if ((flags & kRenameSwap) != 0) native |= RENAME_EXCHANGE;
        return ::renameat2(fromDirfd, from.c_str(), toDirfd, to.c_str(), native);
      });
}

std::int32_t POSIXOperations::liveSetExtendedACL(int fd, acl_t acl) {
  if (::acl_set_fd(fd, acl) != 0) return -1;
  // A folder's default list is inherited as the new file's access list; setting a minimal list
  // drops it, and removing both attributes makes sure nothing is left whatever the kernel kept.
  for (const char* attribute : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // ENODATA means the attribute was already absent, which is the state wanted, so it is not a
    // failure.
    if (::fremovexattr(fd, attribute) != 0 && errno != ENODATA) return -1;
  }
  return 0;
}

std::int64_t POSIXOperations::liveExtendedSecuritySupport(int fd) {
  // Only ENOTSUP and EOPNOTSUPP mean no support. Any other failure, such as a file with no access
  // list (ENODATA), still counts as supported.
  if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    return 0;
  }
  return 1;
}

std::int32_t POSIXOperations::liveDirectoryStatus(int fd, struct stat* status) { return ::fstat(fd, status); }

std::int32_t POSIXOperations::liveDescriptorFlags(int fd, std::int32_t command) { return ::fcntl(fd, command); }

std::int32_t POSIXOperations::liveSetFileFlags(int fd, std::uint32_t flags) {
  const bool hidden = (flags & kHiddenFlag) != 0;
  // Only kernel vfat keeps the hidden attribute. Elsewhere, clearing it succeeds without doing
  // anything, and setting it fails with ENOTSUP.
  if (!isKernelVfat(fd)) {
    if (!hidden) return 0;  // nothing else can be hidden by a flag here
    errno = ENOTSUP;
    return -1;
  }
  std::uint32_t attributes = 0;
  if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) return -1;
  // Every other attribute bit is kept as read; only ATTR_HIDDEN is set or cleared.
  const std::uint32_t wanted = hidden ? (attributes | ATTR_HIDDEN) : (attributes & ~std::uint32_t{ATTR_HIDDEN});
  // The set call is skipped when the attribute already has the wanted value.
  if (wanted == attributes) return 0;
  return ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &wanted);
}

std::int32_t POSIXOperations::liveChangeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }

std::int64_t POSIXOperations::livePosixModeSupport(int fd) {
  struct statfs info {};
  // The result is -1 when statfs fails, 0 for the FAT, exFAT and NTFS types, and 1 otherwise.
  if (posix::retryEINTR([&] { return ::fstatfs(fd, &info); }) != 0) return -1;
  const long type = static_cast<long>(info.f_type);
  if (type == kMsdosMagic || type == kExfatMagic || type == kNtfsMagic || type == kNtfs3Magic) return 0;
  if (type == kFuseMagic) {
    // Block-device FUSE filesystems in practice are exFAT and NTFS drivers.
    const std::string fstype = fuseType(fd);
    // A FUSE mount whose type is missing from the table, or is not in this list, falls through to
    // 1.
    if (fstype == "fuseblk" || fstype == "fuse.exfat" || fstype == "fuse.ntfs-3g" || fstype == "fuse.ntfs" ||
        fstype == "fuseblk.exfat") {
      return 0;
    }
  }
  return 1;
}

std::int64_t POSIXOperations::liveFileFlags(int fd) {
  // A filesystem other than kernel vfat reports no flags (0); this is not an error.
  if (!isKernelVfat(fd)) return 0;
  std::uint32_t attributes = 0;
  if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) return -1;
  // Only the hidden attribute is reported; other FAT attribute bits are dropped.
  return (attributes & ATTR_HIDDEN) != 0 ? kHiddenFlag : 0;
}

std::int32_t POSIXOperations::liveStartWriteback(int fd, std::int64_t offset, std::int64_t count) {
  // SYNC_FILE_RANGE_WRITE starts writeback of the range without waiting for it to finish; a count
  // of 0 reaches to the end of the file.
  return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

}  // namespace kestrune
