#pragma once
// What the filesystem pass of a scan hands on: the volume's kind and label, and one record
// per listed file with where its data lies on the medium.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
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

// The names of the folders from the root down to a record's folder. A folder's path holds
// its own name and shares its parent's path, and every record of a folder shares the folder's
// path, so a deep tree costs one name per folder rather than one whole path per record.
// Immutable once made; reads as a list of names.
class FolderPath {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    reference operator*() const { return (*path_)[index_]; }
    pointer operator->() const { return &(*path_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class FolderPath;
    const_iterator(const FolderPath* path, std::size_t index) : path_(path), index_(index) {}
    const FolderPath* path_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;

  FolderPath() = default;
  FolderPath(std::initializer_list<std::string> names);
  // Implicit, so that a path can be written as a list of names.
  FolderPath(const std::vector<std::string>& names);  // NOLINT(google-explicit-constructor)

  // This path with one more folder below it; this one is shared, not copied.
  FolderPath appending(std::string name) const;

  bool empty() const { return !last_; }
  std::size_t size() const { return last_ ? last_->depth : 0; }
  // The name `index` levels below the root; index < size().
  const std::string& operator[](std::size_t index) const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  std::vector<std::string> components() const;
  operator std::vector<std::string>() const { return components(); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const FolderPath& a, const FolderPath& b);
  friend bool operator==(const FolderPath& a, const std::vector<std::string>& b);

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string name;
    std::size_t depth = 0;  // 1 for a folder in the root
  };
  std::shared_ptr<const Node> last_;
};

struct FilesystemRecord {
  enum class Listing { live, deleted };

  std::string name;
  FolderPath folder;  // from the root down; empty in the root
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
