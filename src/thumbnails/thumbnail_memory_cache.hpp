#pragma once
// The thumbnailer's memory cache: a least-recently-used cache bounded both by the number of
// images and by their total pixel cost, evicting on its own. Its owner serialises every use.

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "platform/uuid.hpp"

namespace kestrune {

struct ThumbnailImage;

class ThumbnailMemoryCache {
 public:
  using Image = std::shared_ptr<const ThumbnailImage>;

  ThumbnailMemoryCache(std::int64_t countLimit, std::int64_t costLimit);

  // Marks the entry as used most recently.
  Image object(const Uuid& key);
  // An image dearer than the whole cost limit is not kept at all.
  void setObject(const Uuid& key, Image image, std::int64_t cost);
  void removeAllObjects();

  std::int64_t count() const { return static_cast<std::int64_t>(entries_.size()); }
  std::int64_t totalCost() const { return totalCost_; }

 private:
  struct Entry {
    Uuid key;
    Image image;
    std::int64_t cost = 0;
  };
  void evict();

  const std::int64_t countLimit_;
  const std::int64_t costLimit_;
  std::list<Entry> recency_;  // most recent first
  std::unordered_map<Uuid, std::list<Entry>::iterator> entries_;
  std::int64_t totalCost_ = 0;
};

}  // namespace kestrune
