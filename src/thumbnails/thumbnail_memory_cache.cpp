/*
 * Keeps images in a list ordered from most to least recently used, with a hash map from key to
 * list node, so lookup, promotion and removal need no search. Inserts evict from the least recent
 * end until both the count and the summed cost are within the limits.
 */
#include "thumbnails/thumbnail_memory_cache.hpp"

#include <algorithm>

namespace kestrune {

// Negative limits become 0; a zero cost limit still admits images of cost 0.
ThumbnailMemoryCache::ThumbnailMemoryCache(std::int64_t countLimit, std::int64_t costLimit)
    : countLimit_(std::max<std::int64_t>(countLimit, 0)), costLimit_(std::max<std::int64_t>(costLimit, 0)) {}

ThumbnailMemoryCache::Image ThumbnailMemoryCache::object(const Uuid& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterator stored in entries_.
  recency_.splice(recency_.begin(), recency_, found->second);
  return found->second->image;
}

void ThumbnailMemoryCache::setObject(const Uuid& key, Image image, std::int64_t cost) {
  cost = std::max<std::int64_t>(cost, 0);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    totalCost_ -= found->second->cost;
    recency_.erase(found->second);
    entries_.erase(found);
  }
  // The old entry for the key is already gone, so a null image, an over-limit cost or a zero count
  // limit acts as a removal.
  if (!image || cost > costLimit_ || countLimit_ == 0) return;
  recency_.push_front(Entry{key, std::move(image), cost});
  entries_.emplace(key, recency_.begin());
  totalCost_ += cost;
  evict();
}

void ThumbnailMemoryCache::removeAllObjects() {
  entries_.clear();
  recency_.clear();
  totalCost_ = 0;
}

void ThumbnailMemoryCache::evict() {
  while (!recency_.empty() && (count() > countLimit_ || totalCost_ > costLimit_)) {
    totalCost_ -= recency_.back().cost;
    entries_.erase(recency_.back().key);
    recency_.pop_back();
  }
}

}  // namespace kestrune
