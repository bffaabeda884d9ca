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
#include "platform/variant_error.hpp"

namespace kestrune {

struct DiskTopologyErrorCases {
  struct InvalidDeviceIdentifier {
    std::string identifier;
    friend bool operator==(const InvalidDeviceIdentifier&, const InvalidDeviceIdentifier&) = default;
  };
  struct MismatchedDeviceIdentifier {
    std::string expected;
    std::string actual;
    friend bool operator==(const MismatchedDeviceIdentifier&, const MismatchedDeviceIdentifier&) = default;
  };
  struct MissingParent {
    std::string identifier;
    friend bool operator==(const MissingParent&, const MissingParent&) = default;
  };
  struct UnsupportedBacking {
    std::string identifier;
    DiskTopologyRecord::Backing backing = DiskTopologyRecord::Backing::unknown;
    friend bool operator==(const UnsupportedBacking&, const UnsupportedBacking&) = default;
  };
  struct NoAPFSPhysicalStores {
    std::string container;
    friend bool operator==(const NoAPFSPhysicalStores&, const NoAPFSPhysicalStores&) = default;
  };
  struct Cycle {
    std::string identifier;
    friend bool operator==(const Cycle&, const Cycle&) = default;
  };

  using Base = VariantError<InvalidDeviceIdentifier, MismatchedDeviceIdentifier, MissingParent, UnsupportedBacking,
                            NoAPFSPhysicalStores, Cycle>;
};

class DiskTopologyError : public DiskTopologyErrorCases, public DiskTopologyErrorCases::Base {
 public:
  using Base::Base;

  // For diagnostics and test output only; never shown to the user.
  std::string description() const;
};

struct PhysicalStoreResolver {
  using Error = VariantError<DiskTopologyError, DiskTopologyProviderError>;

  std::shared_ptr<const DiskTopologyProviding> provider;

  // Callers pass the target itself as the expected identifier when it is a canonical disk
  // name, none for a path, and an empty visited set. The result is never empty.
  std::expected<std::set<PhysicalStoreID>, Error> resolve(std::string_view target,
                                                          std::optional<std::string> expectedIdentifier,
                                                          std::set<std::string> visited = {}) const;
};

}  // namespace kestrune
