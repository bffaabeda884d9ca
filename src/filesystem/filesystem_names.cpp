/*
 * Turns raw directory bytes into UTF-8 names. High bytes go through a code page 437 table, 8.3
 * short names are built from padded base and extension fields with their case flags, volume labels
 * are trimmed of blanks, and UTF-16 units are joined into scalars. shortName and volumeLabel both
 * pass through trimmed, then oem, then clean, which replaces forbidden characters and caps the
 * UTF-8 length.
 */
#include "filesystem/filesystem_names.hpp"

#include <algorithm>
#include <array>

#include "platform/ascii_case.hpp"
#include "platform/utf8.hpp"

namespace kestrune::FilesystemNames {
namespace {

// Indexed by byte - 0x80, so its 128 entries cover 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCodePage437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Besides these, only A-Z, 0-9 and high bytes are accepted; lowercase letters and space are not.
constexpr std::string_view kShortNamePunctuation = "!#$%&'()-@^_`{}~";

bool isWhiteSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

char32_t codePage437(std::uint8_t byte) {
  // Low bytes pass through unchanged, control bytes included; oem replaces those itself.
  if (byte < 0x80) return byte;
  return kCodePage437High[byte - 0x80];
}

bool isShortNameCharacter(std::uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') return true;
  if (byte >= '0' && byte <= '9') return true;
  if (byte >= 0x80) return true;
  return kShortNamePunctuation.find(static_cast<char>(byte)) != std::string_view::npos;
}

ByteView trimmed(ByteView bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0x20) --end;
  return bytes.first(end);
}

std::string oem(ByteView bytes, bool lowercase) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    if (byte >= 0x20 && byte <= 0x7E) {
      const auto c = static_cast<char>(byte);
      out.push_back(lowercase ? asciiLowercase(c) : c);
    } else if (byte >= 0x80) {
      appendUTF8(out, codePage437(byte));
    } else {
      // Bytes 0x00 to 0x1F and 0x7F land here.
      out.push_back('_');
    }
  }
  return out;
}

std::string shortName(ByteView raw, std::optional<std::uint8_t> firstByte, std::uint8_t caseFlags,
                      std::int64_t maximumBytes) {
  // An entry shorter than 11 bytes has no name at all.
  if (raw.size() < 11) return {};
  std::array<std::uint8_t, 8> base{};
  std::copy_n(raw.begin(), 8, base.begin());
  if (firstByte) {
    base[0] = *firstByte;
  } else if (base[0] == 0x05) {
    // 0x05 stands in for a genuine leading 0xE5, which would otherwise mean "deleted".
    base[0] = 0xE5;
  }
  // Flag 0x08 lowers the base and 0x10 the extension: "README  TXT" with flags 0x18 reads
  // "readme.txt".
  std::string name = oem(trimmed(base), (caseFlags & 0x08) != 0);
  const std::string extension = oem(trimmed(raw.subspan(8, 3)), (caseFlags & 0x10) != 0);
  // A blank extension adds no dot: "README     " reads "README".
  if (!extension.empty()) {
    name += '.';
    name += extension;
  }
  return clean(name, maximumBytes);
}

std::string volumeLabel(ByteView raw, std::int64_t maximumBytes) {
  // The label is cleaned, and so cut to the limit, before its outer spaces and tabs are trimmed.
  const std::string label = clean(oem(trimmed(raw.first(std::min<std::size_t>(raw.size(), 11))), false), maximumBytes);
  std::size_t begin = 0;
  std::size_t end = label.size();
  while (begin < end && isWhiteSpace(label[begin])) ++begin;
  while (end > begin && isWhiteSpace(label[end - 1])) --end;
  return label.substr(begin, end - begin);
}

std::string clean(std::string_view text, std::int64_t maximumBytes) {
  std::string out;
  std::uint64_t total = 0;
  // A zero or negative maximum yields an empty string.
  const std::uint64_t limit = maximumBytes > 0 ? static_cast<std::uint64_t>(maximumBytes) : 0;
  std::size_t index = 0;
  while (index < text.size()) {
    const UTF8Sequence sequence = decodeUTF8(text, index);
    index += sequence.length;
    char32_t scalar = sequence.scalar;
    if (scalar < 0x20 || scalar == U'/' || scalar == 0x7F) scalar = U'_';
    // The loop stops at the first character that would pass the limit, dropping it and everything
    // after: with limit 4, "abé!" counts 1, 2, 4, then 5 and returns "abé".
    total += utf8Length(scalar);
    if (total > limit) break;
    appendUTF8(out, scalar);
  }
  return out;
}

std::string utf16(std::span<const std::uint16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    // A high surrogate followed by a low one forms one scalar: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else {
        // The unit after an unpaired high surrogate is not consumed and is read on its own next.
        appendUTF8(out, kReplacementCharacter);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      appendUTF8(out, kReplacementCharacter);
    } else {
      appendUTF8(out, unit);
    }
  }
  return out;
}

}  // namespace kestrune::FilesystemNames
