#pragma once
// Turns the bytes of one FAT16 or FAT32 directory into entries: live files and folders,
// the root's label and, on request, deleted files and folders with their long names where
// the deleted long-name entries still agree with the short entry. Reads only the bytes it
// is given.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem_catalog.hpp"
#include "filesystem/filesystem_directory_entry.hpp"
#include "platform/bytes.hpp"

namespace kestrune {

struct FATDirectoryParser {
  using Units = std::array<std::uint16_t, 13>;

  struct LiveLongName {
    std::int64_t count = 0;
    std::int64_t remaining = 0;
    std::uint8_t checksum = 0;
    std::vector<Units> parts;  // indexed by ordinal - 1
  };

  static constexpr std::size_t kMaximumLongNameEntries = 20;

  // Returns false when a callback abandoned the parse.
  static bool parse(ByteView bytes, FilesystemCatalog::Kind kind, const FilesystemParseContext& context,
                    const FilesystemParseCallbacks& callbacks);

  // Whether the first cluster of a deleted folder still holds a directory.
  static bool looksLikeDirectory(ByteView cluster);

  static std::optional<LiveLongName> advance(std::optional<LiveLongName> state, ByteView bytes, std::size_t at);
  static Units units(ByteView bytes, std::size_t at);
  static std::optional<std::string> assemble(const std::vector<Units>& parts, const FilesystemParseContext& context);
  static bool isWellFormedLongName(ByteView bytes, std::size_t at);
  static std::optional<std::uint8_t> sharedLiveFirstByte(ByteView bytes, std::size_t entryCount);
  static std::optional<std::string> deletedLongName(ByteView bytes, const std::vector<std::size_t>& run,
                                                    ByteView shortRaw, const FilesystemParseContext& context);
  static bool plausibleFirstByte(std::uint8_t byte, const std::string& name);
  static std::uint8_t shortNameChecksum(ByteView raw11);
};

}  // namespace kestrune
