#include "helpers/authopen/card_disk_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include "platform/disk_placement.hpp"
#include "platform/mount_info.hpp"
#include "platform/posix.hpp"
#include "platform/sysfs_files.hpp"
#include "platform/unique_fd.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

using sysfs::attribute;
using sysfs::number;
using sysfs::readFile;

using sysfs::kUdevRecordLimit;
constexpr std::size_t kSwapsLimit = 1024 * 1024;
constexpr std::size_t kSlavesLimit = 256;
// Device-mapper and md stacks are a few levels deep; a walk that goes on past these is refused
// rather than cut short, since what it has not seen could be the system.
constexpr int kStackDepthLimit = 16;
constexpr std::size_t kStackVisitLimit = 1024;

std::string deviceNumber(std::uint32_t major, std::uint32_t minor) {
  return std::to_string(major) + ":" + std::to_string(minor);
}

// Where desktops mount the cards and sticks the user plugs in; every other mount belongs to the
// running system.
bool isRemovableMediaMount(std::string_view mountPoint) {
  return mountPoint.starts_with("/media/") || mountPoint.starts_with("/run/media/");
}

class Machine {
 public:
  Machine(const CardDiskRoots& roots, const CardDiskOperations& operations) : roots_(roots), operations_(operations) {
    std::error_code error;
    sysfs_ = fs::canonical(roots.sysfs, error);
  }

  std::optional<fs::path> byNumber(std::uint32_t major, std::uint32_t minor) const {
    return at(roots_.sysfs / "dev" / "block" / deviceNumber(major, minor));
  }

  std::optional<fs::path> byName(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    return at(roots_.sysfs / "class" / "block" / std::string(name));
  }

  static bool isPartition(const fs::path& device) {
    std::error_code error;
    return fs::exists(device / "partition", error) || error;
  }

  bool isVirtual(const fs::path& device) const {
    const fs::path relative = device.lexically_relative(sysfs_);
    auto it = relative.begin();
    return it != relative.end() && *it == "devices" && ++it != relative.end() && *it == "virtual";
  }

  bool isBelowUsbController(const fs::path& device) const {
    for (const auto& component : device.lexically_relative(sysfs_)) {
      const std::string text = component.string();
      if (text.size() > 3 && text.starts_with("usb") && std::isdigit(static_cast<unsigned char>(text[3]))) return true;
    }
    return false;
  }

  std::optional<std::string> udevProperty(std::uint32_t major, std::uint32_t minor, std::string_view key) const {
    const auto record = readFile(roots_.udevData / ("b" + deviceNumber(major, minor)), kUdevRecordLimit);
    if (!record) return std::nullopt;
    std::optional<std::string> value;
    std::string_view rest(*record);
    while (!rest.empty() && !value) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with("E:") && line.substr(2).starts_with(key) && line.size() > 2 + key.size() &&
          line[2 + key.size()] == '=') {
        value = std::string(line.substr(3 + key.size()));
      }
    }
    return value;
  }

  // Whether the device is the disk, one of its partitions, or stacked on either.
  bool restsOn(const fs::path& device, const fs::path& disk, int depth, std::size_t& visits) const {
    if (++visits > kStackVisitLimit || depth > kStackDepthLimit) return true;
    if (device == disk) return true;
    if (device.parent_path() == disk && isPartition(device)) return true;
    std::error_code error;
    std::size_t seen = 0;
    for (fs::directory_iterator it(device / "slaves", error), end; !error && it != end; it.increment(error)) {
      if (++seen > kSlavesLimit) return true;
      // Named, not followed: the entries link to the slaves' folders, whose names sysfs indexes.
      const auto slave = byName(it->path().filename().string());
      if (slave && restsOn(*slave, disk, depth + 1, visits)) return true;
    }
    return false;
  }

  // The device a mounted filesystem lives on. Btrfs and the like report an anonymous device
  // number; their source names the block device.
  std::optional<fs::path> mountedDevice(const MountInfoEntry& entry) const {
    if (entry.major != 0) return byNumber(entry.major, entry.minor);
    if (!entry.source.starts_with("/dev/")) return std::nullopt;  // tmpfs, network, overlay
    const auto status = operations_.status(entry.source);
    if (!status || !status->isBlockDevice) return std::nullopt;
    return byNumber(status->deviceMajor, status->deviceMinor);
  }

  // Any mount of the running system on the disk, or any swap on it. What cannot be read
  // counts as holding it: a helper running as root opens nothing it could not clear.
  bool heldBySystem(const fs::path& disk) const {
    const auto table = MountInfo::readTable(roots_.mountinfo.c_str());
    if (!table) return true;
    bool held = false;
    std::map<std::string, bool> judged;  // by device number: many mounts share a device
    auto rests = [&](const std::optional<fs::path>& device) {
      if (!device) return false;
      auto [found, inserted] = judged.try_emplace(device->string(), false);
      if (inserted) {
        std::size_t visits = 0;
        found->second = restsOn(*device, disk, 0, visits);
      }
      return found->second;
    };
    MountInfo::forEachLine(*table, [&](std::string_view line) {
      const auto entry = MountInfo::parseLine(line);
      if (!entry || isRemovableMediaMount(entry->mountPoint)) return true;
      held = rests(mountedDevice(*entry));
      return !held;
    });
    if (held) return true;

    std::error_code error;
    if (!fs::exists(roots_.swaps, error)) return error ? true : false;  // a kernel without swap
    const auto swaps = readFile(roots_.swaps, kSwapsLimit);
    if (!swaps) return true;
    std::string_view rest(*swaps);
    bool header = true;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (std::exchange(header, false)) continue;  // "Filename Type Size Used Priority"
      const std::string_view field = line.substr(0, line.find_first_of(" \t"));
      if (field.empty()) continue;
      const auto status = operations_.status(MountInfo::unescapeField(field));
      if (!status) continue;  // gone since the table was read
      // A swap partition is the device itself; a swap file lives on the filesystem's device.
      const auto device = status->isBlockDevice ? byNumber(status->deviceMajor, status->deviceMinor)
                                                : byNumber(status->fileSystemMajor, status->fileSystemMinor);
      if (rests(device)) return true;
    }
    return false;
  }

 private:
  std::optional<fs::path> at(const fs::path& link) const {
    std::error_code error;
    fs::path directory = fs::canonical(link, error);
    if (error || sysfs_.empty() || !fs::is_directory(directory, error)) return std::nullopt;
    const fs::path relative = directory.lexically_relative(sysfs_);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return directory;
  }

  const CardDiskRoots& roots_;
  const CardDiskOperations& operations_;
  fs::path sysfs_;
};

}  // namespace

CardDiskOperations CardDiskOperations::live() {
  CardDiskOperations operations;
  operations.status = blockDeviceStatus;
  return operations;
}

CardDiskPolicy::CardDiskPolicy(CardDiskRoots roots, CardDiskOperations operations, bool loopDevicesAreCards)
    : roots_(std::move(roots)), operations_(std::move(operations)), loopDevicesAreCards_(loopDevicesAreCards) {}

CardDiskVerdict CardDiskPolicy::judge(std::string_view name, std::uint32_t major, std::uint32_t minor) const {
  const Machine machine(roots_, operations_);
  // sysfs must know the number by the same name, as a whole disk.
  const auto disk = machine.byNumber(major, minor);
  if (!disk || disk->filename() != name || Machine::isPartition(*disk)) return CardDiskVerdict::notAWholePhysicalDisk;
  const bool isVirtual = machine.isVirtual(*disk);
  const bool isLoop = name.starts_with("loop");
  if (isVirtual && !(loopDevicesAreCards_ && isLoop)) return CardDiskVerdict::notAWholePhysicalDisk;

  const auto sectors = attribute(*disk / "size");
  const auto count = sectors ? number(*sectors) : std::nullopt;
  if (!count || *count == 0) return CardDiskVerdict::noMedium;

  if (!isVirtual) {
    const DiskPlacement placement =
        DiskPlacement::of({.isVirtual = false,
                           .mmcType = name.starts_with("mmcblk") ? attribute(*disk / "device" / "type") : std::nullopt,
                           .bus = machine.udevProperty(major, minor, "ID_BUS"),
                           .belowUsbController = machine.isBelowUsbController(*disk),
                           .removableAttribute = attribute(*disk / "removable") == "1"});
    if (!placement.mayHoldACard()) return CardDiskVerdict::notOffered;
  }
  if (machine.heldBySystem(*disk)) return CardDiskVerdict::systemDisk;
  return CardDiskVerdict::card;
}

}  // namespace kestrune
