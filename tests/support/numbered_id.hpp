#pragma once
// Ids that carry a number, so a failing comparison of lists reads as numbers; the first byte
// tells the ids of different fixtures apart when a test mixes them.

#include <cstddef>
#include <cstdint>

#include "platform/uuid.hpp"

namespace kestrune::testing {

inline Uuid numberedID(std::int64_t index, std::uint8_t marker) {
  Uuid id;
  for (std::size_t i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  id.bytes[0] = marker;
  return id;
}

}  // namespace kestrune::testing
