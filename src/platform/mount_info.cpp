/*
 * Reads the kernel's mount table as text, with a size cap, and turns its lines into MountInfoEntry
 * values. Each line is split on spaces, and the fields that hold names are decoded from octal
 * escapes. parse, find and findDevice each walk the table through forEachLine and parse each line
 * with parseLine. find and findDevice stop at the first match by answering false to the visitor. A
 * malformed line yields nothing and is skipped, never half-filled.
 */
#include "platform/mount_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <utility>

#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune {

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  // For an unsigned type from_chars takes no sign, and it reports overflow as an error, so "-1",
  // "12a" and values above the 64-bit range all give nothing.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  // Runs of spaces yield no empty fields, so "a  b" gives ["a","b"]. At most 64 fields are kept,
  // which bounds the work on a long line.
  while (position < line.size() && fields.size() < 64) {
    std::size_t next = line.find(' ', position);
    if (next == std::string_view::npos) next = line.size();
    if (next > position) fields.push_back(line.substr(position, next - position));
    position = next + 1;
  }
  return fields;
}

}  // namespace

std::optional<std::string> MountInfo::readTable(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = posix::retryEINTR([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    // The check comes before appending, so the text never grows past maximumTableBytes; a table of
    // exactly that size is accepted.
    if (text.size() + static_cast<std::size_t>(count) > maximumTableBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::string MountInfo::unescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits, the first 0-3 so the value fits a byte, is
    // decoded; any other backslash is kept as it is. For example "\040" gives 0*64+4*8+0 = 32, a
    // space.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

void MountInfo::forEachLine(std::string_view table, const std::function<bool(std::string_view line)>& visit) {
  std::size_t start = 0;
  std::size_t count = 0;
  // Empty lines count toward maximumEntries. A final newline adds no empty line, because start
  // then equals the size and the loop ends.
  while (start < table.size() && count < maximumEntries) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    ++count;
    if (!visit(table.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::optional<std::uint64_t> MountInfo::lineMountID(std::string_view line) {
  const auto fields = splitSpaces(line);
  if (fields.empty()) return std::nullopt;
  return decimal(fields[0]);
}

std::optional<MountInfoEntry> MountInfo::parseLine(std::string_view line) {
  const auto fields = splitSpaces(line);
  // id parent major:minor root mount-point options [optional...] - type source super-options
  if (fields.size() < 10) return std::nullopt;
  // Optional fields begin at index 6 and end at the "-" separator; the type and source must both
  // follow it. With 10 fields and "-" at index 7, separator+2 is 9, which is still valid.
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 2 >= fields.size()) return std::nullopt;
  MountInfoEntry entry;
  const auto id = decimal(fields[0]);
  const auto parent = decimal(fields[1]);
  const auto colon = fields[2].find(':');
  if (!id || !parent || colon == std::string_view::npos) return std::nullopt;
  const auto major = decimal(fields[2].substr(0, colon));
  const auto minor = decimal(fields[2].substr(colon + 1));
  // Values that do not fit 32 bits are rejected rather than truncated by the casts below.
  if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX) return std::nullopt;
  entry.mountID = *id;
  entry.parentID = *parent;
  entry.major = static_cast<std::uint32_t>(*major);
  entry.minor = static_cast<std::uint32_t>(*minor);
  entry.root = unescapeField(fields[3]);
  entry.mountPoint = unescapeField(fields[4]);
  entry.fileSystemType = unescapeField(fields[separator + 1]);
  entry.source = unescapeField(fields[separator + 2]);
  // The decoded root and mount point must be absolute paths, or the whole line is rejected.
  if (!entry.root.starts_with('/') || !entry.mountPoint.starts_with('/')) return std::nullopt;
  return entry;
}

std::vector<MountInfoEntry> MountInfo::parse(std::string_view table) {
  std::vector<MountInfoEntry> entries;
  forEachLine(table, [&](std::string_view line) {
    if (auto entry = parseLine(line)) entries.push_back(std::move(*entry));
    return true;
  });
  return entries;
}

std::optional<MountInfoEntry> MountInfo::find(std::string_view table, std::uint64_t mountID) {
  std::optional<MountInfoEntry> found;
  forEachLine(table, [&](std::string_view line) {
    auto entry = parseLine(line);
    if (entry && entry->mountID == mountID) {
      found = std::move(entry);
      // Answering false ends forEachLine, so later lines with the same ID are never parsed.
      return false;
    }
    return true;
  });
  return found;
}

std::optional<MountInfoEntry> MountInfo::findDevice(std::string_view table, std::uint32_t major, std::uint32_t minor) {
  std::optional<MountInfoEntry> found;
  forEachLine(table, [&](std::string_view line) {
    auto entry = parseLine(line);
    if (entry && entry->major == major && entry->minor == minor) {
      found = std::move(entry);
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace kestrune
