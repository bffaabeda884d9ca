/*
 * Describes a picked file source once, and later reopens it and proves it is still the same file
 * on an identified disk. inspectFileSource treats a real folder containing manifest.json as a
 * protective copy package and anything else as a raw image. FileSourceOpener::open reopens the
 * source from its saved descriptor. resolveIdentity then checks the open descriptor's mode and
 * file identity against that descriptor, finds the hosting disk through the mount source and the
 * topology provider, and builds the authorised identity.
 */
#include "disk/file_source_opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <variant>

#include "disk/bsd_device_identifier.hpp"
#include "disk/physical_store_resolver.hpp"
#include "disk/raw_image_source_opener.hpp"

namespace kestrune {

namespace {

using IdentityError = AuthorizedMediaIdentityError;

std::filesystem::path canonicalForm(const std::filesystem::path& url) {
  // realpath resolves symlinks against the disk. When it fails, for example because the path does
  // not exist, only a lexical normalisation is done.
  if (char* resolved = ::realpath(url.c_str(), nullptr)) {
    std::filesystem::path result(resolved);
    std::free(resolved);
    return result;
  }
  return url.lexically_normal();
}

}  // namespace

std::expected<FileSourceDescriptor, SourceOpenError> inspectFileSource(const std::filesystem::path& url,
                                                                       const ProtectiveCopyOpening& packages) {
  struct stat info {};
  // lstat does not follow links, so a symlink to a folder is not taken as a package and goes to
  // the raw image opener.
  if (::lstat(url.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    struct stat manifest {};
    if (::lstat((url / "manifest.json").c_str(), &manifest) != 0) return std::unexpected(packages.notAPackage());
    auto facts = packages.inspect(url);
    if (!facts) return std::unexpected(facts.error());
    FileSourceDescriptor descriptor{
        .url = canonicalForm(url),
        .kind = FileSourceDescriptor::ProtectiveCopy{facts->copyID, facts->sourceMediaName, facts->summary},
        .copyIsFinished = facts->copyPass > 2};
    return descriptor;
  }
  auto opened = RawImageSourceOpener::open(url);
  if (!opened) return std::unexpected(opened.error());
  FileSourceDescriptor descriptor{
      .url = opened->source.url, .kind = FileSourceDescriptor::RawImage{opened->source}, .copyIsFinished = true};
  return descriptor;
}

FileSourceOpener::MountSource FileSourceOpener::liveMountSource() {
  return [](int fd) { return mountSourceOfDescriptor(fd, MountOperations::live()); };
}

FileSourceOpener::MountEntry FileSourceOpener::liveMountEntry() {
  return [](int fd) { return mountEntryOfDescriptor(fd, MountOperations::live()); };
}

// "/dev/sdb1" gives "sdb1"; a source outside /dev/, or a name that is not canonical, gives none.
std::optional<std::string> FileSourceOpener::bsdName(std::string_view mountSource) {
  constexpr std::string_view prefix = "/dev/";
  if (!mountSource.starts_with(prefix)) return std::nullopt;
  const auto name = mountSource.substr(prefix.size());
  if (!BSDDeviceIdentifier::isCanonical(name)) return std::nullopt;
  return std::string(name);
}

std::expected<AuthorizedDevice::OpenedDevice, SourceOpenError> FileSourceOpener::open(
    const RemovableDisk& disk, const ProtectiveCopyOpening* packages) const {
  if (!disk.fileSource) return std::unexpected(IdentityError::FileSourceChanged{});
  const FileSourceDescriptor& descriptor = *disk.fileSource;
  std::shared_ptr<BlockReader> reader;
  if (const auto* image = std::get_if<FileSourceDescriptor::RawImage>(&descriptor.kind)) {
    auto opened = RawImageSourceOpener::open(image->source.url);
    if (!opened) return std::unexpected(opened.error());
    // Every saved field must match, including the inode, size and times, so an image rewritten in
    // place is refused.
    if (opened->source != image->source) return std::unexpected(IdentityError::FileSourceChanged{});
    reader = std::move(opened->reader);
  } else {
    const auto& copy = std::get<FileSourceDescriptor::ProtectiveCopy>(descriptor.kind);
    if (packages == nullptr) return std::unexpected(IdentityError::FileSourceChanged{});
    auto opened = packages->openReader(descriptor.url);
    if (!opened) return std::unexpected(opened.error());
    // A copy must keep its identifier and its recorded source size.
    if (opened->facts.copyID != copy.copyID || opened->facts.sourceSizeBytes != copy.summary.totalBytes) {
      return std::unexpected(IdentityError::FileSourceChanged{});
    }
    reader = std::move(opened->reader);
  }
  // A reader without a file descriptor cannot be checked, so it is refused.
  const auto fd = reader ? reader->fileDescriptor() : std::nullopt;
  if (!fd) return std::unexpected(IdentityError::FileSourceChanged{});
  auto identity = resolveIdentity(*fd, disk);
  if (!identity) return std::unexpected(identity.error());
  // The reader's length must equal the identity's size: the payload length for an image, the file
  // size for a copy.
  if (reader->length() != identity->sizeBytes) return std::unexpected(IdentityError::FileSourceChanged{});
  return AuthorizedDevice::OpenedDevice{std::move(reader), std::move(*identity)};
}

std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> FileSourceOpener::resolveIdentity(
    int fd, const RemovableDisk& expected) const {
  if (!expected.fileSource) return std::unexpected(IdentityError::FileSourceChanged{});
  const FileSourceDescriptor& descriptor = *expected.fileSource;

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(IdentityError::DescriptorInspectionFailed{errno});
  // A path-only descriptor cannot be read and is refused; only read-only access is accepted.
  if ((flags & O_PATH) != 0) return std::unexpected(IdentityError::DescriptorInspectionFailed{EBADF});
  if ((flags & O_ACCMODE) != O_RDONLY) return std::unexpected(IdentityError::DescriptorNotReadOnly{});
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(IdentityError::DescriptorInspectionFailed{errno});
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return std::unexpected(IdentityError::FileSourceChanged{});
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  std::string sourcePath;
  std::optional<std::string> packagePath;
  std::uint64_t size = 0;
  std::optional<std::string> mediaUUID;
  if (const auto* image = std::get_if<FileSourceDescriptor::RawImage>(&descriptor.kind)) {
    if (!RawImageSourceOpener::revalidate(fd, image->source))
      return std::unexpected(IdentityError::FileSourceChanged{});
    sourcePath = image->source.url.string();
    size = image->source.payloadLength;
  } else {
    const auto& copy = std::get<FileSourceDescriptor::ProtectiveCopy>(descriptor.kind);
    packagePath = descriptor.url.string();
    sourcePath = (descriptor.url / kFileSourcePayloadName).string();
    // The copy's payload file must be exactly the size the summary records.
    if (fileSize != copy.summary.totalBytes) return std::unexpected(IdentityError::FileSourceChanged{});
    size = fileSize;
    mediaUUID = copy.copyID.text();
  }

  struct stat named {};
  // The named path must still lead to the very file that is open (same device and inode); this
  // catches a file swapped after it was opened.
  if (::lstat(sourcePath.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != info.st_dev ||
      named.st_ino != info.st_ino) {
    return std::unexpected(IdentityError::FileSourceChanged{});
  }

  // The file's mount source leads to a kernel disk name, and the resolver turns that name into
  // physical stores; any gap leaves the drive unidentified.
  const auto source = mountSource ? mountSource(fd) : std::nullopt;
  const auto name = source ? bsdName(*source) : std::nullopt;
  if (!name || !topologyProvider) return std::unexpected(IdentityError::FileSourceDriveUnidentified{});
  const PhysicalStoreResolver resolver{topologyProvider};
  const auto stores = resolver.resolve(
      *name, BSDDeviceIdentifier::isCanonical(*name) ? std::optional<std::string>(*name) : std::nullopt, {});
  if (!stores || stores->empty()) return std::unexpected(IdentityError::FileSourceDriveUnidentified{});
  // Ordered by the disks' own order; the first is the hosting disk.
  const PhysicalStoreID& hosting = *stores->begin();

  FileBackedSourceIdentity fileBacked{.canonicalPath = sourcePath,
                                      .device = static_cast<std::uint64_t>(info.st_dev),
                                      .inode = static_cast<std::uint64_t>(info.st_ino),
                                      .size = fileSize,
                                      .packagePath = packagePath};
  // Paths relative to the file system are recorded only when the mount entry is found; otherwise
  // they stay unset.
  if (const auto entry = mountEntry ? mountEntry(fd) : std::nullopt) {
    fileBacked.fileSystemPath = MountTable::fileSystemRelativePath(*entry, sourcePath);
    if (packagePath) fileBacked.packageFileSystemPath = MountTable::fileSystemRelativePath(*entry, *packagePath);
  }
  // The raw name comes from the hosting store, and the device number from the open file.
  return AuthorizedMediaIdentity{.physicalStore = hosting,
                                 .rawBSDName = hosting.rawValue(),
                                 .descriptorDevice = static_cast<std::uint64_t>(info.st_dev),
                                 .sizeBytes = size,
                                 .mediaUUID = mediaUUID,
                                 .fileBacked = std::move(fileBacked),
                                 .diskSequence = std::nullopt};
}

}  // namespace kestrune
