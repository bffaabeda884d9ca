/*
 * Answers three disk-listing queries (a disk list, a list of stacked "containers", and the details
 * of one disk or path) from sysfs, udev's records and the mount table, and renders each as a
 * property list. `run` matches the arguments and calls `list`, `containers` or `info`; each builds
 * a `SystemView` over the given roots and operations, and every device it hands back is a
 * canonical folder under the sysfs root. `list` keeps only nameable physical whole disks that have
 * a medium, with their partitions; `info` turns a name or any path into a `Device`, and `describe`
 * gathers placement, size, UUIDs and protocol for it. Results leave `run` as XML with exit code 0,
 * 1 or 2.
 */
#include "helpers/diskutil/diskutil_renderer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <system_error>

#include "platform/disk_placement.hpp"
#include "platform/graphemes.hpp"
#include "platform/mount_info.hpp"
#include "platform/sysfs_files.hpp"
#include "platform/unique_fd.hpp"
#include "platform/uuid.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

using sysfs::attribute;
using sysfs::number;
using sysfs::readFile;

using sysfs::kUdevRecordLimit;
// The most bytes of the mount table read for one lookup.
constexpr std::size_t kMountTableLimit = 16 * 1024 * 1024;
// Caps every walk (disks, partitions, slaves, containers); past it the walk stops quietly and
// keeps what it has.
constexpr std::size_t kEntryLimit = 4096;

// Empty text fails, so a bare "md" or "loop" is not a name; there is no length cap and leading
// zeros are allowed.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool allLetters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The disk families the application can name; anything else (optical drives, zram, bcache)
// would make it refuse the whole listing.
bool isKnownWholeDiskName(std::string_view name) {
  // "sda" and "sdab" pass, but "sda1" fails on the digit, which keeps partitions out.
  for (std::string_view prefix : {"sd", "vd", "hd"}) {
    if (name.starts_with(prefix)) return allLetters(name.substr(prefix.size()));
  }
  // "mmcblk0", "loop3", "dm-1" and "md127" pass; "mmcblk0p1" fails because 'p' is not a digit.
  for (std::string_view prefix : {"mmcblk", "loop", "dm-", "md"}) {
    if (name.starts_with(prefix)) return allDigits(name.substr(prefix.size()));
  }
  // Digits, the first 'n', then digits: "nvme0n1" splits into "0" and "1" and passes, while
  // "nvme0n1p2" and "nvme0" fail.
  if (name.starts_with("nvme")) {
    const auto rest = name.substr(4);
    const auto n = rest.find('n');
    return n != std::string_view::npos && allDigits(rest.substr(0, n)) && allDigits(rest.substr(n + 1));
  }
  return false;
}

// Numbers inside names compare by value, so sda2 comes before sda10.
bool naturalLess(std::string_view a, std::string_view b) {
  // Walks both names at once; a run of digits in each is compared as a number, any other pair of
  // characters byte by byte. Example: "sda2" against "sda10" matches "sda", then the run "2" is
  // shorter than "10", so the result is true.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = a[i] >= '0' && a[i] <= '9';
    const bool digitB = b[j] >= '0' && b[j] <= '9';
    if (digitA && digitB) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && a[endA] >= '0' && a[endA] <= '9') ++endA;
      while (endB < b.size() && b[endB] >= '0' && b[endB] <= '9') ++endB;
      auto runA = a.substr(i, endA - i);
      auto runB = b.substr(j, endB - j);
      while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
      // With leading zeros stripped, the longer run is the larger number, and equal lengths
      // compare digit by digit. Runs are never converted, so no length of digits can overflow.
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name has run out, and the one with fewer characters left is a prefix of the other: "sda"
  // sorts before "sda1". Equal names leave 0 against 0 and give false.
  return a.size() - i < b.size() - j;
}

// -1 marks a character that is not a hex digit, so a caller can test before it combines two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// udev writes unsafe bytes as \xNN. The result is made well-formed UTF-8 (a label in a DOS
// code page would otherwise make the whole listing unreadable); a name holding NUL is dropped.
std::optional<std::string> decodeUdevText(std::string_view encoded) {
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs all four characters: "My\x20Card" becomes "My Card". A trailing "\x4" or a
    // "\xZ1" is copied as written.
    if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x' && hexValue(encoded[i + 2]) >= 0 &&
        hexValue(encoded[i + 3]) >= 0) {
      bytes.push_back(static_cast<char>(hexValue(encoded[i + 2]) * 16 + hexValue(encoded[i + 3])));
      i += 3;
    } else {
      bytes.push_back(encoded[i]);
    }
  }
  // A NUL anywhere drops the whole name rather than cutting it short there.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  return prefixGraphemes(bytes, std::numeric_limits<std::size_t>::max());
}

// Only the 36-character hyphenated form that `Uuid::parse` accepts is kept, and it is returned
// exactly as written.
std::optional<std::string> canonicalUuid(const std::string* text) {
  if (text == nullptr || text->size() != 36 || !Uuid::parse(*text)) return std::nullopt;
  return *text;
}

using Properties = std::map<std::string, std::string, std::less<>>;

// Null when the key is missing; the pointer stays valid only as long as the map it points into.
const std::string* property(const Properties& properties, std::string_view key) {
  auto found = properties.find(key);
  return found == properties.end() ? nullptr : &found->second;
}

// A block device as sysfs places it; for a whole disk, `wholeName` and `wholeDirectory` repeat
// `name` and `directory`.
struct Device {
  std::string name;
  fs::path directory;  // canonical sysfs folder
  bool isPartition = false;
  std::string wholeName;
  fs::path wholeDirectory;
  bool isVirtual = false;
};

// Read-only queries over the given roots. `sysfs_` is the canonical sysfs root, against which
// every resolved folder is judged.
class SystemView {
 public:
  SystemView(const DiskutilRoots& roots, const DiskutilOperations& operations)
      : roots_(roots), operations_(operations) {
    std::error_code error;
    sysfs_ = fs::canonical(roots.sysfs, error);
  }

  // Refuses a name that could lead out of class/block: empty, a dot, two dots or any slash.
  std::optional<Device> byName(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    return at(roots_.sysfs / "class" / "block" / std::string(name));
  }

  std::optional<Device> byNumber(std::uint32_t major, std::uint32_t minor) const {
    return at(roots_.sysfs / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)));
  }

  bool isUnderVirtual(const fs::path& directory) const {
    auto relative = directory.lexically_relative(sysfs_);
    auto it = relative.begin();
    if (it == relative.end() || *it != "devices") return false;
    ++it;
    return it != relative.end() && *it == "virtual";
  }

  // A link that resolves outside the root gives a relative path starting with "..", and one from
  // which no relative path can be formed gives an empty path; both are refused.
  bool isUnderSysfs(const fs::path& directory) const {
    auto relative = directory.lexically_relative(sysfs_);
    return !relative.empty() && *relative.begin() != "..";
  }

  // Matches a path component such as "usb1" or "session3": the prefix followed directly by a
  // digit, so "usbhost" does not count.
  bool hasComponentStartingWithNumbered(const fs::path& directory, std::string_view prefix) const {
    for (const auto& component : directory.lexically_relative(sysfs_)) {
      const std::string text = component.string();
      if (text.size() > prefix.size() && text.starts_with(prefix) &&
          std::isdigit(static_cast<unsigned char>(text[prefix.size()]))) {
        return true;
      }
    }
    return false;
  }

  // The device's "dev" attribute (such as "8:0") names its udev record "b8:0"; a value holding '/'
  // is refused so that it cannot leave the folder. Only "E:KEY=VALUE" lines become properties, and
  // `emplace` keeps the first of any repeated key.
  Properties udev(const fs::path& deviceDirectory) const {
    Properties properties;
    auto dev = attribute(deviceDirectory / "dev");
    if (!dev || dev->find('/') != std::string::npos) return properties;
    auto text = readFile(roots_.udevData / ("b" + *dev), kUdevRecordLimit);
    if (!text) return properties;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + start, end - start);
      if (line.starts_with("E:")) {
        auto equals = line.find('=');
        if (equals != std::string_view::npos) {
          properties.emplace(std::string(line.substr(2, equals - 2)), std::string(line.substr(equals + 1)));
        }
      }
      start = end + 1;
    }
    return properties;
  }

  std::vector<std::string> slaves(const fs::path& directory) const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory / "slaves", error), end; !error && it != end; it.increment(error)) {
      if (names.size() >= kEntryLimit) break;
      names.push_back(it->path().filename().string());
    }
    // Sorted naturally, so the order of stores does not depend on the order the directory lists
    // them in.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
    return names;
  }

  std::optional<std::string> mountSource(std::uint64_t mountID) const {
    auto table = readFile(roots_.mountinfo, kMountTableLimit);
    if (!table) return std::nullopt;
    // The first line that names the mount decides: a malformed one names no source rather than
    // letting a later line with the same number stand in for it.
    std::optional<std::string> source;
    MountInfo::forEachLine(*table, [&](std::string_view line) {
      // Returning true goes on to the next line; false ends the walk at the first line with this
      // mount number.
      if (MountInfo::lineMountID(line) != mountID) return true;
      if (auto entry = MountInfo::parseLine(line)) source = std::move(entry->source);
      return false;
    });
    return source;
  }

  const DiskutilOperations& operations() const { return operations_; }
  const DiskutilRoots& roots() const { return roots_; }

 private:
  // Resolves the link and keeps it only when it lands on a folder under the sysfs root. A folder
  // holding a "partition" file is a partition, and its whole disk is the parent folder.
  std::optional<Device> at(const fs::path& link) const {
    std::error_code error;
    const fs::path directory = fs::canonical(link, error);
    if (error || !isUnderSysfs(directory) || !fs::is_directory(directory, error)) return std::nullopt;
    Device device;
    device.name = directory.filename().string();
    device.directory = directory;
    // An error while checking leaves `exists` false, so the device is taken as a whole disk.
    device.isPartition = fs::exists(directory / "partition", error);
    device.wholeDirectory = device.isPartition ? directory.parent_path() : directory;
    device.wholeName = device.wholeDirectory.filename().string();
    device.isVirtual = isUnderVirtual(directory);
    return device;
  }

  const DiskutilRoots& roots_;
  const DiskutilOperations& operations_;
  fs::path sysfs_;
};

// sysfs counts the size in 512-byte sectors: 62333952 sectors give 31914983424 bytes. A product
// that overflows, or goes past the largest signed 64-bit value, gives no size.
std::optional<std::int64_t> byteSize(const fs::path& directory) {
  auto sectors = attribute(directory / "size");
  auto count = sectors ? number(*sectors) : std::nullopt;
  std::uint64_t bytes = 0;
  if (!count || __builtin_mul_overflow(*count, 512ULL, &bytes) ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(bytes);
}

// `own` holds the device's udev properties and `whole` those of its whole disk (the same map for a
// whole disk). Placement is always judged from the whole disk's attributes, so a partition reports
// its disk's placement.
std::optional<PropertyList> describe(const SystemView& view, const Device& device) {
  const Properties own = view.udev(device.directory);
  const Properties whole = device.isPartition ? view.udev(device.wholeDirectory) : own;
  const bool isMMC = device.wholeName.starts_with("mmcblk");
  const std::string* bus = property(whole, "ID_BUS");
  const std::string* idPath = property(whole, "ID_PATH");
  // An iSCSI disk shows itself either in udev's ID_PATH or as a "sessionN" folder on its sysfs
  // path.
  const bool isISCSI = (idPath && idPath->find("-iscsi-") != std::string::npos) ||
                       view.hasComponentStartingWithNumbered(device.wholeDirectory, "session");

  const DiskPlacement placement =
      DiskPlacement::of({.isVirtual = device.isVirtual,
                         .mmcType = isMMC ? attribute(device.wholeDirectory / "device" / "type") : std::nullopt,
                         .bus = bus ? std::optional<std::string>(*bus) : std::nullopt,
                         .belowUsbController = view.hasComponentStartingWithNumbered(device.wholeDirectory, "usb"),
                         .removableAttribute = attribute(device.wholeDirectory / "removable") == "1"});

  PropertyList::Dictionary info;
  info["DeviceIdentifier"] = PropertyList::text(device.name);
  info["WholeDisk"] = PropertyList::boolean(!device.isPartition);
  info["ParentWholeDisk"] = PropertyList::text(device.wholeName);
  info["PartitionMapPartition"] = PropertyList::boolean(device.isPartition);
  info["VirtualOrPhysical"] = PropertyList::text(device.isVirtual ? "Virtual" : "Physical");
  const bool isLoop = device.wholeName.starts_with("loop");
  // Only a loop device with a non-empty backing file counts as a disk image.
  const auto backingFile = isLoop ? attribute(device.wholeDirectory / "loop" / "backing_file") : std::nullopt;
  info["DiskImage"] = PropertyList::boolean(backingFile && !backingFile->empty());
  info["Internal"] = PropertyList::boolean(placement.internal);
  info["RemovableMedia"] = PropertyList::boolean(placement.removable);
  info["Ejectable"] = PropertyList::boolean(placement.ejectable);
  // Both keys carry the same byte count, and both are left out when the size cannot be read.
  if (auto size = byteSize(device.directory)) {
    info["Size"] = PropertyList::integer(*size);
    info["TotalSize"] = PropertyList::integer(*size);
  }

  if (!device.isPartition) {
    // The kernel's count of disk objects: a new card in the same reader gets the old name but
    // a new sequence, which is what lets an opened card be told from the one the user chose.
    const auto sequenceText = attribute(device.wholeDirectory / "diskseq");
    const auto sequence = sequenceText ? number(*sequenceText) : std::nullopt;
    // A zero sequence, or one beyond the signed 64-bit range, is left out rather than clipped.
    if (sequence && *sequence > 0 &&
        *sequence <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      info["DiskSequence"] = PropertyList::integer(static_cast<std::int64_t>(*sequence));
    }

    // The first non-empty name wins: the MMC card's own name, then udev's ID_MODEL, then the
    // device's model attribute. It is decoded like a label, and dropped if it holds a NUL.
    std::optional<std::string> mediaName;
    if (isMMC) mediaName = attribute(device.wholeDirectory / "device" / "name");
    if ((!mediaName || mediaName->empty()) && property(whole, "ID_MODEL")) mediaName = *property(whole, "ID_MODEL");
    if (!mediaName || mediaName->empty()) mediaName = attribute(device.wholeDirectory / "device" / "model");
    if (mediaName && !mediaName->empty()) {
      if (auto clean = decodeUdevText(*mediaName)) info["MediaName"] = PropertyList::text(std::move(*clean));
    }
  }

  if (auto uuid = canonicalUuid(property(own, "ID_FS_UUID"))) info["VolumeUUID"] = PropertyList::text(*uuid);
  // For a partition, the UUID of its entry in the partition table; for a whole disk, the table's
  // own UUID.
  if (auto uuid = canonicalUuid(property(own, device.isPartition ? "ID_PART_ENTRY_UUID" : "ID_PART_TABLE_UUID"))) {
    info["DiskUUID"] = PropertyList::text(*uuid);
  }
  // A virtual device stacked on other devices points to its whole disk as a container, but only
  // when the application can name that disk.
  if (device.isVirtual && !view.slaves(device.wholeDirectory).empty() && isKnownWholeDiskName(device.wholeName)) {
    info["ContainerReference"] = PropertyList::text(device.wholeName);
  }

  // The first test that matches decides: MMC, then iSCSI, then the udev bus, then an "nvme" name.
  // An iSCSI disk whose bus is "scsi" therefore reports "Network", and an unlisted bus gives no
  // protocol at all, even on an nvme-named disk.
  std::optional<std::string> protocol;
  if (isMMC) {
    protocol = "SD";
  } else if (isISCSI) {
    protocol = "Network";
  } else if (bus) {
    static const std::map<std::string, std::string, std::less<>> names{
        {"usb", "USB"}, {"ata", "SATA"}, {"scsi", "SCSI"}, {"nvme", "NVMe"}, {"ieee1394", "FireWire"}};
    if (auto found = names.find(*bus); found != names.end()) protocol = found->second;
  } else if (device.wholeName.starts_with("nvme")) {
    protocol = "NVMe";
  }
  if (protocol) info["Protocol"] = PropertyList::text(*protocol);

  if (const auto* type = property(own, "ID_FS_TYPE"); type && !type->empty()) {
    info["FilesystemType"] = PropertyList::text(*type);
  }
  // Like DiskUUID: the partition entry's type for a partition, the partition table's type for a
  // whole disk.
  if (const auto* content = property(own, device.isPartition ? "ID_PART_ENTRY_TYPE" : "ID_PART_TABLE_TYPE");
      content && !content->empty()) {
    info["Content"] = PropertyList::text(*content);
  }
  return PropertyList::dictionary(std::move(info));
}

// A bare name is looked up in class/block. A path is stat'ed: a block device under /dev resolves
// to itself, and any other file resolves to the device its filesystem is on, so a photo on a
// mounted card resolves to the card's partition.
std::optional<Device> resolveTarget(const SystemView& view, std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') return view.byName(target);
  const std::string path(target);
  const auto status = view.operations().status(path);
  if (!status) return std::nullopt;
  // A block device node outside /dev is not taken as itself; it resolves through the filesystem it
  // lies on.
  if (target.starts_with("/dev/") && status->isBlockDevice) {
    return view.byNumber(status->deviceMajor, status->deviceMinor);
  }
  if (status->fileSystemMajor != 0) return view.byNumber(status->fileSystemMajor, status->fileSystemMinor);
  // Btrfs and the like report an anonymous device; the mount table names what backs them.
  const auto mountID = view.operations().mountID(path);
  if (!mountID) return std::nullopt;
  const auto source = view.mountSource(*mountID);
  if (!source || !source->starts_with("/dev/")) return std::nullopt;  // network, tmpfs, overlay, gvfs
  const auto sourceStatus = view.operations().status(*source);
  if (!sourceStatus || !sourceStatus->isBlockDevice) return std::nullopt;
  return view.byNumber(sourceStatus->deviceMajor, sourceStatus->deviceMinor);
}

}  // namespace

// `AT_NO_AUTOMOUNT` keeps the query from mounting anything. The mask is checked because the call
// can succeed without filling in the mount number.
DiskutilOperations DiskutilOperations::live() {
  DiskutilOperations operations;
  operations.status = blockDeviceStatus;
  operations.mountID = [](const std::string& path) -> std::optional<std::uint64_t> {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &info) != 0) return std::nullopt;
    if ((info.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return info.stx_mnt_id;
  };
  return operations;
}

DiskutilRenderer::DiskutilRenderer(DiskutilRoots roots, DiskutilOperations operations)
    : roots_(std::move(roots)), operations_(std::move(operations)) {}

// Collects physical whole disks that the application can name and that report a non-zero size,
// sorts them naturally, then lists each disk's partitions.
PropertyList DiskutilRenderer::list() const {
  const SystemView view(roots_, operations_);
  std::vector<Device> disks;
  std::error_code error;
  for (fs::directory_iterator it(roots_.sysfs / "block", error), end; !error && it != end; it.increment(error)) {
    if (disks.size() >= kEntryLimit) break;
    const std::string name = it->path().filename().string();
    if (!isKnownWholeDiskName(name)) continue;
    auto device = view.byName(name);
    if (!device || device->isPartition || device->isVirtual) continue;
    auto size = byteSize(device->directory);
    if (!size || *size <= 0) continue;  // an empty reader slot
    disks.push_back(std::move(*device));
  }
  std::sort(disks.begin(), disks.end(), [](const Device& a, const Device& b) { return naturalLess(a.name, b.name); });

  PropertyList::Array wholeDisks;
  PropertyList::Array entries;
  for (const auto& disk : disks) {
    std::vector<std::pair<std::uint64_t, fs::path>> partitions;
    // Partitions are plain subfolders whose "partition" attribute holds a number; links are
    // skipped. Sorting the pairs orders them by partition number, then by path.
    for (fs::directory_iterator it(disk.directory, error), end; !error && it != end; it.increment(error)) {
      if (partitions.size() >= kEntryLimit) break;
      std::error_code ignored;
      if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
      auto index = attribute(it->path() / "partition");
      auto value = index ? number(*index) : std::nullopt;
      if (value) partitions.emplace_back(*value, it->path());
    }
    error.clear();
    std::sort(partitions.begin(), partitions.end());

    PropertyList::Array partitionEntries;
    for (const auto& [index, path] : partitions) {
      PropertyList::Dictionary entry;
      entry["DeviceIdentifier"] = PropertyList::text(path.filename().string());
      const Properties properties = view.udev(path);
      // The escaped label is decoded; a label that is empty or holds a NUL is left out.
      if (const auto* label = property(properties, "ID_FS_LABEL_ENC")) {
        if (auto decoded = decodeUdevText(*label); decoded && !decoded->empty())
          entry["VolumeName"] = PropertyList::text(*decoded);
      }
      if (const auto* partName = property(properties, "ID_PART_ENTRY_NAME")) {
        if (auto decoded = decodeUdevText(*partName); decoded && !decoded->empty())
          entry["Name"] = PropertyList::text(*decoded);
      }
      partitionEntries.push_back(PropertyList::dictionary(std::move(entry)));
    }
    // Both arrays follow the same natural order of disks.
    wholeDisks.push_back(PropertyList::text(disk.name));
    entries.push_back(PropertyList::dictionary({{"DeviceIdentifier", PropertyList::text(disk.name)},
                                                {"Partitions", PropertyList::array(std::move(partitionEntries))}}));
  }
  return PropertyList::dictionary({{"WholeDisks", PropertyList::array(std::move(wholeDisks))},
                                   {"AllDisksAndPartitions", PropertyList::array(std::move(entries))}});
}

std::optional<PropertyList> DiskutilRenderer::info(std::string_view target) const {
  const SystemView view(roots_, operations_);
  auto device = resolveTarget(view, target);
  if (!device) return std::nullopt;
  return describe(view, *device);
}

// Lists each nameable virtual whole disk stacked on at least one device: a "dm-0" over "sda2"
// gives ContainerReference "dm-0" with one physical store, "sda2".
PropertyList DiskutilRenderer::containers() const {
  const SystemView view(roots_, operations_);
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  std::error_code error;
  for (fs::directory_iterator it(roots_.sysfs / "block", error), end; !error && it != end; it.increment(error)) {
    if (found.size() >= kEntryLimit) break;
    const std::string name = it->path().filename().string();
    if (!isKnownWholeDiskName(name)) continue;
    auto device = view.byName(name);
    if (!device || device->isPartition || !device->isVirtual) continue;
    auto stores = view.slaves(device->directory);
    if (!stores.empty()) found.emplace_back(name, std::move(stores));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return naturalLess(a.first, b.first); });
  PropertyList::Array list;
  for (auto& [name, stores] : found) {
    PropertyList::Array storeEntries;
    for (auto& store : stores) {
      storeEntries.push_back(PropertyList::dictionary({{"DeviceIdentifier", PropertyList::text(std::move(store))}}));
    }
    list.push_back(PropertyList::dictionary({{"ContainerReference", PropertyList::text(name)},
                                             {"PhysicalStores", PropertyList::array(std::move(storeEntries))}}));
  }
  return PropertyList::dictionary({{"Containers", PropertyList::array(std::move(list))}});
}

// Only these exact argument lists are understood. An `info` target that cannot be resolved returns
// 1 with no output; anything else returns 2.
DiskutilResult DiskutilRenderer::run(const std::vector<std::string>& arguments) const {
  if (arguments == std::vector<std::string>{"list", "-plist"}) return {0, serializeXml(list())};
  if (arguments == std::vector<std::string>{"apfs", "list", "-plist"}) return {0, serializeXml(containers())};
  if (arguments.size() == 3 && arguments[0] == "info" && arguments[1] == "-plist") {
    auto described = info(arguments[2]);
    if (!described) return {1, {}};
    return {0, serializeXml(*described)};
  }
  return {2, {}};
}

}  // namespace kestrune
