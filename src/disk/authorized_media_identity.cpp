/*
 * Checks that a descriptor handed back for a chosen card really is that card, and builds the
 * identity record that later checks compare against. resolve sends file sources to
 * FileSourceOpener. For cards it first asks the inspector for a snapshot, which also marks the
 * descriptor close-on-exec, then checks the snapshot's flags, device numbers and kernel name
 * against the expected disk. Last it checks the topology provider's record and physical store for
 * identity, size and UUID. DeviceInspectionOperations::live supplies the system calls the live
 * inspector makes, and each failed check becomes an AuthorizedMediaIdentityError whose description
 * gives the user's text.
 */
#include "disk/authorized_media_identity.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "disk/file_source_opener.hpp"
#include "disk/mount_table.hpp"
#include "disk/physical_store_resolver.hpp"
#include "platform/l10n.hpp"
#include "platform/posix.hpp"

namespace kestrune {

namespace {

// Shared text for every error case without a branch of its own in description, such as device,
// path, size or UUID changes and refused topology.
constexpr std::string_view kChangedText =
    "The card changed while permission was being granted. Reconnect it and try again.";

// The whole-disk name of a device path: "/dev/" and a canonical whole-disk name, nothing else.
std::optional<std::string> normalizedBSDName(std::string_view path) {
  constexpr std::string_view prefix = "/dev/";
  // A path outside /dev/ yields no value, and so does any name isWholeDisk refuses; resolve then
  // reports DescriptorPathChanged.
  if (!path.starts_with(prefix)) return std::nullopt;
  const auto name = path.substr(prefix.size());
  if (!BSDDeviceIdentifier::isWholeDisk(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string AuthorizedMediaIdentityError::description() const {
  using E = AuthorizedMediaIdentityError;
  // Overloaded tries the specific lambdas first; the generic one takes every remaining case. The
  // two file-source texts go through L10n::string with the model table.
  return std::visit(
      Overloaded{
          [](const E::DescriptorInspectionFailed&) {
            return std::string("The authorized card descriptor could not be verified.");
          },
          [](const E::DescriptorNotReadOnly&) {
            return std::string("The card was not opened read-only, so the operation was stopped.");
          },
          [](const E::CloseOnExecUnavailable&) {
            return std::string("The card descriptor could not be secured against child-process inheritance.");
          },
          [](const E::FileSourceChanged&) {
            return L10n::string("The image or copy changed on disk. Open it again to continue.", L10n::Table::model);
          },
          [](const E::FileSourceDriveUnidentified&) {
            return L10n::string("The drive holding this image could not be identified, so it was not opened.",
                                L10n::Table::model);
          },
          [](const auto&) { return std::string(kChangedText); },
      },
      value());
}

// Each field wraps its call directly; only the two ioctls are retried on EINTR through
// posix::retryEINTR, while fcntl, fstat and lstat run once.
DeviceInspectionOperations DeviceInspectionOperations::live() {
  DeviceInspectionOperations operations;
  operations.getFlags = [](int fd, int command) { return ::fcntl(fd, command); };
  operations.setDescriptorFlags = [](int fd, int flags) { return ::fcntl(fd, F_SETFD, flags); };
  operations.fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); };
  operations.lstat = [](const std::string& path, struct stat* status) { return ::lstat(path.c_str(), status); };
  operations.blockDeviceSize = [](int fd, std::uint64_t* size) {
    return posix::retryEINTR([&] { return ::ioctl(fd, BLKGETSIZE64, size); });
  };
  operations.diskSequence = [](int fd, std::uint64_t* sequence) {
    return posix::retryEINTR([&] { return ::ioctl(fd, BLKGETDISKSEQ, sequence); });
  };
  // The kernel name lookup is taken from the mount operations' blockDeviceName, so one lookup
  // serves both.
  operations.kernelName = MountOperations::live().blockDeviceName;
  return operations;
}

std::expected<DeviceDescriptorSnapshot, AuthorizedMediaIdentityError> LiveDeviceDescriptorInspector::secureSnapshot(
    int fd, const std::string& expectedPath) const {
  using E = AuthorizedMediaIdentityError;
  // Status flags come first because they decide whether the descriptor is fit to inspect at all; a
  // failed fcntl carries its errno.
  const int statusFlags = operations_.getFlags(fd, F_GETFL);
  if (statusFlags < 0) return std::unexpected(E::DescriptorInspectionFailed{errno});
  // A path-only descriptor reads nothing and proves nothing about the medium.
  if ((statusFlags & O_PATH) != 0) return std::unexpected(E::DescriptorInspectionFailed{EBADF});
  // O_ACCMODE isolates the access mode, so O_RDWR and O_WRONLY descriptors are refused here.
  if ((statusFlags & O_ACCMODE) != O_RDONLY) return std::unexpected(E::DescriptorNotReadOnly{});

  const int before = operations_.getFlags(fd, F_GETFD);
  // FD_CLOEXEC is added to the existing descriptor flags rather than replacing them, before any
  // further inspection.
  if (before < 0 || operations_.setDescriptorFlags(fd, before | FD_CLOEXEC) < 0) {
    return std::unexpected(E::CloseOnExecUnavailable{});
  }
  // The flags are read back, so a set call that reported success without taking effect is still
  // caught.
  const int descriptorFlags = operations_.getFlags(fd, F_GETFD);
  if (descriptorFlags < 0 || (descriptorFlags & FD_CLOEXEC) == 0) return std::unexpected(E::CloseOnExecUnavailable{});

  struct stat own {};
  // fstat describes the opened object, while lstat describes what the path names now without
  // following a final link; resolve compares the two device numbers.
  if (operations_.fstat(fd, &own) != 0) return std::unexpected(E::DescriptorInspectionFailed{errno});
  struct stat path {};
  if (operations_.lstat(expectedPath, &path) != 0) return std::unexpected(E::DescriptorInspectionFailed{errno});

  DeviceDescriptorSnapshot snapshot;
  snapshot.statusFlags = statusFlags;
  snapshot.descriptorFlags = descriptorFlags;
  snapshot.deviceNumber = static_cast<std::uint64_t>(own.st_rdev);
  snapshot.pathDeviceNumber = static_cast<std::uint64_t>(path.st_rdev);
  snapshot.isBlockDevice = S_ISBLK(own.st_mode);
  snapshot.pathIsBlockDevice = S_ISBLK(path.st_mode);
  snapshot.descriptorPath = expectedPath;
  // Kernel name, size and sequence are sought only for block devices. A failed ioctl leaves its
  // field empty for resolve to judge, and a zero sequence counts as none.
  if (snapshot.isBlockDevice) {
    snapshot.kernelName = operations_.kernelName(::major(own.st_rdev), ::minor(own.st_rdev));
    std::uint64_t size = 0;
    if (operations_.blockDeviceSize(fd, &size) == 0) snapshot.sizeBytes = size;
    std::uint64_t sequence = 0;
    if (operations_.diskSequence(fd, &sequence) == 0 && sequence != 0) snapshot.diskSequence = sequence;
  }
  return snapshot;
}

AuthorizedMediaIdentityResolver::AuthorizedMediaIdentityResolver(
    std::shared_ptr<const DeviceDescriptorInspecting> inspector,
    std::shared_ptr<const DiskTopologyProviding> topologyProvider)
    : inspector_(std::move(inspector)), topologyProvider_(std::move(topologyProvider)) {}

AuthorizedMediaIdentityResolver AuthorizedMediaIdentityResolver::standard() {
  return AuthorizedMediaIdentityResolver(std::make_shared<LiveDeviceDescriptorInspector>(),
                                         std::make_shared<DiskutilTopologyProvider>(10.0));
}

std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> AuthorizedMediaIdentityResolver::resolve(
    int fd, const RemovableDisk& expected) const {
  using E = AuthorizedMediaIdentityError;
  // File sources take a separate path: FileSourceOpener checks them with the live mount source and
  // the same topology provider.
  if (expected.fileSource) {
    const FileSourceOpener opener{topologyProvider_, FileSourceOpener::liveMountSource()};
    return opener.resolveIdentity(fd, expected);
  }

  auto snapshot = inspector_->secureSnapshot(fd, expected.devicePath);
  if (!snapshot) return std::unexpected(snapshot.error());
  // These repeat checks the live inspector already makes, so that any DeviceDescriptorInspecting
  // is held to the same rules.
  if ((snapshot->statusFlags & O_ACCMODE) != O_RDONLY) return std::unexpected(E::DescriptorNotReadOnly{});
  if ((snapshot->descriptorFlags & FD_CLOEXEC) == 0) return std::unexpected(E::CloseOnExecUnavailable{});
  if (!snapshot->isBlockDevice || !snapshot->pathIsBlockDevice) return std::unexpected(E::NotBlockDevice{});
  // The descriptor's st_rdev must equal that of the path as it stands now; a different device
  // behind the same name is refused.
  if (snapshot->deviceNumber != snapshot->pathDeviceNumber) return std::unexpected(E::DescriptorDeviceChanged{});

  const auto expectedName = normalizedBSDName(expected.devicePath);
  const auto actualName = normalizedBSDName(snapshot->descriptorPath);
  // Four names must all equal expected.id: the expected path's name, the snapshot path's name and
  // the kernel name for the descriptor's device number. Example: id "sdb" with path "/dev/sdb"
  // passes only if the kernel also names the device "sdb"; a kernel name "sdc" fails although both
  // paths match.
  if (!expectedName || !actualName || *expectedName != expected.id || *actualName != expected.id ||
      snapshot->kernelName != expected.id) {
    return std::unexpected(E::DescriptorPathChanged{expected.devicePath, snapshot->descriptorPath});
  }
  // The kernel gives the next card in the same reader the same name but a new sequence number.
  if (expected.diskSequence && snapshot->diskSequence != expected.diskSequence) {
    // No expected sequence skips the check; an expected one must match, and a snapshot without a
    // sequence fails it.
    return std::unexpected(E::DescriptorDeviceChanged{});
  }

  const auto record = topologyProvider_->diskInfo(snapshot->descriptorPath);
  const PhysicalStoreResolver storeResolver{topologyProvider_};
  const auto stores = storeResolver.resolve(snapshot->descriptorPath, std::nullopt, {});
  // Both the record and the physical stores are fetched before either is checked; either one
  // missing gives TopologyUnavailable.
  if (!record || !stores) return std::unexpected(E::TopologyUnavailable{});
  // The record must name expected.id, be a whole disk with physical backing, and resolve to
  // exactly one physical store that is the disk itself; anything else is refused.
  if (record->deviceIdentifier != expected.id || !record->isWholeDisk ||
      record->backing != DiskTopologyRecord::Backing::physical || stores->size() != 1 ||
      stores->begin()->rawValue() != expected.id) {
    return std::unexpected(E::SourceNotSinglePhysicalWholeDisk{});
  }
  // An expected size of zero skips this check; a record with no size fails it, since an empty
  // optional never equals a nonzero size.
  if (expected.sizeBytes != 0 && record->sizeBytes != expected.sizeBytes) {
    return std::unexpected(E::SourceSizeChanged{expected.sizeBytes, record->sizeBytes});
  }
  // What the kernel reports for the open descriptor must agree with the listing: it is what
  // the reader will be bounded by.
  const std::uint64_t reportedSize = record->sizeBytes.value_or(expected.sizeBytes);
  // The kernel size must exist. It is compared with the record's size, or the expected size when
  // the record has none, and a zero there skips the comparison. Example: a listing of 32000000000
  // against a kernel size of 31999000000 fails, reporting both values.
  if (!snapshot->sizeBytes || (reportedSize != 0 && *snapshot->sizeBytes != reportedSize)) {
    return std::unexpected(E::SourceSizeChanged{reportedSize, snapshot->sizeBytes});
  }
  // Checked only when a UUID was expected; a record lacking one then fails.
  if (expected.mediaUUID && record->mediaUUID != expected.mediaUUID) {
    return std::unexpected(E::SourceUUIDChanged{});
  }

  // Device number and size come from the kernel's view of the open descriptor, so a later re-check
  // compares what the reader is actually bounded by.
  return AuthorizedMediaIdentity{.physicalStore = *stores->begin(),
                                 .rawBSDName = expected.id,
                                 .descriptorDevice = snapshot->deviceNumber,
                                 .sizeBytes = *snapshot->sizeBytes,
                                 .mediaUUID = record->mediaUUID,
                                 .fileBacked = std::nullopt,
                                 .diskSequence = snapshot->diskSequence};
}

}  // namespace kestrune
