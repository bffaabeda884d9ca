#pragma once
// Small builders for hand-made photo structures: JPEG segments, PNG chunks, ISO-BMFF boxes
// and TIFF directories, so a test can show exactly the structure it is about.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace kestrune::testing {

inline Bytes asciiBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void appendBE(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A JPEG marker segment: FF code, a two-byte length, then the payload.
inline Bytes jpegSegment(std::uint8_t code, const Bytes& payload) {
  Bytes out = {0xFF, code};
  appendBE(out, payload.size() + 2, 2);
  append(out, payload);
  return out;
}

// Start-of-image, one APP0, a start-of-scan, `scanData` and end-of-image.
inline Bytes simpleJpeg(const Bytes& scanData = {0x12, 0x34, 0xFF, 0x00, 0x56}) {
  Bytes out = {0xFF, 0xD8};
  append(out, jpegSegment(0xE0, asciiBytes("JFIF")));
  append(out, jpegSegment(0xDA, Bytes(10, 0x01)));
  append(out, scanData);
  append(out, Bytes{0xFF, 0xD9});
  return out;
}

inline Bytes pngChunk(std::string_view type, const Bytes& data) {
  Bytes out;
  appendBE(out, data.size(), 4);
  append(out, asciiBytes(type));
  append(out, data);
  appendBE(out, 0xC0FFEE, 4);  // the CRC is never checked
  return out;
}

inline Bytes pngSignature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

inline Bytes simplePng() {
  Bytes out = pngSignature();
  append(out, pngChunk("IHDR", Bytes(13, 0)));
  append(out, pngChunk("IDAT", Bytes(40, 0x5A)));
  append(out, pngChunk("IEND", {}));
  return out;
}

inline Bytes box(std::string_view type, const Bytes& payload) {
  Bytes out;
  appendBE(out, payload.size() + 8, 4);
  append(out, asciiBytes(type));
  append(out, payload);
  return out;
}

inline Bytes ftyp(std::string_view brand) {
  Bytes payload = asciiBytes(brand);
  appendBE(payload, 0, 4);
  append(payload, asciiBytes(brand));
  append(payload, asciiBytes("isom"));
  return box("ftyp", payload);
}

// A Canon CR3 layout: file type, movie header, media data.
inline Bytes simpleCr3() {
  Bytes out = ftyp("crx ");
  append(out, box("moov", box("uuid", Bytes(40, 0x11))));
  append(out, box("mdat", Bytes(300, 0x22)));
  return out;
}

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;  // inline value or offset of the value
};

// TIFF constants the tests use.
inline constexpr std::uint16_t kShort = 3;
inline constexpr std::uint16_t kLong = 4;

// Lays out a TIFF file byte by byte; the file grows to cover whatever is written.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool bigEndian = false, std::uint16_t magic = 0x2A, std::uint32_t firstIFD = 8)
      : bigEndian_(bigEndian) {
    bytes_ = bigEndian ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
    put16(2, magic);
    put32(4, firstIFD);
  }

  void put16(std::uint64_t at, std::uint16_t value) { putNumber(at, value, 2); }
  void put32(std::uint64_t at, std::uint32_t value) { putNumber(at, value, 4); }
  void putBytes(std::uint64_t at, const Bytes& data) {
    grow(at + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void putText(std::uint64_t at, std::string_view text) {
    Bytes data = asciiBytes(text);
    data.push_back(0);
    putBytes(at, data);
  }

  // A directory at `at` with its entries in the given order and a next pointer.
  void ifd(std::uint64_t at, const std::vector<TiffEntry>& entries, std::uint32_t next = 0) {
    put16(at, static_cast<std::uint16_t>(entries.size()));
    std::uint64_t pos = at + 2;
    for (const TiffEntry& e : entries) {
      put16(pos, e.tag);
      put16(pos + 2, e.type);
      put32(pos + 4, e.count);
      // A single short sits in the first two bytes of the value field in either byte order.
      if (e.type == kShort && e.count == 1) {
        put16(pos + 8, static_cast<std::uint16_t>(e.value));
        put16(pos + 10, 0);
      } else {
        put32(pos + 8, e.value);
      }
      pos += 12;
    }
    put32(pos, next);
  }

  void resize(std::size_t size) { bytes_.resize(size); }
  const Bytes& bytes() const { return bytes_; }

 private:
  void grow(std::uint64_t size) {
    if (bytes_.size() < size) bytes_.resize(size);
  }
  void putNumber(std::uint64_t at, std::uint64_t value, int width) {
    grow(at + static_cast<std::uint64_t>(width));
    for (int i = 0; i < width; ++i) {
      const int shift = bigEndian_ ? 8 * (width - 1 - i) : 8 * i;
      bytes_[at + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> shift);
    }
  }

  bool bigEndian_;
  Bytes bytes_;
};

// A Fujifilm RAF as its header lays it out, every number big-endian:
//   0    "FUJIFILMCCD-RAW 0201", camera id, camera name and directory version
//   84   offset and length of the embedded JPEG
//   92   offset and length of the metadata directory
//   100  offset and length of the sensor (CFA) data
//   120  offset and length of the second shot's metadata (dual-shot cameras, else zero)
//   128  offset and length of the second shot's sensor data (likewise)
// The blocks follow the 148-byte header in that order: JPEG, metadata, sensor data, then
// the second shot's two blocks.
inline Bytes rafFile(const Bytes& jpeg, std::uint32_t metadataLength, std::uint32_t sensorLength,
                     bool dualShot = false) {
  Bytes out = asciiBytes("FUJIFILMCCD-RAW 0201FF383501FinePix Test");
  out.resize(60, 0);
  append(out, asciiBytes("0100"));
  out.resize(148, 0);
  const auto putPair = [&out](std::size_t at, std::size_t offset, std::size_t length) {
    for (int i = 0; i < 4; ++i)
      out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
      out[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  };
  const auto block = [&out](std::size_t length, std::uint8_t fill) {
    const std::size_t at = out.size();
    out.resize(at + length, fill);
    return at;
  };
  putPair(84, out.size(), jpeg.size());
  append(out, jpeg);
  putPair(92, block(metadataLength, 0x21), metadataLength);
  putPair(100, block(sensorLength, 0x42), sensorLength);
  if (dualShot) {
    putPair(120, block(metadataLength, 0x23), metadataLength);
    putPair(128, block(sensorLength, 0x44), sensorLength);
  }
  return out;
}

// The header word of a Panasonic RW2, after "II".
inline constexpr std::uint16_t kPanasonicMagic = 0x0055;

// A Panasonic RW2 as the maker lays it out: "IIU" 00, the first directory at 0x18 holding
// SensorWidth (0x0002) and SensorHeight (0x0003), the embedded JPEG as tag 0x002E (its bytes
// as one undefined value), the make, StripOffsets 0xFFFFFFFF with the uncompressed size as
// StripByteCounts (the maker's values, which point at nothing), and RawDataOffset (0x0118).
// The make text lies at 128, the JPEG at 256, and the raw data last, 16 bytes for every 14
// sensor pixels; nothing gives its length. An entry of `changes` replaces the one with its
// tag, or joins them; one of type 0 only removes its tag.
inline Bytes rw2File(const Bytes& jpeg, std::uint16_t width, std::uint16_t height,
                     const std::vector<TiffEntry>& changes = {}) {
  TiffBuilder b(false, kPanasonicMagic, 0x18);
  b.putText(128, "Panasonic");
  b.putBytes(256, jpeg);
  const std::uint32_t raw = static_cast<std::uint32_t>((256 + jpeg.size() + 15) / 16 * 16);
  const std::uint32_t pixels = std::uint32_t{width} * height;
  std::vector<TiffEntry> entries = {{0x0002, kShort, 1, width},
                                    {0x0003, kShort, 1, height},
                                    {0x002E, 7, static_cast<std::uint32_t>(jpeg.size()), 256},
                                    {0x010F, 2, 10, 128},
                                    {0x0111, kLong, 1, 0xFFFFFFFF},
                                    {0x0117, kLong, 1, pixels * 2},
                                    {0x0118, kLong, 1, raw}};
  for (const TiffEntry& change : changes) {
    std::erase_if(entries, [&change](const TiffEntry& e) { return e.tag == change.tag; });
    if (change.type != 0) entries.push_back(change);
  }
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& x, const TiffEntry& y) { return x.tag < y.tag; });
  b.ifd(0x18, entries);
  b.resize(raw + (pixels + 13) / 14 * 16);
  Bytes out = b.bytes();
  std::fill(out.begin() + raw, out.end(), std::uint8_t{0x5A});
  return out;
}

}  // namespace kestrune::testing
