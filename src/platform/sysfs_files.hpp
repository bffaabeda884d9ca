#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::sysfs {

// Sysfs attributes are a line; the udev records and kernel tables the helpers read stay far
// below the limits their callers pass.
inline constexpr std::size_t kAttributeLimit = 4096;
// A device's udev database record: a few dozen properties, far below this.
inline constexpr std::size_t kUdevRecordLimit = 256 * 1024;

// At most `limit` bytes of a regular file. Opened without blocking and refused unless regular, so
// a FIFO or device planted in a fixture tree (or a kernel file that turned into one) cannot hang a
// helper that may run as root.
std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t limit);

// A sysfs attribute without its trailing newline and padding.
std::optional<std::string> attribute(const std::filesystem::path& path);

// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> number(std::string_view text);

}  // namespace kestrune::sysfs
