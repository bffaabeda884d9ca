#include "disk/physical_store_resolver.hpp"

#include <fmt/format.h>

namespace kestrune {

std::string DiskTopologyError::description() const {
  using enum Kind;
  switch (kind) {
    case invalidDeviceIdentifier: return "invalidDeviceIdentifier";
    case mismatchedDeviceIdentifier: return "mismatchedDeviceIdentifier";
    case missingParent: return "missingParent";
    case unsupportedBacking: return fmt::format("unsupportedBacking({})", static_cast<int>(backing));
    case noAPFSPhysicalStores: return "noAPFSPhysicalStores";
    case cycle: return "cycle";
  }
  return "unknown";
}

std::expected<std::set<PhysicalStoreID>, PhysicalStoreResolver::Error> PhysicalStoreResolver::resolve(
    std::string_view target, std::optional<std::string> expectedIdentifier, std::set<std::string> visited) const {
  using Backing = DiskTopologyRecord::Backing;
  auto fail = [](DiskTopologyError error) { return std::unexpected(Error(std::move(error))); };

  auto info = provider->diskInfo(target);
  if (!info) return std::unexpected(Error(info.error()));
  const DiskTopologyRecord& record = *info;
  const std::string& identifier = record.deviceIdentifier;
  if (!BSDDeviceIdentifier::isCanonical(identifier)) return fail(DiskTopologyError::invalidDeviceIdentifier(identifier));
  if (expectedIdentifier && *expectedIdentifier != identifier) {
    return fail(DiskTopologyError::mismatchedDeviceIdentifier(*expectedIdentifier, identifier));
  }
  if (!visited.insert(identifier).second) return fail(DiskTopologyError::cycle(identifier));

  switch (record.backing) {
    case Backing::network:
    case Backing::diskImage:
    case Backing::unknown: return fail(DiskTopologyError::unsupportedBacking(identifier, record.backing));
    case Backing::virtual_: {
      if (!record.apfsContainerIdentifier) return fail(DiskTopologyError::unsupportedBacking(identifier, Backing::virtual_));
      const std::string& container = *record.apfsContainerIdentifier;
      if (!BSDDeviceIdentifier::isCanonical(container)) return fail(DiskTopologyError::invalidDeviceIdentifier(container));
      auto stores = provider->apfsPhysicalStoreIdentifiers(container);
      if (!stores) return std::unexpected(Error(stores.error()));
      if (stores->empty()) return fail(DiskTopologyError::noAPFSPhysicalStores(container));
      std::set<PhysicalStoreID> result;
      for (const auto& store : *stores) {
        if (!BSDDeviceIdentifier::isCanonical(store)) return fail(DiskTopologyError::invalidDeviceIdentifier(store));
        auto resolved = resolve(store, store, visited);
        if (!resolved) return resolved;
        result.insert(resolved->begin(), resolved->end());
      }
      if (result.empty()) return fail(DiskTopologyError::noAPFSPhysicalStores(container));
      return result;
    }
    case Backing::physical: {
      if (record.isWholeDisk) {
        auto store = PhysicalStoreID::make(identifier);
        if (!store) return fail(DiskTopologyError::invalidDeviceIdentifier(identifier));
        return std::set<PhysicalStoreID>{*store};
      }
      if (!record.parentWholeDiskIdentifier) return fail(DiskTopologyError::missingParent(identifier));
      const std::string& parent = *record.parentWholeDiskIdentifier;
      if (!BSDDeviceIdentifier::isWholeDisk(parent)) return fail(DiskTopologyError::invalidDeviceIdentifier(parent));
      return resolve(parent, parent, visited);
    }
  }
  return fail(DiskTopologyError::unsupportedBacking(identifier, record.backing));
}

}  // namespace kestrune
