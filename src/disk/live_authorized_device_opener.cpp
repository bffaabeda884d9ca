/*
 * Sends a source without a file source through the authorization path, and builds a fresh
 * FileSourceOpener on each call for any file source.
 */
#include "disk/live_authorized_device_opener.hpp"

namespace kestrune {

std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> LiveAuthorizedDeviceOpener::open(
    const RemovableDisk& disk) const {
  if (!disk.fileSource) return AuthorizedDevice::open(disk, AuthorizedMediaIdentityResolver::standard());
  const FileSourceOpener opener{std::make_shared<DiskutilTopologyProvider>(10.0), FileSourceOpener::liveMountSource()};
  return opener.open(disk, packages_.get());
}

}  // namespace kestrune
