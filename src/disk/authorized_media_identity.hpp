#pragma once
// Proof that an open descriptor is the medium the user chose, and the record of what was
// proven. The same identity is taken again before later work and compared with the first: any
// difference means the medium changed and the work stops.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "disk/bsd_device_identifier.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "disk/removable_disk.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct FileBackedSourceIdentity {
  std::string canonicalPath;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::optional<std::string> packagePath = std::nullopt;
  // The same two paths relative to the root of their filesystem (the mount's root folder and
  // what lies below its mount point), so that a folder reached through a bind mount can still
  // be told to lie inside the source. No value when the mount table could not say.
  std::optional<std::string> fileSystemPath = std::nullopt;
  std::optional<std::string> packageFileSystemPath = std::nullopt;

  friend bool operator==(const FileBackedSourceIdentity&, const FileBackedSourceIdentity&) = default;
};

struct AuthorizedMediaIdentity {
  PhysicalStoreID physicalStore;
  std::string rawBSDName;
  std::uint64_t descriptorDevice = 0;  // st_rdev of a card, st_dev of a file source
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> mediaUUID = std::nullopt;
  std::optional<FileBackedSourceIdentity> fileBacked = std::nullopt;
  // The kernel's sequence number of the opened disk object (cards only).
  std::optional<std::uint64_t> diskSequence = std::nullopt;

  friend bool operator==(const AuthorizedMediaIdentity&, const AuthorizedMediaIdentity&) = default;
};

struct AuthorizedMediaIdentityErrorCases {
  struct DescriptorInspectionFailed {
    std::int32_t code = 0;
    friend bool operator==(const DescriptorInspectionFailed&, const DescriptorInspectionFailed&) = default;
  };
  struct DescriptorPathChanged {
    std::string expected;
    std::string actual;
    friend bool operator==(const DescriptorPathChanged&, const DescriptorPathChanged&) = default;
  };
  struct SourceSizeChanged {
    std::uint64_t expected = 0;
    std::optional<std::uint64_t> actual;
    friend bool operator==(const SourceSizeChanged&, const SourceSizeChanged&) = default;
  };
#define KESTRUNE_IDENTITY_CASE(Name)              \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };
  KESTRUNE_IDENTITY_CASE(DescriptorNotReadOnly)
  KESTRUNE_IDENTITY_CASE(CloseOnExecUnavailable)
  // Cards are read through block devices here; anything else (a regular file, a character
  // device, a socket) is refused.
  KESTRUNE_IDENTITY_CASE(NotBlockDevice)
  KESTRUNE_IDENTITY_CASE(DescriptorPathUnavailable)
  KESTRUNE_IDENTITY_CASE(DescriptorDeviceChanged)
  KESTRUNE_IDENTITY_CASE(TopologyUnavailable)
  KESTRUNE_IDENTITY_CASE(SourceNotSinglePhysicalWholeDisk)
  KESTRUNE_IDENTITY_CASE(SourceUUIDChanged)
  KESTRUNE_IDENTITY_CASE(FileSourceChanged)
  KESTRUNE_IDENTITY_CASE(FileSourceDriveUnidentified)
#undef KESTRUNE_IDENTITY_CASE

  using Base = VariantError<DescriptorInspectionFailed, DescriptorPathChanged, SourceSizeChanged, DescriptorNotReadOnly,
                            CloseOnExecUnavailable, NotBlockDevice, DescriptorPathUnavailable, DescriptorDeviceChanged,
                            TopologyUnavailable, SourceNotSinglePhysicalWholeDisk, SourceUUIDChanged, FileSourceChanged,
                            FileSourceDriveUnidentified>;
};

class AuthorizedMediaIdentityError : public AuthorizedMediaIdentityErrorCases,
                                     public AuthorizedMediaIdentityErrorCases::Base {
 public:
  using Base::Base;

  // The two file-source texts come from the "Model" table; the others are fixed.
  std::string description() const;
};

struct DeviceDescriptorSnapshot {
  std::int32_t statusFlags = 0;
  std::int32_t descriptorFlags = 0;
  std::uint64_t deviceNumber = 0;      // st_rdev of the descriptor
  std::uint64_t pathDeviceNumber = 0;  // st_rdev of the path, final link not followed
  bool isBlockDevice = false;
  bool pathIsBlockDevice = false;
  std::string descriptorPath;
  // The kernel name /sys/dev/block/M:m gives for the descriptor's device number.
  std::optional<std::string> kernelName;
  std::optional<std::uint64_t> sizeBytes;     // BLKGETSIZE64
  std::optional<std::uint64_t> diskSequence;  // BLKGETDISKSEQ

  friend bool operator==(const DeviceDescriptorSnapshot&, const DeviceDescriptorSnapshot&) = default;
};

// The system calls of the inspection, replaceable so tests can fail or misreport them.
struct DeviceInspectionOperations {
  std::function<int(int fd, int command)> getFlags;          // fcntl F_GETFL / F_GETFD
  std::function<int(int fd, int flags)> setDescriptorFlags;  // fcntl F_SETFD
  std::function<int(int fd, struct stat* status)> fstat;
  std::function<int(const std::string& path, struct stat* status)> lstat;
  // ioctl(BLKGETSIZE64) and ioctl(BLKGETDISKSEQ): 0 or -1 with errno.
  std::function<int(int fd, std::uint64_t* size)> blockDeviceSize;
  std::function<int(int fd, std::uint64_t* sequence)> diskSequence;
  std::function<std::optional<std::string>(std::uint32_t major, std::uint32_t minor)> kernelName;

  static DeviceInspectionOperations live();
};

class DeviceDescriptorInspecting {
 public:
  virtual ~DeviceDescriptorInspecting() = default;
  // Marks the descriptor close-on-exec and reports what it is; changes nothing else.
  virtual std::expected<DeviceDescriptorSnapshot, AuthorizedMediaIdentityError> secureSnapshot(
      int fd, const std::string& expectedPath) const = 0;
};

class LiveDeviceDescriptorInspector final : public DeviceDescriptorInspecting {
 public:
  explicit LiveDeviceDescriptorInspector(DeviceInspectionOperations operations = DeviceInspectionOperations::live())
      : operations_(std::move(operations)) {}

  std::expected<DeviceDescriptorSnapshot, AuthorizedMediaIdentityError> secureSnapshot(
      int fd, const std::string& expectedPath) const override;

 private:
  DeviceInspectionOperations operations_;
};

class AuthorizedMediaIdentityResolving {
 public:
  virtual ~AuthorizedMediaIdentityResolving() = default;
  virtual std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(
      int fd, const RemovableDisk& expected) const = 0;
};

class AuthorizedMediaIdentityResolver final : public AuthorizedMediaIdentityResolving {
 public:
  AuthorizedMediaIdentityResolver(std::shared_ptr<const DeviceDescriptorInspecting> inspector,
                                  std::shared_ptr<const DiskTopologyProviding> topologyProvider);

  // A live inspector and the disk utility with a 10 second limit.
  static AuthorizedMediaIdentityResolver standard();

  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(
      int fd, const RemovableDisk& expected) const override;

  const std::shared_ptr<const DeviceDescriptorInspecting>& inspector() const noexcept { return inspector_; }
  const std::shared_ptr<const DiskTopologyProviding>& topologyProvider() const noexcept { return topologyProvider_; }

 private:
  std::shared_ptr<const DeviceDescriptorInspecting> inspector_;
  std::shared_ptr<const DiskTopologyProviding> topologyProvider_;
};

}  // namespace kestrune
