/*
 * Builds a picker entry from a file source and derives its display name, session key and hash from
 * its fields. A protective copy takes its size and UUID from its summary and copy identifier. A
 * raw image takes the image's payload length, so a .dmg shows the card's size rather than the
 * file's.
 */
#include "disk/removable_disk.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace kestrune {

RemovableDisk::RemovableDisk(const FileSourceDescriptor& source)
    : id("file:" + source.identityText()), devicePath(source.url.string()), fileSource(source) {
  if (const auto* copy = std::get_if<FileSourceDescriptor::ProtectiveCopy>(&source.kind)) {
    mediaName = source.url.stem().string();
    sizeBytes = copy->summary.totalBytes;
    mediaUUID = copy->copyID.text();
  } else {
    // Any kind other than ProtectiveCopy is read as RawImage through std::get.
    const auto& image = std::get<FileSourceDescriptor::RawImage>(source.kind).source;
    mediaName = image.url.stem().string();
    sizeBytes = image.payloadLength;
  }
}

std::string RemovableDisk::displayName() const {
  if (!volumeNames.empty()) return fmt::format("{}", fmt::join(volumeNames, ", "));
  if (!mediaName.empty()) return mediaName;
  return id;
}

// File sources are keyed by identity text, cards by media UUID, and otherwise by name and size.
// Example: name "CARD" and 512 bytes give "CARD-512".
std::string RemovableDisk::sessionIdentity() const {
  if (fileSource) return fileSource->identityText();
  if (mediaUUID) return *mediaUUID;
  return fmt::format("{}-{}", mediaName, sizeBytes);
}

}  // namespace kestrune

namespace {

void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Each optional is preceded by a presence flag, and the volume list by its count, so shifted or
// absent values change the seed. diskSequence is left out; equal disks still hash equally because
// they agree on every field used.
std::size_t std::hash<kestrune::RemovableDisk>::operator()(const kestrune::RemovableDisk& disk) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = 0;
  combine(seed, text(disk.id));
  combine(seed, text(disk.devicePath));
  combine(seed, text(disk.mediaName));
  combine(seed, std::hash<std::uint64_t>{}(disk.sizeBytes));
  combine(seed, disk.isRemovable ? 1 : 0);
  combine(seed, disk.isInternal ? 1 : 0);
  combine(seed, disk.volumeNames.size());
  for (const auto& name : disk.volumeNames) combine(seed, text(name));
  combine(seed, disk.mediaUUID ? 1 : 0);
  if (disk.mediaUUID) combine(seed, text(*disk.mediaUUID));
  combine(seed, disk.fileSource ? 1 : 0);
  if (disk.fileSource) {
    combine(seed, text(disk.fileSource->url.string()));
    combine(seed, text(disk.fileSource->identityText()));
  }
  return seed;
}
