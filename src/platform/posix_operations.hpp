#pragma once
// The file system calls behind the guarantees of the recovery writer and the thumbnail disk
// cache, as a table that tests can fill with substitutes that fail, are interrupted or
// misreport on demand. Every callback returns the call's own result and leaves errno as the
// call left it.

#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kestrune {

// renameat2 flags: the rename fails instead of replacing an existing entry / swaps two entries.
inline constexpr std::uint32_t kRenameExclusive = 1U << 0;  // RENAME_NOREPLACE
inline constexpr std::uint32_t kRenameSwap = 1U << 1;       // RENAME_EXCHANGE

// File flags as the writer sees them. Linux has no such flags in its stat record: the hidden
// bit stands for the FAT hidden attribute on a kernel vfat volume and reads as clear elsewhere;
// the dataless bit (a cloud placeholder whose data is not local) is never set.
inline constexpr std::uint32_t kHiddenFlag = 0x8000;
inline constexpr std::uint32_t kDatalessFlag = 0x40000000;

struct POSIXOperations {
  using Write = std::function<std::int64_t(int fd, const void* bytes, std::int64_t count)>;
  using Fsync = std::function<std::int32_t(int fd)>;
  using Close = std::function<std::int32_t(int fd)>;
  using Unlinkat = std::function<std::int32_t(int dirfd, const std::string& name, std::int32_t flags)>;
  using Renameat2 = std::function<std::int32_t(int fromDirfd, const std::string& from, int toDirfd,
                                               const std::string& to, std::uint32_t flags)>;
  using SetExtendedACL = std::function<std::int32_t(int fd, acl_t acl)>;
  using ExtendedSecuritySupport = std::function<std::int64_t(int fd)>;
  using DirectoryStatus = std::function<std::int32_t(int fd, struct stat* status)>;
  using DescriptorFlags = std::function<std::int32_t(int fd, std::int32_t command)>;
  using SetFileFlags = std::function<std::int32_t(int fd, std::uint32_t flags)>;
  using ChangeMode = std::function<std::int32_t(int fd, mode_t mode)>;
  using PosixModeSupport = std::function<std::int64_t(int fd)>;
  using FileFlags = std::function<std::int64_t(int fd)>;
  using StartWriteback = std::function<std::int32_t(int fd, std::int64_t offset, std::int64_t count)>;

  POSIXOperations(Write write, Fsync fsync, Close close, Unlinkat unlinkat, Renameat2 renameat2);

  Write write;
  Fsync fsync;
  Close close;
  Unlinkat unlinkat;
  // renameat2; flags are kRenameExclusive and kRenameSwap.
  Renameat2 renameat2;
  // Installs the list as the file's access list and removes any inherited access or default
  // list, so no entry beyond owner, group and other remains.
  SetExtendedACL setExtendedACL = liveSetExtendedACL;
  // 0 when the descriptor's filesystem keeps no access-control lists at all, 1 otherwise.
  ExtendedSecuritySupport extendedSecuritySupport = liveExtendedSecuritySupport;
  DirectoryStatus directoryStatus = liveDirectoryStatus;  // fstat
  DescriptorFlags descriptorFlags = liveDescriptorFlags;  // fcntl(F_GETFL / F_GETFD)
  SetFileFlags setFileFlags = liveSetFileFlags;
  // Linux additions: fchmod, whether the filesystem keeps POSIX modes at all (0 for FAT,
  // exFAT and NTFS, kernel or FUSE; 1 otherwise; -1 when unknown), and the flags above (-1 on
  // failure).
  ChangeMode changeMode = liveChangeMode;
  PosixModeSupport posixModeSupport = livePosixModeSupport;
  FileFlags fileFlags = liveFileFlags;
  // Starts writing a just-written range to the disk without waiting (sync_file_range), so the
  // disk works while the next piece is copied and hashed and the flush before publication has
  // little left to wait for. Only a hint: the flush stays the one that counts.
  StartWriteback startWriteback = liveStartWriteback;

  static POSIXOperations live();

  static std::int32_t liveSetExtendedACL(int fd, acl_t acl);
  static std::int64_t liveExtendedSecuritySupport(int fd);
  static std::int32_t liveDirectoryStatus(int fd, struct stat* status);
  static std::int32_t liveDescriptorFlags(int fd, std::int32_t command);
  static std::int32_t liveSetFileFlags(int fd, std::uint32_t flags);
  static std::int32_t liveChangeMode(int fd, mode_t mode);
  static std::int64_t livePosixModeSupport(int fd);
  static std::int64_t liveFileFlags(int fd);
  static std::int32_t liveStartWriteback(int fd, std::int64_t offset, std::int64_t count);
};

}  // namespace kestrune
