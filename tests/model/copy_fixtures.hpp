/*
 * Helpers a test installs into a ModelTestEnvironment before making the model.
 * placeFoldersOnAnotherDisk registers a fake disk sdy in the topology and replaces both the
 * destination preparer and the source identity resolver. packageReader opens a written copy
 * package and returns a reader for it. The resolver's size table sits behind a mutex, so setSize
 * and the const resolve can run on different threads.
 */
#pragma once
// Protective copies in the model's tests: folders that a fake disk topology places on another disk
// than the card's, sources proved again as the fake opener proved them, and readers of a copy's
// package.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/app_model.hpp"
#include "platform/posix_operations.hpp"
#include "recovery/destination_probe.hpp"
#include "recovery/recovery_writer.hpp"
#include "recovery/sync_folder_detection.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/single_disk_mounts.hpp"

namespace kestrune::testing {

// Proves a descriptor again as the fake opener proved it: the store named by the disk id (or
// sdz), the size of what the descriptor reaches unless the test says otherwise.
class MirroringIdentityResolver final : public AuthorizedMediaIdentityResolving {
 public:
  // Overrides the size reported for that disk id in every later resolve.
  void setSize(const std::string& id, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    sizes_[id] = size;
  }
  std::expected<AuthorizedMediaIdentity, AuthorizedMediaIdentityError> resolve(
      int fd, const RemovableDisk& expected) const override {
    struct stat status {};
    // If fstat fails, the result is an inspection error rather than an identity.
    if (::fstat(fd, &status) != 0) {
      return std::unexpected(AuthorizedMediaIdentityError(AuthorizedMediaIdentityError::DescriptorInspectionFailed{}));
    }
    std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    {
      std::lock_guard lock(mutex_);
      if (const auto found = sizes_.find(expected.id); found != sizes_.end()) size = found->second;
    }
    // If the disk id is not accepted as a store id, the store becomes sdz.
    auto store = PhysicalStoreID::make(expected.id);
    if (!store) store = PhysicalStoreID::make("sdz");
    return AuthorizedMediaIdentity{.physicalStore = *store,
                                   .rawBSDName = expected.id,
                                   .descriptorDevice = 0,
                                   .sizeBytes = size,
                                   .mediaUUID = expected.mediaUUID};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> sizes_;
};

inline void placeFoldersOnAnotherDisk(ModelTestEnvironment& env, std::shared_ptr<MirroringIdentityResolver> resolver) {
  // sdy1 is a physical partition whose parent is sdy; sdy is a whole disk that names itself as
  // parent.
  const DiskTopologyRecord partition{.deviceIdentifier = "sdy1",
                                     .isWholeDisk = false,
                                     .parentWholeDiskIdentifier = "sdy",
                                     .backing = DiskTopologyRecord::Backing::physical};
  const DiskTopologyRecord whole{.deviceIdentifier = "sdy",
                                 .isWholeDisk = true,
                                 .parentWholeDiskIdentifier = "sdy",
                                 .backing = DiskTopologyRecord::Backing::physical};
  // Registers both the bare name and the /dev/ form, so a lookup by either name finds the record.
  for (const char* name : {"sdy1", "/dev/sdy1"}) env.topology->setRecord(name, partition);
  for (const char* name : {"sdy", "/dev/sdy"}) env.topology->setRecord(name, whole);
  auto probe = [](const ResolvedRecoveryDestination& destination) {
    // Runs the real RecoveryWriter probe with live POSIX operations and the live sync-folder
    // check; has_value turns its result into a yes or no.
    return RecoveryWriter::probe(destination, POSIXOperations::live(), SyncFolderProbe::live()).has_value();
  };
  // Builds a new resolver on each call. It captures the topology pointer, so the topology stays
  // alive as long as the preparer can still call it.
  auto makeResolver = [topology = env.topology] {
    return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<DestinationIdentityResolver>(
        std::make_shared<LiveDestinationDirectoryOpener>(), topology, testing::everyFolderOnDisk("sdy")));
  };
  env.environment.destinationPreparer =
      std::make_shared<LiveRecoveryDestinationPreparer>(probe, makeResolver, testing::everyFolderOnDisk("sdy"));
  // The caller can keep its own pointer to the resolver and change sizes after the model exists.
  env.environment.sourceIdentityResolver = std::move(resolver);
}

inline std::shared_ptr<BlockReader> packageReader(const std::filesystem::path& url) {
  auto package = ProtectiveCopyPackage::open(url);
  // EXPECT rather than ASSERT, because the function returns a value. A failure is recorded and the
  // function returns nullptr.
  EXPECT_TRUE(package.has_value()) << url;
  if (!package) return nullptr;
  auto reader = (*package)->makeReader();
  // If makeReader fails, the result is also nullptr.
  return reader ? std::shared_ptr<BlockReader>(*reader) : nullptr;
}

}  // namespace kestrune::testing
