/*
 * Builds a ThumbnailDiskCache in a temporary folder. The live status and attribute calls are
 * wrapped so that a shared FakeStatus can change what the cache sees for chosen inodes. The
 * wrappers read the fake on each call, so inodes marked after make still take effect.
 * Retired-entry cleanup goes to a ManualQueue that runs only when the test pumps it. Small helpers
 * read inodes and modes, write files the way the cache does, and list folder names.
 */
#pragma once
// A cache folder in a temporary caches folder, a queue the test pumps by hand, and status
// calls that can present chosen files as another user's, on another device or carrying an
// extended access list, since the tests run as root and cannot rely on chown or chmod.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/uuid.hpp"
#include "support/manual_queue.hpp"
#include "support/temp_dir.hpp"
#include "thumbnails/thumbnail_disk_cache.hpp"

namespace kestrune::testing {

// Edits applied to successful status results for chosen inodes. Each set or map is keyed by inode
// number.
struct FakeStatus {
  std::set<ino_t> foreignInodes;
  std::map<ino_t, dev_t> otherDevice;
  std::set<ino_t> withDefaultAccessList;
  std::set<ino_t> changingInodes;  // every status after the first shows a new change time
  std::map<ino_t, int> statusCalls;

  void adjust(struct stat* status) {
    // Presents the file as owned by a different user id.
    if (foreignInodes.contains(status->st_ino)) status->st_uid = 4242;
    if (auto device = otherDevice.find(status->st_ino); device != otherDevice.end()) status->st_dev = device->second;
    // Counts calls per marked inode. The first call passes through unchanged, and each later call
    // flips the lowest nanosecond bit of the change time. Calls 2, 3 and so on therefore all see
    // n^1, which differs from the first call's n but not from one another.
    if (changingInodes.contains(status->st_ino) && statusCalls[status->st_ino]++ > 0) status->st_ctim.tv_nsec ^= 1;
  }
};

// lstat reports a symbolic link itself rather than its target. A failed call leaves the
// zero-initialised status, so the result is 0.
inline ino_t inodeOf(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_ino;
}

// Returns the whole st_mode from lstat, file type bits included.
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode;
}

inline Bytes payloadOf(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// Only the first and last bytes are set here, so ids made with different n differ in their last
// byte.
inline Uuid uuidNumber(std::uint8_t n) {
  Uuid id;
  id.bytes[0] = 0xAB;
  id.bytes[15] = n;
  return id;
}

class CacheHarness {
 public:
  CacheHarness()
      : fake_(std::make_shared<FakeStatus>()),
        queue_(std::make_shared<ManualQueue>("test.thumbnail-retired-cleanup")) {}

  using Cache = ThumbnailDiskCache;

  // The default limits are 1 << 20 bytes (1 MiB) in all, 1 << 16 bytes (64 KiB) per payload, and
  // 1000 entries. The public operations member is read at this call, so tests change it before
  // calling make.
  std::shared_ptr<Cache> make(std::uint64_t cap = 1 << 20, std::int64_t maximumPayload = 1 << 16,
                              std::int64_t maximumEntries = 1000) {
    return Cache::create(temp_.path(), cap, maximumPayload, maximumEntries, operations, inspection(), queue_);
  }

  Cache::InspectionOperations inspection() const {
    auto table = Cache::InspectionOperations::live();
    auto fake = fake_;
    auto statusAt = table.statusAt;
    // Calls the live function and adjusts only successful results, so errors pass through
    // unchanged.
    table.statusAt = [fake, statusAt](int dirfd, const std::string& name, struct stat* status, std::int32_t flags) {
      const auto result = statusAt(dirfd, name, status, flags);
      if (result == 0) fake->adjust(status);
      return result;
    };
    auto status = table.status;
    table.status = [fake, status](int fd, struct stat* out) {
      const auto result = status(fd, out);
      if (result == 0) fake->adjust(out);
      return result;
    };
    auto attribute = table.attribute;
    table.attribute = [fake, attribute](int fd, const char* name, void* value, std::size_t size) -> ssize_t {
      // A query for the default ACL attribute on a marked inode reports a positive length, as if
      // such an attribute existed, without filling value. Every other name or inode goes to the
      // live call.
      struct stat st {};
      if (std::string_view(name) == "system.posix_acl_default" && ::fstat(fd, &st) == 0 &&
          fake->withDefaultAccessList.contains(st.st_ino)) {
        return 28;
      }
      return attribute(fd, name, value, size);
    };
    return table;
  }

  FakeStatus& fake() { return *fake_; }
  ManualQueue& queue() { return *queue_; }
  const std::filesystem::path& base() const { return temp_.path(); }
  std::filesystem::path applicationDirectory() const { return temp_.path() / "thekestrune"; }
  std::filesystem::path cacheDirectory() const { return applicationDirectory() / "thumbnails"; }
  // Gives the path where the cache keeps the entry for id, built from the cache's own entryName.
  std::filesystem::path entry(const Uuid& id) const { return cacheDirectory() / Cache::entryName(id); }

  // A file as the cache itself writes it: mode 0600, one link.
  std::filesystem::path writePrivate(const std::filesystem::path& path, const Bytes& bytes, mode_t mode = 0600) const {
    // Opens with the mode and then applies fchmod, because the umask can strip bits from open's
    // mode. O_TRUNC replaces an existing file. If open fails, the path is returned with nothing
    // written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (!bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size());
      ::fchmod(fd, mode);
      ::close(fd);
    }
    return path;
  }

  std::set<std::string> namesIn(const std::filesystem::path& folder) const {
    std::set<std::string> names;
    std::error_code ignored;
    // The error_code form makes a missing folder give an empty set instead of throwing.
    for (const auto& item : std::filesystem::directory_iterator(folder, ignored)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }

  // Public, so a test can swap single operations before calling make.
  Cache::POSIXOperations operations = Cache::POSIXOperations::live();

 private:
  TempDir temp_;
  std::shared_ptr<FakeStatus> fake_;
  std::shared_ptr<ManualQueue> queue_;
};

}  // namespace kestrune::testing
