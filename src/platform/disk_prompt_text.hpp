#pragma once
// The words that name a disk in the administrator prompt, "SD/MMC Reader, 31.9 GB": the model
// of the device and the size of its medium, from sysfs alone (the disk is never opened). The
// application passes them to the authorisation helper, whose command line the prompt shows, and
// the helper refuses to open a disk that they do not describe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::DiskPromptText {

inline constexpr std::size_t maximumModelLength = 48;

// The model, kept to letters, digits, spaces and "-_./+()", other bytes read as spaces, runs of
// spaces as one and at most maximumModelLength bytes; then the size. An empty model gives the
// size alone.
std::string compose(std::string_view model, std::uint64_t bytes);

// Decimal units with one decimal place: "999 bytes", "1.0 KB", "31.9 GB".
std::string sizeText(std::uint64_t bytes);

// The text of the disk NAME (a kernel name such as "sdb" or "mmcblk0") from sysfs's
// class/block folder: its "size" attribute, and the model of the device behind it (a card's own
// name on the MMC bus). No value when sysfs does not know the disk or its size.
std::optional<std::string> read(const std::filesystem::path& sysfs, std::string_view name);

}  // namespace kestrune::DiskPromptText
