#include "model/file_list.hpp"

#include <mutex>

namespace kestrune {

// Shared by every list made from the same beginning. `used` is how many slots some list has
// claimed; a list may fill the slots after its own end only while no other list has.
struct FileList::Storage {
  std::mutex lock;
  std::size_t used = 0;                                                            // guarded by lock
  std::vector<std::unique_ptr<SharedRecoveredFile[]>> owned;                       // guarded by lock
  std::shared_ptr<const ChunkTable> table = std::make_shared<const ChunkTable>();  // guarded by lock
};

FileList FileList::of(std::span<const SharedRecoveredFile> files) { return FileList().appending(files); }

FileList FileList::appending(std::span<const SharedRecoveredFile> batch) const {
  if (batch.empty()) return *this;

  std::shared_ptr<Storage> storage = storage_;
  std::unique_lock<std::mutex> lock;
  if (storage) {
    lock = std::unique_lock(storage->lock);
    if (storage->used != size_) {
      // Another list already took the slots after ours: start a storage of our own.
      lock.unlock();
      return FileList::of(toVector()).appending(batch);
    }
  } else {
    storage = std::make_shared<Storage>();
    lock = std::unique_lock(storage->lock);
  }

  const std::size_t newSize = size_ + batch.size();
  const std::size_t chunksNeeded = (newSize + kChunkSize - 1) / kChunkSize;
  if (chunksNeeded > storage->table->size()) {
    // Readers of older lists keep the table they hold; the new one lists the same chunks first.
    auto table = std::make_shared<ChunkTable>(*storage->table);
    while (table->size() < chunksNeeded) {
      storage->owned.push_back(std::make_unique<SharedRecoveredFile[]>(kChunkSize));
      table->push_back(storage->owned.back().get());
    }
    storage->table = std::move(table);
  }
  const ChunkTable& chunks = *storage->table;
  // The slots written here lie beyond the end of every other list, so no reader looks at them.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::size_t slot = size_ + i;
    chunks[slot / kChunkSize][slot % kChunkSize] = batch[i];
  }
  storage->used = newSize;
  return FileList(storage, storage->table, newSize);
}

bool FileList::startsWith(const FileList& prefix) const {
  if (prefix.size_ > size_) return false;
  if (prefix.size_ == 0) return true;
  // Lists of one storage see the same slots below their ends, and slots are never rewritten.
  if (storage_ == prefix.storage_) return true;
  for (std::size_t i = 0; i < prefix.size_; ++i) {
    if ((*this)[i] != prefix[i]) return false;
  }
  return true;
}

std::vector<SharedRecoveredFile> FileList::toVector() const {
  std::vector<SharedRecoveredFile> out;
  out.reserve(size_);
  for (const auto& file : *this) out.push_back(file);
  return out;
}

}  // namespace kestrune
