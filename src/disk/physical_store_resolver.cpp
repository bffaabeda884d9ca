/*
 * Resolves a disk name or path to the set of physical whole disks behind it, asking a
 * DiskTopologyProviding for each record and recursing. Partitions follow their parent whole disk.
 * APFS volumes follow each physical store of their container and take the union. A physical whole
 * disk ends the walk. Every name met is checked for canonical form and against the identifier
 * expected of it. A visited set stops loops, and any doubt ends in an error instead of a partial
 * set.
 */
#include "disk/physical_store_resolver.hpp"

#include <fmt/format.h>

namespace kestrune {

std::string DiskTopologyError::description() const {
  return std::visit(Overloaded{
                        [](const InvalidDeviceIdentifier&) { return std::string("invalidDeviceIdentifier"); },
                        [](const MismatchedDeviceIdentifier&) { return std::string("mismatchedDeviceIdentifier"); },
                        [](const MissingParent&) { return std::string("missingParent"); },
                        [](const UnsupportedBacking& e) {
                          // The backing appears as its enum's integer value, which is enough for
                          // diagnostics.
                          return fmt::format("unsupportedBacking({})", static_cast<int>(e.backing));
                        },
                        [](const NoAPFSPhysicalStores&) { return std::string("noAPFSPhysicalStores"); },
                        [](const Cycle&) { return std::string("cycle"); },
                    },
                    value());
}

std::expected<std::set<PhysicalStoreID>, PhysicalStoreResolver::Error> PhysicalStoreResolver::resolve(
    std::string_view target, std::optional<std::string> expectedIdentifier, std::set<std::string> visited) const {
  using Backing = DiskTopologyRecord::Backing;
  auto fail = [](DiskTopologyError error) { return std::unexpected(Error(std::move(error))); };

  auto info = provider->diskInfo(target);
  // Provider failures pass through as the provider's own error, not as a topology error.
  if (!info) return std::unexpected(Error(info.error()));
  const DiskTopologyRecord& record = *info;
  const std::string& identifier = record.deviceIdentifier;
  if (!BSDDeviceIdentifier::isCanonical(identifier))
    return fail(DiskTopologyError::InvalidDeviceIdentifier{identifier});
  // A record that names a different disk than the one asked for is refused, so a renamed or
  // swapped disk cannot slip through.
  if (expectedIdentifier && *expectedIdentifier != identifier) {
    return fail(DiskTopologyError::MismatchedDeviceIdentifier{*expectedIdentifier, identifier});
  }
  // visited is copied into each call, so it holds the names on the path from the start; meeting
  // one again is a loop, while a store reached through two sibling branches is not.
  if (!visited.insert(identifier).second) return fail(DiskTopologyError::Cycle{identifier});

  switch (record.backing) {
    case Backing::network:
    case Backing::diskImage:
    case Backing::unknown:
      return fail(DiskTopologyError::UnsupportedBacking{identifier, record.backing});
    case Backing::virtual_: {
      // A virtual disk is followed only as an APFS volume; without a container name it cannot be
      // traced.
      if (!record.apfsContainerIdentifier)
        return fail(DiskTopologyError::UnsupportedBacking{identifier, Backing::virtual_});
      const std::string& container = *record.apfsContainerIdentifier;
      if (!BSDDeviceIdentifier::isCanonical(container))
        return fail(DiskTopologyError::InvalidDeviceIdentifier{container});
      auto stores = provider->apfsPhysicalStoreIdentifiers(container);
      if (!stores) return std::unexpected(Error(stores.error()));
      if (stores->empty()) return fail(DiskTopologyError::NoAPFSPhysicalStores{container});
      std::set<PhysicalStoreID> result;
      for (const auto& store : *stores) {
        if (!BSDDeviceIdentifier::isCanonical(store)) return fail(DiskTopologyError::InvalidDeviceIdentifier{store});
        // Each store must describe itself under its own name; any failing store fails the whole
        // resolve.
        auto resolved = resolve(store, store, visited);
        if (!resolved) return resolved;
        result.insert(resolved->begin(), resolved->end());
      }
      if (result.empty()) return fail(DiskTopologyError::NoAPFSPhysicalStores{container});
      return result;
    }
    case Backing::physical: {
      // A physical whole disk is itself the answer, as a single-element set.
      if (record.isWholeDisk) {
        auto store = PhysicalStoreID::make(identifier);
        if (!store) return fail(DiskTopologyError::InvalidDeviceIdentifier{identifier});
        return std::set<PhysicalStoreID>{*store};
      }
      if (!record.parentWholeDiskIdentifier) return fail(DiskTopologyError::MissingParent{identifier});
      const std::string& parent = *record.parentWholeDiskIdentifier;
      if (!BSDDeviceIdentifier::isWholeDisk(parent)) return fail(DiskTopologyError::InvalidDeviceIdentifier{parent});
      // A partition such as disk4s1 with parent disk4 resolves to the parent, here {disk4}.
      return resolve(parent, parent, visited);
    }
  }
  // Reached only for a backing value outside the listed cases, which is treated as unsupported.
  return fail(DiskTopologyError::UnsupportedBacking{identifier, record.backing});
}

}  // namespace kestrune
