#pragma once
// One component of a path: outside text (camera models, volume names, folder names read from a
// card) made into a safe one, and a name's extension split off.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// A safe component has only A-Z, a-z, 0-9, "-" and "_": never empty, never a separator or a dot.
namespace PathSanitizer {

// The cleaned text, or else the cleaned fallback, or else the first maxLength characters of
// "Recovered"; maxLength below 1 counts as 1. Never empty.
std::string component(std::string_view text, std::string_view fallback, std::int64_t maxLength);

// The cleaning step alone: every user-perceived character that is not a single ASCII letter,
// digit or "-" is replaced, each run of replaced characters becomes one "_", leading and
// trailing "_" and "-" are trimmed, and the rest is cut to `limit` characters (not trimmed
// again). May be empty.
std::string sanitize(std::string_view text, std::int64_t limit);

}  // namespace PathSanitizer

// The last path extension of a name (without the dot): the text after the last dot of the
// last component, when that dot is neither the first nor the last character.
std::string_view pathExtension(std::string_view name);
// The name without that extension and its dot.
std::string_view deletingPathExtension(std::string_view name);

}  // namespace kestrune
