#pragma once
// Empties and removes the cache folders of earlier launches in the background, a few dozen
// entries per work item, so start-up never waits on a deletion. It touches only names with the
// retired prefix, never "thumbnails", never an unrelated name, a file with a second link, a file
// or folder of another user, or anything on another device, and it follows no link.

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch.hpp"
#include "platform/unique_fd.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace kestrune {

class ThumbnailDiskCache::RetiredDirectoryCleaner
    : public std::enable_shared_from_this<ThumbnailDiskCache::RetiredDirectoryCleaner> {
 public:
  static constexpr int kStepsPerBatch = 64;

  struct StreamDeleter {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
  };
  using Stream = std::unique_ptr<DIR, StreamDeleter>;

  struct CurrentDirectory {
    std::string name;
    DirectoryIdentity identity;
    Stream stream;
    bool changed = false;
  };

  // `lockHolder` shares the open file of the locked application folder, so no other instance
  // can start rotating (and have its fresh folder taken for a retired one) while this runs.
  RetiredDirectoryCleaner(Stream applicationStream, std::uint64_t applicationDevice, UniqueFd lockHolder,
                          POSIXOperations operations, InspectionOperations inspection,
                          std::weak_ptr<DispatchQueue> queue);
  ~RetiredDirectoryCleaner();
  RetiredDirectoryCleaner(const RetiredDirectoryCleaner&) = delete;
  RetiredDirectoryCleaner& operator=(const RetiredDirectoryCleaner&) = delete;

  // Up to 64 steps, then the next batch is queued behind whatever else the queue holds.
  void runBatch();
  bool isFinished() const;

  // A name of 1 to 255 bytes; nothing otherwise.
  static std::optional<std::string> name(const struct dirent& entry);
  static bool isRetiredName(std::string_view name);

 private:
  void processApplicationEntry();
  void processRetiredEntry(CurrentDirectory& directory);
  void finishCurrent(bool completedEnumeration);
  void finish();
  bool regularEntry(const std::string& entryName, const FileIdentity& identity, int directoryFD) const;
  int applicationFD() const;

  mutable std::mutex lock_;
  Stream applicationStream_;
  std::uint64_t applicationDevice_;
  UniqueFd lockHolder_;
  POSIXOperations operations_;
  InspectionOperations inspection_;
  std::weak_ptr<DispatchQueue> queue_;
  std::optional<CurrentDirectory> current_;
  bool finished_ = false;
};

}  // namespace kestrune
