#pragma once
// Camera metadata per file id, kept as a persistent hash trie: a copy shares every node with the
// map it came from, and a change copies only the nodes on the way to the entry it touches. The
// metadata sweep merges a few dozen readings at a time into a catalog of a hundred thousand
// photos while filter runs, summaries and session saves hold earlier versions on other threads;
// each merge then costs what it adds rather than the catalog's size, and the versions a reader
// holds never change under it.
//
// Nodes are shared between versions and never changed once shared: a change copies a node that
// another version also holds (its use count is above one) and edits in place only a node that
// this map alone holds. A map that other threads read must therefore be held as a constant (see
// SharedMetaMap), and a reference that operator[] returns is good until the map is next copied
// or changed.
//
// The trie is indexed by a bijective mix of all 128 bits of the id, five bits a level: two ids
// never share a full path, so a path is at most 26 levels deep whatever ids a file brings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/uuid.hpp"

namespace kestrune {

struct FileMeta;

class MetaMap {
 public:
  using key_type = Uuid;
  using mapped_type = FileMeta;
  using value_type = std::pair<const Uuid, FileMeta>;
  using size_type = std::size_t;

  class const_iterator;
  using iterator = const_iterator;

  MetaMap();
  MetaMap(std::initializer_list<value_type> entries);
  // Constant time: the copy shares every node until one of the two is changed.
  MetaMap(const MetaMap&);
  MetaMap(MetaMap&&) noexcept;
  MetaMap& operator=(const MetaMap&);
  MetaMap& operator=(MetaMap&&) noexcept;
  ~MetaMap();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(const Uuid& id) const;
  // The value kept for `id`, or null: a lookup without an iterator's path.
  const FileMeta* valueOf(const Uuid& id) const;
  bool contains(const Uuid& id) const;
  std::size_t count(const Uuid& id) const { return contains(id) ? 1 : 0; }

  // True when the id was new. A value equal to the one kept changes nothing, and the two maps
  // keep sharing its node.
  bool insert_or_assign(const Uuid& id, FileMeta meta);
  // Only when the id is new; true when it was.
  bool emplace(const Uuid& id, FileMeta meta);
  // True when the id was there.
  bool erase(const Uuid& id);
  // The entry, made with an empty value when missing.
  FileMeta& operator[](const Uuid& id);
  void clear();

  // Calls `changed(id)` once for every id added, replaced by a different value or removed
  // between the two maps. Parts the maps share are skipped without being read, so comparing a
  // map with the version it was made from costs what was changed, not the map's size.
  template <typename Changed>
  static void forEachDifference(const MetaMap& before, const MetaMap& after, Changed&& changed) {
    differences(
        before, after,
        [](void* context, const Uuid& id) { (*static_cast<std::remove_reference_t<Changed>*>(context))(id); },
        static_cast<void*>(std::addressof(changed)));
  }

  friend bool operator==(const MetaMap& a, const MetaMap& b);

  struct Node;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = MetaMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *entry_; }
    pointer operator->() const { return entry_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.entry_ == b.entry_; }

   private:
    friend class MetaMap;
    // A path from the root: at each branch the child taken, and at the end the leaf's entry.
    static constexpr std::size_t kMaxFrames = 28;
    struct Frame {
      const Node* node = nullptr;
      std::uint32_t index = 0;
    };
    // Goes down from the last frame to the first entry at or after its index; the end when there
    // is none.
    void settle();

    std::array<Frame, kMaxFrames> frames_{};
    std::uint32_t depth_ = 0;  // frames in use; none at the end
    const value_type* entry_ = nullptr;
  };

 private:
  using DifferenceSink = void (*)(void* context, const Uuid& id);
  static void differences(const MetaMap& before, const MetaMap& after, DifferenceSink sink, void* context);

  std::shared_ptr<Node> root_;
  std::size_t size_ = 0;
};

}  // namespace kestrune
