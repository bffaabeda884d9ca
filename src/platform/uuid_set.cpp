#include "platform/uuid_set.hpp"

#include <sys/mman.h>
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

namespace kestrune {

namespace {

constexpr std::size_t kMinimumSlots = 16;

std::size_t slotCountFor(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / 4) count = std::numeric_limits<std::size_t>::max() / 4;
  return std::max(kMinimumSlots, std::bit_ceil(count * 2));
}

// Tables of this size and more are mapped from the system, whose pages come zeroed as they are
// first touched. calloc promises no such thing: once a block that large was freed, the allocator
// serves the next from its own heap and clears all of it before it returns, a single step of
// milliseconds in which a run filling the table cannot notice it was cancelled.
constexpr std::size_t kMappedBytes = 256 * 1024;

void* mapped(std::size_t bytes) {
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

// Zeroed memory for count items; the all-zero Uuid is the empty one.
template <typename Item>
std::unique_ptr<Item[], UuidSet::Free> zeroed(std::size_t count) {
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(Item)) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(Item);
  if (bytes >= kMappedBytes) return {static_cast<Item*>(mapped(bytes)), UuidSet::Free{bytes, true}};
  auto* memory = static_cast<Item*>(std::calloc(count, sizeof(Item)));
  if (memory == nullptr) throw std::bad_alloc();
  return {memory, UuidSet::Free{bytes, false}};
}

template <typename Item>
std::unique_ptr<Item[], UuidSet::Free> copied(const Item* from, std::size_t count) {
  const std::size_t bytes = count * sizeof(Item);
  auto* memory = static_cast<Item*>(bytes >= kMappedBytes ? mapped(bytes) : std::malloc(bytes));
  if (memory == nullptr) throw std::bad_alloc();
  std::memcpy(memory, from, bytes);
  return {memory, UuidSet::Free{bytes, bytes >= kMappedBytes}};
}

// How much of a mapped table goes back to the system between two questions to the token: a
// multiple of any page size, and small enough to be let go of in well under a millisecond.
constexpr std::size_t kReleaseStep = 256 * 1024;

// Unmaps a mapped table from its end, a step at a time; false when the token read cancelled
// first, with the table shortened to what is still mapped.
template <typename Item>
bool releaseTable(std::unique_ptr<Item[], UuidSet::Free>& table, const std::function<bool()>& isCancelled) {
  if (!table) return true;
  UuidSet::Free& free = table.get_deleter();
  if (free.mapped) {
    auto* base = reinterpret_cast<std::uint8_t*>(table.get());
    // The mapping covers whole pages; only whole steps past the first are cut off the end.
    while (free.bytes > kReleaseStep) {
      if (isCancelled()) return false;
      const std::size_t keep = (free.bytes - 1) / kReleaseStep * kReleaseStep;
      ::munmap(base + keep, free.bytes - keep);
      free.bytes = keep;
    }
  }
  table.reset();
  return true;
}

}  // namespace

void UuidSet::Free::operator()(void* memory) const noexcept {
  if (mapped) {
    ::munmap(memory, bytes);
  } else {
    std::free(memory);
  }
}

UuidSet::UuidSet(const UuidSet& other) : slotCount_(other.slotCount_), size_(other.size_) {
  if (slotCount_ == 0) return;
  slots_ = copied(other.slots_.get(), slotCount_);
  used_ = copied(other.used_.get(), slotCount_);
}

UuidSet& UuidSet::operator=(const UuidSet& other) {
  if (this != &other) *this = UuidSet(other);
  return *this;
}

UuidSet::UuidSet(UuidSet&& other) noexcept
    : slots_(std::move(other.slots_)),
      used_(std::move(other.used_)),
      slotCount_(std::exchange(other.slotCount_, 0)),
      size_(std::exchange(other.size_, 0)) {}

UuidSet& UuidSet::operator=(UuidSet&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    used_ = std::move(other.used_);
    slotCount_ = std::exchange(other.slotCount_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::size_t UuidSet::slotOf(const Uuid& id) const {
  // The slot count is a power of two and never zero when this is called.
  const std::size_t mask = slotCount_ - 1;
  std::size_t slot = std::hash<Uuid>{}(id)&mask;
  while (used_[slot] != 0 && !(slots_[slot] == id)) slot = (slot + 1) & mask;
  return slot;
}

void UuidSet::rehash(std::size_t slotCount) {
  std::unique_ptr<Uuid[], Free> oldSlots = zeroed<Uuid>(slotCount);
  std::unique_ptr<std::uint8_t[], Free> oldUsed = zeroed<std::uint8_t>(slotCount);
  const std::size_t oldCount = std::exchange(slotCount_, slotCount);
  oldSlots.swap(slots_);
  oldUsed.swap(used_);
  for (std::size_t i = 0; i < oldCount; ++i) {
    if (oldUsed[i] == 0) continue;
    const std::size_t slot = slotOf(oldSlots[i]);
    slots_[slot] = oldSlots[i];
    used_[slot] = 1;
  }
}

void UuidSet::reserve(std::size_t count) {
  const std::size_t wanted = slotCountFor(count);
  if (wanted > slotCount_) rehash(wanted);
}

bool UuidSet::insert(const Uuid& id) {
  if (slotCount_ == 0 || (size_ + 1) * 2 > slotCount_) rehash(slotCountFor(size_ + 1));
  const std::size_t slot = slotOf(id);
  if (used_[slot] != 0) return false;
  slots_[slot] = id;
  used_[slot] = 1;
  ++size_;
  return true;
}

bool UuidSet::release(const std::function<bool()>& isCancelled) {
  slotCount_ = 0;
  size_ = 0;
  return releaseTable(slots_, isCancelled) && releaseTable(used_, isCancelled);
}

bool UuidSet::contains(const Uuid& id) const {
  if (slotCount_ == 0) return false;
  return used_[slotOf(id)] != 0;
}

}  // namespace kestrune
