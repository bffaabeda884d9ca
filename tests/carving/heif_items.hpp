#pragma once
// Reads and rewrites the item table of a HEIF as heif-enc and exiftool write it (32-bit box
// sizes, item locations of version 0 or 1, one extent per item), so that a test can name the
// file's items at the places a camera names its own.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace kestrune::testing {

inline std::uint64_t readBig(const Bytes& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

inline void writeBig(Bytes& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i > 0; --i, value >>= 8) bytes[at + i - 1] = static_cast<std::uint8_t>(value);
}

struct Box {
  std::string type;
  std::size_t payload = 0;
  std::size_t end = 0;
};

// The boxes with 32-bit sizes that fill [from, to), as far as they are well formed.
inline std::vector<Box> boxesIn(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::vector<Box> out;
  while (to - from >= 8) {
    const std::uint64_t size = readBig(bytes, from, 4);
    if (size < 8 || size > to - from) break;
    out.push_back({std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from + 4),
                               bytes.begin() + static_cast<std::ptrdiff_t>(from + 8)),
                   from + 8, from + static_cast<std::size_t>(size)});
    from += static_cast<std::size_t>(size);
  }
  return out;
}

// One item of the table, with where its type and its extent's fields are written.
struct HeifItem {
  std::uint64_t id = 0;
  std::string type;
  std::size_t typeAt = 0;
  std::size_t baseAt = 0;
  std::size_t baseSize = 0;
  std::size_t offsetAt = 0;
  std::size_t offsetSize = 0;
  std::size_t lengthAt = 0;
  std::size_t lengthSize = 0;
  std::uint64_t at = 0;  // where its data lies
  std::uint64_t length = 0;
};

// The items of the file's top-level metadata box in the order the item table lists them;
// empty when the file is not laid out as those tools write it.
inline std::vector<HeifItem> heifItems(const Bytes& heic) {
  std::vector<HeifItem> items;
  const auto find = [&items](std::uint64_t id) -> HeifItem* {
    for (HeifItem& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  };
  for (const Box& top : boxesIn(heic, 0, heic.size())) {
    if (top.type != "meta") continue;
    const std::vector<Box> boxes = boxesIn(heic, top.payload + 4, top.end);
    for (const Box& box : boxes) {
      if (box.type != "iinf") continue;
      const std::size_t first = box.payload + (heic[box.payload] == 0 ? 6 : 8);
      for (const Box& entry : boxesIn(heic, first, box.end)) {
        const std::uint8_t version = heic[entry.payload];
        if (entry.type != "infe" || version < 2) return {};
        const std::size_t idWidth = version == 2 ? 2 : 4;
        const std::size_t typeAt = entry.payload + 4 + idWidth + 2;
        items.push_back({.id = readBig(heic, entry.payload + 4, idWidth),
                         .type = std::string(heic.begin() + static_cast<std::ptrdiff_t>(typeAt),
                                             heic.begin() + static_cast<std::ptrdiff_t>(typeAt + 4)),
                         .typeAt = typeAt});
      }
    }
    for (const Box& box : boxes) {
      const std::uint8_t version = heic[box.payload];
      if (box.type != "iloc" || version > 1) continue;
      const std::size_t offsetSize = heic[box.payload + 4] >> 4;
      const std::size_t lengthSize = heic[box.payload + 4] & 0xF;
      const std::size_t baseSize = heic[box.payload + 5] >> 4;
      const std::size_t indexSize = version == 1 ? heic[box.payload + 5] & 0xF : 0;
      std::size_t p = box.payload + 8;
      for (std::uint64_t n = readBig(heic, box.payload + 6, 2); n > 0 && p < box.end; --n) {
        HeifItem* item = find(readBig(heic, p, 2));
        const std::size_t base = p + 2 + (version == 1 ? 2 : 0) + 2;
        const std::uint64_t extents = readBig(heic, base + baseSize, 2);
        const std::size_t extent = base + baseSize + 2 + indexSize;
        if (item == nullptr || extents != 1 || lengthSize == 0) return {};
        *item = HeifItem{.id = item->id,
                         .type = item->type,
                         .typeAt = item->typeAt,
                         .baseAt = base,
                         .baseSize = baseSize,
                         .offsetAt = extent,
                         .offsetSize = offsetSize,
                         .lengthAt = extent + offsetSize,
                         .lengthSize = lengthSize,
                         .at = readBig(heic, base, baseSize) + readBig(heic, extent, offsetSize),
                         .length = readBig(heic, extent + offsetSize, lengthSize)};
        p = extent + offsetSize + lengthSize;
      }
    }
  }
  for (const HeifItem& item : items) {
    if (item.lengthSize == 0) return {};
  }
  return items;
}

// Names `item` of `heic` an item of `type` (kept when null) whose data lies at `at`, `length`
// bytes; false when its fields cannot hold those numbers.
inline bool nameItem(Bytes& heic, const HeifItem& item, const char* type, std::uint64_t at, std::uint64_t length) {
  if (item.baseSize + item.offsetSize == 0) return false;
  if (type != nullptr) std::memcpy(heic.data() + item.typeAt, type, 4);
  if (item.baseSize > 0) writeBig(heic, item.baseAt, item.baseSize, at);
  if (item.offsetSize > 0) writeBig(heic, item.offsetAt, item.offsetSize, item.baseSize > 0 ? 0 : at);
  writeBig(heic, item.lengthAt, item.lengthSize, length);
  return true;
}

// The bytes of an item's data.
inline Bytes itemData(const Bytes& heic, const HeifItem& item) {
  if (item.at > heic.size() || item.length > heic.size() - item.at) return {};
  return Bytes(heic.begin() + static_cast<std::ptrdiff_t>(item.at),
               heic.begin() + static_cast<std::ptrdiff_t>(item.at + item.length));
}

}  // namespace kestrune::testing
