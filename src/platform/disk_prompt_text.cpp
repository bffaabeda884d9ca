/*
 * Builds the words that name a disk in the prompt, from sysfs only. read checks the kernel name
 * and reads the disk's "size" attribute through attribute. It turns the sector count into bytes,
 * then reads the model, or the card's own name on the MMC bus. compose cleans that text and
 * appends sizeText's rendering of the size.
 */
#include "platform/disk_prompt_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "platform/posix.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune::DiskPromptText {

namespace {

// Cap on bytes taken from one attribute; each read asks only for the room left, so the text never
// grows past it.
constexpr std::size_t kAttributeLimit = 4096;

bool isKept(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./+()").find(c) != std::string_view::npos;
}

// A sysfs attribute, without following a link at its last step; no value unless it is a
// regular file.
std::optional<std::string> attribute(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct ::stat status {};
  // A folder or device node at the path gives no value rather than being read.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 1024> buffer{};
  while (text.size() < kAttributeLimit) {
    const ssize_t count = posix::retryEINTR(
        [&] { return ::read(fd.get(), buffer.data(), std::min(buffer.size(), kAttributeLimit - text.size())); });
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  std::uint64_t tenth = 100;  // a tenth of the unit, in bytes
  // Steps up a unit while the value in the next unit is at least 1.0. For 31,900,000,000 bytes it
  // stops at GB with tenth = 100,000,000, giving 319 tenths, "31.9 GB".
  while (unit + 1 < std::size(kUnits) && bytes / 1000 >= tenth * 10) {
    tenth *= 1000;
    ++unit;
  }
  std::uint64_t tenths = bytes / tenth;
  // Rounds half up: 1050 bytes gives 10 tenths plus a remainder of 50, so 11, "1.1 KB".
  if ((bytes % tenth) * 2 >= tenth) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + std::string(kUnits[unit]);
}

std::string compose(std::string_view model, std::uint64_t bytes) {
  std::string kept;
  for (char c : model) {
    const char shown = isKept(c) ? c : ' ';
    // Leading spaces and repeated spaces are dropped before the length cap counts them; trailing
    // ones are trimmed after, so the result may be shorter than the cap.
    if (shown == ' ' && (kept.empty() || kept.back() == ' ')) continue;
    if (kept.size() == maximumModelLength) break;
    kept.push_back(shown);
  }
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  if (kept.empty()) return sizeText(bytes);
  return kept + ", " + sizeText(bytes);
}

std::optional<std::string> read(const std::filesystem::path& sysfs, std::string_view name) {
  // Refuses names that could leave class/block or cut the path short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::filesystem::path disk = sysfs / "class" / "block" / std::string(name);
  const auto sectorsText = attribute(disk / "size");
  if (!sectorsText) return std::nullopt;
  std::string_view digits(*sectorsText);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  std::uint64_t sectors = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sectors);
  std::uint64_t bytes = 0;
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      __builtin_mul_overflow(sectors, std::uint64_t{512}, &bytes)) {
    return std::nullopt;
  }
  // The kernel counts in 512-byte sectors whatever the disk's own sector size. An SD card on
  // the MMC bus names itself; a disk behind a USB reader carries the reader's model.
  const bool onMmcBus = name.starts_with("mmcblk");
  // A missing or unreadable model leaves the size alone.
  const auto model = attribute(disk / "device" / (onMmcBus ? "name" : "model"));
  return compose(model.value_or(""), bytes);
}

}  // namespace kestrune::DiskPromptText
