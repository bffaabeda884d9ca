/*
 * Opens protective copy packages for the file-source opener. inspect reads a package's facts, and
 * openReader also makes a reader. Both turn package errors into a PackageOpenError carrying the
 * error's description, and each call opens the package afresh.
 */
#include "recovery/live_file_source_opener.hpp"

#include "recovery/protective_copy_package.hpp"

namespace kestrune {

namespace {

// Keeps the original error beside its text, so callers can still tell which case it was.
SourceOpenError packageError(const ProtectiveCopyError& error) { return PackageOpenError{error.description(), error}; }

ProtectiveCopyOpening::PackageFacts factsOf(const ProtectiveCopyPackage& package) {
  // The map is taken once, so the summary and the copy pass both come from the same map.
  const ProtectiveCopyMap map = package.currentMap();
  return ProtectiveCopyOpening::PackageFacts{.copyID = package.manifest().copyID,
                                             .sourceMediaName = package.manifest().sourceMediaName,
                                             .sourceSizeBytes = package.manifest().sourceSizeBytes,
                                             .summary = map.summary(),
                                             .copyPass = map.copyPass};
}

}  // namespace

std::expected<ProtectiveCopyOpening::PackageFacts, SourceOpenError> LiveProtectiveCopyOpening::inspect(
    const std::filesystem::path& packageURL) const {
  auto package = ProtectiveCopyPackage::open(packageURL);
  if (!package) return std::unexpected(packageError(package.error()));
  return factsOf(**package);
}

std::expected<ProtectiveCopyOpening::OpenedPackage, SourceOpenError> LiveProtectiveCopyOpening::openReader(
    const std::filesystem::path& packageURL) const {
  auto package = ProtectiveCopyPackage::open(packageURL);
  if (!package) return std::unexpected(packageError(package.error()));
  // The reader and the facts both come from the package opened just above.
  auto reader = (*package)->makeReader();
  if (!reader) return std::unexpected(packageError(reader.error()));
  return OpenedPackage{factsOf(**package), std::move(*reader)};
}

SourceOpenError LiveProtectiveCopyOpening::notAPackage() const {
  return packageError(ProtectiveCopyError::NotAPackage{});
}

std::shared_ptr<LiveAuthorizedDeviceOpener> makeLiveAuthorizedDeviceOpener() {
  return std::make_shared<LiveAuthorizedDeviceOpener>(std::make_shared<LiveProtectiveCopyOpening>());
}

}  // namespace kestrune
