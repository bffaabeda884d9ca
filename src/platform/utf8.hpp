#pragma once
// UTF-8 as Unicode defines it well formed: no overlong forms, no surrogates, nothing beyond
// U+10FFFF, no sequence cut short. Text from cards, files, other processes and the locale is
// checked against this one reading; a reader that must take more says why where it calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace kestrune {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct UTF8Sequence {
  // The scalar value, or U+FFFD when the bytes are ill-formed.
  char32_t scalar = kReplacementCharacter;
  // Bytes taken: the whole sequence, or for ill-formed bytes the longest start of a sequence
  // there (at least one byte), which a lossy reader replaces by one U+FFFD.
  std::size_t length = 1;
  bool wellFormed = false;
};

// The sequence starting at byte `at`, which must lie inside `bytes`.
UTF8Sequence decodeUTF8(ByteView bytes, std::size_t at) noexcept;
UTF8Sequence decodeUTF8(std::string_view text, std::size_t at) noexcept;

bool isValidUTF8(ByteView bytes) noexcept;
bool isValidUTF8(std::string_view text) noexcept;

// The text with every ill-formed run (the longest start of a sequence, or one stray byte)
// replaced by U+FFFD, as Unicode recommends for a lossy reading.
std::string repairedUTF8(std::string_view text);

// Bytes `scalar` takes in UTF-8 (1 to 4).
std::size_t utf8Length(char32_t scalar) noexcept;

// `scalar` must be a scalar value (not a surrogate, at most U+10FFFF).
void appendUTF8(std::string& out, char32_t scalar);

}  // namespace kestrune
