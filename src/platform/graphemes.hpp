#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text.
//
// Ill-formed UTF-8 is never rejected and never passed through: each maximal ill-formed
// subsequence counts as one U+FFFD REPLACEMENT CHARACTER (the practice Unicode recommends), so
// a stray byte or a truncated sequence is one character. prefixGraphemes therefore always
// returns well-formed UTF-8, with such sequences written as U+FFFD; for well-formed input the
// result is a byte-exact prefix of the input. A NUL byte is an ordinary character.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

// Number of user-perceived characters in the text.
std::size_t countGraphemes(std::string_view utf8);

// The first maxGraphemes user-perceived characters of the text (all of it when it has fewer).
std::string prefixGraphemes(std::string_view utf8, std::size_t maxGraphemes);

// Hands each user-perceived character to `visit` in order, as the raw bytes of the input (an
// ill-formed sequence is handed over as it is, one character per maximal ill-formed
// subsequence); stops early when `visit` returns false.
void forEachGrapheme(std::string_view utf8, const std::function<bool(std::string_view)>& visit);

}  // namespace kestrune
