#pragma once
// Walks from a disk, partition, volume or folder down to the physical whole disks it lives on.
// Anything the walk cannot follow with certainty (disk images, network storage, unclassified
// backing, malformed names, loops) ends it with an error rather than a guess: the callers use
// the answer to keep a destination off the source and to prove an opened card is the disk
// the user chose.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "disk/bsd_device_identifier.hpp"
#include "disk/diskutil_topology_provider.hpp"

namespace kestrune {

struct DiskTopologyError {
  enum class Kind : std::uint8_t {
    invalidDeviceIdentifier,     // identifier
    mismatchedDeviceIdentifier,  // identifier (expected), actual
    missingParent,               // identifier
    unsupportedBacking,          // identifier, backing
    noAPFSPhysicalStores,        // identifier (the container)
    cycle,                       // identifier
  };
  Kind kind = Kind::invalidDeviceIdentifier;
  std::string identifier;
  std::string actual;
  DiskTopologyRecord::Backing backing = DiskTopologyRecord::Backing::unknown;

  static DiskTopologyError invalidDeviceIdentifier(std::string name) { return {Kind::invalidDeviceIdentifier, std::move(name), {}, {}}; }
  static DiskTopologyError mismatchedDeviceIdentifier(std::string expected, std::string actualName) {
    return {Kind::mismatchedDeviceIdentifier, std::move(expected), std::move(actualName), {}};
  }
  static DiskTopologyError missingParent(std::string name) { return {Kind::missingParent, std::move(name), {}, {}}; }
  static DiskTopologyError unsupportedBacking(std::string name, DiskTopologyRecord::Backing kind) {
    return {Kind::unsupportedBacking, std::move(name), {}, kind};
  }
  static DiskTopologyError noAPFSPhysicalStores(std::string container) {
    return {Kind::noAPFSPhysicalStores, std::move(container), {}, {}};
  }
  static DiskTopologyError cycle(std::string name) { return {Kind::cycle, std::move(name), {}, {}}; }

  // For diagnostics and test output only; never shown to the user.
  std::string description() const;
  friend bool operator==(const DiskTopologyError&, const DiskTopologyError&) = default;
};

struct PhysicalStoreResolver {
  using Error = std::variant<DiskTopologyError, DiskTopologyProviderError>;

  std::shared_ptr<const DiskTopologyProviding> provider;

  // Callers pass the target itself as the expected identifier when it is a canonical disk
  // name, none for a path, and an empty visited set. The result is never empty.
  std::expected<std::set<PhysicalStoreID>, Error> resolve(std::string_view target,
                                                         std::optional<std::string> expectedIdentifier,
                                                         std::set<std::string> visited = {}) const;
};

}  // namespace kestrune
