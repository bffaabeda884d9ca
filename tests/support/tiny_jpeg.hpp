#pragma once
// A small JPEG the carver sizes from its own structure; `seed` varies the entropy-coded bytes so
// that photos made with different seeds differ.

#include <cstdint>

#include "platform/bytes.hpp"

namespace kestrune::testing {

// A JPEG the carver sizes from its own structure: SOI, DQT, SOF0, DHT, SOS, data, EOI.
inline Bytes tinyJpeg(std::uint8_t seed) {
  Bytes out{0xFF, 0xD8};
  const auto segment = [&out](std::uint8_t marker, Bytes payload) {
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                           static_cast<std::uint8_t>(payload.size() + 2)});
    out.insert(out.end(), payload.begin(), payload.end());
  };
  Bytes dqt{0x00};
  for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<std::uint8_t>(1 + i % 50));
  segment(0xDB, dqt);
  segment(0xC0, {0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
  Bytes dht{0x00};
  for (int i = 0; i < 16; ++i) dht.push_back(i < 12 ? 1 : 0);
  for (int i = 0; i < 12; ++i) dht.push_back(static_cast<std::uint8_t>(i));
  segment(0xC4, dht);
  segment(0xDA, {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  for (int i = 0; i < 1500; ++i) out.push_back(static_cast<std::uint8_t>((seed * 31 + i * 7) % 0xFF));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace kestrune::testing
