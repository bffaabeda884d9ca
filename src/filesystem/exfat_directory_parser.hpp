#pragma once
// Turns the bytes of one exFAT directory into entries: live entry sets, the root's label
// and, on request, deleted sets, whose in-use bits are cleared but whose contents usually
// survive. Reads only the bytes it is given.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "filesystem/filesystem_directory_entry.hpp"
#include "platform/bytes.hpp"

namespace kestrune {

struct ExFATDirectoryParser {
  static constexpr std::array<std::uint8_t, 14> knownTypes = {0x85, 0x05, 0xC0, 0x40, 0xC1, 0x41, 0xA0,
                                                              0x20, 0xA1, 0x21, 0xE0, 0x60, 0xE1, 0x61};

  // Returns false when a callback abandoned the parse.
  static bool parse(ByteView bytes, const FilesystemParseContext& context, const FilesystemParseCallbacks& callbacks);

  // The entry of the set whose file entry is at `index`, with the number of entries the set
  // occupies; none when the set is not valid.
  static std::optional<std::pair<FilesystemDirectoryEntry, std::size_t>> entrySet(
      ByteView bytes, std::size_t index, std::size_t entryCount, const FilesystemParseContext& context);

  static std::uint16_t checksum(ByteView bytes, std::size_t at, std::size_t entries);

  static bool looksLikeDirectory(ByteView cluster);
};

}  // namespace kestrune
