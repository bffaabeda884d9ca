#pragma once
// Disk images and protective copies as sources: described once when picked, opened anew and
// compared with that description every time, and pinned by device, inode and size to the
// physical disk that holds them. No consent is needed: they are ordinary files.
//
// Protective copies are read through their package, which belongs to a higher layer; it is
// handed in as a ProtectiveCopyOpening.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "disk/authorized_device.hpp"
#include "disk/authorized_media_identity.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "disk/file_source_descriptor.hpp"
#include "disk/mount_table.hpp"
#include "disk/removable_disk.hpp"
#include "disk/source_open_error.hpp"

namespace kestrune {

class ProtectiveCopyOpening {
 public:
  struct PackageFacts {
    Uuid copyID;
    std::string sourceMediaName;
    std::uint64_t sourceSizeBytes = 0;
    ProtectiveCopyConditionSummary summary;  // of the current map
    std::uint32_t copyPass = 1;
  };
  struct OpenedPackage {
    PackageFacts facts;
    std::shared_ptr<BlockReader> reader;
  };

  virtual ~ProtectiveCopyOpening() = default;
  // Opens and checks the package; its errors come back as PackageOpenError.
  virtual std::expected<PackageFacts, SourceOpenError> inspect(const std::filesystem::path& packageURL) const = 0;
  virtual std::expected<OpenedPackage, SourceOpenError> openReader(const std::filesystem::path& packageURL) const = 0;
  // The package error for a folder without "manifest.json".
  virtual SourceOpenError notAPackage() const = 0;
};

inline constexpr std::string_view kFileSourcePayloadName = "payload.kestrunedata";

// Describes a picked file or package; holds nothing open afterwards.
std::expected<FileSourceDescriptor, SourceOpenError> inspectFileSource(const std::filesystem::path& url,
                                                                       const ProtectiveCopyOpening& packages);

struct FileSourceOpener {
  // The mounted-from name ("/dev/NAME") of the filesystem holding an open descriptor.
  using MountSource = std::function<std::optional<std::string>(int fd)>;
  // The mount entry of the mount holding an open descriptor (for paths relative to the
  // filesystem); may give nothing.
  using MountEntry = std::function<std::optional<MountTableEntry>(int fd)>;

  std::shared_ptr<const DiskTopologyProviding> topologyProvider;
  MountSource mountSource;
  MountEntry mountEntry = liveMountEntry();

  static MountSource liveMountSource();
  static MountEntry liveMountEntry();

  // `packages` is needed only for protective copies; without it a copy fails as changed.
  std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> open(const RemovableDisk& disk,
                                                                      const ProtectiveCopyOpening* packages) const;

  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolveIdentity(
      int fd, const RemovableDisk& expected) const;

  // "/dev/NAME" with NAME a canonical disk name; no value for anything else.
  static std::optional<std::string> bsdName(std::string_view mountSource);
};

}  // namespace kestrune
