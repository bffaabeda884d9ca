/*
 * Decodes, validates, repairs and encodes UTF-8. The private decode() serves every reader:
 * isValidUTF8() stops at the first ill-formed sequence, and repairedUTF8() copies well-formed
 * sequences and writes one U+FFFD per ill-formed run, advancing by the length decode() reports.
 * appendUTF8() and utf8Length() go from a scalar value to bytes.
 */
#include "platform/utf8.hpp"

namespace kestrune {

namespace {

const std::uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The well-formed byte sequences of the Unicode standard: the lead byte fixes how many bytes
// follow and the range of the first of them, which is what excludes overlong forms,
// surrogates and values beyond U+10FFFF. Every later byte is 80..BF.
UTF8Sequence decode(const std::uint8_t* bytes, std::size_t size, std::size_t at) noexcept {
  const std::uint8_t lead = bytes[at];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t follow = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t scalar = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1, scalar = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2, scalar = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // below is overlong
    if (lead == 0xED) high = 0x9F;  // above are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3, scalar = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // below is overlong
    if (lead == 0xF4) high = 0x8F;  // above is beyond U+10FFFF
  } else {
    // This covers 80..C1 (stray continuation bytes, and leads that could only be overlong) and
    // F5..FF: one byte, ill-formed.
    return {};
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    const std::size_t i = at + k;
    // k bytes are reported as taken. For E2 82 41 the check fails at k = 2, so E2 82 becomes one
    // U+FFFD and 41 is read next.
    if (i >= size || bytes[i] < low || bytes[i] > high) return {kReplacementCharacter, k, false};
    scalar = (scalar << 6) | (bytes[i] & 0x3Fu);
    // The narrowed range applies only to the first continuation byte.
    low = 0x80, high = 0xBF;
  }
  // For E2 82 AC the scalar starts at 2, becomes (2<<6)|2 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
  return {scalar, follow + 1, true};
}

bool valid(const std::uint8_t* bytes, std::size_t size) noexcept {
  std::size_t at = 0;
  while (at < size) {
    // ASCII bytes skip the call into decode().
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    const UTF8Sequence sequence = decode(bytes, size, at);
    if (!sequence.wellFormed) return false;
    at += sequence.length;
  }
  return true;
}

}  // namespace

UTF8Sequence decodeUTF8(ByteView bytes, std::size_t at) noexcept { return decode(bytes.data(), bytes.size(), at); }

UTF8Sequence decodeUTF8(std::string_view text, std::size_t at) noexcept {
  return decode(bytesOf(text), text.size(), at);
}

bool isValidUTF8(ByteView bytes) noexcept { return valid(bytes.data(), bytes.size()); }

bool isValidUTF8(std::string_view text) noexcept { return valid(bytesOf(text), text.size()); }

std::string repairedUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const UTF8Sequence sequence = decodeUTF8(text, at);
    if (sequence.wellFormed) {
      out.append(text.substr(at, sequence.length));
    } else {
      appendUTF8(out, kReplacementCharacter);
    }
    at += sequence.length;
  }
  return out;
}

// These thresholds match the branches of appendUTF8(), so both agree on the byte count.
std::size_t utf8Length(char32_t scalar) noexcept {
  if (scalar < 0x80) return 1;
  if (scalar < 0x800) return 2;
  if (scalar < 0x10000) return 3;
  return 4;
}

void appendUTF8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    // Two bytes carry 11 bits: U+00E9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

}  // namespace kestrune
