// A read-only disk image is a user's file: its trailer, its property list and the block tables
// inside that decide which bytes are the card. The first input byte chooses how the rest is
// used: as a whole image file, or (to get past the property list more often) as block tables
// and trailer fields that are wrapped here into a well-formed image around them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "disk/raw_image_source_opener.hpp"
#include "platform/property_list.hpp"

namespace {

using kestrune::Bytes;
using kestrune::ByteView;

std::expected<Bytes, kestrune::RawImageSourceError> readFrom(ByteView file, std::uint64_t offset, std::uint64_t count) {
  if (offset > file.size() || count > file.size() - offset)
    return std::unexpected(kestrune::RawImageSourceError::MalformedDiskImage{});
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

void put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

std::uint64_t take64(ByteView& rest) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    value = (value << 8) | rest.front();
    rest = rest.subspan(1);
  }
  return value;
}

void classify(ByteView file) {
  (void)kestrune::UDIFImage::classify(
      [file](std::uint64_t offset, std::uint64_t count) { return readFrom(file, offset, count); }, file.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size < 1) return 0;
  ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    classify(rest);
    return 0;
  }

  // Structured: sector count and trailer fields, then block tables separated by "|||".
  const std::uint64_t sectors = take64(rest) % 64;
  const std::uint64_t dataOffset = take64(rest) % 4096;
  const std::uint64_t dataLength = take64(rest) % 65536;
  PropertyList::Array blkx;
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::size_t at = 0;
  while (at <= text.size() && blkx.size() < 16) {
    const std::size_t end = std::min(text.find("|||", at), text.size());
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
    blkx.push_back(PropertyList::dictionary({{"Data", PropertyList::data(Bytes(begin, begin + (end - at)))}}));
    at = end + 3;
  }
  const std::string list = serializeXml(PropertyList::dictionary(
      {{"resource-fork", PropertyList::dictionary({{"blkx", PropertyList::array(std::move(blkx))}})}}));
  Bytes file(static_cast<std::size_t>(sectors * 512), 0);
  const std::uint64_t listOffset = file.size();
  file.insert(file.end(), list.begin(), list.end());
  Bytes trailer(512, 0);
  std::memcpy(trailer.data(), "koly", 4);
  trailer[7] = 4;
  trailer[10] = 2;
  put64(trailer, 24, dataOffset);
  put64(trailer, 32, dataLength);
  put64(trailer, 216, listOffset);
  put64(trailer, 224, list.size());
  put64(trailer, 492, sectors);
  file.insert(file.end(), trailer.begin(), trailer.end());
  classify(file);
  return 0;
}
