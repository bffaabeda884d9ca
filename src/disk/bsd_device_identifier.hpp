#pragma once
// Disk names as the kernel gives them (sdb, sdb1, mmcblk0p1, nvme0n1p2, dm-0, md0) and the
// identifier of one physical whole disk.
//
// Every name that reaches the system from the disk utility, a device path or a volume's
// mounted-from name is accepted only in its canonical form, so that two spellings can never
// name one disk and a crafted name can never reach a path or a command line.
//
// Grammar (ASCII only; numbers without leading zeros, "0" allowed, each at most 4294967295):
//   whole disks  sd[a-z]+  vd[a-z]+  hd[a-z]+  mmcblk<n>  nvme<n>n<m>  loop<n>  dm-<n>  md<n>
//   partitions   sd[a-z]+<p>  vd[a-z]+<p>  hd[a-z]+<p>  mmcblk<n>p<p>  nvme<n>n<m>p<p>
//                loop<n>p<p>  md<n>p<p>
// The kernel numbers partitions from 1, so a partition number <p> of 0 (sda0, mmcblk0p0) is
// refused. The letter run of sd, vd and hd counts in bijective base 26 (a = 1, z = 26,
// aa = 27) and is bound by the same 4294967295 as the numbers.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// "BSD" is the disk utility's word for the kernel's own disk name (sdb, not /dev/sdb).
struct BSDDeviceIdentifier {
  // Families in the order whole disks sort in.
  enum class Family : std::uint8_t { sd, vd, hd, mmcblk, nvme, loop, dm, md };

  // The order of whole disks: family, then the numbers in the order they appear in the name
  // (nvme controller, then namespace), then the letter run as a number, so that sdb < sdz <
  // sdaa and mmcblk2 < mmcblk10.
  struct SortKey {
    Family family = Family::sd;
    std::array<std::uint64_t, 2> numbers{};
    std::uint64_t letters = 0;

    friend auto operator<=>(const SortKey&, const SortKey&) = default;
    friend bool operator==(const SortKey&, const SortKey&) = default;
  };

  static bool isCanonical(std::string_view name);
  static bool isWholeDisk(std::string_view name);
  // The ordering key of a canonical whole-disk name; no value for anything else.
  static std::optional<SortKey> wholeDiskSortKey(std::string_view name);

  BSDDeviceIdentifier() = delete;
};

// One physical whole disk, such as sdb or nvme0n1.
class PhysicalStoreID {
 public:
  // No value unless the text is a canonical whole-disk name.
  static std::optional<PhysicalStoreID> make(std::string_view raw);

  const std::string& rawValue() const noexcept { return rawValue_; }
  const BSDDeviceIdentifier::SortKey& sortKey() const noexcept { return sortKey_; }
  const std::string& description() const noexcept { return rawValue_; }
  std::string devicePath() const { return "/dev/" + rawValue_; }

  friend bool operator==(const PhysicalStoreID& a, const PhysicalStoreID& b) noexcept {
    return a.rawValue_ == b.rawValue_;
  }
  // Canonical names map one-to-one onto sort keys, so this order agrees with equality.
  friend std::strong_ordering operator<=>(const PhysicalStoreID& a, const PhysicalStoreID& b) noexcept {
    return a.sortKey_ <=> b.sortKey_;
  }

 private:
  PhysicalStoreID(std::string raw, BSDDeviceIdentifier::SortKey key) : rawValue_(std::move(raw)), sortKey_(key) {}

  std::string rawValue_;
  BSDDeviceIdentifier::SortKey sortKey_;
};

}  // namespace kestrune

template <>
struct std::hash<kestrune::PhysicalStoreID> {
  std::size_t operator()(const kestrune::PhysicalStoreID& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue());
  }
};
