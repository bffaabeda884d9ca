#pragma once
// The ids the results grid shows, in display order, as it hands them to the thumbnail workers:
// a list the grid extends at its end when a scan adds files, while workers on other threads
// keep reading the shorter lists they took before. A reader sees exactly the ids that were there
// when it took its list and finds an id's position in constant time; an append costs in
// proportion to what it adds, never a copy of the whole list.
//
// How: the ids sit in chunks that never move, and their positions in an open-addressing table
// whose slots are each written once, by one atomic store that readers load. A reader passes
// over slots that hold positions past its own length. When the table fills up, the writer moves
// to a larger one; readers that took the older table keep it, and it is never written again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/uuid.hpp"

namespace kestrune {

class DisplayedIDList {
  struct Storage;
  struct Table;
  using ChunkTable = std::vector<const Uuid*>;

 public:
  static constexpr std::size_t kChunkSize = 1024;
  // Positions are kept in 32 bits; ids past this many are not taken (no catalogue comes near).
  static constexpr std::size_t kMaxCount = std::size_t{1} << 31;

  // What a reader holds: the first size() ids of the list when it was taken. Any thread may
  // read it while the list grows. Copies share everything.
  class View {
   public:
    View() = default;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // index < size().
    const Uuid& operator[](std::size_t index) const { return (*chunks_)[index / kChunkSize][index % kChunkSize]; }
    // The first position of the id, when it is among this view's ids.
    std::optional<std::int64_t> indexOf(const Uuid& id) const;

   private:
    friend class DisplayedIDList;
    View(std::shared_ptr<const Storage> storage, std::shared_ptr<const ChunkTable> chunks,
         std::shared_ptr<const Table> table, std::size_t size)
        : storage_(std::move(storage)), chunks_(std::move(chunks)), table_(std::move(table)), size_(size) {}

    std::shared_ptr<const Storage> storage_;
    std::shared_ptr<const ChunkTable> chunks_;
    std::shared_ptr<const Table> table_;
    std::size_t size_ = 0;
  };

  DisplayedIDList();
  explicit DisplayedIDList(std::span<const Uuid> ids);
  ~DisplayedIDList();
  // One writer per list: copying would let two writers fill the same slots.
  DisplayedIDList(const DisplayedIDList&) = delete;
  DisplayedIDList& operator=(const DisplayedIDList&) = delete;
  DisplayedIDList(DisplayedIDList&&) noexcept;
  DisplayedIDList& operator=(DisplayedIDList&&) noexcept;

  // The writer's thread only. False, and nothing added, once kMaxCount ids are held.
  bool append(const Uuid& id);
  std::size_t size() const noexcept { return size_; }
  // The ids appended so far.
  View view() const;

 private:
  void insert(Table& table, const Uuid& id, std::uint32_t position) const;
  const Uuid& at(std::size_t index) const;

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const ChunkTable> chunks_;
  std::shared_ptr<Table> table_;
  std::size_t size_ = 0;
};

}  // namespace kestrune
