#include "disk/mount_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune {

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (position < line.size() && fields.size() < 64) {
    std::size_t next = line.find(' ', position);
    if (next == std::string_view::npos) next = line.size();
    if (next > position) fields.push_back(line.substr(position, next - position));
    position = next + 1;
  }
  return fields;
}

std::optional<MountTableEntry> parseLine(std::string_view line) {
  const auto fields = splitSpaces(line);
  // id parent major:minor root mount-point options [optional...] - type source super-options
  if (fields.size() < 10) return std::nullopt;
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return std::nullopt;
  MountTableEntry entry;
  const auto id = decimal(fields[0]);
  const auto parent = decimal(fields[1]);
  const auto colon = fields[2].find(':');
  if (!id || !parent || colon == std::string_view::npos) return std::nullopt;
  const auto major = decimal(fields[2].substr(0, colon));
  const auto minor = decimal(fields[2].substr(colon + 1));
  if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX) return std::nullopt;
  entry.mountID = *id;
  entry.parentID = *parent;
  entry.major = static_cast<std::uint32_t>(*major);
  entry.minor = static_cast<std::uint32_t>(*minor);
  entry.root = MountTable::unescapeField(fields[3]);
  entry.mountPoint = MountTable::unescapeField(fields[4]);
  entry.fileSystemType = MountTable::unescapeField(fields[separator + 1]);
  entry.source = MountTable::unescapeField(fields[separator + 2]);
  if (!entry.root.starts_with('/') || !entry.mountPoint.starts_with('/')) return std::nullopt;
  return entry;
}

template <class Visit>
void forEachLine(std::string_view table, Visit&& visit) {
  std::size_t start = 0;
  std::size_t count = 0;
  while (start < table.size() && count < MountTable::maximumEntries) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    ++count;
    if (!visit(table.substr(start, end - start))) return;
    start = end + 1;
  }
}

// Splits on "/", dropping empty pieces.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> result;
  std::size_t position = 0;
  while (position <= path.size()) {
    std::size_t next = path.find('/', position);
    if (next == std::string_view::npos) next = path.size();
    if (next > position) result.push_back(path.substr(position, next - position));
    position = next + 1;
  }
  return result;
}

std::optional<std::string> liveReadTable() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = posix::retryEINTR([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    if (text.size() + static_cast<std::size_t>(count) > MountTable::maximumTableBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::optional<std::string> liveBlockDeviceName(std::uint32_t major, std::uint32_t minor) {
  const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  std::string_view text(target, static_cast<std::size_t>(length));
  const auto slash = text.rfind('/');
  std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::string MountTable::unescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountTableEntry> MountTable::parse(std::string_view table) {
  std::vector<MountTableEntry> entries;
  forEachLine(table, [&](std::string_view line) {
    if (auto entry = parseLine(line)) entries.push_back(std::move(*entry));
    return true;
  });
  return entries;
}

std::optional<MountTableEntry> MountTable::find(std::string_view table, std::uint64_t mountID) {
  std::optional<MountTableEntry> found;
  forEachLine(table, [&](std::string_view line) {
    auto entry = parseLine(line);
    if (entry && entry->mountID == mountID) {
      found = std::move(entry);
      return false;
    }
    return true;
  });
  return found;
}

std::optional<std::string> MountTable::fileSystemRelativePath(const MountTableEntry& entry, std::string_view path) {
  const auto mountPieces = pieces(entry.mountPoint);
  const auto pathPieces = pieces(path);
  if (!path.starts_with('/') || pathPieces.size() < mountPieces.size()) return std::nullopt;
  for (std::size_t i = 0; i < mountPieces.size(); ++i) {
    if (mountPieces[i] != pathPieces[i]) return std::nullopt;
  }
  std::string result;
  for (auto piece : pieces(entry.root)) {
    result += '/';
    result += piece;
  }
  for (std::size_t i = mountPieces.size(); i < pathPieces.size(); ++i) {
    result += '/';
    result += pathPieces[i];
  }
  return result.empty() ? std::string("/") : result;
}

MountOperations MountOperations::live() {
  MountOperations operations;
  operations.mountID = [](int fd) -> std::optional<std::uint64_t> {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0) return std::nullopt;
    if ((info.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return info.stx_mnt_id;
  };
  operations.readTable = liveReadTable;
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
    const auto device = operations.blockDeviceNumber(entry->source);
    if (!device) return std::nullopt;
    name = operations.blockDeviceName(::major(*device), ::minor(*device));
  }
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  return "/dev/" + *name;
}

}  // namespace kestrune
