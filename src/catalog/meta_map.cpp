#include "catalog/meta_map.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "catalog/file_meta.hpp"

namespace kestrune {

namespace {

constexpr unsigned kBitsPerLevel = 5;
constexpr std::uint32_t kLevelMask = (1U << kBitsPerLevel) - 1;
// 26 levels of five bits take all 128 bits of the mixed id (the last level has three).
constexpr unsigned kMaxDepth = (128 + kBitsPerLevel - 1) / kBitsPerLevel;
// Entries a leaf holds before it becomes a branch: small enough that copying one on a change is
// cheap, large enough that the trie stays shallow.
constexpr std::size_t kLeafCapacity = 16;

// The finalizer of MurmurHash3: invertible, so distinct inputs stay distinct.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The 128 bits of an id, spread so that ids differing in a few bits (numbered ones, or ones a
// saved session chose) still fill the trie evenly. Each step can be undone, so two ids never
// share a path.
struct MetaMapPath {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  explicit MetaMapPath(const Uuid& id) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.bytes.data(), sizeof a);
    std::memcpy(&b, id.bytes.data() + sizeof a, sizeof b);
    a ^= mix64(b);
    b ^= mix64(a);
    low = mix64(a);
    high = b;
  }

  std::uint32_t chunk(unsigned depth) const {
    const unsigned shift = depth * kBitsPerLevel;
    std::uint64_t bits = 0;
    if (shift < 64) {
      bits = low >> shift;
      if (shift + kBitsPerLevel > 64) bits |= high << (64 - shift);
    } else {
      bits = high >> (shift - 64);
    }
    return static_cast<std::uint32_t>(bits) & kLevelMask;
  }
};

}  // namespace

// A leaf holds entries; a branch holds children, one for each bit set in `bitmap`, in the order
// of the bits.
struct MetaMap::Node {
  bool leaf = true;
  std::uint32_t bitmap = 0;
  std::vector<std::shared_ptr<Node>> children;
  std::vector<value_type> entries;

  std::uint32_t slot(std::uint32_t chunk) const {
    return static_cast<std::uint32_t>(std::popcount(bitmap & ((1U << chunk) - 1)));
  }
  const Node* child(std::uint32_t chunk) const {
    return (bitmap & (1U << chunk)) != 0 ? children[slot(chunk)].get() : nullptr;
  }
};

namespace {

using Node = MetaMap::Node;
using Entry = MetaMap::value_type;

const Entry* findIn(const Node* node, const MetaMapPath& path, const Uuid& id, unsigned depth) {
  while (node != nullptr && !node->leaf) node = node->child(path.chunk(depth++));
  if (node == nullptr) return nullptr;
  for (const Entry& entry : node->entries) {
    if (entry.first == id) return &entry;
  }
  return nullptr;
}

// The node in `slot`, held by this map alone: a node another version also holds is copied first.
// Seeing a count of one means no other holder is left; the fence orders this thread's edits after
// whatever the last other holder did before it let go.
Node& own(std::shared_ptr<Node>& slot) {
  if (slot.use_count() != 1) {
    slot = std::make_shared<Node>(*slot);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *slot;
}

enum class Put { assign, onlyNew };

// The entry for `id` below `slot`, made (with `meta`) or replaced as `put` says, every node on the
// way owned; whether it was new, and where it now is.
std::pair<bool, Entry*> put(std::shared_ptr<Node>& slot, const MetaMapPath& path, const Uuid& id, FileMeta&& meta,
                            unsigned depth, Put how) {
  if (!slot) {
    slot = std::make_shared<Node>();
    slot->entries.emplace_back(id, std::move(meta));
    return {true, &slot->entries.back()};
  }
  Node& node = own(slot);
  if (node.leaf) {
    for (Entry& entry : node.entries) {
      if (entry.first != id) continue;
      if (how == Put::assign) entry.second = std::move(meta);
      return {false, &entry};
    }
    if (node.entries.size() < kLeafCapacity || depth >= kMaxDepth) {
      node.entries.emplace_back(id, std::move(meta));
      return {true, &node.entries.back()};
    }
    // Full: the leaf becomes a branch one level down, and its entries go to their children.
    std::vector<Entry> entries = std::move(node.entries);
    node.entries.clear();
    node.leaf = false;
    for (Entry& entry : entries) {
      put(slot, MetaMapPath(entry.first), entry.first, std::move(entry.second), depth, Put::assign);
    }
    return put(slot, path, id, std::move(meta), depth, how);
  }
  const std::uint32_t chunk = path.chunk(depth);
  const std::uint32_t index = node.slot(chunk);
  if ((node.bitmap & (1U << chunk)) == 0) {
    node.bitmap |= 1U << chunk;
    node.children.insert(node.children.begin() + index, nullptr);
  }
  return put(node.children[index], path, id, std::move(meta), depth + 1, how);
}

// Removes `id` below `slot`; a node left empty is dropped from its parent.
bool remove(std::shared_ptr<Node>& slot, const MetaMapPath& path, const Uuid& id, unsigned depth) {
  if (!slot || findIn(slot.get(), path, id, depth) == nullptr) return false;
  Node& node = own(slot);
  if (node.leaf) {
    std::vector<Entry> kept;
    kept.reserve(node.entries.size() - 1);
    for (Entry& entry : node.entries) {
      if (entry.first != id) kept.emplace_back(entry.first, std::move(entry.second));
    }
    node.entries = std::move(kept);
    if (node.entries.empty()) slot.reset();
    return true;
  }
  const std::uint32_t chunk = path.chunk(depth);
  const std::uint32_t index = node.slot(chunk);
  remove(node.children[index], path, id, depth + 1);
  if (!node.children[index]) {
    node.children.erase(node.children.begin() + index);
    node.bitmap &= ~(1U << chunk);
    if (node.children.empty()) slot.reset();
  }
  return true;
}

template <typename Visit>
void forEachEntry(const Node* node, const Visit& visit) {
  if (node == nullptr) return;
  if (node->leaf) {
    for (const Entry& entry : node->entries) visit(entry);
    return;
  }
  for (const auto& child : node->children) forEachEntry(child.get(), visit);
}

}  // namespace

// ---- Copies ----

MetaMap::MetaMap() = default;
MetaMap::MetaMap(const MetaMap&) = default;
MetaMap::MetaMap(MetaMap&& other) noexcept : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)) {}
MetaMap& MetaMap::operator=(const MetaMap&) = default;
MetaMap& MetaMap::operator=(MetaMap&& other) noexcept {
  root_ = std::move(other.root_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}
MetaMap::~MetaMap() = default;

MetaMap::MetaMap(std::initializer_list<value_type> entries) {
  for (const auto& [id, meta] : entries) insert_or_assign(id, meta);
}

// ---- Reading ----

MetaMap::const_iterator MetaMap::begin() const {
  const_iterator it;
  if (!root_) return it;
  it.frames_[0] = {root_.get(), 0};
  it.depth_ = 1;
  it.settle();
  return it;
}

MetaMap::const_iterator MetaMap::end() const { return {}; }

MetaMap::const_iterator MetaMap::find(const Uuid& id) const {
  const_iterator it;
  const MetaMapPath path(id);
  const Node* node = root_.get();
  unsigned depth = 0;
  while (node != nullptr && !node->leaf) {
    const std::uint32_t chunk = path.chunk(depth++);
    if ((node->bitmap & (1U << chunk)) == 0) return {};
    const std::uint32_t index = node->slot(chunk);
    it.frames_[it.depth_++] = {node, index};
    node = node->children[index].get();
  }
  if (node == nullptr) return {};
  for (std::uint32_t index = 0; index < node->entries.size(); ++index) {
    if (node->entries[index].first != id) continue;
    it.frames_[it.depth_++] = {node, index};
    it.entry_ = &node->entries[index];
    return it;
  }
  return {};
}

const FileMeta* MetaMap::valueOf(const Uuid& id) const {
  const Entry* entry = findIn(root_.get(), MetaMapPath(id), id, 0);
  return entry != nullptr ? &entry->second : nullptr;
}

bool MetaMap::contains(const Uuid& id) const { return valueOf(id) != nullptr; }

void MetaMap::const_iterator::settle() {
  while (depth_ > 0) {
    Frame& frame = frames_[depth_ - 1];
    if (frame.node->leaf) {
      if (frame.index < frame.node->entries.size()) {
        entry_ = &frame.node->entries[frame.index];
        return;
      }
    } else if (frame.index < frame.node->children.size()) {
      frames_[depth_++] = {frame.node->children[frame.index].get(), 0};
      continue;
    }
    // This node is done: on to the parent's next child.
    --depth_;
    if (depth_ > 0) ++frames_[depth_ - 1].index;
  }
  entry_ = nullptr;
}

MetaMap::const_iterator& MetaMap::const_iterator::operator++() {
  if (depth_ == 0) return *this;
  ++frames_[depth_ - 1].index;
  settle();
  return *this;
}

// ---- Changing ----

bool MetaMap::insert_or_assign(const Uuid& id, FileMeta meta) {
  const MetaMapPath path(id);
  if (const Entry* kept = findIn(root_.get(), path, id, 0); kept != nullptr && kept->second == meta) return false;
  const bool added = put(root_, path, id, std::move(meta), 0, Put::assign).first;
  if (added) ++size_;
  return added;
}

bool MetaMap::emplace(const Uuid& id, FileMeta meta) {
  const MetaMapPath path(id);
  if (findIn(root_.get(), path, id, 0) != nullptr) return false;
  put(root_, path, id, std::move(meta), 0, Put::onlyNew);
  ++size_;
  return true;
}

bool MetaMap::erase(const Uuid& id) {
  const bool removed = remove(root_, MetaMapPath(id), id, 0);
  if (removed) --size_;
  return removed;
}

FileMeta& MetaMap::operator[](const Uuid& id) {
  const auto [added, entry] = put(root_, MetaMapPath(id), id, FileMeta{}, 0, Put::onlyNew);
  if (added) ++size_;
  return entry->second;
}

void MetaMap::clear() {
  root_.reset();
  size_ = 0;
}

// ---- Comparing ----

namespace {

struct DifferenceWalk {
  void (*sink)(void*, const Uuid&);
  void* context;

  void report(const Uuid& id) const { sink(context, id); }

  // Both nodes stand at the same place in their tries, at `depth`.
  void walk(const Node* a, const Node* b, unsigned depth) const {
    if (a == b) return;
    if (a == nullptr || b == nullptr) {
      forEachEntry(a != nullptr ? a : b, [&](const Entry& entry) { report(entry.first); });
      return;
    }
    if (!a->leaf && !b->leaf) {
      const std::uint32_t bits = a->bitmap | b->bitmap;
      for (std::uint32_t chunk = 0; chunk <= kLevelMask; ++chunk) {
        if ((bits & (1U << chunk)) != 0) walk(a->child(chunk), b->child(chunk), depth + 1);
      }
      return;
    }
    // A leaf against a leaf or a branch: each side's entries are looked up on the other.
    forEachEntry(a, [&](const Entry& entry) {
      const Entry* other = findIn(b, MetaMapPath(entry.first), entry.first, depth);
      if (other == nullptr || !(other->second == entry.second)) report(entry.first);
    });
    forEachEntry(b, [&](const Entry& entry) {
      if (findIn(a, MetaMapPath(entry.first), entry.first, depth) == nullptr) report(entry.first);
    });
  }
};

}  // namespace

void MetaMap::differences(const MetaMap& before, const MetaMap& after, DifferenceSink sink, void* context) {
  DifferenceWalk{sink, context}.walk(before.root_.get(), after.root_.get(), 0);
}

bool operator==(const MetaMap& a, const MetaMap& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  MetaMap::forEachDifference(a, b, [&](const Uuid&) { same = false; });
  return same;
}

}  // namespace kestrune
