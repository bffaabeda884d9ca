#include "filesystem/filesystem_catalog.hpp"

#include <utility>

#include "platform/ascii_case.hpp"

namespace kestrune {

std::string FilesystemRecord::listedExtension() const {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return asciiLowercased(std::string_view(name).substr(dot + 1));
}

std::optional<FilesystemCatalog::Kind> FilesystemCatalog::kindFromRawValue(std::string_view text) {
  if (text == "fat16") return Kind::fat16;
  if (text == "fat32") return Kind::fat32;
  if (text == "exfat") return Kind::exfat;
  return std::nullopt;
}

std::string_view FilesystemCatalog::rawValue(Kind kind) {
  switch (kind) {
    case Kind::fat16:
      return "fat16";
    case Kind::fat32:
      return "fat32";
    case Kind::exfat:
      return "exfat";
  }
  return {};
}

FilesystemCatalog::FilesystemCatalog(Kind kind, std::optional<std::string> volumeLabel, std::uint64_t volumeOffset,
                                     std::uint64_t clusterSize, std::vector<FilesystemRecord> records, bool truncated)
    : kind_(kind),
      volumeLabel_(std::move(volumeLabel)),
      volumeOffset_(volumeOffset),
      clusterSize_(clusterSize),
      records_(std::move(records)),
      truncated_(truncated) {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].extents.empty()) continue;
    byFirstByte_[records_[i].extents.front().offset].push_back(static_cast<std::int64_t>(i));
  }
}

std::vector<FilesystemRecord> FilesystemCatalog::records(std::uint64_t startingAt) const {
  std::vector<FilesystemRecord> found;
  const auto it = byFirstByte_.find(startingAt);
  if (it == byFirstByte_.end()) return found;
  for (const auto listing : {FilesystemRecord::Listing::live, FilesystemRecord::Listing::deleted}) {
    for (const std::int64_t index : it->second) {
      const auto& record = records_[static_cast<std::size_t>(index)];
      if (record.listing == listing) found.push_back(record);
    }
  }
  return found;
}

}  // namespace kestrune
