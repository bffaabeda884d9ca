/*
 * Runs the disk utility's list command once and validates its property list into whole-disk
 * identifiers and per-disk volume names. It then runs info for each whole disk and keeps the disk
 * only when candidateDisk accepts every field. A malformed listing yields no disks at all, while
 * an unavailable or malformed info reply drops just that disk. The helpers return an empty
 * optional for malformed input, so a bad field never turns into a default value.
 */
#include "disk/disk_enumerator.hpp"

#include <cstdint>
#include <set>

#include "disk/bsd_device_identifier.hpp"
#include "platform/ascii_case.hpp"
#include "platform/disk_placement.hpp"
#include "platform/graphemes.hpp"
#include "platform/uuid.hpp"

namespace kestrune::DiskEnumerator {

namespace {

// Length is counted in graphemes rather than bytes, and a name with an embedded NUL is refused.
bool isAcceptableName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos && countGraphemes(name) <= maximumNameLength;
}

// Appends the names of one "Partitions" or container-volume list; false when it is malformed.
bool volumeNames(const PropertyList* value, std::vector<std::string>& names) {
  // A missing list adds nothing and is not an error; a present list must be an array of
  // dictionaries within the cap.
  if (value == nullptr) return true;
  const auto* entries = value->asArray();
  if (entries == nullptr || entries->size() > maximumVolumeNames) return false;
  for (const auto& entry : *entries) {
    const auto* dictionary = entry.asDictionary();
    if (dictionary == nullptr) return false;
    // VolumeName is preferred over Name; an entry with neither, or with an empty name, is skipped,
    // but a name that is not text fails the whole list.
    const PropertyList* name = entry.find("VolumeName");
    if (name == nullptr) name = entry.find("Name");
    if (name == nullptr) continue;
    const std::string* text = name->asText();
    if (text == nullptr) return false;
    if (text->empty()) continue;
    if (!isAcceptableName(*text)) return false;
    names.push_back(*text);
  }
  return true;
}

// Only a genuine Boolean counts; an integer or a text such as "Yes" gives no value.
std::optional<bool> strictBool(const PropertyList* value) {
  if (value == nullptr || value->kind() != PropertyList::Kind::boolean) return std::nullopt;
  return value->asBool();
}

// Only integers count: a Boolean or a real number is never read as a size.
std::optional<std::uint64_t> consistentPositiveSize(const PropertyList::Dictionary& info) {
  // At least one of Size and TotalSize must be present, and when both are present they must agree:
  // 31914983424 with 31914983424 passes, while 0, a negative value or two differing values fail.
  std::optional<std::uint64_t> size;
  bool anyPresent = false;
  for (const char* key : {"Size", "TotalSize"}) {
    auto found = info.find(key);
    if (found == info.end()) continue;
    anyPresent = true;
    if (found->second.kind() != PropertyList::Kind::integer) return std::nullopt;
    const std::int64_t value = *found->second.asInteger();
    if (value <= 0) return std::nullopt;
    const auto unsignedValue = static_cast<std::uint64_t>(value);
    if (size && *size != unsignedValue) return std::nullopt;
    size = unsignedValue;
  }
  if (!anyPresent) return std::nullopt;
  return size;
}

// The name to show, or no value when a present name is malformed.
std::optional<std::string> selectedDisplayName(const PropertyList::Dictionary& info, const std::string& fallback) {
  // MediaName is preferred; an empty one falls through to IORegistryEntryName, and when both are
  // missing or empty the fallback identifier is shown.
  for (const char* key : {"MediaName", "IORegistryEntryName"}) {
    auto found = info.find(key);
    if (found == info.end()) continue;
    const std::string* text = found->second.asText();
    if (text == nullptr) return std::nullopt;
    if (text->empty()) continue;
    if (!isAcceptableName(*text)) return std::nullopt;
    return *text;
  }
  return fallback;
}

// Outer: failure; inner: no UUID given.
std::optional<std::optional<std::string>> validatedMediaUUID(const PropertyList::Dictionary& info) {
  // Every present UUID key is validated, even after one has been chosen; the first valid one in
  // VolumeUUID, DiskUUID, MediaUUID order is kept, in the text form Uuid produces.
  std::optional<std::string> chosen;
  for (const char* key : {"VolumeUUID", "DiskUUID", "MediaUUID"}) {
    auto found = info.find(key);
    if (found == info.end()) continue;
    const std::string* text = found->second.asText();
    if (text == nullptr || text->size() != 36) return std::nullopt;
    const auto uuid = Uuid::parse(*text);
    // A value that parses to a default-constructed Uuid is refused like one that does not parse.
    if (!uuid || *uuid == Uuid{}) return std::nullopt;
    if (!chosen) chosen = uuid->text();
  }
  return chosen;
}

}  // namespace

std::optional<ParsedList> parseList(const PropertyList& listing) {
  if (listing.asDictionary() == nullptr) return std::nullopt;
  ParsedList parsed;

  // WholeDisks must be a capped array of unique whole-disk identifiers.
  const PropertyList* wholeDisks = listing.find("WholeDisks");
  const auto* wholeDiskItems = wholeDisks ? wholeDisks->asArray() : nullptr;
  if (wholeDiskItems == nullptr || wholeDiskItems->size() > maximumWholeDisks) return std::nullopt;
  std::set<std::string, std::less<>> wholeDiskSet;
  for (const auto& item : *wholeDiskItems) {
    const std::string* identifier = item.asText();
    if (identifier == nullptr || !BSDDeviceIdentifier::isWholeDisk(*identifier)) return std::nullopt;
    if (!wholeDiskSet.insert(*identifier).second) return std::nullopt;
    parsed.wholeDisks.push_back(*identifier);
  }

  // AllDisksAndPartitions supplies the volume names for each whole disk, and its identifiers must
  // be unique too.
  const PropertyList* all = listing.find("AllDisksAndPartitions");
  const auto* entries = all ? all->asArray() : nullptr;
  if (entries == nullptr || entries->size() > maximumWholeDisks) return std::nullopt;
  std::set<std::string, std::less<>> entrySet;
  for (const auto& entry : *entries) {
    if (entry.asDictionary() == nullptr) return std::nullopt;
    const PropertyList* identifierValue = entry.find("DeviceIdentifier");
    const std::string* identifier = identifierValue ? identifierValue->asText() : nullptr;
    if (identifier == nullptr || !BSDDeviceIdentifier::isWholeDisk(*identifier)) return std::nullopt;
    if (!entrySet.insert(*identifier).second) return std::nullopt;
    std::vector<std::string> names;
    if (!volumeNames(entry.find("Partitions"), names)) return std::nullopt;
    if (!volumeNames(entry.find("APFSVolumes"), names)) return std::nullopt;
    // Partitions and APFS volumes together must stay within the same cap that applies to each list
    // alone.
    if (names.size() > maximumVolumeNames) return std::nullopt;
    parsed.volumeNames[*identifier] = std::move(names);
  }
  // Both lists must name exactly the same disks; a disk that appears in only one of them rejects
  // the whole listing.
  if (wholeDiskSet != entrySet) return std::nullopt;
  return parsed;
}

std::optional<RemovableDisk> candidateDisk(const PropertyList::Dictionary& info, std::string_view expectedIdentifier,
                                           const std::vector<std::string>& volumeNames) {
  if (!BSDDeviceIdentifier::isWholeDisk(expectedIdentifier)) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto found = info.find(key);
    return found == info.end() ? nullptr : found->second.asText();
  };
  auto value = [&](const char* key) -> const PropertyList* {
    auto found = info.find(key);
    return found == info.end() ? nullptr : &found->second;
  };

  const std::string* identifier = text("DeviceIdentifier");
  // The info reply must describe the disk that was asked for.
  if (identifier == nullptr || *identifier != expectedIdentifier) return std::nullopt;
  if (strictBool(value("WholeDisk")) != true) return std::nullopt;
  const std::string* kind = text("VirtualOrPhysical");
  // Only disks reported as physical, compared case-insensitively, may be offered.
  if (kind == nullptr || asciiLowercased(*kind) != "physical") return std::nullopt;
  const auto internal = strictBool(value("Internal"));
  const auto removable = strictBool(value("RemovableMedia"));
  const auto ejectable = strictBool(value("Ejectable"));
  // All three placement flags must be real Booleans before DiskPlacement decides whether the disk
  // may hold a card.
  if (!internal || !removable || !ejectable) return std::nullopt;
  if (!DiskPlacement{.internal = *internal, .removable = *removable, .ejectable = *ejectable}.mayHoldACard()) {
    return std::nullopt;
  }

  const auto size = consistentPositiveSize(info);
  if (!size) return std::nullopt;
  auto name = selectedDisplayName(info, *identifier);
  if (!name) return std::nullopt;
  auto uuid = validatedMediaUUID(info);
  if (!uuid) return std::nullopt;
  // Volume names are checked again here, since candidateDisk can be called with names that did not
  // come through parseList.
  if (volumeNames.size() > maximumVolumeNames) return std::nullopt;
  for (const auto& volumeName : volumeNames) {
    if (!isAcceptableName(volumeName)) return std::nullopt;
  }

  RemovableDisk disk;
  disk.id = *identifier;
  disk.devicePath = "/dev/" + *identifier;
  disk.mediaName = std::move(*name);
  disk.sizeBytes = *size;
  // The disk counts as removable when any one of removable, ejectable or not internal holds.
  disk.isRemovable = *removable || *ejectable || !*internal;
  disk.isInternal = *internal;
  disk.volumeNames = volumeNames;
  disk.mediaUUID = std::move(*uuid);
  // DiskSequence is optional, but when present it must be a positive integer or the disk is
  // dropped.
  if (const PropertyList* sequence = value("DiskSequence")) {
    const auto number = sequence->kind() == PropertyList::Kind::integer ? sequence->asInteger() : std::nullopt;
    if (!number || *number <= 0) return std::nullopt;
    disk.diskSequence = static_cast<std::uint64_t>(*number);
  }
  return disk;
}

std::vector<RemovableDisk> removableDisks(const DiskutilCommandRunning& runner) {
  std::vector<RemovableDisk> disks;
  // A failed run, unparsable output or a rejected listing all give an empty list.
  const auto listingBytes = runner.run({"list", "-plist"});
  if (!listingBytes) return disks;
  const auto listing = parsePropertyList(*listingBytes);
  if (!listing) return disks;
  const auto parsed = parseList(*listing);
  if (!parsed) return disks;

  // A disk with no entry in the volume map gets this shared empty list.
  static const std::vector<std::string> noNames;
  for (const auto& identifier : parsed->wholeDisks) {
    const auto infoBytes = runner.run({"info", "-plist", identifier});
    // A disk whose info cannot be fetched or parsed is skipped, and the remaining disks are still
    // tried.
    if (!infoBytes) continue;
    const auto info = parsePropertyList(*infoBytes);
    if (!info || info->asDictionary() == nullptr) continue;
    auto names = parsed->volumeNames.find(identifier);
    auto candidate =
        candidateDisk(*info->asDictionary(), identifier, names == parsed->volumeNames.end() ? noNames : names->second);
    if (candidate) disks.push_back(std::move(*candidate));
  }
  return disks;
}

}  // namespace kestrune::DiskEnumerator
