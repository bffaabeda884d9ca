#pragma once
// A raw image densely filled with camera-like photos for the scan benchmarks: JPEGs with an
// Exif block and stuffed entropy data, PNGs of CRC-checked chunks, 2 to 6 MB each, every one
// from a 32 KiB cluster start with the slack left zero as a fresh card has it. Deterministic,
// written straight to a descriptor so that making 1 GiB costs a few MiB of memory.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/bytes.hpp"

namespace kestrune::bench {

inline constexpr std::uint64_t kCluster = 32 * 1024;

// splitmix64: fast, deterministic filler.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

inline void be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void segment(Bytes& out, std::uint8_t marker, const Bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  be16(out, static_cast<std::uint16_t>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
}

// SOI, APP1 Exif, DQT, SOF0, DHT, SOS, entropy-coded data with stuffed 0xFF bytes, EOI.
inline void makeJpeg(Bytes& out, std::size_t size, Random& random) {
  out.clear();
  out.insert(out.end(), {0xFF, 0xD8});
  Bytes exif{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  exif.resize(4000, 0);  // room a camera keeps for its maker notes
  segment(out, 0xE1, exif);
  Bytes dqt{0x00};
  for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<std::uint8_t>(1 + i % 50));
  segment(out, 0xDB, dqt);
  segment(out, 0xC0, {0x08, 0x0F, 0xA0, 0x17, 0x70, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
  Bytes dht{0x00};
  for (int i = 0; i < 16; ++i) dht.push_back(i < 12 ? 1 : 0);
  for (int i = 0; i < 12; ++i) dht.push_back(static_cast<std::uint8_t>(i));
  segment(out, 0xC4, dht);
  segment(out, 0xDA, {0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
  const std::size_t entropyEnd = size - 2;
  out.reserve(size);
  while (out.size() < entropyEnd) {
    std::uint64_t word = random.next();
    for (int i = 0; i < 8 && out.size() < entropyEnd; ++i, word >>= 8) {
      const auto byte = static_cast<std::uint8_t>(word);
      out.push_back(byte);
      // A coded 0xFF is always followed by a stuffed zero.
      if (byte == 0xFF) {
        if (out.size() < entropyEnd) {
          out.push_back(0x00);
        } else {
          out.back() = 0x00;
        }
      }
    }
  }
  out.insert(out.end(), {0xFF, 0xD9});
}

inline std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  static const auto table = crcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  be32(out, static_cast<std::uint32_t>(size));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  be32(out, crc32(out.data() + typeAt, size + 4));
}

// Signature, IHDR, IDAT chunks of 64 KiB, IEND, each with its CRC.
inline void makePng(Bytes& out, std::size_t size, Random& random) {
  out.clear();
  out.insert(out.end(), {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  const std::uint8_t ihdr[] = {0, 0, 0x0F, 0xA0, 0, 0, 0x0B, 0xB8, 8, 2, 0, 0, 0};
  chunk(out, "IHDR", ihdr, sizeof ihdr);
  Bytes data;
  const std::size_t tail = 12;  // IEND
  while (out.size() + tail + 12 < size) {
    const std::size_t room = size - out.size() - tail - 12;
    data.resize(std::min<std::size_t>(room, 65536));
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const std::uint64_t word = random.next();
      std::memcpy(data.data() + i, &word, std::min<std::size_t>(8, data.size() - i));
    }
    chunk(out, "IDAT", data.data(), data.size());
  }
  chunk(out, "IEND", nullptr, 0);
}

struct Placed {
  std::uint64_t offset;
  std::uint64_t size;
  bool jpeg;
};

inline bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Photos of 2 to 6 MB, each from a cluster start, the slack left zero as a fresh card has it.
inline std::vector<Placed> generate(int fd, std::uint64_t atLeast) {
  Random random{20240305};
  std::vector<Placed> placed;
  Bytes file;
  const Bytes zeros(kCluster, 0);
  std::uint64_t offset = 0;
  while (offset < atLeast) {
    const bool jpeg = random.below(10) < 7;
    const std::size_t size = 2'000'000 + random.below(4'000'000);
    if (jpeg) {
      makeJpeg(file, size, random);
    } else {
      makePng(file, size, random);
    }
    if (!writeAll(fd, file.data(), file.size())) return {};
    placed.push_back({offset, file.size(), jpeg});
    offset += file.size();
    const std::uint64_t slack = (kCluster - offset % kCluster) % kCluster;
    if (!writeAll(fd, zeros.data(), slack)) return {};
    offset += slack;
  }
  return placed;
}

}  // namespace kestrune::bench
