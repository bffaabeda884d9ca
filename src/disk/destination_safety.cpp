/*
 * Opens a requested folder as a read-only directory descriptor, walking from the root one
 * component at a time without following links. It then finds the mount that folder sits on and the
 * physical stores behind that mount, rereading the folder's identity around each step so that a
 * swapped folder is refused. FileBackedDestinationRule refuses folders inside a file-backed source
 * in three ways: by path, by filesystem-relative path on the same device, and by walking the
 * descriptor's parents. DestinationFolderSafety folds these checks into a yes or no, while
 * LiveRecoveryDestinationPreparer returns typed errors, runs the caller's write probe and rechecks
 * the validity callback between steps. The pinned descriptor travels inside
 * ResolvedRecoveryDestination into the validated result.
 */
#include "disk/destination_safety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "disk/physical_store_resolver.hpp"
#include "platform/ascii_case.hpp"
#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune {

namespace {

using E = DestinationSafetyError;

// Rereads the open descriptor's identity with the directory's own reader and compares it to the
// identity captured at opening; a read error passes through unchanged.
std::expected<void, E> identityUnchanged(const DestinationDirectoryFD& directory) {
  auto now = directory.identityReader()(directory.fd());
  if (!now) return std::unexpected(now.error());
  if (*now != directory.identity()) return std::unexpected(E::DirectoryIdentityChanged{});
  return {};
}

}  // namespace

std::expected<DestinationMountIdentity, DestinationSafetyError> mountIdentity(const DestinationDirectoryFD& directory,
                                                                              const MountOperations& operations) {
  // The identity is read before and after the mount lookup, so the returned source, mount point
  // and root belong to the folder that was pinned; either mismatch yields
  // DirectoryIdentityChanged.
  auto first = directory.identityReader()(directory.fd());
  if (!first) return std::unexpected(first.error());
  if (*first != directory.identity()) return std::unexpected(E::DirectoryIdentityChanged{});
  const auto entry = mountEntryOfDescriptor(directory.fd(), operations);
  if (!entry) return std::unexpected(E::MountIdentityUnavailable{});
  // A filesystem not backed by a block device keeps the table's own name ("tmpfs",
  // "server:/share"); it can never be resolved to a physical disk.
  const auto source = mountSourceOfDescriptor(directory.fd(), operations).value_or(entry->source);
  // An empty source or a mount point that is not absolute leaves nothing to resolve, so both are
  // refused as unavailable rather than guessed.
  if (source.empty() || !entry->mountPoint.starts_with('/')) return std::unexpected(E::MountIdentityUnavailable{});
  auto second = directory.identityReader()(directory.fd());
  if (!second) return std::unexpected(second.error());
  if (*second != *first) return std::unexpected(E::DirectoryIdentityChanged{});
  return DestinationMountIdentity{source, entry->mountPoint, entry->root};
}

std::expected<std::shared_ptr<DestinationDirectoryFD>, DestinationSafetyError>
LiveDestinationDirectoryOpener::openReadOnlyPinnedDirectory(const std::filesystem::path& url) const {
  const std::string path = url.string();
  // Only absolute paths are accepted, and a path holding an embedded NUL is refused outright.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return std::unexpected(E::InvalidURL{});
  }
  // Linux has no alias files; a symbolic link in the chosen spot fails the component walk.
  const auto parts = MountTable::pathPieces(path);
  for (auto part : parts) {
    // Dot components are refused rather than collapsed, so the walk below opens exactly the
    // folders named and the canonical path matches them; an empty piece fails too.
    if (part.empty() || part == "." || part == "..") return std::unexpected(E::PathResolutionFailed{});
  }
  std::string canonical;
  for (auto part : parts) {
    canonical += '/';
    canonical += part;
  }
  // With no pieces the loop builds nothing, so the canonical path falls back to the root.
  if (canonical.empty()) canonical = "/";

  // The walk starts from a descriptor on the root; each openat below resolves one name relative to
  // the previous folder, and O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder fail.
  UniqueFd current(posix::retryEINTR([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!current) return std::unexpected(E::DirectoryOpenFailed{errno});
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::string name(parts[index]);
    const int next = posix::retryEINTR(
        [&] { return ::openat(current.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC); });
    if (next < 0) {
      // Reports the zero-based index of the failing piece with errno; for pieces Volumes, Card, x,
      // a failure to open Card reports index 1.
      return std::unexpected(E::DirectoryComponentOpenFailed{static_cast<std::int64_t>(index), errno});
    }
    // reset closes the previous folder's descriptor, so only one descriptor is held at a time
    // during the walk.
    current.reset(next);
  }
  const int status = ::fcntl(current.get(), F_GETFL);
  // The finished descriptor must be plain read-only and not an O_PATH handle, which could not be
  // used for ordinary I/O.
  if (status < 0 || (status & O_ACCMODE) != O_RDONLY || (status & O_PATH) != 0) {
    return std::unexpected(E::DirectoryNotReadOnly{});
  }
  const int flags = ::fcntl(current.get(), F_GETFD);
  // Close-on-exec must already be set so the descriptor cannot leak into child processes.
  if (flags < 0 || (flags & FD_CLOEXEC) == 0) return std::unexpected(E::DirectoryCloseOnExecUnavailable{});
  auto identity = DestinationDirectoryFD::readIdentity(current.get());
  if (!identity) return std::unexpected(identity.error());
  // Ownership of the descriptor passes to the DestinationDirectoryFD, and readIdentity is stored
  // as its reader so later rereads use the same method.
  return std::make_shared<DestinationDirectoryFD>(current.release(), std::filesystem::path(canonical), *identity, true,
                                                  DestinationDirectoryFD::readIdentity);
}

DestinationIdentityResolver::DestinationIdentityResolver(
    std::shared_ptr<const DestinationDirectoryOpening> directoryOpener,
    std::shared_ptr<const DiskTopologyProviding> topologyProvider, MountOperations mountOperations)
    : directoryOpener_(std::move(directoryOpener)),
      topologyProvider_(std::move(topologyProvider)),
      mountOperations_(std::move(mountOperations)) {}

std::shared_ptr<DestinationIdentityResolver> DestinationIdentityResolver::standard() {
  return std::make_shared<DestinationIdentityResolver>(std::make_shared<LiveDestinationDirectoryOpener>(),
                                                       std::make_shared<DiskutilTopologyProvider>(10.0));
}

std::expected<ResolvedRecoveryDestination, DestinationSafetyError> DestinationIdentityResolver::resolve(
    const std::filesystem::path& requestedURL) const {
  auto directory = directoryOpener_->openReadOnlyPinnedDirectory(requestedURL);
  if (!directory) return std::unexpected(directory.error());
  const auto& pinned = **directory;
  // The identity is checked straight after opening and again after the store lookup, so a folder
  // replaced during the slow topology query is refused.
  if (auto same = identityUnchanged(pinned); !same) return std::unexpected(same.error());
  auto mount = mountIdentity(pinned, mountOperations_);
  if (!mount) return std::unexpected(mount.error());

  // Only device-backed mounts are resolved; tmpfs, network shares and any other source outside
  // /dev cannot name a physical disk.
  if (!mount->mountedFrom.starts_with("/dev/")) return std::unexpected(E::UnresolvedPhysicalStore{});
  const PhysicalStoreResolver resolver{topologyProvider_};
  // The mount source is passed a second time only when BSDDeviceIdentifier::isCanonical accepts
  // it; otherwise that argument is empty.
  auto stores = resolver.resolve(mount->mountedFrom,
                                 BSDDeviceIdentifier::isCanonical(mount->mountedFrom)
                                     ? std::optional<std::string>(mount->mountedFrom)
                                     : std::nullopt,
                                 {});
  // A failed lookup or an empty result is refused, because the card's disk can only be ruled out
  // when the stores behind the folder are known.
  if (!stores || stores->empty()) return std::unexpected(E::UnresolvedPhysicalStore{});
  if (auto same = identityUnchanged(pinned); !same) return std::unexpected(same.error());

  return ResolvedRecoveryDestination{
      .identity = DestinationIdentity{.requestedURL = requestedURL,
                                      .canonicalURL = pinned.canonicalURL(),
                                      .volumeRootURL = std::filesystem::path(mount->mountPoint),
                                      .backingPhysicalStores = std::move(*stores),
                                      .directoryIdentity = pinned.identity()},
      .directory = std::move(*directory)};
}

// Compares component by component, ignoring ASCII case, so path "/photos/card.img/x" counts as
// inside container "/Photos/Card.img"; a container with more pieces than the path never matches.
bool FileBackedDestinationRule::isSameOrInside(std::string_view path, std::string_view container) {
  const auto pathPieces = MountTable::pathPieces(path);
  const auto containerPieces = MountTable::pathPieces(container);
  // An empty container piece list never matches, so it cannot claim every path.
  if (containerPieces.empty() || pathPieces.size() < containerPieces.size()) return false;
  for (std::size_t i = 0; i < containerPieces.size(); ++i) {
    if (!equalsIgnoringASCIICase(pathPieces[i], containerPieces[i])) return false;
  }
  return true;
}

// Walks upward from the pinned folder through ".." descriptors, comparing each folder's device and
// inode with the wanted identity.
bool FileBackedDestinationRule::pinnedAncestry(int fd, const DestinationDirectoryIdentity& wanted) {
  // Opening "." gives a separate descriptor, so the walk moves without touching the caller's fd.
  UniqueFd current(posix::retryEINTR([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!current) return false;
  for (int level = 0; level < maximumAncestryLevels; ++level) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return false;
    if (static_cast<std::uint64_t>(here.st_dev) == wanted.device &&
        static_cast<std::uint64_t>(here.st_ino) == wanted.inode) {
      return true;
    }
    UniqueFd parent(
        posix::retryEINTR([&] { return ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent) return false;
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) return false;
    // A parent identical to its child means the root was reached without a match, so the folder
    // lies outside.
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;
    current = std::move(parent);
  }
  // Deeper than any real folder tree: it cannot be shown to lie outside.
  return true;
}

std::expected<void, DestinationSafetyError> FileBackedDestinationRule::check(
    const ResolvedRecoveryDestination& destination, const FileBackedSourceIdentity& source,
    const MountOperations& operations) {
  const std::string path = destination.identity.canonicalURL.string();
  // Plain path containment comes first: against the source file, then against its package when
  // there is one.
  if (isSameOrInside(path, source.canonicalPath)) return std::unexpected(E::DestinationInsideSource{});
  if (source.packagePath && isSameOrInside(path, *source.packagePath)) {
    return std::unexpected(E::DestinationInsideSource{});
  }

  // On the source's own filesystem the same folder can be reached through a bind mount under
  // another path; compare the paths within the filesystem, and refuse when they are unknown.
  if (destination.identity.directoryIdentity.device == source.device) {
    // The mount entry is read from the pinned descriptor; a missing descriptor or entry leaves the
    // relative path unknown.
    const auto entry =
        destination.directory ? mountEntryOfDescriptor(destination.directory->fd(), operations) : std::nullopt;
    const auto relative = entry ? MountTable::fileSystemRelativePath(*entry, path) : std::nullopt;
    // On the source's device any unknown path is treated as inside, including a package that has
    // no filesystem path.
    if (!relative || !source.fileSystemPath || (source.packagePath && !source.packageFileSystemPath)) {
      return std::unexpected(E::DestinationInsideSource{});
    }
    if (isSameOrInside(*relative, *source.fileSystemPath) ||
        (source.packageFileSystemPath && isSameOrInside(*relative, *source.packageFileSystemPath))) {
      return std::unexpected(E::DestinationInsideSource{});
    }
  }

  if (!source.packagePath) return {};
  struct stat package {};
  // lstat does not follow links; when the package cannot be read or is not a real directory, there
  // is no ancestor to look for and the check passes.
  if (::lstat(source.packagePath->c_str(), &package) != 0 || !S_ISDIR(package.st_mode)) return {};
  // Matching the package's device and inode among the folder's ancestors catches a folder inside
  // the package, whatever path reached it.
  if (destination.directory &&
      pinnedAncestry(destination.directory->fd(),
                     DestinationDirectoryIdentity{static_cast<std::uint64_t>(package.st_dev),
                                                  static_cast<std::uint64_t>(package.st_ino)})) {
    return std::unexpected(E::DestinationInsideSource{});
  }
  return {};
}

// The first call stores its argument under the mutex; every later call returns that stored value,
// whatever it is passed.
AuthorizedMediaIdentity LearnedSourceIdentity::settle(const AuthorizedMediaIdentity& now) {
  std::lock_guard lock(mutex_);
  if (!first_) first_ = now;
  return *first_;
}

bool DestinationFolderSafety::canCreateDirectory(const std::filesystem::path& url) const {
  // Builds a fresh standard resolver for each call.
  return canCreateDirectory(url, *DestinationIdentityResolver::standard());
}

bool DestinationFolderSafety::canCreateDirectory(const std::filesystem::path& url,
                                                 const DestinationIdentityResolving& resolver) const {
  // Missing callbacks count as doubt, and isCurrent is asked again after each blocking step so
  // that a choice gone stale meanwhile is refused.
  if (!isCurrent || !revalidateSource || !isCurrent()) return false;
  auto resolved = resolver.resolve(url);
  if (!resolved || !isCurrent()) return false;
  auto now = revalidateSource();
  if (!now || !isCurrent()) return false;
  if (!source && !learnedSource) return false;
  // A known source wins; otherwise the first revalidation seen through learnedSource becomes the
  // expected identity, so on its very first call the comparison below always matches.
  const AuthorizedMediaIdentity expected = source ? *source : learnedSource->settle(*now);
  if (*now != expected || resolved->identity.backingPhysicalStores.empty()) return false;
  if (now->fileBacked) {
    if (!FileBackedDestinationRule::check(*resolved, *now->fileBacked)) return false;
  } else if (resolved->identity.backingPhysicalStores.contains(expected.physicalStore)) {
    return false;
  }
  if (!identityUnchanged(*resolved->directory)) return false;
  // The folder is opened a second time by path and must be the same folder as the pinned one, so a
  // path that now leads elsewhere is refused.
  auto second = LiveDestinationDirectoryOpener().openReadOnlyPinnedDirectory(url);
  if (!second || !isCurrent()) return false;
  return (*second)->identity() == resolved->directory->identity();
}

LiveRecoveryDestinationPreparer::LiveRecoveryDestinationPreparer(WriteProbe writeProbe, ResolverFactory makeResolver,
                                                                 MountOperations mountOperations)
    : writeProbe_(std::move(writeProbe)),
      makeResolver_(std::move(makeResolver)),
      mountOperations_(std::move(mountOperations)) {}

LiveRecoveryDestinationPreparer::ResolverFactory LiveRecoveryDestinationPreparer::standardResolver() {
  return [] { return std::shared_ptr<const DestinationIdentityResolving>(DestinationIdentityResolver::standard()); };
}

std::expected<ValidatedRecoveryDestination, DestinationPreparationError> LiveRecoveryDestinationPreparer::prepare(
    const std::filesystem::path& requestedURL, const AuthorizedMediaIdentity& source,
    const std::function<bool()>& isValid, const SourceRevalidation& revalidateSource) const {
  // Each stage rechecks validity; a missing callback counts as invalidated.
  auto checkValidity = [&]() -> std::expected<void, DestinationPreparationError> {
    if (!isValid || !isValid()) return std::unexpected(E::OperationInvalidated{});
    return {};
  };
  // The resolver is made before the first validity check, and a null resolver is reported as an
  // unresolved physical store.
  const auto resolver = makeResolver_();
  if (auto valid = checkValidity(); !valid) return std::unexpected(valid.error());
  if (!resolver) return std::unexpected(E::UnresolvedPhysicalStore{});

  auto resolved = resolver->resolve(requestedURL);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto valid = checkValidity(); !valid) return std::unexpected(valid.error());

  // Without a revalidation callback the source cannot be confirmed, which is reported as a changed
  // source identity.
  if (!revalidateSource) return std::unexpected(E::SourceIdentityChanged{});
  auto now = revalidateSource();
  if (!now) return std::unexpected(now.error());
  if (auto valid = checkValidity(); !valid) return std::unexpected(valid.error());
  if (*now != source) return std::unexpected(E::SourceIdentityChanged{});

  if (!now->fileBacked) {
    // Collects the stores shared with the source so the error can name them; with a single source
    // store, the set holds at most that one.
    std::set<PhysicalStoreID> shared;
    for (const auto& store : resolved->identity.backingPhysicalStores) {
      if (store == now->physicalStore) shared.insert(store);
    }
    if (!shared.empty()) return std::unexpected(E::SamePhysicalStore{std::move(shared)});
  } else if (auto outside = FileBackedDestinationRule::check(*resolved, *now->fileBacked, mountOperations_); !outside) {
    return std::unexpected(outside.error());
  }

  if (auto same = identityUnchanged(*resolved->directory); !same) return std::unexpected(same.error());
  if (auto valid = checkValidity(); !valid) return std::unexpected(valid.error());
  // The write probe runs between two identity checks, so a folder swapped while the probe was
  // writing is refused.
  if (!writeProbe_ || !writeProbe_(*resolved)) return std::unexpected(E::WriteProbeFailed{});
  if (auto valid = checkValidity(); !valid) return std::unexpected(valid.error());
  if (auto same = identityUnchanged(*resolved->directory); !same) return std::unexpected(same.error());
  if (auto valid = checkValidity(); !valid) return std::unexpected(valid.error());

  return ValidatedRecoveryDestination(ValidatedRecoveryDestination::PreparerKey{}, std::move(resolved->identity),
                                      std::move(resolved->directory));
}

}  // namespace kestrune
