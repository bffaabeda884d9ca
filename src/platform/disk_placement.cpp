#include "platform/disk_placement.hpp"

namespace kestrune {

DiskPlacement DiskPlacement::of(const DiskPlacementFacts& facts) {
  // Virtual disks (loop, device-mapper, md) are the machine's own: built in, fixed.
  if (facts.isVirtual) return {.internal = true, .removable = false, .ejectable = false};
  const bool onUsb = (facts.bus && (*facts.bus == "usb" || *facts.bus == "ieee1394")) || facts.belowUsbController;
  // An SD card sits in a slot, built in unless the slot is a USB reader; eMMC is soldered on.
  if (facts.mmcType == "SD") return {.internal = !onUsb, .removable = true, .ejectable = true};
  if (facts.mmcType == "MMC") return {.internal = true, .removable = false, .ejectable = false};
  if (onUsb) return {.internal = false, .removable = facts.removableAttribute, .ejectable = true};
  return {.internal = true, .removable = facts.removableAttribute, .ejectable = facts.removableAttribute};
}

}  // namespace kestrune
