// A camera photo cut off, the rest of its sectors overwritten by the photos written after it:
// each later photo must come back at its own offset and size, and the remnant as a partial
// file. The photos are made by independent tools; the cut points of the JPEGs are chosen
// from the segments of the tool-made files, those of the photos sized by their boxes or
// directories are every sector boundary of their headers. Real camera files, where the
// sample folder is present, are cut the same way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "carving/carver.hpp"
#include "carving/carving_fixtures.hpp"
#include "carving/heif_items.hpp"
#include "formats/sizers.hpp"
#include "support/memory_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_scan.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::Carved;
using ::testing::ElementsAreArray;

constexpr std::size_t kSector = 512;

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One marker segment before the first scan: `at` is its 0xFF, `end` lies past its payload.
struct Segment {
  std::uint8_t code = 0;
  std::size_t at = 0;
  std::size_t end = 0;
};

// The test's own reading of a well-formed header, up to the start-of-scan.
std::vector<Segment> headerSegments(const Bytes& jpeg) {
  std::vector<Segment> out;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    out.push_back({jpeg[at + 1], at, at + 2 + length});
    at += 2 + length;
  }
  return out;
}

// The sector boundaries that fall inside the payload of a segment of `code`.
std::vector<std::size_t> boundariesInside(const Bytes& jpeg, std::uint8_t code) {
  std::vector<std::size_t> out;
  for (const Segment& segment : headerSegments(jpeg)) {
    if (segment.code != code) continue;
    for (std::size_t b = (segment.at + 4) / kSector * kSector + kSector; b < segment.end; b += kSector) {
      out.push_back(b);
    }
  }
  return out;
}

// `heic` as heif-enc writes it, its last item (the thumbnail) named an item of `type` (a JPEG
// preview, an Exif block) of `length` bytes at `at` from the file's start, as a camera names
// its own; empty when the file is not laid out that way.
Bytes withItem(Bytes heic, const char* type, std::uint64_t at, std::uint64_t length) {
  const std::vector<testing::HeifItem> items = testing::heifItems(heic);
  if (items.empty() || !testing::nameItem(heic, items.back(), type, at, length)) return {};
  return heic;
}

// Where a camera's HIF keeps its items: its header boxes in the first 4 KiB, then an XMP
// packet, the Exif block, a 4 KiB JPEG preview and the image.
constexpr std::size_t kXmpAt = 4096;
constexpr std::size_t kExifAt = 61440;
constexpr std::size_t kPreviewAt = 102400;
constexpr std::size_t kImageAt = 106496;
// The preview item holds the preview, 0xFF fill up to here and then bytes the camera left over.
constexpr std::size_t kPreviewFilledTo = 1792;

// The items of `tool` (heif-enc's image and thumbnail, exiftool's Exif and XMP) laid out as a
// camera lays out its HIF, the thumbnail named a JPEG preview and replaced by `preview`; the
// XMP packet padded with spaces, the Exif block with zeros. With `exifHeaderOnSector` the Exif
// item begins a little earlier, so that its TIFF header starts the sector at 61,440. Empty
// when `tool` is not laid out as those tools write it.
Bytes cameraHif(const Bytes& tool, const Bytes& preview, bool exifHeaderOnSector = false) {
  const std::vector<testing::HeifItem> items = testing::heifItems(tool);
  const auto item = [&items](const char* type, int nth) -> const testing::HeifItem* {
    for (const testing::HeifItem& it : items) {
      if (it.type == type && nth-- == 0) return &it;
    }
    return nullptr;
  };
  const testing::HeifItem* image = item("hvc1", 0);
  const testing::HeifItem* thumbnail = item("hvc1", 1);
  const testing::HeifItem* exif = item("Exif", 0);
  const testing::HeifItem* xmp = item("mime", 0);
  const std::vector<testing::Box> top = testing::boxesIn(tool, 0, tool.size());
  if (image == nullptr || thumbnail == nullptr || exif == nullptr || xmp == nullptr || top.size() < 2 ||
      top[0].type != "ftyp" || top[1].type != "meta" || top[1].end + 16 > kXmpAt ||
      preview.size() > kPreviewFilledTo) {
    return {};
  }
  Bytes file(tool.begin(), tool.begin() + static_cast<std::ptrdiff_t>(top[1].end));
  const Bytes imageData = testing::itemData(tool, *image);
  const Bytes exifData = testing::itemData(tool, *exif);
  const Bytes xmpData = testing::itemData(tool, *xmp);
  if (imageData.empty() || exifData.empty() || xmpData.empty() || exifData.size() > kPreviewAt - kExifAt ||
      xmpData.size() > kExifAt - kXmpAt) {
    return {};
  }
  // The Exif block opens with the distance from its end to its TIFF header.
  const std::size_t exifAt = exifHeaderOnSector ? kExifAt - 4 - testing::readBig(exifData, 0, 4) : kExifAt;
  if (!testing::nameItem(file, *xmp, nullptr, kXmpAt, exifAt - kXmpAt) ||
      !testing::nameItem(file, *exif, nullptr, exifAt, kPreviewAt - exifAt) ||
      !testing::nameItem(file, *thumbnail, "jpeg", kPreviewAt, kImageAt - kPreviewAt) ||
      !testing::nameItem(file, *image, nullptr, kImageAt, imageData.size())) {
    return {};
  }
  // A free box up to the media data box, whose contents begin at 4 KiB.
  const std::size_t mdatAt = kXmpAt - 8;
  const std::size_t size = kImageAt + imageData.size();
  testing::putBE32(file, static_cast<std::uint32_t>(mdatAt - file.size()));
  file.insert(file.end(), {'f', 'r', 'e', 'e'});
  file.resize(mdatAt, 0);
  testing::putBE32(file, static_cast<std::uint32_t>(size - mdatAt));
  file.insert(file.end(), {'m', 'd', 'a', 't'});
  file.insert(file.end(), xmpData.begin(), xmpData.end());
  file.resize(exifAt, ' ');
  file.insert(file.end(), exifData.begin(), exifData.end());
  file.resize(kPreviewAt, 0);
  file.insert(file.end(), preview.begin(), preview.end());
  file.resize(kPreviewAt + kPreviewFilledTo, 0xFF);
  for (std::size_t i = 0; file.size() < kImageAt; ++i) file.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  file.insert(file.end(), imageData.begin(), imageData.end());
  return file;
}

class CutJpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing::TempDir>();
    const fs::path script = fs::path(KESTRUNE_SOURCE_DIR) / "tests" / "fixtures" / "make" / "cut_photos.sh";
    exitCode_ = run("sh " + quoted(script) + " " + quoted(folder_->path()) + " >/dev/null 2>&1");
  }
  static void TearDownTestSuite() { folder_.reset(); }

  void SetUp() override {
    if (exitCode_ == 77) GTEST_SKIP() << "a fixture tool is missing (ImageMagick, exiftool or heif-enc)";
    ASSERT_EQ(exitCode_, 0) << "cut_photos.sh failed";
  }

  static Bytes photo(const std::string& name) { return testing::readFile(folder_->path() / name); }
  static Bytes cameraLayout(bool exifHeaderOnSector = false);

  // plain.jpg with a comment segment long enough that a sector boundary falls in the middle
  // of its first segment of `code`; exiftool writes the comment before the tables.
  static Bytes plainWithBoundaryInside(std::uint8_t code) {
    const Bytes plain = photo("plain.jpg");
    for (const Segment& segment : headerSegments(plain)) {
      if (segment.code != code) continue;
      const std::size_t middle = (segment.at + 4 + segment.end) / 2;
      // The comment segment adds its marker and length to its text.
      const std::size_t shift = kSector * (middle / kSector + 1) - middle;
      const std::size_t text = shift > 4 ? shift - 4 : shift + kSector - 4;
      const fs::path out = folder_->path() / ("plain-" + std::to_string(code) + ".jpg");
      if (run("cp " + quoted(folder_->path() / "plain.jpg") + " " + quoted(out)) != 0) return {};
      if (run("exiftool -q -overwrite_original '-Comment=" + std::string(text, 'c') + "' " + quoted(out) +
              " >/dev/null 2>&1") != 0) {
        return {};
      }
      return testing::readFile(out);
    }
    return {};
  }

  // The first `cut` bytes of `remnant`, then every follower on the next sector boundary,
  // carved with the application's options. `expected` receives what a sound carver finds.
  static std::vector<Carved> carveAfterCut(const Bytes& remnant, std::size_t cut, std::vector<Carved>& expected) {
    struct Follower {
      const char* name;
      const char* ext;
    };
    static const Follower followers[] = {
        {"next.jpg", "jpg"}, {"next.png", "png"}, {"next.heic", "heic"}, {"next.tif", "nef"}};
    Bytes card(remnant.begin(), remnant.begin() + static_cast<std::ptrdiff_t>(cut));
    expected = {Carved{1, "jpg", 0, cut, false}};
    std::int64_t index = 2;
    for (const Follower& follower : followers) {
      card.resize((card.size() + kSector - 1) / kSector * kSector, 0);
      const Bytes file = photo(follower.name);
      expected.push_back(Carved{index++, follower.ext, card.size(), file.size(), true});
      card.insert(card.end(), file.begin(), file.end());
    }
    // The card runs on past the whole photo's end, as a reused card does: a header that still
    // claims the whole photo then has room for its claim.
    card.resize(std::max(card.size(), remnant.size()) + 4096, 0);

    testing::ScanLog log;
    auto carver =
        Carver::make(std::make_shared<testing::MemoryReader>(card), testing::applicationOptions(), [] { return true; });
    const auto scanned = carver->scan(0, 1, log.progressCallback(), log.foundCallback());
    EXPECT_TRUE(scanned.has_value());
    return testing::carved(log.files);
  }

  static inline std::unique_ptr<testing::TempDir> folder_;
  static inline int exitCode_ = -1;
};

TEST_F(CutJpeg, PhotosAfterAHeaderCutShortAreFoundWholeAndTheRemnantIsPartial) {
  const Bytes camera = photo("camera.jpg");
  const std::vector<std::size_t> inExif = boundariesInside(camera, 0xE1);
  ASSERT_GE(inExif.size(), 8u) << "the Exif segment of camera.jpg is too short for the cuts";
  ASSERT_EQ(inExif[7], 4096u);

  struct Cut {
    std::string name;
    Bytes remnant;
    std::size_t at = 0;
  };
  std::vector<Cut> cuts = {
      {"first 4 KiB, inside the Exif segment", camera, 4096},
      {"first sector, inside the Exif segment", camera, inExif.front()},
      // Its length then runs only a little way into the next photo, into its header.
      {"last sector boundary inside the Exif segment", camera, inExif.back()},
  };
  for (const std::uint8_t code : {std::uint8_t{0xDB}, std::uint8_t{0xC4}}) {
    const Bytes plain = plainWithBoundaryInside(code);
    ASSERT_FALSE(plain.empty()) << "could not give plain.jpg a comment";
    const std::vector<std::size_t> inside = boundariesInside(plain, code);
    ASSERT_FALSE(inside.empty()) << "no sector boundary inside segment " << int{code};
    cuts.push_back({code == 0xDB ? "inside a quantisation table" : "inside a Huffman table", plain, inside.front()});
  }

  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(cut.remnant, cut.at, expected);
    EXPECT_THAT(found, ElementsAreArray(expected));
  }
}

TEST_F(CutJpeg, ExifThumbnailOnASectorBoundaryKeepsTheWholePhotoOneCleanFile) {
  const Bytes whole = photo("aligned-thumbnail.jpg");
  // Guards the fixture: a whole JPEG starts on a sector boundary inside the Exif segment.
  bool thumbnailOnBoundary = false;
  for (const std::size_t b : boundariesInside(whole, 0xE1)) {
    thumbnailOnBoundary = thumbnailOnBoundary || (whole[b] == 0xFF && whole[b + 1] == 0xD8 && whole[b + 2] == 0xFF);
  }
  ASSERT_TRUE(thumbnailOnBoundary);

  testing::MemoryReader reader(whole);
  const auto sized = Sizers::jpeg(reader, 0, whole.size());
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->size, whole.size());
  EXPECT_TRUE(sized->structuralClean);

  std::vector<Carved> expected;
  const std::vector<Carved> found = carveAfterCut(whole, whole.size(), expected);
  expected.front().size = whole.size();
  expected.front().clean = true;
  EXPECT_THAT(found, ElementsAreArray(expected));
}

// The remnant's extension depends on how much of its header is left, so only its place,
// size and state are compared.
void expectCutAndFollowers(std::vector<Carved> found, std::vector<Carved> expected) {
  if (!found.empty()) expected.front().ext = found.front().ext;
  EXPECT_THAT(found, ElementsAreArray(expected));
}

TEST_F(CutJpeg, PhotosAfterAPhotoSizedByItsStructureCutShortAreFoundWhole) {
  struct Cut {
    std::string name;
    Bytes remnant;
    std::size_t at = 0;
  };
  std::vector<Cut> cuts;
  // Inside the boxes that describe the photo, and on into its media data.
  const Bytes heic = photo("camera.heic");
  for (std::size_t at = kSector; at <= 8192; at += kSector) {
    cuts.push_back({"camera.heic cut at " + std::to_string(at), heic, at});
  }
  // The directory and its values lie in the first sectors, the strips after them.
  const Bytes strips = photo("strips.tif");
  for (const std::size_t at : {std::size_t{1536}, std::size_t{4096}, std::size_t{65536}}) {
    cuts.push_back({"strips.tif cut at " + std::to_string(at), strips, at});
  }
  // Its tiles removed: the directory still points at them, up to 192 KiB ahead.
  cuts.push_back({"tiled.dng without its tiles", photo("tiled.dng"), kSector});

  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(cut.remnant, cut.at, expected);
    expectCutAndFollowers(found, expected);
  }
}

TEST_F(CutJpeg, WholePhotosSizedByTheirStructureStayOneCleanFile) {
  struct Whole {
    const char* name;
    const char* ext;
  };
  // Guards the fixture: the HEIC's Exif thumbnail starts on a sector boundary.
  const Bytes aligned = photo("aligned-thumbnail.heic");
  bool thumbnailOnBoundary = false;
  for (std::size_t b = kSector; b + 3 <= aligned.size(); b += kSector) {
    thumbnailOnBoundary =
        thumbnailOnBoundary || (aligned[b] == 0xFF && aligned[b + 1] == 0xD8 && aligned[b + 2] == 0xFF);
  }
  ASSERT_TRUE(thumbnailOnBoundary);

  for (const Whole& whole : {Whole{"camera.heic", "heic"}, Whole{"aligned-thumbnail.heic", "heic"},
                             Whole{"strips.tif", "nef"}, Whole{"tiled.dng", "dng"}, Whole{"next.heic", "heic"}}) {
    SCOPED_TRACE(whole.name);
    const Bytes file = photo(whole.name);
    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(file, file.size(), expected);
    expected.front() = Carved{1, whole.ext, 0, file.size(), true};
    EXPECT_THAT(found, ElementsAreArray(expected));
  }
}

// A camera's item table names its previews and its Exif block at places past the first
// sectors: a photo written there after a cut, shorter than the preview named or ending
// before the Exif block's end, is not the file's own.
TEST_F(CutJpeg, APhotoWrittenWhereACutHeicNamesAnItemIsFoundWhole) {
  const Bytes heic = photo("previewed.heic");
  const Bytes next = photo("next.jpg");
  struct Named {
    const char* type;
    std::size_t at = 0;
    std::size_t length = 0;
    std::size_t cut = 0;
  };
  for (const Named named : {Named{"jpeg", 4096, 57344, 4096}, Named{"jpeg", 61440, 40960, 61440},
                            Named{"Exif", 61440, 40960, 65536}, Named{"Exif", 4096, 57344, 8192}}) {
    SCOPED_TRACE(std::string(named.type) + " item at " + std::to_string(named.at) + ", cut at " +
                 std::to_string(named.cut));
    ASSERT_GT(heic.size(), named.at + named.length) << "previewed.heic is too short to name the item in";
    ASSERT_LT(named.cut + next.size(), named.at + named.length);
    const Bytes remnant = withItem(heic, named.type, named.at, named.length);
    ASSERT_FALSE(remnant.empty()) << "previewed.heic is not laid out as heif-enc writes it";
    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(remnant, named.cut, expected);
    expectCutAndFollowers(found, expected);
  }
}

TEST_F(CutJpeg, AWholeHeicKeepsTheJpegPreviewItsItemTableNames) {
  const Bytes preview = photo("plain.jpg");
  constexpr std::size_t at = 4096;
  // Named at its own length, and padded with zeros to the maker's 4 KiB alignment.
  for (const std::size_t length : {preview.size(), (preview.size() + 4095) / 4096 * 4096}) {
    SCOPED_TRACE("a preview of " + std::to_string(preview.size()) + " bytes named as " + std::to_string(length));
    Bytes heic = photo("previewed.heic");
    ASSERT_GT(heic.size(), at + length);
    std::fill_n(heic.begin() + at, static_cast<std::ptrdiff_t>(length), std::uint8_t{0});
    std::copy(preview.begin(), preview.end(), heic.begin() + at);
    const Bytes file = withItem(heic, "jpeg", at, length);
    ASSERT_FALSE(file.empty()) << "previewed.heic is not laid out as heif-enc writes it";
    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(file, file.size(), expected);
    expected.front() = Carved{1, "heic", 0, file.size(), true};
    EXPECT_THAT(found, ElementsAreArray(expected));
  }
}

// A camera's HIF as the tests lay it out; empty when the tools wrote something else.
Bytes CutJpeg::cameraLayout(bool exifHeaderOnSector) {
  return cameraHif(photo("hif-items.heic"), photo("preview.jpg"), exifHeaderOnSector);
}

// Its preview item holds the preview, 0xFF fill and other bytes the camera left over there:
// the file is still whole, since the image item right after the preview holds an image. The
// Exif block's own TIFF header on a sector start is no other file either.
TEST_F(CutJpeg, AWholeCameraHifWithLeftOversInItsPreviewItemIsOneCleanFile) {
  const Bytes preview = photo("preview.jpg");
  for (const bool exifHeaderOnSector : {false, true}) {
    SCOPED_TRACE(exifHeaderOnSector ? "the Exif block's TIFF header on a sector start" : "as a camera lays it out");
    const Bytes file = cameraLayout(exifHeaderOnSector);
    ASSERT_FALSE(file.empty()) << "hif-items.heic is not laid out as heif-enc and exiftool write it";
    ASSERT_TRUE(std::equal(preview.begin(), preview.end(), file.begin() + kPreviewAt));
    ASSERT_EQ(file[kPreviewAt + kPreviewFilledTo - 1], 0xFF);
    ASSERT_NE(file[kPreviewAt + kPreviewFilledTo], 0xFF);
    ASSERT_EQ(exifHeaderOnSector, file[kExifAt] == 'M' || file[kExifAt] == 'I');

    testing::MemoryReader reader(file);
    const auto sized = Sizers::isoBmff(reader, 0, file.size());
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->size, file.size());
    EXPECT_TRUE(sized->structuralClean);

    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(file, file.size(), expected);
    expected.front() = Carved{1, "heic", 0, file.size(), true};
    EXPECT_THAT(found, ElementsAreArray(expected));
  }
}

// Cut off inside its items, the photos written after the cut are found whole. Cut off right
// after the preview, the image item no longer holds an image: the preview is no longer
// known to be the file's own, and comes out on its own.
TEST_F(CutJpeg, PhotosAfterACameraHifCutShortAreFoundWhole) {
  const Bytes file = cameraLayout();
  ASSERT_FALSE(file.empty()) << "hif-items.heic is not laid out as heif-enc and exiftool write it";
  for (const std::size_t cut : {std::size_t{4096}, std::size_t{16384}, std::size_t{65536}, kPreviewAt, kImageAt}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<Carved> expected;
    const std::vector<Carved> found = carveAfterCut(file, cut, expected);
    if (cut == kImageAt) {
      expected.front().size = kPreviewAt;
      expected.insert(expected.begin() + 1, Carved{2, "jpg", kPreviewAt, photo("preview.jpg").size(), true});
      for (std::size_t i = 2; i < expected.size(); ++i) expected[i].index = static_cast<std::int64_t>(i + 1);
    }
    expectCutAndFollowers(found, expected);
  }
}

// A HIF cut off, and a JPEG written from the cut on into where its XMP packet or its Exif
// block was, zeros after it to that item's end and the rest of the HIF left as it was: an XMP
// packet never holds a photo, and an Exif block only the thumbnail it names itself.
TEST_F(CutJpeg, AJpegWrittenIntoTheXmpOrExifItemOfACutHifIsFoundWhole) {
  const Bytes file = cameraLayout();
  ASSERT_FALSE(file.empty()) << "hif-items.heic is not laid out as heif-enc and exiftool write it";
  const std::size_t preview = photo("preview.jpg").size();
  struct Written {
    std::size_t cut;
    std::size_t itemEnd;
    const char* name;
  };
  for (const Written w : {Written{16384, kExifAt, "plain.jpg"}, Written{16384, kExifAt, "next.jpg"},
                          Written{65536, kPreviewAt, "plain.jpg"}, Written{65536, kPreviewAt, "next.jpg"}}) {
    SCOPED_TRACE(std::string(w.name) + " written at " + std::to_string(w.cut));
    const Bytes jpeg = photo(w.name);
    ASSERT_LT(w.cut + jpeg.size(), w.itemEnd);
    Bytes card = file;
    std::fill(card.begin() + static_cast<std::ptrdiff_t>(w.cut), card.begin() + static_cast<std::ptrdiff_t>(w.itemEnd),
              std::uint8_t{0});
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + static_cast<std::ptrdiff_t>(w.cut));
    card.resize(card.size() + 4096, 0);

    testing::ScanLog log;
    auto carver =
        Carver::make(std::make_shared<testing::MemoryReader>(card), testing::applicationOptions(), [] { return true; });
    ASSERT_TRUE(carver->scan(0, 1, log.progressCallback(), log.foundCallback()).has_value());
    // The preview, its file's header gone, is a photo of its own.
    expectCutAndFollowers(testing::carved(log.files), {Carved{1, "heic", 0, w.cut, false},
                                                       Carved{2, "jpg", w.cut, jpeg.size(), true},
                                                       Carved{3, "jpg", kPreviewAt, preview, true}});
  }
}

// The same HIF written to a FAT card and deleted: the listing still says where it lies and
// how long it is, and it comes back whole, its preview inside it.
TEST_F(CutJpeg, ADeletedCameraHifOnAFatCardComesBackWhole) {
  if (run("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v mdel >/dev/null") != 0) {
    GTEST_SKIP() << "mkfs.fat or mtools missing";
  }
  const Bytes file = cameraLayout();
  ASSERT_FALSE(file.empty()) << "hif-items.heic is not laid out as heif-enc and exiftool write it";
  const fs::path card = folder_->path() / "hif-card";
  fs::create_directories(card);
  {
    std::ofstream out(card / "DSC00001.HIF", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  const fs::path image = card / "card.img";
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  ASSERT_EQ(run("mkfs.fat -F 16 -s 8 -C " + quoted(image) + " 32768 >/dev/null 2>&1"), 0);
  ASSERT_EQ(run(mtools + "mcopy -i " + quoted(image) + " " + quoted(card / "DSC00001.HIF") + " " +
                quoted(folder_->path() / "next.jpg") + " ::/ >/dev/null 2>&1"),
            0);
  ASSERT_EQ(run(mtools + "mdel -i " + quoted(image) + " ::/DSC00001.HIF >/dev/null 2>&1"), 0);

  const Bytes volume = testing::readFile(image);
  const auto header = std::search(volume.begin(), volume.end(), file.begin(), file.begin() + 4096);
  ASSERT_NE(header, volume.end());
  const auto at = static_cast<std::uint64_t>(header - volume.begin());

  const auto scanned = testing::scanWholeDevice(std::make_shared<testing::MemoryReader>(volume));
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  const std::vector<RecoveredFile>& kept = *scanned;

  const auto hif = std::find_if(kept.begin(), kept.end(), [&](const RecoveredFile& f) { return f.deviceOffset == at; });
  ASSERT_NE(hif, kept.end()) << "nothing comes back where the HIF lay";
  EXPECT_EQ(hif->origin, RecoveredFileOrigin::listedDeleted);
  EXPECT_EQ(hif->size, file.size());
  EXPECT_TRUE(hif->structuralClean);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), volume.begin() + static_cast<std::ptrdiff_t>(at)));
  for (const RecoveredFile& other : kept) {
    EXPECT_FALSE(other.deviceOffset > at && other.deviceOffset < at + file.size())
        << other.ext << " at " << other.deviceOffset << " inside the HIF";
  }
}

// A JPEG cut off two bytes before the end of its Exif segment, and a JPEG written from the
// cut on: the segment's length leads onto the newcomer's second marker, from where the walk
// would go on in step with the newcomer to its end.
TEST_F(CutJpeg, AJpegCutTwoBytesBeforeItsExifSegmentEndsDoesNotTakeThePhotoAfterIt) {
  Bytes camera = photo("camera.jpg");
  constexpr std::size_t cut = 16384;
  ASSERT_GT(camera.size(), cut);
  // Its Exif segment, first in the file, made to run to 2 bytes past the cut.
  ASSERT_EQ(camera[3], 0xE1);
  testing::writeBig(camera, 4, 2, cut + 2 - 4);
  std::vector<Carved> expected;
  const std::vector<Carved> found = carveAfterCut(camera, cut, expected);
  EXPECT_THAT(found, ElementsAreArray(expected));
}

TEST_F(CutJpeg, RealCameraFilesCutOnASectorBoundaryEndThere) {
  if (!fs::is_directory(testing::corpusFolder())) GTEST_SKIP() << "no sample photos on this machine";
  int cutFiles = 0;
  for (const char* name : {"exiv2-Stonehenge.heic", "exiv2-heic.heic", "exiftool-CanonRaw.cr3", "exiftool-CanonRaw.cr2",
                           "exiftool-Nikon.nef", "exiftool-ExifTool.tif"}) {
    const fs::path path = testing::corpusFolder() / name;
    if (!fs::exists(path)) continue;
    const Bytes file = testing::readFile(path);
    ++cutFiles;
    for (std::size_t at = kSector; at < file.size() && at <= 8192; at += kSector) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(at));
      std::vector<Carved> expected;
      const std::vector<Carved> found = carveAfterCut(file, at, expected);
      expectCutAndFollowers(found, expected);
    }
  }
  if (cutFiles == 0) GTEST_SKIP() << "none of the sample files is present";
}

}  // namespace
}  // namespace kestrune
