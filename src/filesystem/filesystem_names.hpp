#pragma once
// Name rules shared by the FAT and exFAT directory parsers: 8.3 short names with their case
// flags, code page 437, volume labels, and the cleaning every name passes before it is used.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace kestrune::FilesystemNames {

// Bytes at or above 0x80 decoded through DOS Latin US.
char32_t codePage437(std::uint8_t byte);

bool isShortNameCharacter(std::uint8_t byte);

// Drops trailing spaces; leading spaces stay.
ByteView trimmed(ByteView bytes);

// One character per byte: printable ASCII as is (A-Z lowered on request), high bytes
// through code page 437, control bytes and DEL as "_".
std::string oem(ByteView bytes, bool lowercase);

// The 11 raw bytes of an 8.3 entry. `firstByte` replaces byte 0 (a deleted entry's lost
// first character); without it 0x05 stands for 0xE5.
std::string shortName(ByteView raw, std::optional<std::uint8_t> firstByte, std::uint8_t caseFlags,
                      std::int64_t maximumBytes);

std::string volumeLabel(ByteView raw, std::int64_t maximumBytes);

// Control characters, "/" and DEL become "_"; the result is cut at a character boundary so
// that it never exceeds `maximumBytes` of UTF-8.
std::string clean(std::string_view text, std::int64_t maximumBytes);

// UTF-16 code units as UTF-8, unpaired surrogates replaced by U+FFFD.
std::string utf16(std::span<const std::uint16_t> units);

}  // namespace kestrune::FilesystemNames
