#pragma once
// The catalog of the open source in discovery order, as the model publishes it: an immutable
// list of shared records that any thread may read. A scan appends a batch of found photos
// several times a second to a catalog of up to 100,000; each append, and each hand-over of the
// list to the filter, the summary or a screen, costs in proportion to the batch, never a copy of
// the whole catalog.
//
// How: the records sit in fixed chunks that never move, shared by every list made from the same
// beginning. A list sees only its own first size() slots; an append fills the slots after them
// in place when no other list has claimed those slots yet, and copies the list only when it
// has (appending twice to the same older list, which the model never does).

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "carving/recovered_file.hpp"
#include "catalog/file_meta.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

class FileList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SharedRecoveredFile;
    using difference_type = std::ptrdiff_t;
    using pointer = const SharedRecoveredFile*;
    using reference = const SharedRecoveredFile&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[static_cast<std::size_t>(index_ + n)]; }
    const_iterator& operator++() { return ++index_, *this; }
    const_iterator operator++(int) { return const_iterator(list_, index_++); }
    const_iterator& operator--() { return --index_, *this; }
    const_iterator operator--(int) { return const_iterator(list_, index_--); }
    const_iterator& operator+=(difference_type n) { return index_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return index_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.index_ - b.index_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    friend class FileList;
    const_iterator(const FileList* list, difference_type index) : list_(list), index_(index) {}
    const FileList* list_ = nullptr;
    difference_type index_ = 0;
  };

  // Slots per chunk: 16 KiB of pointers, so the chunk table of a full catalog stays ~100 entries.
  static constexpr std::size_t kChunkSize = 1024;

  FileList() = default;
  static FileList of(std::span<const SharedRecoveredFile> files);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // index < size().
  const SharedRecoveredFile& operator[](std::size_t index) const {
    return (*chunks_)[index / kChunkSize][index % kChunkSize];
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, static_cast<std::ptrdiff_t>(size_)); }

  // This list followed by the batch. This list is left as it is. Null records are not allowed.
  FileList appending(std::span<const SharedRecoveredFile> batch) const;

  // Whether this list begins with the very records of `prefix` (the same objects, in order):
  // it only grew at its end since `prefix` was taken. At once for lists made from one another
  // by appending; otherwise by comparing the records' addresses.
  bool startsWith(const FileList& prefix) const;

  // For the few calls below the model that take a vector: one pointer copy per record.
  std::vector<SharedRecoveredFile> toVector() const;

 private:
  struct Storage;
  using ChunkTable = std::vector<SharedRecoveredFile*>;

  FileList(std::shared_ptr<Storage> storage, std::shared_ptr<const ChunkTable> chunks, std::size_t size)
      : storage_(std::move(storage)), chunks_(std::move(chunks)), size_(size) {}

  std::shared_ptr<Storage> storage_;
  // The chunks this list reaches, taken when it was made; later chunks go into a new table.
  std::shared_ptr<const ChunkTable> chunks_;
  std::size_t size_ = 0;
};

// The camera metadata beside it is shared the same way: SharedMetaMap (catalog/file_meta.hpp).

}  // namespace kestrune
