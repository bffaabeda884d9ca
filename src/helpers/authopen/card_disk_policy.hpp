#pragma once
// Whether the authorisation helper may open a whole disk. It opens only what the card list
// could offer: a physical whole disk with a medium, placed where a card can be (the card list's
// own rule), that holds nothing the running system uses: no mounted filesystem (its own, or one
// on a device stacked on it, such as LVM or an encrypted volume) other than removable media
// mounted in /media or /run/media, and no swap.
//
// Every root it reads is given, so the same code runs on the real system and on fixture trees.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/block_device_tables.hpp"

namespace kestrune {

struct CardDiskRoots : BlockDeviceRoots {
  std::filesystem::path swaps{"/proc/swaps"};
};

struct CardDiskOperations {
  using FileStatus = BlockDeviceStatus;
  // stat(2), following links; no value when it fails.
  std::function<std::optional<FileStatus>(const std::string& path)> status;

  static CardDiskOperations live();
};

enum class CardDiskVerdict {
  card,
  notAWholePhysicalDisk,  // sysfs does not know it by this name and number, a partition, virtual
  noMedium,               // a reader slot without a card
  notOffered,             // built in, fixed and not ejectable: the card list would not offer it
  systemDisk,             // mounted for the running system, or swap
};

class CardDiskPolicy {
 public:
  // loopDevicesAreCards only in the helper's test build, which is never installed: it lets the
  // accepting path run on machines without a card reader.
  CardDiskPolicy(CardDiskRoots roots, CardDiskOperations operations, bool loopDevicesAreCards = false);

  // The disk /dev/NAME, whose block device number is major:minor.
  CardDiskVerdict judge(std::string_view name, std::uint32_t major, std::uint32_t minor) const;

 private:
  CardDiskRoots roots_;
  CardDiskOperations operations_;
  bool loopDevicesAreCards_;
};

}  // namespace kestrune
