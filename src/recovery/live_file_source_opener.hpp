#pragma once
// Protective copies as sources: the package reader plugged into the file-source opener below.

#include <memory>

#include "disk/file_source_opener.hpp"
#include "disk/live_authorized_device_opener.hpp"

namespace kestrune {

class LiveProtectiveCopyOpening final : public ProtectiveCopyOpening {
 public:
  std::expected<PackageFacts, SourceOpenError> inspect(const std::filesystem::path& packageURL) const override;
  std::expected<OpenedPackage, SourceOpenError> openReader(const std::filesystem::path& packageURL) const override;
  SourceOpenError notAPackage() const override;
};

// The opener the application holds: cards through the helper, images and copies as files.
std::shared_ptr<LiveAuthorizedDeviceOpener> makeLiveAuthorizedDeviceOpener();

}  // namespace kestrune
