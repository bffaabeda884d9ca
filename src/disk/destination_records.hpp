#pragma once
// The records that carry a chosen destination folder from its checks to every writer that
// works in it: the pinned read-only directory descriptor, what it was proven to be, and the
// errors of the checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "disk/bsd_device_identifier.hpp"
#include "platform/unique_fd.hpp"
#include "platform/variant_error.hpp"

namespace kestrune {

// Linux reports st_dev and st_ino as unsigned 64-bit values already, so nothing is widened
// or reinterpreted: a device number is kept exactly as fstat gave it.
struct DestinationDirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const DestinationDirectoryIdentity&, const DestinationDirectoryIdentity&) = default;
};

struct DestinationSafetyErrorCases {
  struct DirectoryOpenFailed {
    std::int32_t code = 0;
    friend bool operator==(const DirectoryOpenFailed&, const DirectoryOpenFailed&) = default;
  };
  struct DirectoryComponentOpenFailed {
    std::int64_t index = 0;
    std::int32_t code = 0;
    friend bool operator==(const DirectoryComponentOpenFailed&, const DirectoryComponentOpenFailed&) = default;
  };
  struct SamePhysicalStore {
    std::set<PhysicalStoreID> stores;
    friend bool operator==(const SamePhysicalStore&, const SamePhysicalStore&) = default;
  };

  struct InvalidURL {
    bool operator==(const InvalidURL&) const = default;
  };
  struct AliasNotAllowed {
    bool operator==(const AliasNotAllowed&) const = default;
  };
  struct PathResolutionFailed {
    bool operator==(const PathResolutionFailed&) const = default;
  };
  struct NotDirectory {
    bool operator==(const NotDirectory&) const = default;
  };
  struct DirectoryNotReadOnly {
    bool operator==(const DirectoryNotReadOnly&) const = default;
  };
  struct DirectoryCloseOnExecUnavailable {
    bool operator==(const DirectoryCloseOnExecUnavailable&) const = default;
  };
  struct DirectoryIdentityChanged {
    bool operator==(const DirectoryIdentityChanged&) const = default;
  };
  struct MountIdentityUnavailable {
    bool operator==(const MountIdentityUnavailable&) const = default;
  };
  struct VolumeRootUnavailable {
    bool operator==(const VolumeRootUnavailable&) const = default;
  };
  struct UnresolvedPhysicalStore {
    bool operator==(const UnresolvedPhysicalStore&) const = default;
  };
  struct SourceIdentityChanged {
    bool operator==(const SourceIdentityChanged&) const = default;
  };
  struct SourceFingerprintChanged {
    bool operator==(const SourceFingerprintChanged&) const = default;
  };
  struct SourceFingerprintIncomplete {
    bool operator==(const SourceFingerprintIncomplete&) const = default;
  };
  struct SourceFingerprintFailed {
    bool operator==(const SourceFingerprintFailed&) const = default;
  };
  struct OperationInvalidated {
    bool operator==(const OperationInvalidated&) const = default;
  };
  struct WriteProbeFailed {
    bool operator==(const WriteProbeFailed&) const = default;
  };
  struct DestinationInsideSource {
    bool operator==(const DestinationInsideSource&) const = default;
  };

  using Base =
      VariantError<DirectoryOpenFailed, DirectoryComponentOpenFailed, SamePhysicalStore, InvalidURL, AliasNotAllowed,
                   PathResolutionFailed, NotDirectory, DirectoryNotReadOnly, DirectoryCloseOnExecUnavailable,
                   DirectoryIdentityChanged, MountIdentityUnavailable, VolumeRootUnavailable, UnresolvedPhysicalStore,
                   SourceIdentityChanged, SourceFingerprintChanged, SourceFingerprintIncomplete,
                   SourceFingerprintFailed, OperationInvalidated, WriteProbeFailed, DestinationInsideSource>;
};

class DestinationSafetyError : public DestinationSafetyErrorCases, public DestinationSafetyErrorCases::Base {
 public:
  using Base::Base;

  // The user text. Only destinationInsideSource is looked up in the "Model" table; the
  // others are fixed English texts.
  std::string description() const;
};

// The one pinned descriptor of a chosen folder, shared by every holder of the folder; the
// folder stays pinned until the last of them lets go.
class DestinationDirectoryFD {
 public:
  using IdentityReader = std::function<std::expected<DestinationDirectoryIdentity, DestinationSafetyError>(int fd)>;

  // The default identity reader: fstat of the descriptor, which must name a directory.
  static std::expected<DestinationDirectoryIdentity, DestinationSafetyError> readIdentity(int fd);

  // With ownsDescriptor false the descriptor is left open on release; the opener always
  // hands it over (true).
  DestinationDirectoryFD(int fd, std::filesystem::path canonicalURL, DestinationDirectoryIdentity identity,
                         bool ownsDescriptor = true, IdentityReader identityReader = readIdentity);
  ~DestinationDirectoryFD();

  DestinationDirectoryFD(const DestinationDirectoryFD&) = delete;
  DestinationDirectoryFD& operator=(const DestinationDirectoryFD&) = delete;

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& canonicalURL() const noexcept { return canonicalURL_; }
  const DestinationDirectoryIdentity& identity() const noexcept { return identity_; }
  bool ownsDescriptor() const noexcept { return ownsDescriptor_; }
  const IdentityReader& identityReader() const noexcept { return identityReader_; }

 private:
  UniqueFd fd_;
  std::filesystem::path canonicalURL_;
  DestinationDirectoryIdentity identity_;
  bool ownsDescriptor_;
  IdentityReader identityReader_;
};

struct DestinationIdentity {
  std::filesystem::path requestedURL;
  std::filesystem::path canonicalURL;
  std::filesystem::path volumeRootURL;
  std::set<PhysicalStoreID> backingPhysicalStores;  // never empty
  DestinationDirectoryIdentity directoryIdentity;
};

// Pinned and located, not yet checked against the source.
struct ResolvedRecoveryDestination {
  DestinationIdentity identity;
  std::shared_ptr<DestinationDirectoryFD> directory;
};

class LiveRecoveryDestinationPreparer;
struct ValidatedRecoveryDestinationTestAccess;

// A folder that passed every check. Only the preparer can make one: writers accept nothing
// less, so an unchecked folder can never receive a file.
class ValidatedRecoveryDestination {
 public:
  class PreparerKey {
    friend class LiveRecoveryDestinationPreparer;
    friend struct ValidatedRecoveryDestinationTestAccess;
    PreparerKey() = default;
  };

  ValidatedRecoveryDestination(PreparerKey, DestinationIdentity identity,
                               std::shared_ptr<DestinationDirectoryFD> directory)
      : identity_(std::move(identity)), directory_(std::move(directory)) {}

  const DestinationIdentity& identity() const noexcept { return identity_; }
  const std::shared_ptr<DestinationDirectoryFD>& directory() const noexcept { return directory_; }

 private:
  DestinationIdentity identity_;
  std::shared_ptr<DestinationDirectoryFD> directory_;
};

}  // namespace kestrune
