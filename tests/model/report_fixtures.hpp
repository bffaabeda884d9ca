#pragma once
// Set-up shared by the tests that write the scan report from the results: destinations on a
// partition of another disk, and a model showing the results of a small card image.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/destination_safety.hpp"
#include "model/app_model.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/watchdog_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/single_disk_mounts.hpp"

namespace kestrune::testing {

// Every folder lies on sdz1, a partition of sdz, and is accepted as a destination there.
inline void acceptDestinationsOnSdz(ModelTestEnvironment& env) {
  for (const auto& [name, whole] : {std::pair<std::string, bool>{"sdz1", false}, {"sdz", true}}) {
    DiskTopologyRecord record{.deviceIdentifier = name,
                              .isWholeDisk = whole,
                              .parentWholeDiskIdentifier = "sdz",
                              .backing = DiskTopologyRecord::Backing::physical};
    env.topology->setRecord(name, record);
    env.topology->setRecord("/dev/" + name, record);
  }
  auto topology = env.topology;
  env.environment.destinationPreparer = std::make_shared<LiveRecoveryDestinationPreparer>(
      [](const ResolvedRecoveryDestination&) { return true; },
      [topology] {
        return std::make_shared<const DestinationIdentityResolver>(std::make_shared<LiveDestinationDirectoryOpener>(),
                                                                   topology, everyFolderOnDisk("sdz"));
      },
      everyFolderOnDisk("sdz"));
}

// Puts the model on the results of a 4096-byte card image read through a real descriptor, the
// card proved as `identity`. Returns the descriptor, which the model's reader then owns; negative
// (and nothing changed) when the image did not open.
inline int showResultsOfCardImage(ModelTestEnvironment& env, AppModel& model, const AuthorizedMediaIdentity& identity) {
  const std::filesystem::path image = env.folders.path() / "card.img";
  std::ofstream(image, std::ios::binary) << std::string(4096, 'x');
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  AppModelTestAccess::beginMediaGeneration(model);
  AppModelTestAccess::reader(model) = std::make_shared<WatchdogReader>(
      std::make_shared<DescriptorReader>(fd, 4096, true, 512), kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
  AppModelTestAccess::currentDisk(model) = testCard("card", 4096);
  AppModelTestAccess::currentMediaIdentity(model) = identity;
  AppModelTestAccess::setStage(model, AppModel::Stage::results);
  return fd;
}

// `count` JPEGs of `size` bytes each, one after the other from the card's start.
inline void setPlainJpegs(AppModel& model, int count, std::uint64_t size) {
  std::vector<SharedRecoveredFile> files;
  for (int i = 0; i < count; ++i) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->index = i + 1;
    file->ext = "jpg";
    file->deviceOffset = static_cast<std::uint64_t>(i) * size;
    file->size = size;
    files.push_back(file);
  }
  AppModelTestAccess::setFiles(model, FileList::of(files));
}

}  // namespace kestrune::testing
