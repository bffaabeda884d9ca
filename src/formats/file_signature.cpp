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

const FileSignature* Signatures::firstMatch(ByteView buffer, std::size_t position) noexcept {
  for (const FileSignature& row : kTable) {
    if (row.matches(buffer, position)) return &row;
  }
  return nullptr;
}

}  // namespace kestrune
