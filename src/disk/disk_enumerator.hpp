#pragma once
// Finds the cards the picker can offer by asking the disk utility for its list of disks and
// then for each whole disk's details. Everything it prints is validated strictly: a value of
// the wrong type, a name that is not canonical or an over-long text drops the disk, or the
// whole list when the listing itself is at fault. Nothing is guessed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/diskutil_process_runner.hpp"
#include "disk/removable_disk.hpp"
#include "platform/property_list.hpp"

namespace kestrune::DiskEnumerator {

inline constexpr std::size_t maximumWholeDisks = 64;
inline constexpr std::size_t maximumVolumeNames = 256;
inline constexpr std::size_t maximumNameLength = 512;  // user-perceived characters

struct ParsedList {
  std::vector<std::string> wholeDisks;
  std::map<std::string, std::vector<std::string>, std::less<>> volumeNames;
};

// The candidate cards in the order the listing names them; problems show only as a shorter
// or empty list. Blocks for one run per whole disk plus one.
std::vector<RemovableDisk> removableDisks(const DiskutilCommandRunning& runner);

// The steps, open to tests.
std::optional<ParsedList> parseList(const PropertyList& listing);
std::optional<RemovableDisk> candidateDisk(const PropertyList::Dictionary& info, std::string_view expectedIdentifier,
                                           const std::vector<std::string>& volumeNames);

}  // namespace kestrune::DiskEnumerator
