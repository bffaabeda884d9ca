/*
 * Builds the values the filesystem pass hands on. FolderPath keeps a chain of shared nodes from
 * the deepest folder up to the root, so extending a path adds one node and shared ancestors
 * compare by pointer. FilesystemCatalog indexes its records by the byte offset of their first
 * extent, so records(startingAt) finds the files whose data begins at a given place.
 */
#include "filesystem/filesystem_catalog.hpp"

#include <utility>

#include "platform/ascii_case.hpp"

namespace kestrune {

FolderPath::FolderPath(std::initializer_list<std::string> names) {
  // Each name is appended in turn, so {"a", "b"} ends with "b" at depth 2.
  for (const std::string& name : names) *this = appending(name);
}

FolderPath::FolderPath(const std::vector<std::string>& names) {
  for (const std::string& name : names) *this = appending(name);
}

FolderPath FolderPath::appending(std::string name) const {
  FolderPath longer;
  longer.last_ = std::make_shared<const Node>(Node{last_, std::move(name), size() + 1});
  return longer;
}

const std::string& FolderPath::operator[](std::size_t index) const {
  const Node* node = last_.get();
  // Index 0 is the folder nearest the root: in a path of size 3, index 0 walks up two parents, so
  // cost grows with depth.
  for (std::size_t up = size() - 1 - index; up > 0; --up) node = node->parent.get();
  return node->name;
}

std::vector<std::string> FolderPath::components() const {
  std::vector<std::string> names(size());
  std::size_t index = names.size();
  // Fills from the back, since nodes are reached deepest first.
  for (const Node* node = last_.get(); node != nullptr; node = node->parent.get()) names[--index] = node->name;
  return names;
}

bool operator==(const FolderPath& a, const FolderPath& b) {
  if (a.size() != b.size()) return false;
  const FolderPath::Node* left = a.last_.get();
  const FolderPath::Node* right = b.last_.get();
  // Equal sizes make both walks reach the root together; the loop also stops early once both point
  // at the same shared node, since everything above it is then equal.
  for (; left != right; left = left->parent.get(), right = right->parent.get()) {
    if (left->name != right->name) return false;
  }
  return true;
}

bool operator==(const FolderPath& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::size_t index = b.size();
  for (const FolderPath::Node* node = a.last_.get(); node != nullptr; node = node->parent.get()) {
    if (node->name != b[--index]) return false;
  }
  return true;
}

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
  // Reached only for a value outside the three kinds.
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
  // Records with no extents are not indexed, so they cannot be found by offset.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].extents.empty()) continue;
    byFirstByte_[records_[i].extents.front().offset].push_back(static_cast<std::int64_t>(i));
  }
}

std::vector<FilesystemRecord> FilesystemCatalog::records(std::uint64_t startingAt) const {
  std::vector<FilesystemRecord> found;
  const auto it = byFirstByte_.find(startingAt);
  if (it == byFirstByte_.end()) return found;
  // Two passes over the same index list put live records before deleted ones while keeping each
  // group in listing order; matching records are copied into the result.
  for (const auto listing : {FilesystemRecord::Listing::live, FilesystemRecord::Listing::deleted}) {
    for (const std::int64_t index : it->second) {
      const auto& record = records_[static_cast<std::size_t>(index)];
      if (record.listing == listing) found.push_back(record);
    }
  }
  return found;
}

}  // namespace kestrune
