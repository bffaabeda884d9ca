#pragma once
// Small photo-shaped byte runs for carver tests, placed into zero-filled images. Their
// filler bytes never form a signature, so only the placed files produce hits.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "carving/carver.hpp"
#include "platform/bytes.hpp"
#include "scan/scan_settings.hpp"

namespace kestrune::testing {

inline void putBE16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void putBE32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void putLE16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void putLE32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A well-formed JPEG of exactly `size` bytes (at least 40): start of image, an APP1 segment
// holding `appPayload`, a start of scan, entropy filler and the end-of-image marker.
inline Bytes jpegFile(std::size_t size, const Bytes& appPayload = {}) {
  Bytes out{0xFF, 0xD8, 0xFF, 0xE1};
  putBE16(out, static_cast<std::uint16_t>(appPayload.size() + 2));
  out.insert(out.end(), appPayload.begin(), appPayload.end());
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  if (out.size() + 2 > size) throw std::logic_error("jpegFile: size too small");
  out.resize(size - 2, 0x11);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A PNG of exactly `size` bytes (at least 57): signature, IHDR, one IDAT, IEND. CRCs are left
// zero: the sizer never reads them.
inline Bytes pngFile(std::size_t size) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  putBE32(out, 13);
  out.insert(out.end(), {'I', 'H', 'D', 'R'});
  out.resize(out.size() + 13 + 4, 0);
  const std::size_t idat = size - out.size() - 12 - 12;
  putBE32(out, static_cast<std::uint32_t>(idat));
  out.insert(out.end(), {'I', 'D', 'A', 'T'});
  out.resize(out.size() + idat + 4, 0x22);
  putBE32(out, 0);
  out.insert(out.end(), {'I', 'E', 'N', 'D'});
  out.resize(out.size() + 4, 0);
  return out;
}

// An ISO-BMFF file: ftyp with `brand`, then an mdat box filling the file to `size` bytes.
inline Bytes heicFile(std::size_t size, const char* brand = "heic") {
  Bytes out;
  putBE32(out, 16);
  out.insert(out.end(), {'f', 't', 'y', 'p'});
  out.insert(out.end(), brand, brand + 4);
  putBE32(out, 0);
  putBE32(out, static_cast<std::uint32_t>(size - 16));
  out.insert(out.end(), {'m', 'd', 'a', 't'});
  out.resize(size, 0x33);
  return out;
}

// A signature that is not followed by any valid structure.
inline Bytes brokenJpeg(std::size_t size) {
  Bytes out{0xFF, 0xD8, 0xFF, 0x00};
  out.resize(size, 0x44);
  return out;
}

inline void place(Bytes& image, std::uint64_t offset, const Bytes& file) {
  if (image.size() < offset + file.size()) image.resize(offset + file.size(), 0);
  std::copy(file.begin(), file.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The values the application scans with.
inline Carver::Options applicationOptions() { return ScanSettings::carverOptions(); }

// What a scan reported, in the order it happened.
struct ScanLog {
  std::vector<RecoveredFile> files;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  Carver::Progress progressCallback() {
    return [this](std::uint64_t scanned, std::uint64_t total) { progress.emplace_back(scanned, total); };
  }
  Carver::Found foundCallback() {
    return [this](RecoveredFile file) { files.push_back(std::move(file)); };
  }
};

// The parts of a record a scan decides (the id is random).
struct Carved {
  std::int64_t index = 0;
  std::string ext;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool clean = false;
  friend bool operator==(const Carved&, const Carved&) = default;
};

inline std::vector<Carved> carved(const std::vector<RecoveredFile>& files) {
  std::vector<Carved> out;
  for (const RecoveredFile& file : files) {
    out.push_back(Carved{file.index, file.ext, file.deviceOffset, file.size, file.structuralClean});
  }
  return out;
}

inline std::ostream& operator<<(std::ostream& os, const Carved& c) {
  return os << "{#" << c.index << " " << c.ext << " @" << c.offset << " +" << c.size << (c.clean ? " clean}" : "}");
}

}  // namespace kestrune::testing
