#pragma once
// Whether a chosen folder may receive recovered photos, a protective copy, an exported image
// or a report: it is pinned by a read-only directory descriptor, located on its volume and the
// physical disks behind it, and refused when it lies on the card's disk, is the source file or
// lies inside the source's protective copy. Writers then work only through the pinned
// descriptor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "disk/authorized_media_identity.hpp"
#include "disk/destination_records.hpp"
#include "disk/diskutil_topology_provider.hpp"
#include "disk/mount_table.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

struct DestinationMountIdentity {
  std::string mountedFrom;     // "/dev/NAME" of the block device behind the filesystem
  std::string mountPoint;      // absolute
  std::string fileSystemRoot;  // the folder of the filesystem the mount shows ("/" unless bound)

  friend bool operator==(const DestinationMountIdentity&, const DestinationMountIdentity&) = default;
};

// The pinned folder's volume; the folder's identity is read before and after and must not move.
std::expected<DestinationMountIdentity, DestinationSafetyError> mountIdentity(
    const DestinationDirectoryFD& directory, const MountOperations& operations = MountOperations::live());

class DestinationDirectoryOpening {
 public:
  virtual ~DestinationDirectoryOpening() = default;
  virtual std::expected<std::shared_ptr<DestinationDirectoryFD>, DestinationSafetyError> openReadOnlyPinnedDirectory(
      const std::filesystem::path& url) const = 0;
};

// Opens the folder one component at a time from "/", never following a link: a folder whose
// path passes through a symbolic link is refused, so callers hand in the resolved path of the
// folder the user chose.
class LiveDestinationDirectoryOpener final : public DestinationDirectoryOpening {
 public:
  std::expected<std::shared_ptr<DestinationDirectoryFD>, DestinationSafetyError> openReadOnlyPinnedDirectory(
      const std::filesystem::path& url) const override;
};

class DestinationIdentityResolving {
 public:
  virtual ~DestinationIdentityResolving() = default;
  virtual std::expected<ResolvedRecoveryDestination, DestinationSafetyError> resolve(
      const std::filesystem::path& requestedURL) const = 0;
};

class DestinationIdentityResolver final : public DestinationIdentityResolving {
 public:
  DestinationIdentityResolver(std::shared_ptr<const DestinationDirectoryOpening> directoryOpener,
                              std::shared_ptr<const DiskTopologyProviding> topologyProvider,
                              MountOperations mountOperations = MountOperations::live());

  // A live opener and the disk utility with a 10 second limit and a 1 MiB output cap.
  static std::shared_ptr<DestinationIdentityResolver> standard();

  std::expected<ResolvedRecoveryDestination, DestinationSafetyError> resolve(
      const std::filesystem::path& requestedURL) const override;

 private:
  std::shared_ptr<const DestinationDirectoryOpening> directoryOpener_;
  std::shared_ptr<const DiskTopologyProviding> topologyProvider_;
  MountOperations mountOperations_;
};

namespace FileBackedDestinationRule {

inline constexpr int maximumAncestryLevels = 512;

// DestinationInsideSource when the folder is the source file, lies inside it, is the copy's
// package or lies inside it, however it is reached (another spelling, another mount point, a
// bind mount).
std::expected<void, DestinationSafetyError> check(const ResolvedRecoveryDestination& destination,
                                                  const FileBackedSourceIdentity& source,
                                                  const MountOperations& operations = MountOperations::live());

// Case-insensitive component comparison; false for an empty container.
bool isSameOrInside(std::string_view path, std::string_view container);

// Whether the pinned folder or one of its ancestors has this identity. A walk that reaches its
// level limit answers true: the folder cannot be shown to lie outside.
bool pinnedAncestry(int fd, const DestinationDirectoryIdentity& wanted);

}  // namespace FileBackedDestinationRule

// What the source's revalidation and the preparation can fail with.
class DestinationPreparationError : public VariantError<DestinationSafetyError, AuthorizedMediaIdentityError> {
 public:
  using VariantError::VariantError;

  std::string description() const {
    return std::visit([](const auto& error) { return error.description(); }, value());
  }
};

using SourceRevalidation = std::function<std::expected<AuthorizedMediaIdentity, DestinationPreparationError>()>;

// The identity of a source nothing has opened yet (a protective copy at the picker), learnt
// from its first revalidation on whichever thread checks first, so that opening it never falls
// to the thread that makes the panel. Later checks compare against what was learnt then.
class LearnedSourceIdentity {
 public:
  // The identity first seen: `now` when this is the first call. Any thread.
  AuthorizedMediaIdentity settle(const AuthorizedMediaIdentity& now);

 private:
  std::mutex mutex_;
  std::optional<AuthorizedMediaIdentity> first_;
};

struct DestinationFolderSafety {
  // Nothing when the source has not been opened yet: `learnedSource` then says what it is.
  std::optional<AuthorizedMediaIdentity> source;
  std::function<bool()> isCurrent;
  SourceRevalidation revalidateSource;
  std::shared_ptr<LearnedSourceIdentity> learnedSource;

  // Never fails: every doubt is false. Blocks; call it off the main thread.
  bool canCreateDirectory(const std::filesystem::path& url, const DestinationIdentityResolving& resolver) const;
  bool canCreateDirectory(const std::filesystem::path& url) const;
};

class RecoveryDestinationPreparing {
 public:
  virtual ~RecoveryDestinationPreparing() = default;
  virtual std::expected<ValidatedRecoveryDestination, DestinationPreparationError> prepare(
      const std::filesystem::path& requestedURL, const AuthorizedMediaIdentity& source,
      const std::function<bool()>& isValid, const SourceRevalidation& revalidateSource) const = 0;
};

// The writer's test-file probe and the resolver factory are handed in: the probe belongs to the
// recovery layer above this one.
class LiveRecoveryDestinationPreparer final : public RecoveryDestinationPreparing {
 public:
  // True when a private test file could be created, written, published and removed there.
  using WriteProbe = std::function<bool(const ResolvedRecoveryDestination& destination)>;
  using ResolverFactory = std::function<std::shared_ptr<const DestinationIdentityResolving>()>;

  explicit LiveRecoveryDestinationPreparer(WriteProbe writeProbe, ResolverFactory makeResolver = standardResolver(),
                                           MountOperations mountOperations = MountOperations::live());

  static ResolverFactory standardResolver();

  std::expected<ValidatedRecoveryDestination, DestinationPreparationError> prepare(
      const std::filesystem::path& requestedURL, const AuthorizedMediaIdentity& source,
      const std::function<bool()>& isValid, const SourceRevalidation& revalidateSource) const override;

 private:
  WriteProbe writeProbe_;
  ResolverFactory makeResolver_;
  MountOperations mountOperations_;
};

}  // namespace kestrune
