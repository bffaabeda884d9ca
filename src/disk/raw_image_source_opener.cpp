/*
 * Opens a .img, .dd or .dmg file as a read-only source of card bytes, and for a .dmg proves that
 * the disk image is a plain uncompressed copy whose data fork starts at offset 0 and covers every
 * sector. open checks the extension, opens the path as a regular file and, for a .dmg, runs
 * UDIFImage::classify through a pread-based readExact. classify reads the koly trailer and the
 * property list, then passes each block table to validateMish, which collects raw sector ranges
 * that classify checks for full coverage. The result is an ImageFileReader capped at the payload
 * length. revalidate later compares stat data against the identity that open recorded.
 */
#include "disk/raw_image_source_opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/ascii_case.hpp"
#include "platform/byte_order.hpp"
#include "platform/l10n.hpp"
#include "platform/posix.hpp"
#include "platform/property_list.hpp"
#include "platform/unique_fd.hpp"
#include "shared/descriptor_reader.hpp"

namespace kestrune {

namespace {

using E = RawImageSourceError;

// Each sector is 512 bytes; sector × kSectorSize gives the byte offset used to check a chunk's
// stored position and length.
constexpr std::uint64_t kSectorSize = 512;
// Sector numbers stay below 2^55 and run ends at most 2^55, and 2^55 × 512 = 2^64, so any sector
// number below the limit times 512 still fits in 64 bits.
constexpr std::uint64_t kSectorLimit = 1ULL << 55;

// Empty when readUnsigned gives no value; each caller turns that into MalformedDiskImage.
std::optional<std::uint32_t> be32(ByteView bytes, std::uint64_t offset) {
  const auto value = readUnsigned(bytes, offset, 4, ByteOrder::big);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The 64-bit form reports failure as MalformedDiskImage itself, so callers only need to test the
// result.
std::expected<std::uint64_t, E> be64(ByteView bytes, std::uint64_t offset) {
  const auto value = readUnsigned(bytes, offset, 8, ByteOrder::big);
  if (!value) return std::unexpected(E::MalformedDiskImage{});
  return *value;
}

// A view shorter than the text never matches, so a short read cannot pass a magic test.
bool startsWith(ByteView bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// Folds seconds and nanoseconds into one count, so open and revalidate compare timestamps as
// single integers.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

// Both values must fit a signed off_t, and count may not exceed maximumPropertyListBytes, so no
// request allocates more than 16 MiB. pread leaves the descriptor's file position untouched.
std::expected<Bytes, E> readExact(int fd, std::uint64_t offset, std::uint64_t count) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) || count > static_cast<std::uint64_t>(INT64_MAX) ||
      count > UDIFImage::maximumPropertyListBytes) {
    return std::unexpected(E::MalformedDiskImage{});
  }
  Bytes bytes(static_cast<std::size_t>(count));
  std::size_t done = 0;
  // Loops because pread may return fewer bytes than asked; each pass resumes at offset + done.
  while (done < bytes.size()) {
    const ssize_t result = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // An interrupted call is retried. An error, or a zero return (end of file before count bytes),
    // fails the whole read instead of returning a short buffer.
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return std::unexpected(E::MalformedDiskImage{});
    done += static_cast<std::size_t>(result);
  }
  return bytes;
}

// A descriptor reader that never returns bytes past the card's end, though the file goes on.
class ImageFileReader final : public BlockReader {
 public:
  // length is the payload length, which for a classified .dmg is the data fork only, so the
  // property list and the trailer behind it are out of reach.
  ImageFileReader(int fd, std::uint64_t length) : inner_(fd, length, true, 1), length_(length) {}

  std::uint64_t length() const override { return length_; }
  // Returns empty for a non-positive count or a start at or past the end, and otherwise cuts the
  // count to what remains. Example: length 1000, at 900, count 500 reads 100 bytes.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    if (count <= 0 || at >= length_) return Bytes{};
    const std::uint64_t left = length_ - at;
    const auto clamped = static_cast<std::uint64_t>(count) < left ? static_cast<std::uint64_t>(count) : left;
    return inner_.read(at, static_cast<std::int64_t>(clamped));
  }
  std::optional<int> fileDescriptor() const override { return inner_.fileDescriptor(); }
  std::int64_t readAlignment() const override { return 1; }

 private:
  DescriptorReader inner_;
  std::uint64_t length_;
};

}  // namespace

// Maps each error case to its user text from the Model table; OpenFailed also embeds the system's
// text for its error code.
std::string RawImageSourceError::description() const {
  auto model = [](std::string_view text) { return L10n::string(text, L10n::Table::model); };
  return std::visit(
      Overloaded{
          [&](const UnsupportedExtension&) {
            return model("This file type is not supported. Choose a .img, .dd or .dmg image.");
          },
          [&](const OpenFailed& failed) {
            return L10n::formatted("The image could not be opened (%@).", L10n::Table::model,
                                   {posix::errorText(failed.code)});
          },
          [&](const NotRegularFile&) {
            return model("That item is not a disk image file. Choose a single .img, .dd or .dmg file.");
          },
          [&](const EmptyFile&) { return model("That image file is empty."); },
          [&](const CompressedDiskImage&) {
            return model("This disk image is compressed. Create an uncompressed (read-only) image and try again.");
          },
          [&](const EncryptedDiskImage&) {
            return model("This disk image is encrypted. Create an unencrypted image and try again.");
          },
          [&](const MalformedDiskImage&) {
            return model("This disk image could not be read as a plain copy of a card.");
          },
          [&](const TooLarge&) { return model("That image file is too large to open."); },
          [&](const FileChanged&) {
            return model("The image file changed or was replaced. Choose it again to continue.");
          },
      },
      value());
}

// Layout as read here: "mish" at the start, the first sector at byte 8, the chunk count at byte
// 200, then 40-byte chunk records from byte 204. Each record holds a type at +0, a sector at +8, a
// sector count at +16, a stored offset at +24 and a stored length at +32. Chunk sectors are
// relative to the table's first sector.
std::expected<void, RawImageSourceError> UDIFImage::validateMish(
    ByteView table, std::uint64_t dataOffset, bool& sawCompressed,
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& rawRanges) {
  if (table.size() < 204 || !startsWith(table, "mish")) return std::unexpected(E::MalformedDiskImage{});
  const auto firstSector = be64(table, 8);
  const auto count = be32(table, 200);
  // The count is capped before the size check, so 40 × count stays bounded. Example: a count of 3
  // needs at least 204 + 120 = 324 bytes.
  if (!firstSector || !count || *count > maximumChunksPerTable ||
      table.size() < 204 + 40 * static_cast<std::uint64_t>(*count)) {
    return std::unexpected(E::MalformedDiskImage{});
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = 204 + 40 * i;
    const auto type = be32(table, at);
    const auto sector = be64(table, at + 8);
    const auto sectors = be64(table, at + 16);
    const auto storedOffset = be64(table, at + 24);
    const auto storedLength = be64(table, at + 32);
    if (!type || !sector || !sectors || !storedOffset || !storedLength) return std::unexpected(E::MalformedDiskImage{});
    // Any type not listed makes the image malformed, so an unknown chunk kind is never read as
    // raw.
    switch (*type) {
      // These types only set the flag; checking continues through every table, and classify
      // reports CompressedDiskImage after all tables pass.
      case 0x80000004:
      case 0x80000005:
      case 0x80000006:
      case 0x80000007:
      case 0x80000008:
        sawCompressed = true;
        break;
      // These types are passed over without any sector check.
      case 0x7FFFFFFE:
      case 0xFFFFFFFF:
        break;
      case 0:
      case 2: {
        // A zero-fill or ignored run has no bytes in the data fork: read straight, its sectors
        // would show whatever the fork holds there. Only empty ones are harmless.
        if (*sectors != 0) return std::unexpected(E::MalformedDiskImage{});
        break;
      }
      // A raw chunk must sit in the file exactly where its card sector lies: dataOffset + stored
      // offset must equal absolute sector × 512, and the stored length must equal sectors × 512.
      // Example: first sector 0, chunk sector 8 and 4 sectors need position 4096 and length 2048,
      // and add the range [8, 12).
      case 1: {
        std::uint64_t absolute = 0;
        std::uint64_t position = 0;
        std::uint64_t expectedOffset = 0;
        std::uint64_t expectedLength = 0;
        std::uint64_t end = 0;
        // Every add and multiply is overflow-checked, so a huge field fails as malformed instead
        // of wrapping around into a matching value.
        if (*sectors >= kSectorLimit || __builtin_add_overflow(*firstSector, *sector, &absolute) ||
            absolute >= kSectorLimit || __builtin_add_overflow(dataOffset, *storedOffset, &position) ||
            __builtin_mul_overflow(absolute, kSectorSize, &expectedOffset) || position != expectedOffset ||
            __builtin_mul_overflow(*sectors, kSectorSize, &expectedLength) || *storedLength != expectedLength ||
            __builtin_add_overflow(absolute, *sectors, &end) || end > kSectorLimit) {
          return std::unexpected(E::MalformedDiskImage{});
        }
        // Empty raw runs are accepted but add no range, so they cannot upset the later gap check.
        if (*sectors != 0) rawRanges.emplace_back(absolute, end);
        break;
      }
      default:
        return std::unexpected(E::MalformedDiskImage{});
    }
  }
  return {};
}

// Errors from read pass through unchanged; other failures are MalformedDiskImage,
// EncryptedDiskImage or CompressedDiskImage.
std::expected<std::optional<std::uint64_t>, RawImageSourceError> UDIFImage::classify(const ReadExact& read,
                                                                                     std::uint64_t fileSize) {
  // A file shorter than the trailer cannot hold one and is read as a raw image.
  if (fileSize < trailerSize) return std::optional<std::uint64_t>{};
  auto trailer = read(fileSize - trailerSize, trailerSize);
  if (!trailer) return std::unexpected(trailer.error());
  if (!startsWith(*trailer, "koly")) return std::optional<std::uint64_t>{};
  // A trailer of another version or size is still a disk image, of a layout we cannot prove
  // to be plain: reading it raw would scan compressed bytes and find nothing.
  if (be32(*trailer, 4) != 4 || be32(*trailer, 8) != 512) return std::unexpected(E::MalformedDiskImage{});

  const auto dataOffset = be64(*trailer, 24);
  const auto dataLength = be64(*trailer, 32);
  const auto listOffset = be64(*trailer, 216);
  const auto listLength = be64(*trailer, 224);
  const auto sectorCount = be64(*trailer, 492);
  if (!dataOffset || !dataLength || !listOffset || !listLength || !sectorCount) {
    return std::unexpected(E::MalformedDiskImage{});
  }
  // Both the data fork and the property list must end before the trailer begins. Example: a 10
  // 000-byte file gives a limit of 9 488, so a list at 9 000 of length 600 ends at 9 600 and is
  // refused.
  const std::uint64_t limit = fileSize - trailerSize;
  std::uint64_t listEnd = 0;
  std::uint64_t dataEnd = 0;
  if (*listLength < 1 || *listLength > maximumPropertyListBytes ||
      __builtin_add_overflow(*listOffset, *listLength, &listEnd) || listEnd > limit ||
      __builtin_add_overflow(*dataOffset, *dataLength, &dataEnd) || dataEnd > limit || *dataLength == 0) {
    return std::unexpected(E::MalformedDiskImage{});
  }

  auto listBytes = read(*listOffset, *listLength);
  if (!listBytes) return std::unexpected(listBytes.error());
  const auto list = parsePropertyList(*listBytes);
  if (!list || list->asDictionary() == nullptr) return std::unexpected(E::MalformedDiskImage{});
  // Only an explicit boolean true counts as encryption; a missing key or one of another kind does
  // not.
  if (const auto* encrypted = list->find("encrypted");
      encrypted != nullptr && encrypted->kind() == PropertyList::Kind::boolean && encrypted->asBool() == true) {
    return std::unexpected(E::EncryptedDiskImage{});
  }
  // resource-fork must be a non-empty dictionary holding a blkx array with at least one entry, or
  // the image is malformed.
  const PropertyList* resources = list->find("resource-fork");
  const auto* resourceDictionary = resources ? resources->asDictionary() : nullptr;
  const PropertyList* blkx = resourceDictionary && !resourceDictionary->empty() ? resources->find("blkx") : nullptr;
  const auto* tables = blkx ? blkx->asArray() : nullptr;
  if (tables == nullptr || tables->empty()) return std::unexpected(E::MalformedDiskImage{});

  bool sawCompressed = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rawRanges;
  // Each entry must be a dictionary whose Data is a byte blob. All tables feed the same
  // sawCompressed flag and rawRanges list.
  for (const auto& entry : *tables) {
    if (entry.asDictionary() == nullptr) return std::unexpected(E::MalformedDiskImage{});
    const PropertyList* data = entry.find("Data");
    const Bytes* table = data ? data->asData() : nullptr;
    if (table == nullptr) return std::unexpected(E::MalformedDiskImage{});
    if (auto valid = validateMish(*table, *dataOffset, sawCompressed, rawRanges); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // Compression is reported before the offset and coverage checks, so a compressed image gets the
  // more specific error.
  if (sawCompressed) return std::unexpected(E::CompressedDiskImage{});
  // ImageFileReader reads from byte 0 of the file, so the data fork has to start there.
  if (*dataOffset != 0) return std::unexpected(E::MalformedDiskImage{});

  // The raw runs must cover the card exactly, without gap or overlap, and the data fork must
  // end where they end: no sector may be left to whatever the fork holds, and no payload may
  // be silently short.
  std::sort(rawRanges.begin(), rawRanges.end());
  // Walks the sorted ranges from sector 0, and each must start where the previous one ended.
  // Example: [0,8) then [8,20) reaches 20, while [0,8) then [9,20) or [0,8) then [4,20) fails.
  std::uint64_t covered = 0;
  for (const auto& [first, end] : rawRanges) {
    if (first != covered) return std::unexpected(E::MalformedDiskImage{});
    covered = end;
  }
  // Coverage, the trailer's sector count and the data fork length must all give the same byte
  // count. covered == 0 means there is no raw sector at all.
  std::uint64_t coveredBytes = 0;
  std::uint64_t cardBytes = 0;
  if (covered == 0 || __builtin_mul_overflow(covered, kSectorSize, &coveredBytes) ||
      __builtin_mul_overflow(*sectorCount, kSectorSize, &cardBytes) || coveredBytes != *dataLength ||
      cardBytes != *dataLength) {
    return std::unexpected(E::MalformedDiskImage{});
  }
  // The data length becomes the payload length, so reads stop before the property list and the
  // trailer.
  return std::optional<std::uint64_t>{*dataLength};
}

// A function-local static, built once on the first call and shared after that.
const std::set<std::string, std::less<>>& RawImageSourceOpener::supportedExtensions() {
  static const std::set<std::string, std::less<>> extensions{"img", "dd", "dmg"};
  return extensions;
}

// Steps run in order: extension, regular-file open, size, canonical path, .dmg classification,
// then the stat identity that revalidate later requires.
std::expected<RawImageSourceOpener::Opened, RawImageSourceError> RawImageSourceOpener::open(
    const std::filesystem::path& url) {
  // Drops the leading dot and lower-cases the rest, so "Card.DMG" gives "dmg". A name without an
  // extension gives an empty string, which is refused.
  std::string extension = url.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  extension = asciiLowercased(extension);
  if (!supportedExtensions().contains(extension)) return std::unexpected(E::UnsupportedExtension{extension});

  // A FIFO or a device given an image's name is refused without waiting for a writer.
  auto file = posix::openRegularFile(AT_FDCWD, url.c_str(), O_RDONLY);
  if (!file) {
    // A refusal at the type stage means the path is not a regular file; any other refusal carries
    // its error code for display.
    if (file.error().stage == posix::RegularFileRefusal::Stage::type) return std::unexpected(E::NotRegularFile{});
    return std::unexpected(E::OpenFailed{file.error().code});
  }
  UniqueFd fd = std::move(file->fd);
  const struct stat& info = file->status;
  // A negative size is malformed and a zero size has its own error; only after both checks is the
  // size taken as unsigned.
  if (info.st_size < 0) return std::unexpected(E::MalformedDiskImage{});
  if (info.st_size == 0) return std::unexpected(E::EmptyFile{});
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  // Keeps the lexically normalised path when realpath fails; realpath's allocated result is freed
  // once it has been copied.
  std::filesystem::path canonical = url.lexically_normal();
  if (char* resolved = ::realpath(url.c_str(), nullptr)) {
    canonical = resolved;
    std::free(resolved);
  }

  RawImageSource source;
  source.url = canonical;
  source.kind = RawImageSource::Kind::rawImage;
  source.payloadLength = fileSize;
  // Only .dmg files are inspected; .img and .dd files are taken whole, with the file size as their
  // payload.
  if (extension == "dmg") {
    Bytes head(8);
    const ssize_t got = posix::retryEINTR([&] { return ::pread(fd.get(), head.data(), head.size(), 0); });
    // A file starting with "encrcdsa" is refused as encrypted before any trailer parsing; a short
    // read skips this test.
    if (got == 8 && startsWith(head, "encrcdsa")) return std::unexpected(E::EncryptedDiskImage{});
    // The lambda captures the plain descriptor number while fd keeps ownership during classify.
    const int descriptor = fd.get();
    auto classified = UDIFImage::classify(
        [descriptor](std::uint64_t offset, std::uint64_t count) { return readExact(descriptor, offset, count); },
        fileSize);
    if (!classified) return std::unexpected(classified.error());
    // A value means the disk image was validated, and its payload is the data fork length rather
    // than the file size.
    if (*classified) {
      source.kind = RawImageSource::Kind::readOnlyDiskImage;
      source.payloadLength = **classified;
    }
  }
  // These stat values must all be unchanged when revalidate runs.
  source.fileDevice = static_cast<std::uint64_t>(info.st_dev);
  source.fileInode = static_cast<std::uint64_t>(info.st_ino);
  source.fileSize = fileSize;
  source.fileModifiedNanoseconds = nanoseconds(info.st_mtim);
  source.fileChangedNanoseconds = nanoseconds(info.st_ctim);

  // The descriptor leaves UniqueFd here and goes to the reader, whose length bounds every read to
  // the payload.
  auto reader = std::make_shared<ImageFileReader>(fd.release(), source.payloadLength);
  return Opened{std::move(source), std::move(reader)};
}

// A failed fstat, a non-regular file, or any change in device, inode, size, modification time or
// status-change time gives FileChanged. The file's content is not read again.
std::expected<void, RawImageSourceError> RawImageSourceOpener::revalidate(int fd, const RawImageSource& expected) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_dev) != expected.fileDevice ||
      static_cast<std::uint64_t>(info.st_ino) != expected.fileInode ||
      static_cast<std::uint64_t>(info.st_size) != expected.fileSize ||
      nanoseconds(info.st_mtim) != expected.fileModifiedNanoseconds ||
      nanoseconds(info.st_ctim) != expected.fileChangedNanoseconds) {
    return std::unexpected(E::FileChanged{});
  }
  return {};
}

}  // namespace kestrune
