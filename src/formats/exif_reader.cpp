/*
 * Pulls a few Exif fields (make, model, date and time, original date and time, body serial) out of
 * a photo held by a BlockReader, whichever container carries them. ExifReader::read checks the
 * first bytes and hands a Window over the photo to the reader for JPEG, PNG, bare TIFF, Fujifilm
 * RAF, Canon CR3 or HEIF. Each of those finds the TIFF structure inside and calls readTIFFWindow,
 * which reads the root directory and then the Exif directory through readDirectory. Every read
 * goes through Window::bytes, so it is checked against the window first. A read error from the
 * reader is passed up unchanged, while missing or malformed data gives no value rather than an
 * error.
 */
#include "formats/exif_reader.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/byte_order.hpp"
#include "platform/utf8.hpp"

namespace kestrune {

namespace {

constexpr std::uint16_t kTagMake = 0x010F;
constexpr std::uint16_t kTagModel = 0x0110;
constexpr std::uint16_t kTagDateTime = 0x0132;
constexpr std::uint16_t kTagExifIFD = 0x8769;
constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;
constexpr std::uint16_t kTagBodySerialNumber = 0xA431;
constexpr std::uint16_t kTypeASCII = 2;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeIFD = 13;

using Result = BlockReadResult<std::optional<ExifFields>>;

// A window of the photo: every offset below is relative to `base` and checked against `length`.
struct Window {
  BlockReader& reader;
  // Absolute offset in the source of the window's first byte.
  std::uint64_t base = 0;
  // Bytes at or past base + length are never read through this window.
  std::uint64_t length = 0;

  // Written so that no sum can wrap: with length 100, rel 96 and count 4 hold, count 5 does not.
  // The last test keeps base + rel from overflowing, since rel never exceeds length.
  bool holds(std::uint64_t rel, std::uint64_t count) const {
    return rel <= length && count <= length - rel && base <= UINT64_MAX - length;
  }
  // Exactly `count` bytes, or no value when they are not all inside the window and the source.
  BlockReadResult<std::optional<Bytes>> bytes(std::uint64_t rel, std::uint64_t count) const {
    // Outside the window is not an error, only no value, so callers can skip a bad pointer and go
    // on.
    if (!holds(rel, count)) return std::optional<Bytes>{};
    auto got = reader.read(base + rel, static_cast<std::int64_t>(count));
    if (!got) return std::unexpected(std::move(got.error()));
    // A short read, such as a photo cut short, also gives no value; a longer one is trimmed to
    // `count` on the next line.
    if (got->size() < count) return std::optional<Bytes>{};
    got->resize(static_cast<std::size_t>(count));
    return std::optional<Bytes>(std::move(*got));
  }
  // Does no check of its own: each caller first checks the range with holds or passes a box that
  // walkBoxes already fitted inside the window.
  Window sub(std::uint64_t rel, std::uint64_t count) const { return Window{reader, base + rel, count}; }
};

// Exif ASCII is meant to be 7-bit; cameras that write other bytes mostly mean Latin-1.
std::string textOf(const Bytes& raw) {
  std::string text;
  for (std::uint8_t byte : raw) {
    // The text ends at the first NUL, because Exif ASCII counts include the terminator.
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  // Bytes that already form valid UTF-8 are kept as they are. Otherwise each byte is handed to
  // appendUTF8 on its own as a character value.
  if (isValidUTF8(text)) return text;
  std::string converted;
  for (char ch : text) appendUTF8(converted, static_cast<unsigned char>(ch));
  return converted;
}

// The wanted tags of one TIFF directory, each holding the first usable copy found. exifIFD is the
// raw pointer, relative to the TIFF header.
struct Directory {
  std::optional<std::string> make, model, dateTime, dateTimeOriginal, serial;
  std::optional<std::uint32_t> exifIFD;
};

// Reads the directory at `at`, relative to the TIFF header, and gives no value when its count or
// table does not fit. A string whose data lies outside the window is left empty and does not fail
// the directory.
BlockReadResult<std::optional<Directory>> readDirectory(const Window& tiff, ByteOrder order, std::uint64_t at) {
  auto countBytes = tiff.bytes(at, 2);
  if (!countBytes) return std::unexpected(std::move(countBytes.error()));
  if (!*countBytes) return std::optional<Directory>{};
  const auto entries = static_cast<std::uint16_t>(readUnsigned((*countBytes)->data(), 2, order));
  // A count of zero or above kMaxEntries means this is not a directory worth trusting.
  if (entries == 0 || entries > ExifReader::kMaxEntries) return std::optional<Directory>{};
  // Entries are 12 bytes each (tag, type, count, value or offset) and are fetched in one read. For
  // example, 10 entries at 8 take bytes 10 to 129.
  auto table = tiff.bytes(at + 2, std::uint64_t{entries} * 12);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return std::optional<Directory>{};

  Directory directory;
  for (std::uint16_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = (*table)->data() + std::size_t{i} * 12;
    const auto tag = static_cast<std::uint16_t>(readUnsigned(entry, 2, order));
    const auto type = static_cast<std::uint16_t>(readUnsigned(entry + 2, 2, order));
    const auto count = static_cast<std::uint32_t>(readUnsigned(entry + 4, 4, order));
    if (tag == kTagExifIFD) {
      // Both the LONG and the IFD type are accepted for the pointer, and only its first value is
      // used.
      if ((type == kTypeLong || type == kTypeIFD) && count >= 1) {
        directory.exifIFD = static_cast<std::uint32_t>(readUnsigned(entry + 8, 4, order));
      }
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    switch (tag) {
      case kTagMake:
        slot = &directory.make;
        break;
      case kTagModel:
        slot = &directory.model;
        break;
      case kTagDateTime:
        slot = &directory.dateTime;
        break;
      case kTagDateTimeOriginal:
        slot = &directory.dateTimeOriginal;
        break;
      case kTagBodySerialNumber:
        slot = &directory.serial;
        break;
      default:
        break;
    }
    // Only ASCII values of the five wanted tags are taken, and a repeated tag keeps its first
    // copy.
    if (slot == nullptr || type != kTypeASCII || slot->has_value()) continue;
    // Text longer than kMaxText is cut to that many bytes.
    const std::uint32_t length = count > ExifReader::kMaxText ? ExifReader::kMaxText : count;
    // Up to four bytes sit in the entry's value field itself, not behind an offset.
    if (count <= 4) {
      *slot = textOf(Bytes(entry + 8, entry + 8 + length));
      continue;
    }
    // Larger values lie at an offset from the TIFF header. For example, count 20 with offset 200
    // reads window bytes 200 to 219.
    const std::uint64_t offset = readUnsigned(entry + 8, 4, order);
    auto value = tiff.bytes(offset, length);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value) *slot = textOf(**value);
  }
  return std::optional<Directory>(std::move(directory));
}

// The header of a TIFF structure: byte order, and where the first directory is. The Olympus
// and Panasonic raw files keep the TIFF layout under header words of their own.
std::optional<std::pair<ByteOrder, std::uint32_t>> tiffHeader(const Bytes& header) {
  // Bytes 0 and 1 give the byte order, bytes 2 and 3 a magic word in that order, and bytes 4 to 7
  // the first directory's offset.
  if (header.size() < 8) return std::nullopt;
  ByteOrder order = ByteOrder::little;
  if (header[0] == 'I' && header[1] == 'I') {
    order = ByteOrder::little;
  } else if (header[0] == 'M' && header[1] == 'M') {
    order = ByteOrder::big;
  } else {
    return std::nullopt;
  }
  const auto magic = static_cast<std::uint16_t>(readUnsigned(header.data() + 2, 2, order));
  if (magic != 0x002A && magic != 0x4F52 && magic != 0x5352 && magic != 0x0055) return std::nullopt;
  return std::pair{order, static_cast<std::uint32_t>(readUnsigned(header.data() + 4, 4, order))};
}

// rootIsExif marks a structure whose root directory is itself the Exif directory. For it, only the
// date taken and the serial are taken from the root.
Result readTIFFWindow(const Window& tiff, bool rootIsExif) {
  auto header = tiff.bytes(0, 8);
  if (!header) return std::unexpected(std::move(header.error()));
  if (!*header) return std::optional<ExifFields>{};
  const auto parsed = tiffHeader(**header);
  if (!parsed) return std::optional<ExifFields>{};
  const auto [order, first] = *parsed;

  auto root = readDirectory(tiff, order, first);
  if (!root) return std::unexpected(std::move(root.error()));
  // No usable root directory means no fields at all, even if an Exif directory might exist.
  if (!*root) return std::optional<ExifFields>{};
  ExifFields fields;
  if (rootIsExif) {
    fields.dateTimeOriginal = (*root)->dateTimeOriginal;
    fields.bodySerialNumber = (*root)->serial;
    return std::optional<ExifFields>(std::move(fields));
  }
  fields.make = (*root)->make;
  fields.model = (*root)->model;
  fields.dateTime = (*root)->dateTime;
  // Only the one Exif directory is followed, so a loop of pointers cannot form.
  if ((*root)->exifIFD && *(*root)->exifIFD != first) {
    auto exif = readDirectory(tiff, order, *(*root)->exifIFD);
    if (!exif) return std::unexpected(std::move(exif.error()));
    // If the Exif directory cannot be read, the root's fields are still returned.
    if (*exif) {
      fields.dateTimeOriginal = (*exif)->dateTimeOriginal;
      fields.bodySerialNumber = (*exif)->serial;
    }
  }
  return std::optional<ExifFields>(std::move(fields));
}

Result readJpeg(const Window& photo) {
  // Starts after the two-byte SOI marker that read already checked.
  std::uint64_t at = 2;
  for (int markers = 0; markers < ExifReader::kMaxJpegMarkers; ++markers) {
    auto head = photo.bytes(at, 4);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return std::optional<ExifFields>{};
    const Bytes& h = **head;
    // Anything but a marker byte here means the stream is not laid out as expected, so the search
    // stops.
    if (h[0] != 0xFF) return std::optional<ExifFields>{};
    if (h[1] == 0xFF) {  // fill byte
      at += 1;
      continue;
    }
    // The Exif block comes before the image data; past it there is nothing to find.
    if (h[1] == 0xDA || h[1] == 0xD9) return std::optional<ExifFields>{};
    // These markers carry no length field, only their two marker bytes.
    if (h[1] == 0x01 || (h[1] >= 0xD0 && h[1] <= 0xD7)) {
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker.
    const std::uint64_t length = readBE16(h.data() + 2);
    if (length < 2) return std::optional<ExifFields>{};
    // 16 is 2 length bytes, the 6-byte tag and the 8-byte TIFF header, the least that can hold any
    // TIFF.
    if (h[1] == 0xE1 && length >= 2 + 6 + 8) {
      auto tag = photo.bytes(at + 4, 6);
      if (!tag) return std::unexpected(std::move(tag.error()));
      if (*tag && std::memcmp((*tag)->data(), "Exif\0\0", 6) == 0) {
        // The TIFF header starts after marker, length and tag (2 + 2 + 6 = 10). Its size is length
        // minus the length word and tag. For example, APP1 at 2 with length 4096 gives a window of
        // 4088 bytes from 12.
        if (!photo.holds(at + 10, length - 8)) return std::optional<ExifFields>{};
        auto found = readTIFFWindow(photo.sub(at + 10, length - 8), false);
        // An APP1 that names Exif but holds nothing usable does not end the search; the next one
        // is tried.
        if (!found || *found) return found;
      }
    }
    at += 2 + length;
  }
  return std::optional<ExifFields>{};
}

Result readPng(const Window& photo) {
  // Starts after the 8-byte signature.
  std::uint64_t at = 8;
  for (int chunks = 0; chunks < ExifReader::kMaxPngChunks; ++chunks) {
    auto head = photo.bytes(at, 8);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return std::optional<ExifFields>{};
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC.
    const std::uint64_t length = readBE32((*head)->data());
    const std::string_view type(reinterpret_cast<const char*>((*head)->data() + 4), 4);
    if (type == "IEND") return std::optional<ExifFields>{};
    if (type == "eXIf") {
      if (!photo.holds(at + 8, length)) return std::optional<ExifFields>{};
      // Only the first eXIf chunk is read, and its data is the TIFF structure itself.
      return readTIFFWindow(photo.sub(at + 8, length), false);
    }
    at += 12 + length;  // length < 2^32: no overflow
  }
  return std::optional<ExifFields>{};
}

// One ISO base media box, its payload measured past the size, type and any 64-bit size.
struct Box {
  std::array<char, 4> type{};
  std::uint64_t payload = 0;  // relative to the window that was walked
  std::uint64_t payloadLength = 0;
};

// The boxes laid end to end in [from, to) of `window`; stops quietly at the first one that
// does not fit.
template <class Visit>
BlockReadResult<bool> walkBoxes(const Window& window, std::uint64_t from, std::uint64_t to, int& budget,
                                Visit&& visit) {
  // Gives true when a visitor asked to stop, and false when the range ran out, the budget was
  // spent or a box did not fit. Visitors that only collect must return false to see every box.
  std::uint64_t at = from;
  while (at < to && to - at >= 8) {
    // The budget is shared by reference across nested walks, so it caps the boxes seen over the
    // whole file, not per level.
    if (--budget < 0) return false;
    auto head = window.bytes(at, 8);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return false;
    std::uint64_t size = readBE32((*head)->data());
    std::uint64_t headerSize = 8;
    // Size 1 means a 64-bit size follows the type, which makes the header 16 bytes.
    if (size == 1) {
      auto large = window.bytes(at + 8, 8);
      if (!large) return std::unexpected(std::move(large.error()));
      if (!*large) return false;
      size = readBE64((*large)->data());
      headerSize = 16;
    } else if (size == 0) {
      size = to - at;
    }
    // A box that claims less than its own header or more than is left ends the walk. For example,
    // a box at 0 of size 24 has its payload at 8, 16 bytes long, and the next box is at 24.
    if (size < headerSize || size > to - at) return false;
    Box box;
    std::memcpy(box.type.data(), (*head)->data() + 4, 4);
    box.payload = at + headerSize;
    box.payloadLength = size - headerSize;
    auto done = visit(box);
    if (!done) return std::unexpected(std::move(done.error()));
    // Stops at once without moving on, so the caller sees the visitor's box as found.
    if (*done) return true;
    at += size;
  }
  return false;
}

bool isType(const Box& box, std::string_view type) { return std::string_view(box.type.data(), 4) == type; }

// Canon's metadata container inside the movie box of a CR3.
constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                         0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// Walks top-level boxes to moov, then to the uuid box whose 16-byte id is Canon's, then to its CMT
// boxes. Each CMT box is a complete TIFF structure with its own header and offsets.
Result readCr3(const Window& photo) {
  int budget = ExifReader::kMaxBoxes;
  std::optional<ExifFields> fields;
  auto walked = walkBoxes(photo, 0, photo.length, budget, [&](const Box& moov) -> BlockReadResult<bool> {
    if (!isType(moov, "moov")) return false;
    return walkBoxes(photo, moov.payload, moov.payload + moov.payloadLength, budget,
                     [&](const Box& uuid) -> BlockReadResult<bool> {
                       if (!isType(uuid, "uuid") || uuid.payloadLength < 16) return false;
                       auto id = photo.bytes(uuid.payload, 16);
                       if (!id) return std::unexpected(std::move(id.error()));
                       if (!*id || std::memcmp((*id)->data(), kCanonUuid, 16) != 0) return false;
                       return walkBoxes(photo, uuid.payload + 16, uuid.payload + uuid.payloadLength, budget,
                                        [&](const Box& cmt) -> BlockReadResult<bool> {
                                          const bool ifd0 = isType(cmt, "CMT1");
                                          if (!ifd0 && !isType(cmt, "CMT2")) return false;
                                          // CMT1 holds the root directory. CMT2 is read with
                                          // rootIsExif, since its root is the Exif directory.
                                          auto part = readTIFFWindow(photo.sub(cmt.payload, cmt.payloadLength), !ifd0);
                                          if (!part) return std::unexpected(std::move(part.error()));
                                          if (!*part) return false;
                                          // Fields exist only once some CMT box has parsed, so a
                                          // CR3 without one gives no value. A later CMT box of the
                                          // same kind overwrites an earlier one.
                                          if (!fields) fields.emplace();
                                          if (ifd0) {
                                            fields->make = (*part)->make;
                                            fields->model = (*part)->model;
                                            fields->dateTime = (*part)->dateTime;
                                          } else {
                                            fields->dateTimeOriginal = (*part)->dateTimeOriginal;
                                            fields->bodySerialNumber = (*part)->bodySerialNumber;
                                          }
                                          // Always goes on, so both CMT boxes and any further
                                          // Canon uuid box are seen.
                                          return false;
                                        });
                     });
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return fields;
}

struct ItemLocation {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The file range of item `wanted` in an item location box; only items stored in the file
// itself (construction method 0) with one extent are taken.
BlockReadResult<std::optional<ItemLocation>> locateItem(const Window& photo, const Box& iloc, std::uint32_t wanted) {
  // Fields are read in order from `at` and none may pass the end of the box's payload.
  const std::uint64_t limit = iloc.payload + iloc.payloadLength;
  std::uint64_t at = iloc.payload;
  // Reads a big-endian field of `count` bytes and moves past it.
  auto need = [&](std::uint64_t count) -> BlockReadResult<std::optional<std::uint64_t>> {
    // A width of zero stands for a field that is absent; it reads as 0 and consumes nothing.
    if (count == 0) return std::optional<std::uint64_t>(0);
    if (at > limit || count > limit - at) return std::optional<std::uint64_t>{};
    auto b = photo.bytes(at, count);
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b) return std::optional<std::uint64_t>{};
    at += count;
    return std::optional<std::uint64_t>(readUnsigned((*b)->data(), static_cast<std::size_t>(count), ByteOrder::big));
  };
// Declares `var` from the next field, passes read errors on and gives no value when the box runs
// out.
#define KESTRUNE_NEED(var, count)                                       \
  auto var##Read = need(count);                                         \
  if (!var##Read) return std::unexpected(std::move(var##Read.error())); \
  if (!*var##Read) return std::optional<ItemLocation>{};                \
  const std::uint64_t var = **var##Read;

  KESTRUNE_NEED(versionFlags, 4)
  const auto version = versionFlags >> 24;
  // Only versions 0 to 2 of the box layout are known here.
  if (version > 2) return std::optional<ItemLocation>{};
  // Four 4-bit widths follow the version. For example, 0x4400 gives offset and length 4 bytes each
  // and no base offset or index.
  KESTRUNE_NEED(sizes, 2)
  const std::uint64_t offsetSize = (sizes >> 12) & 0xF;
  const std::uint64_t lengthSize = (sizes >> 8) & 0xF;
  const std::uint64_t baseOffsetSize = (sizes >> 4) & 0xF;
  const std::uint64_t indexSize = version >= 1 ? sizes & 0xF : 0;
  // Any width other than 0, 4 or 8 is refused.
  for (std::uint64_t width : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
    if (width != 0 && width != 4 && width != 8) return std::optional<ItemLocation>{};
  }
  // Versions 0 and 1 store item ids and the count in 16 bits, version 2 in 32 bits.
  KESTRUNE_NEED(itemCount, version < 2 ? 2 : 4)
  for (std::uint64_t item = 0; item < itemCount && item < static_cast<std::uint64_t>(ExifReader::kMaxBoxes); ++item) {
    KESTRUNE_NEED(itemId, version < 2 ? 2 : 4)
    std::uint64_t method = 0;
    // Only versions 1 and 2 carry a construction method, kept in its low 4 bits.
    if (version >= 1) {
      KESTRUNE_NEED(construction, 2)
      method = construction & 0xF;
    }
    KESTRUNE_NEED(dataReference, 2)
    KESTRUNE_NEED(baseOffset, baseOffsetSize)
    KESTRUNE_NEED(extentCount, 2)
    std::optional<ItemLocation> first;
    for (std::uint64_t extent = 0; extent < extentCount; ++extent) {
      KESTRUNE_NEED(extentIndex, indexSize)
      KESTRUNE_NEED(extentOffset, offsetSize)
      KESTRUNE_NEED(extentLength, lengthSize)
      (void)extentIndex;
      // Only the first extent is kept, and only when base plus offset does not overflow. Later
      // extents are read just to pass over them.
      if (extent == 0 && baseOffset <= UINT64_MAX - extentOffset) {
        first = ItemLocation{baseOffset + extentOffset, extentLength};
      }
    }
    if (itemId == wanted) {
      // Only data in the file itself with a single extent is accepted. A split or referenced item
      // gives no value, and so does an overflowing offset.
      if (method != 0 || dataReference != 0 || extentCount != 1 || !first) return std::optional<ItemLocation>{};
      return first;
    }
  }
#undef KESTRUNE_NEED
  return std::optional<ItemLocation>{};
}

// The id of the first item of type "Exif" in an item information box.
BlockReadResult<std::optional<std::uint32_t>> exifItemId(const Window& photo, const Box& iinf, int& budget) {
  auto head = photo.bytes(iinf.payload, 4);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::optional<std::uint32_t>{};
  // A version-0 box has a 16-bit entry count and a later version a 32-bit one. So its child boxes
  // start 6 or 8 bytes into the payload.
  const std::uint64_t skip = (**head)[0] == 0 ? 6 : 8;
  if (iinf.payloadLength < skip) return std::optional<std::uint32_t>{};
  std::optional<std::uint32_t> found;
  auto walked = walkBoxes(photo, iinf.payload + skip, iinf.payload + iinf.payloadLength, budget,
                          [&](const Box& infe) -> BlockReadResult<bool> {
                            // Twelve bytes reach the item type of a version-2 entry: version and
                            // flags 4, id 2, protection index 2, type 4.
                            if (!isType(infe, "infe") || infe.payloadLength < 12) return false;
                            auto body = photo.bytes(infe.payload, 12);
                            if (!body) return std::unexpected(std::move(body.error()));
                            if (!*body) return false;
                            const Bytes& b = **body;
                            std::uint32_t id = 0;
                            std::size_t typeAt = 0;
                            if (b[0] == 2) {
                              id = static_cast<std::uint32_t>(readBE16(b.data() + 4));
                              typeAt = 8;
                            } else if (b[0] == 3) {
                              if (infe.payloadLength < 14) return false;
                              auto wide = photo.bytes(infe.payload, 14);
                              if (!wide) return std::unexpected(std::move(wide.error()));
                              if (!*wide) return false;
                              id = static_cast<std::uint32_t>(readBE32(b.data() + 4));
                              if (std::memcmp((*wide)->data() + 10, "Exif", 4) == 0) {
                                found = id;
                                return true;
                              }
                              return false;
                            } else {
                              return false;
                            }
                            if (std::memcmp(b.data() + typeAt, "Exif", 4) != 0) return false;
                            found = id;
                            return true;
                          });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return found;
}

// Finds the first top-level meta box, then its iinf and iloc children. It looks up the Exif item's
// id and range and reads the TIFF structure that item holds.
Result readHeif(const Window& photo) {
  int budget = ExifReader::kMaxBoxes;
  std::optional<Box> meta;
  auto top = walkBoxes(photo, 0, photo.length, budget, [&](const Box& box) -> BlockReadResult<bool> {
    if (!isType(box, "meta")) return false;
    meta = box;
    return true;
  });
  if (!top) return std::unexpected(std::move(top.error()));
  // meta is a full box, so its children start after 4 bytes of version and flags.
  if (!meta || meta->payloadLength < 4) return std::optional<ExifFields>{};
  std::optional<Box> iinf;
  std::optional<Box> iloc;
  auto inner = walkBoxes(photo, meta->payload + 4, meta->payload + meta->payloadLength, budget,
                         [&](const Box& box) -> BlockReadResult<bool> {
                           // The first box of each kind is kept and later duplicates are ignored.
                           if (isType(box, "iinf") && !iinf) iinf = box;
                           if (isType(box, "iloc") && !iloc) iloc = box;
                           return false;
                         });
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!iinf || !iloc) return std::optional<ExifFields>{};
  auto id = exifItemId(photo, *iinf, budget);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::optional<ExifFields>{};
  auto location = locateItem(photo, *iloc, **id);
  if (!location) return std::unexpected(std::move(location.error()));
  // The item's range, as the location box gives it, is taken as relative to the photo's start and
  // must lie inside it.
  if (!*location || !photo.holds((*location)->offset, (*location)->length) || (*location)->length < 4) {
    return std::optional<ExifFields>{};
  }
  // The item starts with the distance from its fifth byte to the TIFF header.
  auto prefix = photo.bytes((*location)->offset, 4);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (!*prefix) return std::optional<ExifFields>{};
  // For example, a prefix of 6 puts the TIFF header 10 bytes into the item and shortens the window
  // by 10.
  const std::uint64_t skip = 4 + readBE32((*prefix)->data());
  if (skip > (*location)->length) return std::optional<ExifFields>{};
  return readTIFFWindow(photo.sub((*location)->offset + skip, (*location)->length - skip), false);
}

// Takes two big-endian 32-bit words at byte 84 as the offset and length of an embedded JPEG. It
// then reads that JPEG's Exif, with offsets relative to the JPEG's own start.
Result readRaf(const Window& photo) {
  auto pointer = photo.bytes(84, 8);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  if (!*pointer) return std::optional<ExifFields>{};
  const std::uint64_t offset = readBE32((*pointer)->data());
  const std::uint64_t length = readBE32((*pointer)->data() + 4);
  // Offset and length from the header are checked against the photo before any use.
  if (!photo.holds(offset, length) || length < 4) return std::optional<ExifFields>{};
  const Window jpeg = photo.sub(offset, length);
  auto soi = jpeg.bytes(0, 3);
  if (!soi) return std::unexpected(std::move(soi.error()));
  // The range must begin with an SOI marker followed by another marker byte, just as read checks
  // for a bare JPEG.
  if (!*soi || (**soi)[0] != 0xFF || (**soi)[1] != 0xD8 || (**soi)[2] != 0xFF) return std::optional<ExifFields>{};
  return readJpeg(jpeg);
}

}  // namespace

// The public way to read a TIFF structure at a known place, such as one found by another parser.
BlockReadResult<std::optional<ExifFields>> ExifReader::readTIFF(BlockReader& reader, std::uint64_t base,
                                                                std::uint64_t length, bool rootIsExif) {
  // A window whose end would pass 2^64 gives no value rather than a wrapped offset.
  if (base > UINT64_MAX - length) return std::optional<ExifFields>{};
  return readTIFFWindow(Window{reader, base, length}, rootIsExif);
}

BlockReadResult<std::optional<ExifFields>> ExifReader::read(BlockReader& reader, std::uint64_t start,
                                                            std::uint64_t size) {
  if (start > UINT64_MAX - size) return std::optional<ExifFields>{};
  const Window photo{reader, start, size};
  // Sixteen bytes are enough for every check below. The longest is the RAF magic, and the others
  // need at most 8.
  auto head = photo.bytes(0, 16);
  if (!head) return std::unexpected(std::move(head.error()));
  Bytes magic;
  if (*head) {
    magic = std::move(**head);
  } else {
    // A photo of 8 to 15 bytes still gets the shorter checks. Below 8 bytes nothing is recognised.
    auto shorter = photo.bytes(0, 8);
    if (!shorter) return std::unexpected(std::move(shorter.error()));
    if (!*shorter) return std::optional<ExifFields>{};
    magic = std::move(**shorter);
  }
  if (magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) return readJpeg(photo);
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(magic.data(), kPng, 8) == 0) return readPng(photo);
  // Covers bare TIFF and TIFF-based raw files, and the header words tiffHeader accepts.
  if (tiffHeader(magic)) return readTIFFWindow(photo, false);
  // Tested only with the full 16 bytes, since the magic needs all of them.
  if (magic.size() >= 16 && std::memcmp(magic.data(), "FUJIFILMCCD-RAW ", 16) == 0) return readRaf(photo);
  if (std::memcmp(magic.data() + 4, "ftyp", 4) == 0) {
    auto brand = photo.bytes(8, 4);
    if (!brand) return std::unexpected(std::move(brand.error()));
    // An ftyp box with the "crx " brand is a CR3; any other brand is tried as HEIF.
    if (*brand && std::memcmp((*brand)->data(), "crx ", 4) == 0) return readCr3(photo);
    return readHeif(photo);
  }
  return std::optional<ExifFields>{};
}

}  // namespace kestrune
