// Photos made by independent tools (ImageMagick, exiftool, heif-enc, jpegtran) and real
// camera headers, sized the way the carver sizes a hit: match the signature table at the
// start, then ask the sizer of the row's family.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "formats/file_signature.hpp"
#include "formats/photo_builders.hpp"
#include "formats/sizers.hpp"
#include "formats/tiff_inspector.hpp"
#include "support/memory_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::MemoryReader;
using testing::readFile;

constexpr std::uint64_t kMaxFileSize = 256ull << 20;

std::optional<SizeResult> sizeWithRow(const FileSignature& row, BlockReader& reader, std::uint64_t start,
                                      std::uint64_t maxSize) {
  switch (row.kind) {
    case FileKind::jpeg:
      return Sizers::jpeg(reader, start, maxSize);
    case FileKind::png:
      return Sizers::png(reader, start, maxSize);
    case FileKind::isoBmff:
      return Sizers::isoBmff(reader, start, maxSize);
    case FileKind::tiffRaw:
      return TIFFInspector::inspect(reader, start, maxSize, row.ext);
  }
  return std::nullopt;
}

struct Sized {
  std::string ext;  // the row's extension, refined where the sizer refines it
  std::optional<SizeResult> result;
};

// Matches the table at `start` of `source` and sizes the hit; no row gives ext "".
Sized sizeHit(const Bytes& source, std::uint64_t start = 0) {
  const FileSignature* row = Signatures::firstMatch(source, static_cast<std::size_t>(start));
  if (row == nullptr) return {};
  MemoryReader reader(source);
  const std::uint64_t maxSize = std::min<std::uint64_t>(source.size() - start, kMaxFileSize);
  auto result = sizeWithRow(*row, reader, start, maxSize);
  std::string ext(row->ext);
  if (result && result->refinedExt) ext = *result->refinedExt;
  return {ext, std::move(result)};
}

// Makes the tool-made photos once for the whole suite.
class ToolPhotos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TempDir>();
    const fs::path script = fs::path(KESTRUNE_SOURCE_DIR) / "tests" / "fixtures" / "make" / "photos.sh";
    const std::string command = "sh '" + script.string() + "' '" + folder_->path().string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static void TearDownTestSuite() { folder_.reset(); }

  void SetUp() override {
    if (exitCode_ == 77) GTEST_SKIP() << "a fixture tool is missing (ImageMagick, exiftool, heif-enc or jpegtran)";
    ASSERT_EQ(exitCode_, 0) << "photos.sh failed";
  }

  static Bytes photo(const char* name) { return readFile(folder_->path() / name); }

  static inline std::unique_ptr<testing::TempDir> folder_;
  static inline int exitCode_ = -1;
};

TEST_F(ToolPhotos, JpegPngAndHeicAreSizedToTheByte) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {{"baseline.jpg", "jpg"},       {"progressive.jpg", "jpg"}, {"restart.jpg", "jpg"},
                        {"exif-thumbnail.jpg", "jpg"}, {"image.png", "png"},       {"photo.heic", "heic"}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const Bytes file = photo(c.name);
    ASSERT_GT(file.size(), 1000u) << c.name;
    const Sized sized = sizeHit(file);
    EXPECT_EQ(sized.ext, c.ext) << c.name;
    ASSERT_TRUE(sized.result) << c.name;
    EXPECT_EQ(sized.result->size, file.size()) << c.name;
    EXPECT_TRUE(sized.result->structuralClean) << c.name;

    // The same file on a card, at a sector start and followed by unrelated bytes.
    Bytes card(4096, 0);
    card.insert(card.end(), file.begin(), file.end());
    for (int i = 0; i < 20000; ++i) card.push_back(static_cast<std::uint8_t>(random()));
    const Sized onCard = sizeHit(card, 4096);
    ASSERT_TRUE(onCard.result) << c.name;
    EXPECT_EQ(onCard.result->size, file.size()) << c.name;
  }
}

TEST_F(ToolPhotos, ExifThumbnailJpegReallyHoldsAnInnerJpegInItsFirstSegment) {
  // Guards the fixture itself: the outer size only proves something if the inner image exists.
  const Bytes file = photo("exif-thumbnail.jpg");
  ASSERT_GT(file.size(), 12u);
  EXPECT_EQ(file[3], 0xE1);  // Exif APP1 comes first
  const Bytes innerStart = {0xFF, 0xD8, 0xFF};
  const auto inner = std::search(file.begin() + 3, file.end(), innerStart.begin(), innerStart.end());
  ASSERT_NE(inner, file.end());
  const std::size_t segmentEnd = 4 + ((std::size_t{file[4]} << 8) | file[5]);
  EXPECT_LT(static_cast<std::size_t>(inner - file.begin()), segmentEnd);
}

TEST_F(ToolPhotos, TiffFamilyFilesAreSizedToTheirFurthestStructure) {
  struct Case {
    const char* name;
    std::string_view rowExt;  // the extension of the signature row that matched
    const char* ext;
    bool fallback;
  };
  const Case cases[] = {{"tiff-le.tif", "tiff", "tiff", false},
                        {"tiff-be.tif", "tiff", "tiff", false},
                        {"nikon.tif", "tiff", "nef", false},
                        {"patched.orf", "orf", "orf", false},
                        {"patched.rw2", "rw2", "rw2", true}};
  for (const Case& c : cases) {
    const Bytes file = photo(c.name);
    MemoryReader reader(file);
    const auto result = TIFFInspector::inspect(reader, 0, file.size(), c.rowExt);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->refinedExt, c.ext) << c.name;
    EXPECT_EQ(result->needsFallback, c.fallback) << c.name;
    EXPECT_EQ(result->structuralClean, !c.fallback) << c.name;
    // The writers put the pixel data and the directory last, so the furthest structure is
    // the end of the file.
    EXPECT_EQ(result->size, file.size()) << c.name;
  }
}

TEST_F(ToolPhotos, FujifilmHeaderIsSizedFromItsDirectoryAndItsEmbeddedJpegOnItsOwn) {
  const Bytes raf = photo("embedded.raf");
  const Sized sized = sizeHit(raf);
  EXPECT_EQ(sized.ext, "raf");
  ASSERT_TRUE(sized.result);
  EXPECT_EQ(sized.result->size, raf.size());
  EXPECT_TRUE(sized.result->structuralClean);
  const Sized embedded = sizeHit(raf, 256);
  ASSERT_TRUE(embedded.result);
  EXPECT_EQ(embedded.ext, "jpg");
  EXPECT_EQ(embedded.result->size, raf.size() - 256);
}

TEST(HandMadePhotos, CardImageOfSeveralFilesIsSizedFileByFile) {
  // Files the tools cannot make: Olympus and Panasonic headers with the directory at 8,
  // and a Canon CR3 box layout.
  testing::TiffBuilder orf(false, 0x4F52);
  orf.putText(100, "OLYMPUS IMAGING CORP.");
  orf.ifd(8, {{0x010F, 2, 22, 100}, {0x0111, testing::kLong, 1, 200}, {0x0117, testing::kLong, 1, 800}});
  orf.resize(1000);
  testing::TiffBuilder rw2(false, 0x0055, 0x18);
  rw2.putText(100, "Panasonic");
  rw2.ifd(0x18, {{0x010F, 2, 10, 100}});
  rw2.resize(1500);

  struct Placed {
    Bytes file;
    const char* ext;
    std::uint64_t size;  // expected size
    bool fallback;
  };
  const Placed files[] = {
      {orf.bytes(), "orf", 1000, false},
      {testing::simpleCr3(), "cr3", testing::simpleCr3().size(), false},
      {rw2.bytes(), "rw2", 110, true},  // up to the end of the make text
      {testing::simpleJpeg(Bytes(3000, 0x42)), "jpg", testing::simpleJpeg(Bytes(3000, 0x42)).size(), false},
      {testing::simplePng(), "png", testing::simplePng().size(), false},
  };
  Bytes card;
  std::vector<std::uint64_t> starts;
  for (const Placed& p : files) {
    starts.push_back(card.size());
    card.insert(card.end(), p.file.begin(), p.file.end());
    card.resize((card.size() + 511) / 512 * 512 + 512, 0);
  }
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const Sized sized = sizeHit(card, starts[i]);
    ASSERT_TRUE(sized.result) << files[i].ext;
    EXPECT_EQ(sized.ext, files[i].ext);
    EXPECT_EQ(sized.result->size, files[i].size) << files[i].ext;
    EXPECT_EQ(sized.result->needsFallback, files[i].fallback) << files[i].ext;
  }
}

class CameraSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(testing::corpusFolder())) GTEST_SKIP() << "no sample photos on this machine";
  }
  static std::optional<Bytes> sample(const char* name) {
    const fs::path path = testing::corpusFolder() / name;
    if (!fs::exists(path)) return std::nullopt;
    return readFile(path);
  }
};

TEST_F(CameraSamples, RealHeadersAreRecognisedAndSized) {
  struct Case {
    const char* name;
    const char* ext;
    bool sized;
    bool toTheByte;
  };
  const Case cases[] = {
      {"exifsamples-Canon_40D.jpg", "jpg", true, true},
      {"exifsamples-Nikon_D70.jpg", "jpg", true, true},
      {"exifsamples-Olympus_C8080WZ.jpg", "jpg", true, true},
      {"exifsamples-Fujifilm_FinePix_E500.jpg", "jpg", true, true},
      {"exifsamples-landscape_6.jpg", "jpg", true, true},
      {"exiftool-PNG.png", "png", true, true},
      {"exiv2-Stonehenge.heic", "heic", true, true},
      {"exiv2-heic.heic", "heic", true, true},
      {"exiftool-CanonRaw.cr3", "cr3", true, true},
      {"exiftool-CanonRaw.cr2", "cr2", true, false},
      {"exiftool-Nikon.nef", "nef", true, false},
      {"exiftool-ExifTool.tif", "tiff", true, false},
      // Panasonic's strip offset is 0xFFFFFFFF: the directories are walked, and the raw data
      // from RawDataOffset on is left to the search.
      {"exiftool-Panasonic.rw2", "rw2", true, false},
      // The header's directory accounts for every byte of the sample.
      {"exiftool-FujiFilm.raf", "raf", true, true},
  };
  for (const Case& c : cases) {
    const auto file = sample(c.name);
    if (!file) continue;
    const Sized sized = sizeHit(*file);
    EXPECT_EQ(sized.ext, c.ext) << c.name;
    EXPECT_EQ(sized.result.has_value(), c.sized) << c.name;
    if (!sized.result) continue;
    EXPECT_LE(sized.result->size, file->size()) << c.name;
    if (c.toTheByte) {
      EXPECT_EQ(sized.result->size, file->size()) << c.name;
    }
  }
}

TEST_F(CameraSamples, HostileFilesGiveNoCrashAndNoSizeBeyondTheirBytes) {
  for (const char* name : {"exiv2-issue_857_poc.raf", "exiv2-issue_839_poc.rw2", "exifsamples-corrupted.jpg"}) {
    const auto file = sample(name);
    if (!file) continue;
    MemoryReader reader(*file);
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{12}}) {
      const std::uint64_t maxSize = file->size() - start;
      for (const auto& result :
           {Sizers::jpeg(reader, start, maxSize), Sizers::png(reader, start, maxSize),
            Sizers::isoBmff(reader, start, maxSize), TIFFInspector::inspect(reader, start, maxSize, "tiff")}) {
        if (result) {
          EXPECT_LE(result->size, maxSize) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
