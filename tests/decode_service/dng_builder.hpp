#pragma once
// Builds small DNG files byte by byte: a little-endian TIFF whose first directory carries the
// DNG version, the camera names and (optionally) an embedded JPEG preview, and whose SubIFD
// holds the raw image uncompressed, either as a 2×2 colour filter mosaic or as linear RGB.
// No outside tool writes DNG on the test machines, and a hand-built file lets a test break one
// field at a time. Header-only so that the decode benchmark can make its raw photos too.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::testing {

struct DngOptions {
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  bool linearRgb = false;             // false: RGGB mosaic, one 16-bit sample per pixel
  std::vector<std::uint8_t> preview;  // a baseline JPEG, or empty for none
  std::uint32_t previewWidth = 0;
  std::uint32_t previewHeight = 0;
  std::uint16_t orientation = 1;
};

class DngBuilder {
 public:
  // The raw samples follow a diagonal ramp in each channel so that the image is not flat.
  static std::vector<std::uint8_t> build(const DngOptions& options) {
    DngBuilder b;
    const std::uint32_t samples = options.linearRgb ? 3 : 1;
    const std::uint64_t rawBytes = std::uint64_t{options.width} * options.height * samples * 2;

    // Layout: header, first directory and its values, raw directory and its values, then the
    // preview and the raw strip, each at an even offset.
    b.bytes_ = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Directory first;
    first.add(254, kLong, {1});  // a reduced-resolution image: the preview
    if (!options.preview.empty()) {
      first.add(256, kLong, {options.previewWidth});
      first.add(257, kLong, {options.previewHeight});
      first.add(258, kShort, {8, 8, 8});
      first.add(259, kShort, {6});
      first.add(262, kShort, {6});
      first.add(277, kShort, {3});
    }
    first.addText(271, "Kestrune");
    first.addText(272, "Test Camera");
    first.add(274, kShort, {options.orientation});
    first.add(330, kLong, {0});  // SubIFDs, patched below
    if (!options.preview.empty()) {
      first.add(513, kLong, {0});  // JPEGInterchangeFormat, patched below
      first.add(514, kLong, {static_cast<std::uint32_t>(options.preview.size())});
    }
    first.add(50706, kByte, {1, 4, 0, 0});
    first.add(50707, kByte, {1, 1, 0, 0});
    first.addText(50708, "Kestrune Test Camera");
    first.addRationals(50721, {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}});
    first.add(50778, kShort, {21});  // D65
    first.addRationals(50728, {{1, 1}, {1, 1}, {1, 1}});

    Directory raw;
    raw.add(254, kLong, {0});
    raw.add(256, kLong, {options.width});
    raw.add(257, kLong, {options.height});
    if (options.linearRgb) {
      raw.add(258, kShort, {16, 16, 16});
    } else {
      raw.add(258, kShort, {16});
    }
    raw.add(259, kShort, {1});
    raw.add(262, kShort, {static_cast<std::uint32_t>(options.linearRgb ? 34892 : 32803)});
    raw.add(273, kLong, {0});  // StripOffsets, patched below
    raw.add(277, kShort, {samples});
    raw.add(278, kLong, {options.height});
    raw.add(279, kLong, {static_cast<std::uint32_t>(rawBytes)});
    raw.add(284, kShort, {1});
    if (!options.linearRgb) {
      raw.add(33421, kShort, {2, 2});
      raw.add(33422, kByte, {0, 1, 1, 2});
    }
    raw.add(50717, kLong, {65535});  // WhiteLevel

    const std::size_t firstAt = b.place(first);
    const std::size_t rawAt = b.place(raw);
    b.patch(first, firstAt, 330, static_cast<std::uint32_t>(rawAt));

    if (!options.preview.empty()) {
      b.align();
      b.patch(first, firstAt, 513, static_cast<std::uint32_t>(b.bytes_.size()));
      b.bytes_.insert(b.bytes_.end(), options.preview.begin(), options.preview.end());
    }
    b.align();
    b.patch(raw, rawAt, 273, static_cast<std::uint32_t>(b.bytes_.size()));
    b.bytes_.reserve(b.bytes_.size() + rawBytes);
    for (std::uint32_t y = 0; y < options.height; ++y) {
      for (std::uint32_t x = 0; x < options.width; ++x) {
        for (std::uint32_t s = 0; s < samples; ++s) {
          const std::uint32_t value =
              (x * 40000u / std::max(options.width, 1u) + y * 20000u / std::max(options.height, 1u) + s * 3000u) &
              0xffffu;
          b.bytes_.push_back(static_cast<std::uint8_t>(value));
          b.bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
        }
      }
    }
    return std::move(b.bytes_);
  }

 private:
  static constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5;

  struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;  // little-endian, unpadded
  };
  struct Directory {
    std::vector<Entry> entries;
    void add(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint32_t>& values) {
      Entry e{tag, type, static_cast<std::uint32_t>(values.size()), {}};
      const std::size_t width = type == kByte ? 1 : type == kShort ? 2 : 4;
      for (const std::uint32_t v : values) {
        for (std::size_t i = 0; i < width; ++i) e.value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      }
      entries.push_back(std::move(e));
    }
    void addText(std::uint16_t tag, const std::string& text) {
      Entry e{tag, kAscii, static_cast<std::uint32_t>(text.size() + 1), {text.begin(), text.end()}};
      e.value.push_back(0);
      entries.push_back(std::move(e));
    }
    void addRationals(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
      Entry e{tag, tag == 50721 ? std::uint16_t{10} : kRational, static_cast<std::uint32_t>(values.size()), {}};
      for (const auto& [n, d] : values) {
        for (const std::uint32_t v : {n, d}) {
          for (std::size_t i = 0; i < 4; ++i) e.value.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
      }
      entries.push_back(std::move(e));
    }
  };

  void put16(std::size_t at, std::uint32_t v) {
    bytes_[at] = static_cast<std::uint8_t>(v);
    bytes_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void align() {
    if (bytes_.size() % 2 != 0) bytes_.push_back(0);
  }

  // Writes the directory (entries sorted by tag, as TIFF requires) and the values that do not
  // fit in four bytes after it; returns where it starts. The first directory's offset in the
  // header is 8, and the first directory is always placed first.
  std::size_t place(Directory& directory) {
    std::sort(directory.entries.begin(), directory.entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    align();
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 2 + 12 * directory.entries.size() + 4, 0);
    put16(at, static_cast<std::uint32_t>(directory.entries.size()));
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
      const Entry& e = directory.entries[i];
      const std::size_t slot = at + 2 + 12 * i;
      put16(slot, e.tag);
      put16(slot + 2, e.type);
      put32(slot + 4, e.count);
      if (e.value.size() <= 4) {
        std::copy(e.value.begin(), e.value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(slot + 8));
      } else {
        align();
        put32(slot + 8, static_cast<std::uint32_t>(bytes_.size()));
        bytes_.insert(bytes_.end(), e.value.begin(), e.value.end());
      }
    }
    return at;
  }

  // Rewrites the single long value of `tag` in a directory already placed at `at`.
  void patch(const Directory& directory, std::size_t at, std::uint16_t tag, std::uint32_t value) {
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
      if (directory.entries[i].tag == tag) put32(at + 2 + 12 * i + 8, value);
    }
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrune::testing
