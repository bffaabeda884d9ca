#pragma once
// Destination and source identities for recoveries run without the disk utility: the chosen
// folder is really opened and pinned, and the tests and benches say which disk it is on.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "disk/authorized_media_identity.hpp"
#include "disk/destination_records.hpp"
#include "disk/destination_safety.hpp"

namespace kestrune::testing {

// Opens and pins the folder, placing it on the physical disk `store`.
inline std::expected<ResolvedRecoveryDestination, DestinationSafetyError> pinFolder(const std::filesystem::path& folder,
                                                                                    const std::string& store) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DestinationSafetyError(DestinationSafetyError::DirectoryOpenFailed{errno}));
  const auto identity = DestinationDirectoryFD::readIdentity(fd);
  if (!identity) {
    ::close(fd);
    return std::unexpected(identity.error());
  }
  const std::filesystem::path canonical = std::filesystem::canonical(folder);
  auto directory = std::make_shared<DestinationDirectoryFD>(fd, canonical, *identity);
  return ResolvedRecoveryDestination{
      DestinationIdentity{folder, canonical, "/", {*PhysicalStoreID::make(store)}, *identity}, directory};
}

// Pins every folder it is asked about on the physical disk it was given.
class PinningResolver final : public DestinationIdentityResolving {
 public:
  explicit PinningResolver(std::string store = "nvme0n1") : store_(std::move(store)) {}
  std::expected<ResolvedRecoveryDestination, DestinationSafetyError> resolve(
      const std::filesystem::path& url) const override {
    return pinFolder(url, store_);
  }

 private:
  const std::string store_;
};

// Answers the card's identity without asking the system, after `beforeAnswer` when one is set
// (a test holds the recovery's validation there).
class FixedSourceIdentity final : public AuthorizedMediaIdentityResolving {
 public:
  explicit FixedSourceIdentity(AuthorizedMediaIdentity identity) : identity_(std::move(identity)) {}
  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(int,
                                                                               const RemovableDisk&) const override {
    if (beforeAnswer) beforeAnswer();
    return identity_;
  }
  // Set before the recovery starts.
  std::function<void()> beforeAnswer;

 private:
  const AuthorizedMediaIdentity identity_;
};

}  // namespace kestrune::testing
