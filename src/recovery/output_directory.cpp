/*
 * Opens the folder that recovery writes into, below a destination folder already pinned by a
 * descriptor. The subpath is split and every part is checked before any folder is touched.
 * openOutputDirectory then walks the parts one at a time, using openat and mkdirat relative to the
 * last opened descriptor. At each step it checks that it reached a real folder on the
 * destination's device, by the expected name. The destination's identity is verified before and
 * after the walk, and cancellation is checked between steps.
 */
#include "recovery/output_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix.hpp"

namespace kestrune::RecoveryWriter {
namespace {

bool isValidComponent(std::string_view component) {
  // Allows only letters, digits, underscore and hyphen, at most kMaximumComponentBytes long. With
  // no dot allowed, a part can never step out of its parent.
  if (component.empty() || component.size() > kMaximumComponentBytes || component == "." || component == "..") {
    return false;
  }
  return std::all_of(component.begin(), component.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::expected<void, WriteError> verifyDestinationIdentity(const DestinationDirectoryFD& directory) {
  // A reader set on the descriptor takes the place of reading the identity from the system.
  const auto reread = directory.identityReader() ? directory.identityReader()(directory.fd())
                                                 : DestinationDirectoryFD::readIdentity(directory.fd());
  // A reread that fails counts as a change, the same as a different identity.
  if (!reread || *reread != directory.identity()) return std::unexpected(WriteError::DestinationIdentityChanged{});
  return {};
}

std::expected<std::vector<std::string>, WriteError> validatedSubpathComponents(std::string_view subpath) {
  std::vector<std::string> components;
  // An empty subpath means the destination itself, so there are no parts.
  if (subpath.empty()) return components;
  // A leading slash would make the path absolute, and a trailing one would leave an empty last
  // part. A NUL would cut the name short in the system calls.
  if (subpath.front() == '/' || subpath.back() == '/' || subpath.find('\0') != std::string_view::npos) {
    return std::unexpected(WriteError::InvalidSubdirectory{});
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = subpath.find('/', start);
    const std::string_view component =
        subpath.substr(start, slash == std::string_view::npos ? subpath.npos : slash - start);
    // Example: "raw/jpeg" gives the parts "raw" and "jpeg", while "raw//jpeg" yields an empty part
    // and is refused.
    if (!isValidComponent(component)) return std::unexpected(WriteError::InvalidSubdirectory{});
    components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

// Looks up the name in the parent without following links and checks that it names the folder
// already opened, with the same device and inode. This catches a name swapped for a link or for
// another folder between the open and the check.
bool exactDirectoryEntry(const std::string& name, const struct stat& status, int parentFD) {
  struct stat entry {};
  if (posix::retryEINTR([&] { return ::fstatat(parentFD, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return false;
  }
  return S_ISDIR(entry.st_mode) && entry.st_dev == status.st_dev && entry.st_ino == status.st_ino;
}

WriteResult<std::shared_ptr<OutputDirectory>> openOutputDirectory(std::string_view relativeSubpath,
                                                                  const ValidatedRecoveryDestination& destination,
                                                                  const IsCancelled& isCancelled,
                                                                  const POSIXOperations& operations) {
  const auto& pinned = destination.directory();
  if (!pinned) return std::unexpected(WriteError::DestinationIdentityChanged{});
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{0});
  if (auto verified = verifyDestinationIdentity(*pinned); !verified) return std::unexpected(verified.error());
  auto components = validatedSubpathComponents(relativeSubpath);
  if (!components) return std::unexpected(components.error());
  if (isCancelled()) return std::unexpected(WriteError::Cancelled{0});
  const std::filesystem::path& canonical = destination.identity().canonicalURL;
  // With no parts, the result is the pinned descriptor itself, passed with false where the walk
  // below passes true for a descriptor it opened.
  if (components->empty()) return std::make_shared<OutputDirectory>(pinned->fd(), canonical, false);

  int current = pinned->fd();
  // The pinned descriptor belongs to the destination. ownsCurrent stays false for it, so
  // closeCurrent never closes it.
  bool ownsCurrent = false;
  std::filesystem::path display = canonical;
  const auto closeCurrent = [&] {
    if (ownsCurrent) operations.close(current);
    ownsCurrent = false;
  };
  const auto failWith = [&](int opened, WriteError error) -> WriteResult<std::shared_ptr<OutputDirectory>> {
    if (opened >= 0) operations.close(opened);
    closeCurrent();
    return std::unexpected(std::move(error));
  };
  constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
  for (const std::string& component : *components) {
    if (isCancelled()) return failWith(-1, WriteError::Cancelled{0});
    bool created = false;
    // Neither call is repeated on EINTR: a repeat could act on a folder someone else just put there.
    int opened = ::openat(current, component.c_str(), kOpenFlags);
    if (opened < 0) {
      if (errno != ENOENT) return failWith(-1, WriteError::SubdirectoryOpenFailed{errno});
      if (isCancelled()) return failWith(-1, WriteError::Cancelled{0});
      // An EEXIST here is not an error, since the folder may have been made between the failed
      // open and now. The second openat then opens it, and it is checked like any other.
      if (::mkdirat(current, component.c_str(), 0700) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return failWith(-1, WriteError::SubdirectoryCreateFailed{errno});
      }
      opened = ::openat(current, component.c_str(), kOpenFlags);
      if (opened < 0) return failWith(-1, WriteError::SubdirectoryOpenFailed{errno});
    }
    struct stat status {};
    errno = 0;
    if (operations.directoryStatus(opened, &status) != 0) {
      return failWith(opened, WriteError::SubdirectoryOpenFailed{errno != 0 ? errno : EIO});
    }
    if (!S_ISDIR(status.st_mode)) return failWith(opened, WriteError::SubdirectoryOpenFailed{ENOTDIR});
    // Every part must be on the destination's device, so the walk cannot cross into another
    // mounted file system.
    if (static_cast<std::uint64_t>(status.st_dev) != destination.identity().directoryIdentity.device) {
      return failWith(opened, WriteError::SubdirectoryOnDifferentDevice{});
    }
    if (!exactDirectoryEntry(component, status, current)) {
      return failWith(opened, WriteError::SubdirectoryOpenFailed{ESTALE});
    }
    errno = 0;
    const std::int32_t statusFlags = operations.descriptorFlags(opened, F_GETFL);
    // Each flag read clears errno first and falls back to ESTALE, so a failure always carries a
    // nonzero code. The status-flag code wins when both reads fail.
    const int statusCode = statusFlags < 0 ? (errno != 0 ? errno : ESTALE) : 0;
    errno = 0;
    const std::int32_t descriptorFlags = operations.descriptorFlags(opened, F_GETFD);
    const int descriptorCode = descriptorFlags < 0 ? (errno != 0 ? errno : ESTALE) : 0;
    if (statusFlags < 0 || descriptorFlags < 0) {
      return failWith(opened, WriteError::SubdirectoryOpenFailed{statusCode != 0 ? statusCode : descriptorCode});
    }
    // The folder is accepted only when it was opened read-only and close-on-exec, as kOpenFlags
    // asked.
    if ((statusFlags & O_ACCMODE) != O_RDONLY || (descriptorFlags & FD_CLOEXEC) == 0) {
      return failWith(opened, WriteError::SubdirectoryOpenFailed{ESTALE});
    }
    // A folder that was just made is recorded durably by flushing its parent, which is still the
    // current descriptor at this point.
    if (created && posix::retryEINTR([&] { return operations.fsync(current); }) != 0) {
      return failWith(opened, WriteError::SynchronizeFailed{errno != 0 ? errno : EIO});
    }
    // The step's checks have passed, so the previous descriptor is closed if this walk opened it,
    // and the new one becomes current.
    closeCurrent();
    current = opened;
    ownsCurrent = true;
    display /= component;
  }
  // The identity is checked again after the walk, which can take time, so a destination replaced
  // in the meantime still fails.
  if (auto verified = verifyDestinationIdentity(*pinned); !verified) return failWith(-1, verified.error());
  if (isCancelled()) return failWith(-1, WriteError::Cancelled{0});
  // The last opened descriptor is handed over still open, with display naming the path built from
  // the canonical folder and the parts.
  return std::make_shared<OutputDirectory>(current, display, true);
}

}  // namespace kestrune::RecoveryWriter
