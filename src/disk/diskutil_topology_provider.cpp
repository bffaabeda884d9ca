/*
 * Asks the disk utility about one disk, or about every container, and turns its property-list
 * output into a topology record or into one container's list of physical store names.
 * DiskTopologyProcessRunner launches the utility with a bounded runner and maps each runner
 * failure to a provider error. diskInfo and apfsPhysicalStoreIdentifiers check their argument, run
 * the utility, parse the output and hand the property list to the static parse steps.
 * parseDiskInfo reads each field under several possible key names and then classifies backing from
 * the same dictionary.
 */
#include "disk/diskutil_topology_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "disk/bounded_posix_process_runner.hpp"
#include "disk/bsd_device_identifier.hpp"
#include "disk/diskutil_process_runner.hpp"
#include "platform/ascii_case.hpp"

namespace kestrune {

namespace {

using Error = DiskTopologyProviderError;
using Backing = DiskTopologyRecord::Backing;

// Null when the key is absent; every reader below accepts null and answers with no value.
const PropertyList* valueOf(const PropertyList& dictionary, std::string_view key) { return dictionary.find(key); }

// Only non-empty text counts, so an empty string reads the same as a missing key, and
// firstAccepted moves on to the next key name.
std::optional<std::string> nonEmptyString(const PropertyList* value) {
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->asText();
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// Integers only: a real number has no exact integer value to give (NaN, 1e300, 0.5).
std::optional<std::uint64_t> unsignedInteger(const PropertyList* value) {
  // The kind check guarantees that asInteger has a value to dereference. A negative number such as
  // -1 gives no value rather than a huge unsigned size.
  if (value == nullptr || value->kind() != PropertyList::Kind::integer) return std::nullopt;
  const std::int64_t number = *value->asInteger();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// A Boolean, or the number 0 or 1.
std::optional<bool> convertibleBool(const PropertyList* value) {
  // Any other number, such as 2, and any text give no value, which parseDiskInfo treats as
  // malformed when the key is WholeDisk.
  if (value == nullptr) return std::nullopt;
  if (value->kind() == PropertyList::Kind::boolean) return value->asBool();
  if (value->kind() == PropertyList::Kind::integer) {
    const std::int64_t number = *value->asInteger();
    if (number == 0 || number == 1) return number == 1;
  }
  return std::nullopt;
}

bool equalsIgnoringCase(const std::optional<std::string>& text, std::string_view literal) {
  return text && equalsIgnoringASCIICase(*text, literal);
}

bool isWholeDisk(const std::optional<std::string>& identifier) {
  return identifier && BSDDeviceIdentifier::isWholeDisk(*identifier);
}

// A partition of the given whole disk by name: the disk's name, an optional "p" and the
// partition number (sdb1, mmcblk0p1, nvme0n1p2).
bool isPartitionNameOf(std::string_view device, std::string_view parent) {
  // The device must itself be a canonical name that is not a whole disk. sdb1 with parent sdb
  // leaves 1. nvme0n1p2 with parent nvme0n1 leaves p2, and then 2. sdab1 with parent sda leaves b1
  // and fails.
  if (!BSDDeviceIdentifier::isCanonical(device) || BSDDeviceIdentifier::isWholeDisk(device)) return false;
  if (!device.starts_with(parent)) return false;
  std::string_view rest = device.substr(parent.size());
  if (rest.starts_with("p")) rest.remove_prefix(1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries each key name in order and returns the first value the reader accepts. A key that is
// present but rejected, such as empty text or a negative size, does not stop the search.
template <class T>
std::optional<T> firstAccepted(const PropertyList& info, std::initializer_list<const char*> keys,
                               std::optional<T> (*reader)(const PropertyList*)) {
  for (const char* key : keys) {
    if (auto value = reader(valueOf(info, key))) return value;
  }
  return std::nullopt;
}

// Joins eight text fields into one lowercase descriptor, separated by spaces, and matches
// substrings in it, so a hint in any field counts: Protocol "SMB" gives "smb", which means
// network. A disk-image flag or phrase wins over network words. Network words win over the
// declared VirtualOrPhysical value, which in turn wins over the structural rules.
Backing classifyBacking(const PropertyList& info, const std::string& deviceIdentifier, bool isWholeDiskRecord,
                        const std::optional<std::string>& parent, const std::optional<std::string>& container) {
  std::string descriptor;
  for (const char* key : {"VirtualOrPhysical", "Protocol", "BusProtocol", "DeviceLocation", "FilesystemType",
                          "VolumeKind", "MediaName", "IORegistryEntryName"}) {
    if (auto text = nonEmptyString(valueOf(info, key))) {
      if (!descriptor.empty()) descriptor += ' ';
      descriptor += *text;
    }
  }
  descriptor = asciiLowercased(descriptor);
  // Only an explicit true, or 1, marks a disk image; false or a missing flag falls through.
  if (convertibleBool(valueOf(info, "DiskImage")) == true) return Backing::diskImage;
  if (descriptor.find("disk image") != std::string::npos || descriptor.find("diskimage") != std::string::npos) {
    return Backing::diskImage;
  }
  // These are plain substring tests: a field that contains one of these words anywhere makes the
  // backing network.
  for (const char* word : {"network", "smb", "afp", "nfs", "webdav"}) {
    if (descriptor.find(word) != std::string::npos) return Backing::network;
  }

  // A declared kind other than physical, virtual or unknown, such as "remote", is classified as
  // unknown at once. A missing or "unknown" declaration goes on to the structural rules.
  std::optional<std::string> declared;
  if (auto kind = nonEmptyString(valueOf(info, "VirtualOrPhysical"))) declared = asciiLowercased(*kind);
  if (declared == "physical") return Backing::physical;
  if (declared == "virtual") return Backing::virtual_;
  if (declared && *declared != "unknown") return Backing::unknown;

  // The partition rules apply only to records that are not whole disks and whose
  // PartitionMapPartition flag could be read. An unreadable flag skips straight to the whole-disk
  // rule.
  const auto partitionMapPartition = convertibleBool(valueOf(info, "PartitionMapPartition"));
  std::optional<std::string> filesystemType;
  if (auto type = nonEmptyString(valueOf(info, "FilesystemType"))) filesystemType = asciiLowercased(*type);
  const auto content = nonEmptyString(valueOf(info, "Content"));

  if (!isWholeDiskRecord && partitionMapPartition) {
    // Not a partition-map entry: an apfs volume whose container is a whole disk equal to its
    // parent is classified as virtual.
    if (!*partitionMapPartition) {
      if (filesystemType == "apfs" && isWholeDisk(container) && parent && *parent == *container)
        return Backing::virtual_;
    } else if (equalsIgnoringCase(content, "Apple_APFS") && container) {
      // A partition that holds a container is physical only when the container and the parent are
      // distinct whole disks.
      if (isWholeDisk(container) && isWholeDisk(parent) && *container != *parent) return Backing::physical;
    } else {
      // An ordinary partition is physical when its name is its parent disk's name plus a partition
      // number, as isPartitionNameOf checks.
      if (isWholeDisk(parent) && *parent != deviceIdentifier && isPartitionNameOf(deviceIdentifier, *parent)) {
        return Backing::physical;
      }
    }
  }

  // A whole disk with an unknown declared kind is physical only when every listed fact holds and
  // it also has a device tree path.
  if (declared == "unknown" && isWholeDiskRecord && BSDDeviceIdentifier::isWholeDisk(deviceIdentifier) &&
      parent == deviceIdentifier && partitionMapPartition == false && !container &&
      convertibleBool(valueOf(info, "Internal")) == true &&
      equalsIgnoringCase(nonEmptyString(valueOf(info, "BusProtocol")), "Apple Fabric") &&
      equalsIgnoringCase(content, "GUID_partition_scheme")) {
    const auto treePath = nonEmptyString(valueOf(info, "DeviceTreePath"));
    constexpr std::string_view prefix = "IODeviceTree:/";
    // The path must go past the prefix, so "IODeviceTree:/" on its own is refused.
    if (treePath && treePath->starts_with(prefix) && treePath->size() > prefix.size()) return Backing::physical;
  }
  return Backing::unknown;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// Each case has one fixed name; only NonZeroExit carries its number, for example nonZeroExit(1).
std::string DiskTopologyProviderError::description() const {
  return std::visit(Overloaded{
                        [](const NonZeroExit& e) { return fmt::format("nonZeroExit({})", e.status); },
                        [](const MissingAPFSContainer&) { return std::string("missingAPFSContainer"); },
                        [](const MalformedAPFSContainer&) { return std::string("malformedAPFSContainer"); },
                        [](const InvalidTarget&) { return std::string("invalidTarget"); },
                        [](const LaunchFailed&) { return std::string("launchFailed"); },
                        [](const TimedOut&) { return std::string("timedOut"); },
                        [](const OutputLimitExceeded&) { return std::string("outputLimitExceeded"); },
                        [](const EmptyOutput&) { return std::string("emptyOutput"); },
                        [](const MalformedPropertyList&) { return std::string("malformedPropertyList"); },
                    },
                    value());
}

// Runs the utility once with this runner's limits and translates any failure into a provider
// error.
std::expected<Bytes, DiskTopologyProviderError> DiskTopologyProcessRunner::run(
    const std::vector<std::string>& arguments) const {
  auto output = BoundedPOSIXProcessRunner::forDiskUtility(executableURL, timeout, maximumOutputBytes).run(arguments);
  if (output) return std::move(*output);
  using Runner = BoundedPOSIXProcessError;
  return std::unexpected(
      std::visit(Overloaded{
                     [](const Runner::LaunchFailed&) -> Error { return Error::LaunchFailed{}; },
                     [](const Runner::TimedOut&) -> Error { return Error::TimedOut{}; },
                     [](const Runner::ReadFailed&) -> Error { return Error::TimedOut{}; },
                     [](const Runner::WaitFailed&) -> Error { return Error::TimedOut{}; },
                     [](const Runner::OutputLimitExceeded&) -> Error { return Error::OutputLimitExceeded{}; },
                     [](const Runner::EmptyOutput&) -> Error { return Error::EmptyOutput{}; },
                     [](const Runner::NonZeroExit& e) -> Error { return Error::NonZeroExit{e.status}; },
                     [](const Runner::Signaled& e) -> Error { return Error::NonZeroExit{e.signal}; },
                 },
                 output.error().value()));
}

// The output cap is always DiskutilProcessRunner's default; only the path and the timeout vary.
DiskutilTopologyProvider::DiskutilTopologyProvider(double timeout)
    : DiskutilTopologyProvider(DiskutilProcessRunner::defaultExecutableURL(), timeout) {}

DiskutilTopologyProvider::DiskutilTopologyProvider(std::filesystem::path executableURL, double timeout)
    : processRunner{std::move(executableURL), timeout, DiskutilProcessRunner::defaultMaximumOutputBytes} {}

std::expected<DiskTopologyRecord, DiskTopologyProviderError> DiskutilTopologyProvider::diskInfo(
    std::string_view target) const {
  // A C-string process argument cannot carry a NUL byte, so empty targets and targets containing
  // NUL are refused before anything is launched.
  if (target.empty() || hasNul(target)) return std::unexpected(Error(Error::InvalidTarget{}));
  // Runs "info -plist <target>". A run failure is returned unchanged.
  auto output = processRunner.run({"info", "-plist", std::string(target)});
  if (!output) return std::unexpected(output.error());
  return parseDiskInfo(*output);
}

std::expected<DiskTopologyRecord, DiskTopologyProviderError> DiskutilTopologyProvider::parseDiskInfo(ByteView output) {
  // Output that cannot be parsed, and parsed output that fails the checks, both come back as
  // MalformedPropertyList.
  auto list = parsePropertyList(output);
  if (!list) return std::unexpected(Error(Error::MalformedPropertyList{}));
  return parseDiskInfo(*list);
}

std::expected<DiskTopologyRecord, DiskTopologyProviderError> DiskutilTopologyProvider::parseDiskInfo(
    const PropertyList& info) {
  const auto malformed = std::unexpected(Error(Error::MalformedPropertyList{}));
  if (info.asDictionary() == nullptr) return malformed;
  DiskTopologyRecord record;
  auto identifier = nonEmptyString(valueOf(info, "DeviceIdentifier"));
  // Only DeviceIdentifier and WholeDisk are required; every other field stays empty when no key
  // name yields a value.
  if (!identifier || !BSDDeviceIdentifier::isCanonical(*identifier)) return malformed;
  record.deviceIdentifier = std::move(*identifier);
  auto wholeDisk = convertibleBool(valueOf(info, "WholeDisk"));
  if (!wholeDisk) return malformed;
  record.isWholeDisk = *wholeDisk;
  record.parentWholeDiskIdentifier =
      firstAccepted<std::string>(info, {"ParentWholeDisk", "ParentWholeDiskIdentifier", "PartOfWhole"}, nonEmptyString);
  record.apfsContainerIdentifier =
      firstAccepted<std::string>(info, {"APFSContainerReference", "ContainerReference"}, nonEmptyString);
  // A negative or non-integer Size is skipped, so a valid TotalSize can still supply the size.
  record.sizeBytes = firstAccepted<std::uint64_t>(info, {"Size", "TotalSize"}, unsignedInteger);
  record.mediaUUID = firstAccepted<std::string>(info, {"VolumeUUID", "DiskUUID", "MediaUUID"}, nonEmptyString);
  // Classification runs last because it reads the parent and container chosen above.
  record.backing = classifyBacking(info, record.deviceIdentifier, record.isWholeDisk, record.parentWholeDiskIdentifier,
                                   record.apfsContainerIdentifier);
  return record;
}

std::expected<std::vector<std::string>, DiskTopologyProviderError>
DiskutilTopologyProvider::apfsPhysicalStoreIdentifiers(std::string_view containerIdentifier) const {
  // The identifier is checked before the utility is launched; the listing itself covers every
  // container.
  if (!BSDDeviceIdentifier::isCanonical(containerIdentifier)) {
    return std::unexpected(Error(Error::InvalidTarget{}));
  }
  auto output = processRunner.run({"apfs", "list", "-plist"});
  if (!output) return std::unexpected(output.error());
  auto list = parsePropertyList(*output);
  if (!list) return std::unexpected(Error(Error::MalformedPropertyList{}));
  return parseAPFSPhysicalStores(*list, containerIdentifier);
}

std::expected<std::vector<std::string>, DiskTopologyProviderError> DiskutilTopologyProvider::parseAPFSPhysicalStores(
    const PropertyList& list, std::string_view containerIdentifier) {
  const auto malformed = std::unexpected(Error(Error::MalformedPropertyList{}));
  const auto malformedContainer =
      std::unexpected(Error(Error::MalformedAPFSContainer{std::string(containerIdentifier)}));
  // A structural fault anywhere in the listing fails the whole call, even when it lies in a
  // container other than the one asked for.
  if (list.asDictionary() == nullptr) return malformed;
  const PropertyList* containers = valueOf(list, "Containers");
  if (containers == nullptr || containers->asArray() == nullptr) return malformed;

  std::optional<std::vector<std::string>> stores;
  for (const auto& element : *containers->asArray()) {
    if (element.asDictionary() == nullptr) return malformed;
    auto reference = nonEmptyString(valueOf(element, "ContainerReference"));
    if (!reference) reference = nonEmptyString(valueOf(element, "APFSContainerReference"));
    // Each container must name itself canonically, through ContainerReference or, when that is
    // missing or empty, through APFSContainerReference.
    if (!reference || !BSDDeviceIdentifier::isCanonical(*reference)) return malformed;
    if (*reference != containerIdentifier) continue;
    // A second entry for the same container makes its stores ambiguous.
    if (stores) return malformedContainer;

    const PropertyList* entries = valueOf(element, "PhysicalStores");
    // APFSPhysicalStores is used when PhysicalStores is missing or is not an array; an empty list
    // makes the container malformed.
    if (entries == nullptr || entries->asArray() == nullptr) entries = valueOf(element, "APFSPhysicalStores");
    if (entries == nullptr || entries->asArray() == nullptr || entries->asArray()->empty()) return malformedContainer;
    std::vector<std::string> identifiers;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : *entries->asArray()) {
      // A store may be plain text, or a dictionary that names it under DeviceIdentifier or
      // PhysicalStore. The result keeps the listing's order.
      std::optional<std::string> identifier = nonEmptyString(&entry);
      if (!identifier && entry.asDictionary() != nullptr) {
        identifier = nonEmptyString(valueOf(entry, "DeviceIdentifier"));
        if (!identifier) identifier = nonEmptyString(valueOf(entry, "PhysicalStore"));
      }
      if (!identifier || !BSDDeviceIdentifier::isCanonical(*identifier)) return malformedContainer;
      // A store listed twice, as in [sdb, sdb], fails the container rather than being merged.
      if (!seen.insert(*identifier).second) return malformedContainer;
      identifiers.push_back(std::move(*identifier));
    }
    stores = std::move(identifiers);
  }
  // A container that is absent from the listing is reported apart from a malformed one.
  if (!stores) return std::unexpected(Error(Error::MissingAPFSContainer{std::string(containerIdentifier)}));
  return std::move(*stores);
}

}  // namespace kestrune
