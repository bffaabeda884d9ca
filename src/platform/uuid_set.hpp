#pragma once
// A set of identifiers in one flat table. Lists of a large catalog carry the set of their ids;
// a node per id, as the standard unordered set makes, costs an allocation on every insert and
// a free on every release, which dominated building such a list.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/uuid.hpp"

namespace kestrune {

class UuidSet {
 public:
  UuidSet() = default;

  // Makes room for count ids without growing again.
  void reserve(std::size_t count);
  // True when the id was not in the set before.
  bool insert(const Uuid& id);
  bool contains(const Uuid& id) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Slots at most half full, so probes stay short; the size is a power of two.
  std::vector<Uuid> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;

  std::size_t slotOf(const Uuid& id) const;
  void rehash(std::size_t slotCount);
};

}  // namespace kestrune
