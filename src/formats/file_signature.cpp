#include "formats/file_signature.hpp"

#include <algorithm>
#include <array>

namespace kestrune {

namespace {

constexpr std::uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kCr2[] = {0x49, 0x49, 0x2A, 0x00, 0x10, 0x00, 0x00, 0x00, 0x43, 0x52, 0x02};
constexpr std::uint8_t kCr3[] = {'f', 't', 'y', 'p', 'c', 'r', 'x', ' '};
constexpr std::uint8_t kRaf[] = {'F', 'U', 'J', 'I', 'F', 'I', 'L', 'M', 'C', 'C', 'D', '-', 'R', 'A', 'W'};
constexpr std::uint8_t kOrfRO[] = {0x49, 0x49, 0x52, 0x4F, 0x08, 0x00};
constexpr std::uint8_t kOrfRS[] = {0x49, 0x49, 0x52, 0x53, 0x08, 0x00};
constexpr std::uint8_t kOrfMM[] = {0x4D, 0x4D, 0x4F, 0x52, 0x00, 0x00, 0x00, 0x08};
constexpr std::uint8_t kRw2[] = {0x49, 0x49, 0x55, 0x00};
constexpr std::uint8_t kHeic[] = {'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
constexpr std::uint8_t kHeix[] = {'f', 't', 'y', 'p', 'h', 'e', 'i', 'x'};
constexpr std::uint8_t kMif1[] = {'f', 't', 'y', 'p', 'm', 'i', 'f', '1'};
constexpr std::uint8_t kTiffII[] = {0x49, 0x49, 0x2A, 0x00};
constexpr std::uint8_t kTiffMM[] = {0x4D, 0x4D, 0x00, 0x2A};

// Order matters: CR2 starts with the little-endian TIFF header and must win over plain TIFF.
constexpr std::array<FileSignature, 14> kTable{{
    {"jpg", "JPEG photo", FileKind::jpeg, kJpeg, std::nullopt, 0},
    {"png", "PNG image", FileKind::png, kPng, std::nullopt, 0},
    {"cr2", "Canon RAW (CR2)", FileKind::tiffRaw, kCr2, std::nullopt, 0},
    {"cr3", "Canon RAW (CR3)", FileKind::isoBmff, kCr3, std::nullopt, 4},
    {"raf", "Fujifilm RAW (RAF)", FileKind::tiffRaw, kRaf, std::nullopt, 0},
    {"orf", "Olympus RAW (ORF)", FileKind::tiffRaw, kOrfRO, std::nullopt, 0},
    {"orf", "Olympus RAW (ORF)", FileKind::tiffRaw, kOrfRS, std::nullopt, 0},
    {"orf", "Olympus RAW (ORF)", FileKind::tiffRaw, kOrfMM, std::nullopt, 0},
    {"rw2", "Panasonic RAW (RW2)", FileKind::tiffRaw, kRw2, std::nullopt, 0},
    {"heic", "HEIC photo", FileKind::isoBmff, kHeic, std::nullopt, 4},
    {"heic", "HEIC photo", FileKind::isoBmff, kHeix, std::nullopt, 4},
    {"heic", "HEIF photo", FileKind::isoBmff, kMif1, std::nullopt, 4},
    {"tiff", "TIFF/RAW", FileKind::tiffRaw, kTiffII, std::nullopt, 0},
    {"tiff", "TIFF/RAW", FileKind::tiffRaw, kTiffMM, std::nullopt, 0},
}};

constexpr std::int64_t computeMaxMagicSpan() {
  std::int64_t widest = 0;
  for (const FileSignature& row : kTable) {
    widest = std::max(widest, row.magicOffset + static_cast<std::int64_t>(row.magic.size()));
  }
  return widest;
}

constexpr std::int64_t kMaxMagicSpan = computeMaxMagicSpan();

// Whether a row can match on the strength of one byte: the first magic byte, tested at the
// row's magic offset. Rows that share an offset share a table, so a position costs one
// lookup per distinct offset (two for this table: 0 and 4) before any row is compared.
struct Prefilter {
  std::array<std::size_t, kTable.size()> offsets{};
  std::array<std::array<bool, 256>, kTable.size()> accepts{};
  std::size_t count = 0;
  bool alwaysTry = false;  // some row that can match cannot be tested by one byte

  constexpr bool mayMatch(ByteView buffer, std::size_t position) const noexcept {
    if (alwaysTry) return true;
    if (position >= buffer.size()) return false;
    const std::size_t room = buffer.size() - position;
    for (std::size_t i = 0; i < count; ++i) {
      // A row whose first magic byte lies past the buffer cannot match there anyway.
      if (offsets[i] < room && accepts[i][buffer[position + offsets[i]]]) return true;
    }
    return false;
  }
};

constexpr Prefilter buildPrefilter() {
  Prefilter filter;
  for (const FileSignature& row : kTable) {
    // Such rows never match (see FileSignature::matches), so they need no entry.
    if (row.magicOffset < 0 || (row.mask && row.mask->size() < row.magic.size())) continue;
    if (row.magic.empty()) {
      filter.alwaysTry = true;
      continue;
    }
    const auto offset = static_cast<std::size_t>(row.magicOffset);
    std::size_t slot = 0;
    while (slot < filter.count && filter.offsets[slot] != offset) ++slot;
    if (slot == filter.count) filter.offsets[filter.count++] = offset;
    for (unsigned value = 0; value < 256; ++value) {
      const auto byte = static_cast<std::uint8_t>(value);
      const std::uint8_t bits = row.mask ? (*row.mask)[0] : std::uint8_t{0xFF};
      if (((row.magic[0] ^ byte) & bits) == 0) filter.accepts[slot][value] = true;
    }
  }
  return filter;
}

constexpr Prefilter kPrefilter = buildPrefilter();
static_assert(!kPrefilter.alwaysTry && kPrefilter.count == 2, "every row is tested by its first magic byte");

}  // namespace

std::string_view rawValue(FileKind kind) {
  switch (kind) {
    case FileKind::jpeg:
      return "jpeg";
    case FileKind::tiffRaw:
      return "tiffRaw";
    case FileKind::isoBmff:
      return "isoBmff";
    case FileKind::png:
      return "png";
  }
  return {};
}

std::optional<FileKind> fileKindFromRawValue(std::string_view raw) {
  for (FileKind kind : {FileKind::jpeg, FileKind::tiffRaw, FileKind::isoBmff, FileKind::png}) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

bool FileSignature::matches(ByteView buffer, std::size_t position) const noexcept {
  if (magicOffset < 0) return false;
  const auto offset = static_cast<std::size_t>(magicOffset);
  // Written as subtractions so that no sum can wrap.
  if (position > buffer.size() || offset > buffer.size() - position ||
      magic.size() > buffer.size() - position - offset) {
    return false;
  }
  const std::uint8_t* bytes = buffer.data() + position + offset;
  if (mask) {
    if (mask->size() < magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
      if (((magic[i] ^ bytes[i]) & (*mask)[i]) != 0) return false;
    }
    return true;
  }
  return std::equal(magic.begin(), magic.end(), bytes);
}

std::span<const FileSignature> Signatures::all() noexcept { return kTable; }

std::int64_t Signatures::maxMagicSpan() noexcept { return kMaxMagicSpan; }

bool Signatures::mayMatch(ByteView buffer, std::size_t position) noexcept {
  return kPrefilter.mayMatch(buffer, position);
}

const FileSignature* Signatures::firstMatch(ByteView buffer, std::size_t position) noexcept {
  // Nearly every position a scan asks about is photo data that no row can start.
  if (!kPrefilter.mayMatch(buffer, position)) return nullptr;
  for (const FileSignature& row : kTable) {
    if (row.matches(buffer, position)) return &row;
  }
  return nullptr;
}

}  // namespace kestrune
