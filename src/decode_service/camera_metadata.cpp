/*
 * Reads camera facts from EXIF fields and judges how whole a photo file is. cameraProperties turns
 * raw EXIF strings into a local-time date, a camera name and a serial. sniffContainer names the
 * container from the first 16 bytes. integritySignal then checks that the container actually
 * describes an image and asks the matching sizer whether the file holds every part its structure
 * declares. It returns 0 for no image or an unknown container, 1 for an image that looks truncated
 * or unclean, and 2 for a complete one. utiHint maps extensions to type identifiers, from which
 * camera raw extensions are recognised.
 */
#include "decode_service/camera_metadata.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"
#include "platform/ascii_case.hpp"
#include "platform/byte_order.hpp"

namespace kestrune {

namespace {

// The same six characters as C isspace in the C locale, without locale dependence or the problem
// of passing a negative char.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The caller must keep at + count within text, since nothing here checks bounds; at most four
// digits are read, so int cannot overflow.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Three results: a read error is passed on, a short read near end of file gives an empty optional,
// and only a full read yields bytes; e.g. 16 bytes at offset 8 of a 20-byte file give nothing.
BlockReadResult<std::optional<Bytes>> exactly(BlockReader& reader, std::uint64_t at, std::int64_t count) {
  auto got = reader.read(at, count);
  if (!got) return std::unexpected(std::move(got.error()));
  if (got->size() < static_cast<std::size_t>(count)) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(*got));
}

// A frame header with both dimensions before the image data.
BlockReadResult<bool> jpegHasImage(BlockReader& reader) {
  // Scanning starts after the two-byte start marker that sniffContainer already matched.
  std::uint64_t at = 2;
  for (int markers = 0; markers < Sizers::kJpegMaxHeaderMarkers; ++markers) {
    auto head = exactly(reader, at, 4);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return false;
    const Bytes& h = **head;
    if (h[0] != 0xFF) return false;
    // Fill bytes of 0xFF before a marker are skipped one at a time.
    if (h[1] == 0xFF) {
      at += 1;
      continue;
    }
    // Reaching scan data or the end marker before any frame header means no image is described.
    if (h[1] == 0xDA || h[1] == 0xD9) return false;
    // These markers carry no length field, so only their two bytes are skipped.
    if (h[1] == 0x01 || (h[1] >= 0xD0 && h[1] <= 0xD7)) {
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, so the next marker sits at at + 2 +
    // length; anything under 2 cannot be valid.
    const std::uint64_t length = readBE16(h.data() + 2);
    if (length < 2) return false;
    // Frame header markers, leaving out the three codes in that range that do not start a frame.
    const bool frame = h[1] >= 0xC0 && h[1] <= 0xCF && h[1] != 0xC4 && h[1] != 0xC8 && h[1] != 0xCC;
    if (frame) {
      auto sof = exactly(reader, at + 4, 5);
      if (!sof) return std::unexpected(std::move(sof.error()));
      // After the one-byte precision come height and width, and both must be nonzero.
      return *sof && readBE16((*sof)->data() + 1) > 0 && readBE16((*sof)->data() + 3) > 0;
    }
    at += 2 + length;
  }
  // Running out of the marker budget counts as no image.
  return false;
}

// The box of `type` at the top level, wholly inside the photo.
BlockReadResult<bool> hasTopLevelBox(BlockReader& reader, std::string_view type) {
  const std::uint64_t size = reader.length();
  std::uint64_t at = 0;
  // The size - at >= 8 test keeps room for at least a compact box header before each read.
  for (int boxes = 0; boxes < Sizers::kIsoBmffMaxBoxes && at < size && size - at >= 8; ++boxes) {
    // A 16-byte read comes first so a 64-bit size is at hand, falling back to 8 bytes when the
    // last box is too close to the end.
    auto head = exactly(reader, at, 16);
    if (!head) return std::unexpected(std::move(head.error()));
    Bytes h;
    if (*head) {
      h = std::move(**head);
    } else {
      auto shorter = exactly(reader, at, 8);
      if (!shorter) return std::unexpected(std::move(shorter.error()));
      if (!*shorter) return false;
      h = std::move(**shorter);
    }
    std::uint64_t length = readBE32(h.data());
    // Size 1 means a 64-bit size follows the type; size 0 means the box runs to end of file.
    if (length == 1) {
      if (h.size() < 16) return false;
      length = readBE64(h.data() + 8);
    } else if (length == 0) {
      length = size - at;
    }
    // Rejects a box shorter than its header or running past the file; e.g. at offset 100 of a
    // 150-byte file, length 60 fails.
    if (length < 8 || length > size - at) return false;
    if (std::memcmp(h.data() + 4, type.data(), 4) == 0) return true;
    at += length;
  }
  return false;
}

bool complete(const std::optional<SizeResult>& result, std::uint64_t size) {
  if (!result) return false;
  // A file whose last part runs to its end (Panasonic raw data) is whole when it holds at
  // least every part its structure describes.
  if (result->needsFallback) return result->wholeAtLeast != 0 && result->wholeAtLeast <= size;
  // Otherwise the structure must parse cleanly and its computed size must fit; bytes past that
  // size are allowed.
  return result->structuralClean && result->size <= size;
}

}  // namespace

std::string trimmedText(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<double> parseExifDate(std::string_view text) {
  // Only the exact 19-character "YYYY:MM:DD HH:MM:SS" layout passes, which also keeps every digits
  // call in bounds.
  if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 and 2024 are leap years but 1900 is not, so 1900:02:29 is rejected.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (*day > days) return std::nullopt;
  struct tm local {};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  // EXIF dates carry no zone and are read as local time, so mktime is left to decide daylight
  // saving.
  local.tm_isdst = -1;
  errno = 0;
  const time_t seconds = ::mktime(&local);
  // -1 is also the valid result for one second before the epoch, so only -1 with errno set counts
  // as failure, which is why errno is cleared first.
  if (seconds == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<double>(seconds);
}

std::optional<std::string> cameraName(const std::optional<std::string>& make, const std::optional<std::string>& model) {
  const std::string m = make.value_or("");
  const std::string n = model.value_or("");
  if (n.empty()) {
    if (m.empty()) return std::nullopt;
    return m;
  }
  if (m.empty()) return n;
  std::string_view first = m;
  std::string_view rest = m;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty()) first = rest.substr(0, rest.find(' '));
  // A model that already starts with the make's first word, ignoring case, is used alone; e.g.
  // make "ACME Corp" with model "Acme X1" gives "Acme X1", while make "ACME" with model "X1" gives
  // "ACME X1".
  if (asciiUppercased(n).starts_with(asciiUppercased(first))) return n;
  return m + " " + n;
}

CameraProperties cameraProperties(const ExifFields& fields) {
  CameraProperties out;
  if (fields.dateTimeOriginal) out.date = parseExifDate(*fields.dateTimeOriginal);
  // DateTime is used only when DateTimeOriginal is missing or does not parse.
  if (!out.date && fields.dateTime) out.date = parseExifDate(*fields.dateTime);
  std::optional<std::string> make;
  std::optional<std::string> model;
  // Trimming comes before naming, so padded EXIF strings compare and join cleanly; a serial that
  // is blank after trimming is dropped.
  if (fields.make) make = trimmedText(*fields.make);
  if (fields.model) model = trimmedText(*fields.model);
  out.model = cameraName(make, model);
  if (fields.bodySerialNumber) {
    std::string serial = trimmedText(*fields.bodySerialNumber);
    if (!serial.empty()) out.serial = std::move(serial);
  }
  return out;
}

BlockReadResult<PhotoContainer> sniffContainer(BlockReader& reader) {
  // A file shorter than 16 bytes still gets a result, because each test checks how many bytes
  // arrived before looking at them.
  auto head = reader.read(0, 16);
  if (!head) return std::unexpected(std::move(head.error()));
  const Bytes& h = *head;
  if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return PhotoContainer::jpeg;
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (h.size() >= 8 && std::memcmp(h.data(), kPng, 8) == 0) return PhotoContainer::png;
  if (h.size() >= 16 && std::memcmp(h.data(), "FUJIFILMCCD-RAW ", 16) == 0) return PhotoContainer::raf;
  if (h.size() >= 8) {
    const bool little = h[0] == 'I' && h[1] == 'I';
    const bool big = h[0] == 'M' && h[1] == 'M';
    // The two order bytes decide how the magic is read, and any of the four listed values counts
    // as TIFF-based.
    const std::uint16_t magic = little ? readLE16(h.data() + 2) : readBE16(h.data() + 2);
    if ((little || big) && (magic == 0x2A || magic == 0x4F52 || magic == 0x5352 || magic == 0x55)) {
      return PhotoContainer::tiff;
    }
  }
  // Only the major brand right after the type decides between cr3, heif and unknown.
  if (h.size() >= 12 && std::memcmp(h.data() + 4, "ftyp", 4) == 0) {
    const std::string_view brand(reinterpret_cast<const char*>(h.data() + 8), 4);
    if (brand == "crx ") return PhotoContainer::cr3;
    static constexpr std::string_view kHeif[] = {"heic", "heix", "heim", "heis", "hevc",
                                                 "hevx", "mif1", "msf1", "avif"};
    if (std::find(std::begin(kHeif), std::end(kHeif), brand) != std::end(kHeif)) return PhotoContainer::heif;
  }
  return PhotoContainer::unknown;
}

BlockReadResult<std::int8_t> integritySignal(BlockReader& reader, PhotoContainer container, std::string_view ext) {
  const std::uint64_t size = reader.length();
  bool present = false;
  std::optional<SizeResult> sized;
  switch (container) {
    case PhotoContainer::unknown:
      // Unknown containers give 0 without any read; read errors from the presence checks are
      // passed on, while sizer results are used as returned.
      return std::int8_t{0};
    case PhotoContainer::jpeg: {
      auto image = jpegHasImage(reader);
      if (!image) return std::unexpected(std::move(image.error()));
      present = *image;
      if (present) sized = Sizers::jpeg(reader, 0, size);
      break;
    }
    case PhotoContainer::png: {
      // Reads the first chunk header right after the 8-byte signature: length, type, then width
      // and height, both of which must be nonzero.
      auto header = exactly(reader, 8, 16);
      if (!header) return std::unexpected(std::move(header.error()));
      present = *header && std::memcmp((*header)->data() + 4, "IHDR", 4) == 0 && readBE32((*header)->data() + 8) > 0 &&
                readBE32((*header)->data() + 12) > 0;
      if (present) sized = Sizers::png(reader, 0, size);
      break;
    }
    case PhotoContainer::heif:
    case PhotoContainer::cr3: {
      auto box = hasTopLevelBox(reader, container == PhotoContainer::heif ? "meta" : "moov");
      if (!box) return std::unexpected(std::move(box.error()));
      present = *box;
      if (present) sized = Sizers::isoBmff(reader, 0, size);
      break;
    }
    case PhotoContainer::tiff: {
      auto header = exactly(reader, 0, 8);
      if (!header) return std::unexpected(std::move(header.error()));
      if (!*header) return std::int8_t{0};
      const bool bigEndian = (**header)[0] == 'M';
      const Bytes& h = **header;
      const ByteOrder order = bigEndian ? ByteOrder::big : ByteOrder::little;
      // Offset of the first directory, read in the file's byte order.
      const std::uint64_t first = readUnsigned(h.data() + 4, 4, order);
      TIFFInspector::Ctx ctx{reader, 0, bigEndian, size};
      auto ifd = TIFFInspector::parseIFD(ctx, first);
      if (!ifd) return std::unexpected(std::move(ifd.error()));
      present = ifd->has_value();
      if (!present) {
        // Some makers put tags of their own types in the first directory, which the strict
        // inspector refuses; a directory that fits the file still holds an image.
        auto count = exactly(reader, first, 2);
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count) {
          const Bytes& c = **count;
          const std::uint64_t entries = readUnsigned(c.data(), 2, order);
          // Each entry takes 12 bytes after the 2-byte count; e.g. 10 entries need 122 bytes from
          // first, so a 1000-byte file passes only when first <= 878.
          present = entries >= 1 && entries <= TIFFInspector::kMaxEntries && first <= size &&
                    2 + entries * 12 <= size - first;
        }
      }
      if (present) sized = TIFFInspector::inspect(reader, 0, size, asciiLowercased(ext));
      break;
    }
    case PhotoContainer::raf:
      // This container is taken as present on its signature alone; only its completeness is
      // judged.
      present = true;
      sized = TIFFInspector::inspect(reader, 0, size, "raf");
      break;
  }
  if (!present) return std::int8_t{0};
  return complete(sized, size) ? std::int8_t{2} : std::int8_t{1};
}

std::optional<std::string_view> utiHint(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTable{{
      {"jpg", "public.jpeg"},
      {"jpeg", "public.jpeg"},
      {"png", "public.png"},
      {"tiff", "public.tiff"},
      {"tif", "public.tiff"},
      {"heic", "public.heic"},
      {"heif", "public.heic"},
      {"cr2", "com.canon.cr2-raw-image"},
      {"cr3", "com.canon.cr3-raw-image"},
      {"nef", "com.nikon.raw-image"},
      {"arw", "com.sony.arw-raw-image"},
      {"raf", "com.fuji.raw-image"},
      {"orf", "com.olympus.or-raw-image"},
      {"dng", "com.adobe.raw-image"},
      {"rw2", "com.panasonic.rw2-raw-image"},
      {"pef", "com.pentax.raw-image"},
      {"srw", "com.samsung.raw-image"},
      {"dcr", "com.kodak.raw-image"},
      {"erf", "com.epson.raw-image"},
  }};
  // Lowercasing makes the lookup case-insensitive; an unknown extension gives nothing.
  const std::string key = asciiLowercased(ext);
  for (const auto& [extension, type] : kTable) {
    if (extension == key) return type;
  }
  return std::nullopt;
}

bool isCameraRawExtension(std::string_view ext) {
  const auto hint = utiHint(ext);
  // Raw entries in the table use identifiers beginning with "com." and the rest begin with
  // "public.", so the prefix alone separates them.
  return hint && hint->starts_with("com.");
}

}  // namespace kestrune
