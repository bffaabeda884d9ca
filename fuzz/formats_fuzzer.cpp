// The sizers, the TIFF inspector and the camera-tag reader all follow offsets taken from the
// card, so each must stay inside the bytes it is given whatever those bytes say. The input is
// served from memory at an offset chosen by its first byte, so that arithmetic on a non-zero
// start is covered too; a read past the end comes back short, as a card's last block would.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/exif_reader.hpp"
#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"
#include "shared/block_reader.hpp"

namespace {

class InputReader final : public kestrune::BlockReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t length() const override { return size_; }
  kestrune::BlockReadResult<kestrune::Bytes> read(std::uint64_t at, std::int64_t count) override {
    if (count <= 0 || at >= size_) return kestrune::Bytes{};
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), size_ - at);
    return kestrune::Bytes(data_ + at, data_ + at + n);
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size < 2) return 0;
  const std::uint64_t start = data[0] % 16;
  InputReader reader(data + 1, size - 1);
  const std::uint64_t length = reader.length();
  if (start > length) return 0;
  const std::uint64_t rest = length - start;

  (void)Sizers::jpeg(reader, start, rest);
  (void)Sizers::png(reader, start, rest);
  (void)Sizers::isoBmff(reader, start, rest);
  for (const char* ext : {"tif", "cr2", "nef", "dng", "orf", "rw2", "raf"}) {
    (void)TIFFInspector::inspect(reader, start, rest, ext);
  }
  (void)ExifReader::read(reader, start, rest);
  (void)ExifReader::readTIFF(reader, start, rest, false);
  (void)ExifReader::readTIFF(reader, start, rest, true);
  return 0;
}
