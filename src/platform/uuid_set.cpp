#include "platform/uuid_set.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>

namespace kestrune {

namespace {

constexpr std::size_t kMinimumSlots = 16;

std::size_t slotCountFor(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / 4) count = std::numeric_limits<std::size_t>::max() / 4;
  return std::max(kMinimumSlots, std::bit_ceil(count * 2));
}

}  // namespace

std::size_t UuidSet::slotOf(const Uuid& id) const {
  // The slot count is a power of two and never zero when this is called.
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<Uuid>{}(id) & mask;
  while (used_[slot] != 0 && !(slots_[slot] == id)) slot = (slot + 1) & mask;
  return slot;
}

void UuidSet::rehash(std::size_t slotCount) {
  std::vector<Uuid> oldSlots = std::move(slots_);
  std::vector<std::uint8_t> oldUsed = std::move(used_);
  slots_.assign(slotCount, Uuid{});
  used_.assign(slotCount, 0);
  for (std::size_t i = 0; i < oldSlots.size(); ++i) {
    if (oldUsed[i] == 0) continue;
    const std::size_t slot = slotOf(oldSlots[i]);
    slots_[slot] = oldSlots[i];
    used_[slot] = 1;
  }
}

void UuidSet::reserve(std::size_t count) {
  const std::size_t wanted = slotCountFor(count);
  if (wanted > slots_.size()) rehash(wanted);
}

bool UuidSet::insert(const Uuid& id) {
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size()) rehash(slotCountFor(size_ + 1));
  const std::size_t slot = slotOf(id);
  if (used_[slot] != 0) return false;
  slots_[slot] = id;
  used_[slot] = 1;
  ++size_;
  return true;
}

bool UuidSet::contains(const Uuid& id) const {
  if (slots_.empty()) return false;
  return used_[slotOf(id)] != 0;
}

}  // namespace kestrune
