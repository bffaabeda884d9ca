#pragma once
// Byte counts as file browsers write them: decimal multiples (1 KB = 1,000 bytes), whole
// kilobytes, one decimal of megabytes and two of larger units, in the current locale.

#include <cstdint>
#include <string>

namespace kestrune {

struct ByteCountText {
  enum class Zero { word, number };  // "Zero bytes" or "0 bytes"

  // A count above the largest signed 64-bit number is written as that number.
  static std::string file(std::uint64_t bytes, Zero zero = Zero::word);
};

}  // namespace kestrune
