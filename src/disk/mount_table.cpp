/*
 * Answers mount questions about an open descriptor through the functions in a MountOperations:
 * statx for its mount ID, the mount table text, /sys/dev/block links and stat of device nodes.
 * mountSourceOfDescriptor maps the file's device number to a kernel block device name. When that
 * number is anonymous, it falls back to the device named by the mount entry's source.
 * mountEntryOfDescriptor finds the entry by mount ID. The path helpers compare paths piece by
 * piece to map a path onto its filesystem through a mount's root.
 */
#include "disk/mount_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>

namespace kestrune {

namespace {

std::optional<std::string> liveBlockDeviceName(std::uint32_t major, std::uint32_t minor) {
  const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char target[PATH_MAX];
  // readlink does not terminate the text, so the returned length bounds it; an error or an empty
  // target gives no name.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  std::string_view text(target, static_cast<std::size_t>(length));
  const auto slash = text.rfind('/');
  // The device name is the last component of the link target, or the whole target when it has no
  // slash.
  std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::vector<std::string_view> MountTable::pathPieces(std::string_view path) {
  std::vector<std::string_view> result;
  std::size_t position = 0;
  // Runs until position passes the end so the last piece is taken: "/a//b/" gives "a" and "b", and
  // "" gives nothing.
  while (position <= path.size()) {
    std::size_t next = path.find('/', position);
    if (next == std::string_view::npos) next = path.size();
    if (next > position) result.push_back(path.substr(position, next - position));
    position = next + 1;
  }
  return result;
}

std::optional<std::string> MountTable::fileSystemRelativePath(const MountTableEntry& entry, std::string_view path) {
  const auto mountPieces = pathPieces(entry.mountPoint);
  const auto wantedPieces = pathPieces(path);
  // Relative paths are refused, as is any path with fewer pieces than the mount point.
  if (!path.starts_with('/') || wantedPieces.size() < mountPieces.size()) return std::nullopt;
  for (std::size_t i = 0; i < mountPieces.size(); ++i) {
    // Compared piece by piece, so /mnt/cardX is not taken to lie under /mnt/card.
    if (mountPieces[i] != wantedPieces[i]) return std::nullopt;
  }
  std::string result;
  for (auto piece : pathPieces(entry.root)) {
    result += '/';
    result += piece;
  }
  for (std::size_t i = mountPieces.size(); i < wantedPieces.size(); ++i) {
    result += '/';
    result += wantedPieces[i];
  }
  // With mount point /mnt/card and root /photos, /mnt/card/DCIM maps to /photos/DCIM; with root /
  // the mount point itself builds an empty string, returned as "/".
  return result.empty() ? std::string("/") : result;
}

MountOperations MountOperations::live() {
  MountOperations operations;
  operations.mountID = [](int fd) -> std::optional<std::uint64_t> {
    struct statx info {};
    // statx on the descriptor itself through the empty path, without triggering an automount.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0) return std::nullopt;
    // A kernel that cannot report the mount ID leaves its bit clear in the mask, which counts as
    // no answer.
    if ((info.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return info.stx_mnt_id;
  };
  operations.readTable = [] { return MountInfo::readTable(); };
  operations.blockDeviceName = liveBlockDeviceName;
  operations.blockDeviceNumber = [](const std::string& path) -> std::optional<std::uint64_t> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_rdev);
  };
  return operations;
}

std::optional<MountTableEntry> mountEntryOfDescriptor(int fd, const MountOperations& operations) {
  const auto id = operations.mountID(fd);
  if (!id) return std::nullopt;
  const auto table = operations.readTable();
  if (!table) return std::nullopt;
  return MountTable::find(*table, *id);
}

std::optional<std::string> mountSourceOfDescriptor(int fd, const MountOperations& operations) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  const auto major = ::major(info.st_dev);
  const auto minor = ::minor(info.st_dev);
  std::optional<std::string> name;
  if (major != 0) {
    name = operations.blockDeviceName(major, minor);
  } else {
    // Btrfs and the like report an anonymous device number; the mount table names the device
    // behind them. Memory, network and overlay filesystems name none.
    const auto entry = mountEntryOfDescriptor(fd, operations);
    if (!entry || !entry->source.starts_with("/dev/")) return std::nullopt;
    // The source node is stat'ed so that the name comes from /sys for the device it really is, not
    // from the mount table text.
    const auto device = operations.blockDeviceNumber(entry->source);
    if (!device) return std::nullopt;
    name = operations.blockDeviceName(::major(*device), ::minor(*device));
  }
  // A name containing '/' is refused, so a result is always "/dev/" followed by one component.
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return "/dev/" + *name;
}

}  // namespace kestrune
