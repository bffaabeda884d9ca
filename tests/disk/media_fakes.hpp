/*
 * Answers disk topology queries from a map that tests fill directly. addWholeDisk stores one
 * record under both the bare name and its "/dev/" path, so lookups by either spelling find it. Any
 * target not in the map fails with NonZeroExit{1}. APFS physical stores are known only for "dm-0",
 * which answers "sdc" and "sdd".
 */
#pragma once
// Stand-ins for the disk utility's answers, shared by the source and destination tests.

#include <map>
#include <string>

#include "disk/diskutil_topology_provider.hpp"

namespace kestrune::testing {

class MapTopology final : public DiskTopologyProviding {
 public:
  // std::less<> makes lookups transparent, so diskInfo can find a std::string_view key without
  // first building a std::string.
  std::map<std::string, DiskTopologyRecord, std::less<>> records;

  // A physical whole disk reachable by its name and "/dev/" path.
  void addWholeDisk(const std::string& name, std::uint64_t size = 0, std::optional<std::string> uuid = std::nullopt) {
    // A whole disk names itself as its parent whole disk. A size of 0 leaves sizeBytes empty
    // rather than recording zero.
    DiskTopologyRecord record{.deviceIdentifier = name,
                              .isWholeDisk = true,
                              .parentWholeDiskIdentifier = name,
                              .backing = DiskTopologyRecord::Backing::physical,
                              .sizeBytes = size == 0 ? std::nullopt : std::optional<std::uint64_t>(size),
                              .mediaUUID = uuid};
    records[name] = record;
    records["/dev/" + name] = record;
  }

  // Returns a copy of the stored record, so later changes to the map do not reach records already
  // handed out.
  std::expected<DiskTopologyRecord, DiskTopologyProviderError> diskInfo(std::string_view target) const override {
    auto found = records.find(target);
    if (found == records.end())
      return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::NonZeroExit{1}));
    return found->second;
  }
  std::expected<std::vector<std::string>, DiskTopologyProviderError> apfsPhysicalStoreIdentifiers(
      std::string_view container) const override {
    if (container == "dm-0") return std::vector<std::string>{"sdc", "sdd"};
    return std::unexpected(DiskTopologyProviderError(DiskTopologyProviderError::NonZeroExit{1}));
  }
};

}  // namespace kestrune::testing
