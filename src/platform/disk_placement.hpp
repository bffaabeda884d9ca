#pragma once
// Where a whole disk sits in the machine, as the card list judges it: built in or not, with
// removable media or not, ejectable or not; and the card list's rule that a built-in disk with
// fixed media that cannot be ejected is never offered as a card. The disk utility helper
// reports the placement, the card list applies the rule to what it reports, and the
// authorisation helper applies the same rule before it opens a disk.

#include <optional>
#include <string>

namespace kestrune {

// What sysfs and the udev database say about a whole disk.
struct DiskPlacementFacts {
  bool isVirtual = false;              // it lies below devices/virtual
  std::optional<std::string> mmcType;  // device/type of a disk on the MMC bus: "SD", "MMC", "SDIO"
  std::optional<std::string> bus;      // udev's ID_BUS
  bool belowUsbController = false;     // a "usbN" folder lies on its sysfs path
  bool removableAttribute = false;     // its "removable" attribute reads 1
};

struct DiskPlacement {
  bool internal = true;
  bool removable = false;
  bool ejectable = false;

  static DiskPlacement of(const DiskPlacementFacts& facts);

  // Whether the card list may offer the disk: external, or with removable media, or ejectable.
  bool mayHoldACard() const { return !internal || removable || ejectable; }

  friend bool operator==(const DiskPlacement&, const DiskPlacement&) = default;
};

}  // namespace kestrune
