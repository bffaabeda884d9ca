#include "thumbnails/displayed_id_list.hpp"

#include <functional>
#include <utility>

namespace kestrune {

struct DisplayedIDList::Storage {
  std::vector<std::unique_ptr<Uuid[]>> chunks;
};

// A slot holds 0 (empty) or the upper half of the id's hash over its position plus one: the
// hash half lets a probe pass over most other ids without reading them.
struct DisplayedIDList::Table {
  explicit Table(std::size_t capacity)
      : mask(capacity - 1), slots(std::make_unique<std::atomic<std::uint64_t>[]>(capacity)) {}

  std::size_t capacity() const { return mask + 1; }

  const std::size_t mask;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> slots;
  std::size_t used = 0;  // the writer's own count
};

namespace {

constexpr std::size_t kInitialCapacity = 16;

std::uint64_t hashOf(const Uuid& id) { return std::hash<Uuid>{}(id); }
std::uint64_t slotValue(std::uint64_t hash, std::uint32_t position) {
  return (hash & 0xFFFF'FFFF'0000'0000ULL) | (std::uint64_t{position} + 1);
}
bool sameHash(std::uint64_t slot, std::uint64_t hash) { return (slot >> 32) == (hash >> 32); }
std::uint32_t positionIn(std::uint64_t slot) { return static_cast<std::uint32_t>(slot & 0xFFFF'FFFFULL) - 1; }
// At most seven tenths full, so that probes stay short and always end at an empty slot.
bool roomFor(std::size_t used, std::size_t capacity) { return (used + 1) * 10 <= capacity * 7; }

}  // namespace

std::optional<std::int64_t> DisplayedIDList::View::indexOf(const Uuid& id) const {
  if (!table_ || size_ == 0) return std::nullopt;
  const std::uint64_t hash = hashOf(id);
  for (std::size_t i = hash & table_->mask;; i = (i + 1) & table_->mask) {
    const std::uint64_t slot = table_->slots[i].load(std::memory_order_acquire);
    if (slot == 0) return std::nullopt;
    if (!sameHash(slot, hash)) continue;
    // A position past this view belongs to an id appended later: another id.
    const std::uint32_t position = positionIn(slot);
    if (position < size_ && (*this)[position] == id) return position;
  }
}

DisplayedIDList::DisplayedIDList()
    : storage_(std::make_shared<Storage>()),
      chunks_(std::make_shared<const ChunkTable>()),
      table_(std::make_shared<Table>(kInitialCapacity)) {}

DisplayedIDList::DisplayedIDList(std::span<const Uuid> ids) : DisplayedIDList() {
  for (const auto& id : ids) {
    if (!append(id)) break;
  }
}

DisplayedIDList::~DisplayedIDList() = default;
// A list moved from holds nothing and takes nothing.
DisplayedIDList::DisplayedIDList(DisplayedIDList&& other) noexcept
    : storage_(std::move(other.storage_)),
      chunks_(std::move(other.chunks_)),
      table_(std::move(other.table_)),
      size_(std::exchange(other.size_, 0)) {}

DisplayedIDList& DisplayedIDList::operator=(DisplayedIDList&& other) noexcept {
  storage_ = std::move(other.storage_);
  chunks_ = std::move(other.chunks_);
  table_ = std::move(other.table_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

const Uuid& DisplayedIDList::at(std::size_t index) const { return (*chunks_)[index / kChunkSize][index % kChunkSize]; }

// Keeps the first position of a repeated id: a slot, once written, never changes.
void DisplayedIDList::insert(Table& table, const Uuid& id, std::uint32_t position) const {
  const std::uint64_t hash = hashOf(id);
  for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
    const std::uint64_t slot = table.slots[i].load(std::memory_order_relaxed);
    if (slot == 0) {
      table.slots[i].store(slotValue(hash, position), std::memory_order_release);
      ++table.used;
      return;
    }
    if (sameHash(slot, hash) && at(positionIn(slot)) == id) return;
  }
}

bool DisplayedIDList::append(const Uuid& id) {
  if (!storage_ || !table_ || size_ >= kMaxCount) return false;
  const std::size_t position = size_;
  if (position / kChunkSize == storage_->chunks.size()) {
    // Readers hold the older chunk table; the new chunk goes into a new one.
    storage_->chunks.push_back(std::make_unique<Uuid[]>(kChunkSize));
    auto chunks = std::make_shared<ChunkTable>(*chunks_);
    chunks->push_back(storage_->chunks.back().get());
    chunks_ = std::move(chunks);
  }
  // No reader looks at this slot: every view ends before it.
  storage_->chunks[position / kChunkSize][position % kChunkSize] = id;
  if (!roomFor(table_->used, table_->capacity())) {
    auto larger = std::make_shared<Table>(table_->capacity() * 2);
    for (std::size_t i = 0; i < position; ++i) insert(*larger, at(i), static_cast<std::uint32_t>(i));
    table_ = std::move(larger);
  }
  insert(*table_, id, static_cast<std::uint32_t>(position));
  size_ = position + 1;
  return true;
}

DisplayedIDList::View DisplayedIDList::view() const { return View(storage_, chunks_, table_, size_); }

}  // namespace kestrune
