/*
 * Decides whether a destination folder is managed by a sync client, from three kinds of evidence.
 * The first is path components naming a Library cloud-storage folder. The second is a probe
 * callback asked about the location itself; in live use that means a sync-client FUSE mount type
 * or a marker substring in the lowercased path. The third is extended-attribute names read on the
 * folder and on each ancestor in turn. SyncFolderProbe::live wires both callbacks to the real
 * system calls, and an empty callback is simply skipped. Every path is first reduced by
 * standardizedPath, so comparisons and the walk to the root see a single form.
 */
#include "recovery/sync_folder_detection.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/ascii_case.hpp"
#include "platform/graphemes.hpp"
#include "platform/mount_info.hpp"
#include "platform/posix.hpp"

namespace kestrune {
namespace {

// Bound on the folders isManaged examines on its way up, so the walk always ends; once it is used
// up, the answer is false.
constexpr int kMaximumFolders = 64;

}  // namespace

std::filesystem::path standardizedPath(const std::filesystem::path& location) {
  std::filesystem::path normal = location.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // An empty location normalises to an empty string, which becomes "/".
  return text.empty() ? std::filesystem::path("/") : std::filesystem::path(text);
}

SyncFolderProbe SyncFolderProbe::live() {
  return SyncFolderProbe{
      [](const std::filesystem::path& folder) { return SyncFolderDetection::attributeNames(folder); },
      [](const std::filesystem::path& location) {
        // The appended "/" lets markers ending in a separator, such as "/dropbox/", match when the
        // location is that folder itself.
        return SyncFolderDetection::isOnSyncClientMount(location) ||
               SyncFolderDetection::hasSyncFolderMarker(location.string() + "/");
      },
  };
}

namespace SyncFolderDetection {

bool isInCloudStoragePath(const std::filesystem::path& url) {
  const std::filesystem::path standard = standardizedPath(url);
  std::vector<std::string> parts;
  // Components of "/home/u/Library/CloudStorage/x" are "/", "home", "u", "Library",
  // "CloudStorage", "x". The check below needs "Library" directly followed by one of the two
  // names, compared case-sensitively.
  for (const auto& part : standard) parts.push_back(part.string());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Library" && (parts[i + 1] == "CloudStorage" || parts[i + 1] == "Mobile Documents")) return true;
  }
  return false;
}

bool isManaged(const std::filesystem::path& url, const SyncFolderProbe& probe) {
  std::filesystem::path current = standardizedPath(url);
  if (isInCloudStoragePath(current)) return true;
  // The synced-item probe is asked only about the starting location, while the attribute names are
  // read for it and every ancestor.
  if (probe.isSyncedItem && probe.isSyncedItem(current)) return true;
  for (int examined = 0; examined < kMaximumFolders; ++examined) {
    if (probe.attributeNames) {
      for (const std::string& name : probe.attributeNames(current)) {
        if (name == "com.apple.file-provider-domain-id" || name == "com.apple.icloud.desktop" ||
            name.starts_with("com.apple.fileprovider.")) {
          return true;
        }
      }
    }
    // Reaching the root without a matching attribute means the folder is not managed.
    if (current.string() == "/") return false;
    const std::filesystem::path parent = standardizedPath(current.parent_path());
    // Ends the walk if standardising the parent gives back the same path, so the loop cannot stay
    // on one folder.
    if (parent.string() == current.string()) return false;
    current = parent;
  }
  return false;
}

std::vector<std::string> attributeNames(const std::filesystem::path& path) {
  // A size of 0 asks only for the length of the name list; zero or a failure yields no names.
  const ssize_t size = posix::retryEINTR([&] { return ::llistxattr(path.c_str(), nullptr, 0); });
  if (size <= 0) return {};
  std::string buffer(static_cast<std::size_t>(size), '\0');
  const ssize_t got = posix::retryEINTR([&] { return ::llistxattr(path.c_str(), buffer.data(), buffer.size()); });
  // The list may change between the two calls. A failing second call, such as one refused because
  // the list grew, yields no names, and a shorter list is cut to what was returned.
  if (got <= 0) return {};
  buffer.resize(static_cast<std::size_t>(got));
  std::vector<std::string> names;
  std::size_t start = 0;
  // Names lie back to back, each ended by a NUL. Empty pieces are skipped, and a last name without
  // a terminator is still taken.
  while (start < buffer.size()) {
    std::size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    if (end > start) {
      const std::string_view piece(buffer.data() + start, end - start);
      names.push_back(prefixGraphemes(piece, piece.size()));  // rewrites ill-formed UTF-8
    }
    start = end + 1;
  }
  return names;
}

bool isOnSyncClientMount(const std::filesystem::path& location) {
  struct stat status {};
  // Unlike attributeNames, stat follows links, so a link is judged by the mount of its target. A
  // failing stat counts as not synced.
  if (posix::retryEINTR([&] { return ::stat(location.c_str(), &status); }) != 0) return false;
  const auto table = MountInfo::readTable();
  if (!table) return false;
  // The mount is found by the major and minor numbers of the device that holds the location.
  const auto mount = MountInfo::findDevice(*table, major(status.st_dev), minor(status.st_dev));
  if (!mount) return false;
  const std::string& type = mount->fileSystemType;
  return type == "fuse.rclone" || type == "fuse.onedriver" || type == "fuse.gvfsd-fuse";
}

bool hasSyncFolderMarker(const std::filesystem::path& location) {
  static constexpr std::array<std::string_view, 9> kMarkers = {"/library/mobile documents/",
                                                               "com~apple~clouddocs",
                                                               "/dropbox/",
                                                               "/onedrive",
                                                               "/google drive",
                                                               "/googledrive",
                                                               "/box sync/",
                                                               "/pcloud/",
                                                               "/creative cloud files"};
  // Only ASCII letters are lowercased, so markers match case-insensitively for those letters
  // alone.
  const std::string path = asciiLowercased(location.string());
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return path.find(marker) != std::string::npos; });
}

}  // namespace SyncFolderDetection
}  // namespace kestrune
