// Hostile input: mutated photos and random bytes behind valid magics must never crash,
// hang, report a size beyond what the caller allowed, or read outside the file's range.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "formats/photo_builders.hpp"
#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"
#include "support/memory_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

using testing::MemoryReader;

// Serves the bytes and checks that every read stays inside [low, high).
class BoundedReader final : public BlockReader {
 public:
  // low_ is the first offset a read may touch and high_ is one past the last.
  BoundedReader(const Bytes& data, std::uint64_t low, std::uint64_t high) : inner_(data), low_(low), high_(high) {}
  std::uint64_t length() const override { return inner_.length(); }
  // Every read is still served from the wrapped MemoryReader, so a read out of bounds only records
  // a gtest failure and the walk under test carries on.
  BlockReadResult<Bytes> read(std::uint64_t at, std::int64_t count) override {
    if (count > 0) {
      EXPECT_GE(at, low_);
      // The room left is high_ minus at, clamped to zero once at reaches high_. With high_ 1000, a
      // read of 16 at 990 fails, and any positive read at 1000 fails. Reads of zero or fewer bytes
      // are not checked.
      EXPECT_LE(static_cast<std::uint64_t>(count), high_ - std::min(high_, at)) << "read at " << at;
    }
    return inner_.read(at, count);
  }
  std::optional<int> fileDescriptor() const override { return std::nullopt; }
  std::int64_t readAlignment() const override { return 1; }

 private:
  MemoryReader inner_;
  std::uint64_t low_;
  std::uint64_t high_;
};

// Seeds are three builder-made photos, a hand-built TIFF chain, then whichever corpus files exist,
// so their count varies with the corpus folder.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out = {testing::simpleJpeg(Bytes(2000, 0x21)), testing::simplePng(), testing::simpleCr3()};

  testing::TiffBuilder tiff;
  // IFDs at 8, 60, 120, 160 and 200 are tied together by entry values and by the words put at
  // 100–104 and 240–252, giving the mutations offsets to corrupt at several depths.
  tiff.ifd(8, {{0x014A, testing::kLong, 2, 100}, {0x010F, 2, 6, 300}}, 60);
  tiff.putText(300, "SONY");
  tiff.ifd(60, {{0x0201, testing::kLong, 1, 2000}, {0x0202, testing::kLong, 1, 700}});
  tiff.put32(100, 120);
  tiff.put32(104, 160);
  tiff.ifd(120, {{0x8769, testing::kLong, 1, 200}});
  tiff.ifd(160, {{0x0111, testing::kShort, 1, 400}, {0x0117, testing::kShort, 1, 100}});
  tiff.ifd(200, {{0x0144, testing::kLong, 2, 240}, {0x0145, testing::kLong, 2, 248}});
  tiff.put32(240, 3000);
  tiff.put32(244, 3500);
  tiff.put32(248, 100);
  tiff.put32(252, 400);
  // Padding to 4000 bytes keeps the values planted at 240–252, up to 3500 + 400 = 3900, inside the
  // file.
  tiff.resize(4000);
  out.push_back(tiff.bytes());

  // Real camera headers, where present, give the mutations richer structure to break.
  const auto corpus = testing::corpusFolder();
  for (const char* name : {"exiftool-CanonRaw.cr2", "exiftool-Nikon.nef", "exiv2-Stonehenge.heic",
                           "exiv2-issue_857_poc.raf", "exiv2-issue_839_poc.rw2", "exifsamples-Canon_40D.jpg"}) {
    if (std::filesystem::exists(corpus / name)) out.push_back(testing::readFile(corpus / name));
  }
  return out;
}

// Works on its own copy, making between one and eight edits and stopping early once a cut leaves
// nothing.
Bytes mutate(Bytes data, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 8);
  for (int e = 0; e < edits && !data.empty(); ++e) {
    const std::size_t at = random() % data.size();
    switch (random() % 5) {
      case 0:  // flip a byte
        data[at] = static_cast<std::uint8_t>(random());
        break;
      case 1: {  // plant a large or boundary number
        static constexpr std::uint32_t values[] = {0, 1, 2, 7, 8, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
        const std::uint32_t v = values[random() % std::size(values)];
        for (std::size_t i = 0; i < 4 && at + i < data.size(); ++i) {
          // Each byte picks its shift independently, so the four bytes may come out little-endian,
          // big-endian or a mix of both, and the loop stops at the data's end.
          data[at + i] = static_cast<std::uint8_t>(v >> (8 * (random() % 2 ? i : 3 - i)));
        }
        break;
      }
      case 2:  // cut the file short
        // at is below the size, so this always shortens the data; an at of 0 empties it and ends
        // the edits.
        data.resize(at);
        break;
      case 3:  // plant a marker
        data[at] = 0xFF;
        break;
      default: {  // plant another file's magic on a sector start
        static const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        // Rounds down to a 512-byte boundary, so an at of 1300 plants the magic at 1024.
        const std::size_t sector = at / 512 * 512;
        for (std::size_t i = 0; i < png.size() && sector + i < data.size(); ++i) data[sector + i] = png[i];
        break;
      }
    }
  }
  return data;
}

// Keeps the magic whole even when length is shorter than it.
Bytes randomAfter(const Bytes& magic, std::size_t length, std::mt19937& random) {
  Bytes data = magic;
  while (data.size() < length) data.push_back(static_cast<std::uint8_t>(random()));
  return data;
}

void sizeEverything(const Bytes& data, std::mt19937& random) {
  if (data.empty()) return;
  // A quarter of the time the walk starts inside the data; start stays below size, so room is at
  // least 1.
  const std::uint64_t start = random() % 4 == 0 ? random() % data.size() : 0;
  const std::uint64_t room = data.size() - start;
  // A third of the time the cap is cut to between 1 and room, otherwise it is all the room left,
  // so end never passes the data.
  const std::uint64_t maxSize = random() % 3 == 0 ? 1 + random() % room : room;
  const std::uint64_t end = start + maxSize;
  const std::string label =
      "size " + std::to_string(data.size()) + " start " + std::to_string(start) + " max " + std::to_string(maxSize);

  BoundedReader jpegReader(data, start, end);
  BoundedReader pngReader(data, start, end);
  // A box with a 64-bit size has it read before the box is checked against the range.
  BoundedReader isoReader(data, start, end + 8);
  BoundedReader tiffReader(data, start, end);
  // Each family gets its own reader; a nullopt result is a refusal, which hostile input is allowed
  // to get.
  const std::optional<SizeResult> results[] = {
      Sizers::jpeg(jpegReader, start, maxSize), Sizers::png(pngReader, start, maxSize),
      Sizers::isoBmff(isoReader, start, maxSize), TIFFInspector::inspect(tiffReader, start, maxSize, "tiff")};
  for (const auto& result : results) {
    if (!result) continue;
    // Any size that is reported must lie in (0, maxSize].
    EXPECT_GT(result->size, 0u) << label;
    EXPECT_LE(result->size, maxSize) << label;
  }
}

TEST(HostileInput, MutatedPhotosAndRandomBytesAreSizedSafely) {
  // A fixed seed makes every round, and so any failure, repeat exactly.
  std::mt19937 random(0x6b657374);
  const std::vector<Bytes> photos = seeds();
  for (int round = 0; round < 1500; ++round) {
    sizeEverything(mutate(photos[static_cast<std::size_t>(round) % photos.size()], random), random);
    // Stops at the first failing round rather than piling up failures from the rounds after it.
    if (::testing::Test::HasFailure()) return;
  }

  // Random bytes behind each family's magic, so every walk gets past its first check.
  const Bytes magics[] = {{0xFF, 0xD8},
                          {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
                          testing::asciiBytes(std::string_view("\0\0\0\x20"
                                                               "ftypheic",
                                                               12)),
                          {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00},
                          {'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08},
                          {'I', 'I', 'U', 0x00, 0x08, 0x00, 0x00, 0x00}};
  for (int round = 0; round < 600; ++round) {
    const Bytes& magic = magics[static_cast<std::size_t>(round) % std::size(magics)];
    // Lengths run from 16 to 3015 bytes, always past the longest magic of 12.
    sizeEverything(randomAfter(magic, 16 + random() % 3000, random), random);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kestrune
