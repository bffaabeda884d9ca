#pragma once
// What the filesystem pass of a scan hands on: the volume's kind and label, and one record
// per listed file with where its data lies on the medium.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem_clock.hpp"
#include "shared/file_extent.hpp"

namespace kestrune {

enum class FilesystemExtentResolution {
  chain,              // followed through the allocation table
  contiguousFlag,     // exFAT says the data is one run
  assumedContiguous,  // one run from the first cluster, for want of a usable chain
};

struct FilesystemRecord {
  enum class Listing { live, deleted };

  std::string name;
  std::vector<std::string> folder;  // from the root down; empty in the root
  std::uint64_t size = 0;
  Listing listing = Listing::live;
  std::optional<FilesystemClock::Instant> modified;
  std::optional<FilesystemClock::Instant> created;
  std::vector<FileExtent> extents;  // in file order; empty when no place could be worked out
  FilesystemExtentResolution resolution = FilesystemExtentResolution::assumedContiguous;

  // After the last ".", lower-cased; empty for "name", ".name" and "name.".
  std::string listedExtension() const;

  friend bool operator==(const FilesystemRecord&, const FilesystemRecord&) = default;
};

class FilesystemCatalog {
 public:
  enum class Kind { fat16, fat32, exfat };

  static std::optional<Kind> kindFromRawValue(std::string_view text);
  static std::string_view rawValue(Kind kind);

  FilesystemCatalog(Kind kind, std::optional<std::string> volumeLabel, std::uint64_t volumeOffset,
                    std::uint64_t clusterSize, std::vector<FilesystemRecord> records, bool truncated);

  Kind kind() const { return kind_; }
  const std::optional<std::string>& volumeLabel() const { return volumeLabel_; }
  std::uint64_t volumeOffset() const { return volumeOffset_; }
  std::uint64_t clusterSize() const { return clusterSize_; }
  const std::vector<FilesystemRecord>& records() const { return records_; }
  bool truncated() const { return truncated_; }
  const std::map<std::uint64_t, std::vector<std::int64_t>>& byFirstByte() const { return byFirstByte_; }

  // Records whose data begins at `offset`: live ones first, then deleted ones, each in
  // listing order.
  std::vector<FilesystemRecord> records(std::uint64_t startingAt) const;

  friend bool operator==(const FilesystemCatalog&, const FilesystemCatalog&) = default;

 private:
  Kind kind_;
  std::optional<std::string> volumeLabel_;
  std::uint64_t volumeOffset_;
  std::uint64_t clusterSize_;
  std::vector<FilesystemRecord> records_;
  bool truncated_;
  std::map<std::uint64_t, std::vector<std::int64_t>> byFirstByte_;
};

}  // namespace kestrune
