#pragma once
// Turns outside text (camera models, volume names, folder names read from a card) into one
// safe path component: only A-Z, a-z, 0-9, "-" and "_", never empty, never a separator or a dot.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::PathSanitizer {

// The cleaned text, or else the cleaned fallback, or else the first maxLength characters of
// "Recovered"; maxLength below 1 counts as 1. Never empty.
std::string component(std::string_view text, std::string_view fallback, std::int64_t maxLength);

// The cleaning step alone: every user-perceived character that is not a single ASCII letter,
// digit or "-" is replaced, each run of replaced characters becomes one "_", leading and
// trailing "_" and "-" are trimmed, and the rest is cut to `limit` characters (not trimmed
// again). May be empty.
std::string sanitize(std::string_view text, std::int64_t limit);

}  // namespace kestrune::PathSanitizer
