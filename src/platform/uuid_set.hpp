#pragma once
// A set of identifiers in one flat table. Lists of a large catalog carry the set of their ids;
// a node per id, as the standard unordered set makes, costs an allocation on every insert and
// a free on every release, which dominated building such a list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/uuid.hpp"

namespace kestrune {

class UuidSet {
 public:
  UuidSet() = default;
  UuidSet(const UuidSet& other);
  UuidSet& operator=(const UuidSet& other);
  UuidSet(UuidSet&& other) noexcept;
  UuidSet& operator=(UuidSet&& other) noexcept;
  ~UuidSet() = default;

  // Makes room for count ids without growing again.
  void reserve(std::size_t count);
  // True when the id was not in the set before.
  bool insert(const Uuid& id);
  bool contains(const Uuid& id) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Empties the set and lets go of its tables a part at a time, asking isCancelled between the
  // parts: a large table given back in one step is one long wait. False when it read cancelled,
  // with the rest still held for a later call.
  bool release(const std::function<bool()>& isCancelled);

  // How the tables are let go of, knowing their size: a large one is mapped rather than
  // allocated. Public only so that the helpers that make the tables can name it.
  struct Free {
    std::size_t bytes;  // zero in an empty pointer, which is never let go of
    bool mapped;        // from the system rather than the allocator
    void operator()(void* memory) const noexcept;
  };

 private:
  // Slots at most half full, so probes stay short; the count is a power of two. The tables come
  // zeroed from the system page by page as they are first touched, so room made for a large list
  // costs its clearing only as the list fills it, in the loop that fills it.
  std::unique_ptr<Uuid[], Free> slots_;
  std::unique_ptr<std::uint8_t[], Free> used_;
  std::size_t slotCount_ = 0;
  std::size_t size_ = 0;

  std::size_t slotOf(const Uuid& id) const;
  void rehash(std::size_t slotCount);
};

}  // namespace kestrune
