#pragma once
// What both directory parsers hand to the walk, and what the walk tells them about the
// directory being parsed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "filesystem/filesystem_clock.hpp"

namespace kestrune {

struct FilesystemParseContext {
  bool isRoot = false;  // a label is taken only from the root
  bool includeDeleted = true;
  std::int64_t maximumNameBytes = 255;
  FilesystemClock clock;
};

struct FilesystemDirectoryEntry {
  std::string name;  // cleaned; never empty, "." or ".."
  bool isDirectory = false;
  bool deleted = false;
  std::uint32_t firstCluster = 0;  // as stored: may be 0 or out of range
  std::uint64_t size = 0;
  bool noFatChain = false;  // exFAT: the data is one contiguous run
  std::optional<FilesystemClock::Instant> modified;
  std::optional<FilesystemClock::Instant> created;

  friend bool operator==(const FilesystemDirectoryEntry&, const FilesystemDirectoryEntry&) = default;
};

// Callbacks of a parse. The checkpoint and the entry callback answer false to abandon the
// parse at once (the walk does so when cancelled or when its record list is full).
struct FilesystemParseCallbacks {
  std::function<bool()> checkpoint;
  std::function<void(const std::string&)> label;
  std::function<bool(const FilesystemDirectoryEntry&)> entry;
};

}  // namespace kestrune
