#pragma once
// The text of the kernel's mount table (/proc/self/mountinfo), read the same way by the
// application and by the disk utility helper, which may use only this layer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct MountInfoEntry {
  std::uint64_t mountID = 0;
  std::uint64_t parentID = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;        // the folder of the filesystem this mount shows
  std::string mountPoint;  // absolute
  std::string fileSystemType;
  std::string source;  // the mounted-from name ("/dev/sdb1", "tmpfs", "server:/share")

  friend bool operator==(const MountInfoEntry&, const MountInfoEntry&) = default;
};

namespace MountInfo {

// Bounds a table that is not the kernel's own from costing unbounded work.
inline constexpr std::size_t maximumEntries = 65'536;
inline constexpr std::size_t maximumTableBytes = 16 * 1024 * 1024;

// The whole table, or nothing when it cannot be read or is larger than maximumTableBytes.
std::optional<std::string> readTable(const char* path = "/proc/self/mountinfo");

// Space, tab, newline and backslash are written as a backslash and three octal digits.
std::string unescapeField(std::string_view field);

// Each line of the table in order, at most maximumEntries, until `visit` answers false.
void forEachLine(std::string_view table, const std::function<bool(std::string_view line)>& visit);

// The mount ID a line starts with, whether or not the rest of the line is well formed.
std::optional<std::uint64_t> lineMountID(std::string_view line);

// Nothing for a malformed line: nothing is guessed from it.
std::optional<MountInfoEntry> parseLine(std::string_view line);

// Malformed lines are skipped.
std::vector<MountInfoEntry> parse(std::string_view table);

// The first well-formed line with this mount ID.
std::optional<MountInfoEntry> find(std::string_view table, std::uint64_t mountID);

// The first well-formed line of a mount of the device major:minor. Every mount of one device
// shows the same filesystem, so the first answers for all of them.
std::optional<MountInfoEntry> findDevice(std::string_view table, std::uint32_t major, std::uint32_t minor);

}  // namespace MountInfo

}  // namespace kestrune
