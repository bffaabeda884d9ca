#pragma once
// The opener the application uses for whatever source the user picked: a card through the
// authorisation helper, a disk image or protective copy as an ordinary file.

#include <expected>
#include <memory>

#include "disk/authorized_device.hpp"
#include "disk/file_source_opener.hpp"
#include "disk/removable_disk.hpp"
#include "disk/source_open_error.hpp"

namespace kestrune {

class AuthorizedDeviceOpening {
 public:
  virtual ~AuthorizedDeviceOpening() = default;
  virtual std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> open(const RemovableDisk& disk) const = 0;
};

class LiveAuthorizedDeviceOpener final : public AuthorizedDeviceOpening {
 public:
  // The package reader of protective copies lives above this layer and is handed in.
  explicit LiveAuthorizedDeviceOpener(std::shared_ptr<const ProtectiveCopyOpening> packages)
      : packages_(std::move(packages)) {}

  std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> open(const RemovableDisk& disk) const override;

 private:
  std::shared_ptr<const ProtectiveCopyOpening> packages_;
};

}  // namespace kestrune
