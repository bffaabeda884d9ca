#pragma once
// Whether a folder is managed by a sync client, which decides the staging-name form.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrune {

struct SyncFolderProbe {
  std::function<std::vector<std::string>(const std::filesystem::path& folder)> attributeNames;
  // Whether the location is a synchronised item: on Linux, it lies on a FUSE mount of a sync
  // client (rclone, onedriver, the desktop's virtual file system) or in a known sync folder.
  std::function<bool(const std::filesystem::path& location)> isSyncedItem;

  static SyncFolderProbe live();
};

namespace SyncFolderDetection {

bool isManaged(const std::filesystem::path& url, const SyncFolderProbe& probe);
bool isInCloudStoragePath(const std::filesystem::path& url);
// Extended-attribute names of the entry itself (links not followed); empty on any failure.
std::vector<std::string> attributeNames(const std::filesystem::path& path);
// Whether the location lies on a FUSE mount whose type belongs to a sync client.
bool isOnSyncClientMount(const std::filesystem::path& location);
// Whether the lower-cased path contains one of the well-known sync-folder markers.
bool hasSyncFolderMarker(const std::filesystem::path& location);

}  // namespace SyncFolderDetection

// Standardised form of a location: lexically normal, absolute-looking, no trailing separator.
std::filesystem::path standardizedPath(const std::filesystem::path& location);

}  // namespace kestrune
