// Thumbnails of photos that are damaged, cut off or large: a JPEG whose image data is damaged
// is rendered as far as it decodes; a camera raw file whose raw data is gone shows the largest
// JPEG preview it carries, upright; a HEIC grid image decodes its tiles on the service's tile
// threads inside the sandbox. Photos come from ImageMagick, jpegtran, exiftool and heif-enc
// (tests/fixtures/make/thumbnail_fallback_photos.sh); the camera containers around the
// previews are laid out here byte by byte, as no tool on the test machines writes them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "decode_service/camera_metadata.hpp"
#include "decode_service/heavy_decode_gate.hpp"
#include "decode_service/live_photo_decoders.hpp"
#include "decode_service_fixtures.hpp"
#include "dng_builder.hpp"
#include "formats/photo_builders.hpp"
#include "heif_grid_builder.hpp"
#include "service_on_card.hpp"
#include "shared/decode_protocol.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::kLong;
using testing::kShort;
using testing::TiffBuilder;

constexpr std::uint16_t kUndefined = 7;
constexpr auto kReplyWait = std::chrono::seconds(30);

// The photos of the fixture script, made once for the whole test program.
class Photos {
 public:
  static Photos& shared() {
    static Photos photos;
    return photos;
  }
  bool missingTool() const { return missingTool_; }
  bool made() const { return made_; }
  Bytes operator[](std::string_view name) const { return testing::readFile(dir_ / name); }

 private:
  Photos() {
    const fs::path script =
        fs::path(KESTRUNE_SOURCE_DIR) / "tests" / "fixtures" / "make" / "thumbnail_fallback_photos.sh";
    const int status =
        std::system(("'" + script.string() + "' '" + dir_.path().string() + "' >/dev/null 2>&1").c_str());
    missingTool_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    made_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  testing::TempDir dir_;
  bool missingTool_ = false;
  bool made_ = false;
};

class ThumbnailFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (photos().missingTool()) GTEST_SKIP() << "a fixture tool is missing";
    ASSERT_TRUE(photos().made()) << "thumbnail_fallback_photos.sh failed";
  }
  static Photos& photos() { return Photos::shared(); }
};

std::optional<DecodedThumbnail> render(const Bytes& bytes, std::string_view ext, std::int64_t maxPixel) {
  MemoryByteSource source(bytes);
  return LiveThumbnailDecoder::decode(source, ext, maxPixel).thumbnail;
}

struct Colour {
  int r, g, b, a;
};

Colour at(const DecodedThumbnail& t, std::int64_t x, std::int64_t y) {
  const std::size_t i = static_cast<std::size_t>(y * t.bytesPerRow + x * 4);
  return {t.pixels[i + 2], t.pixels[i + 1], t.pixels[i], t.pixels[i + 3]};
}

bool near(const Colour& c, int r, int g, int b, int tolerance = 40) {
  return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance &&
         c.a == 255;
}

// Red top left, lime top right, blue bottom left, white bottom right, at 128 × 96.
void expectUprightQuadrants(const std::optional<DecodedThumbnail>& t) {
  ASSERT_TRUE(t);
  ASSERT_EQ(t->width, 128);
  ASSERT_EQ(t->height, 96);
  ASSERT_EQ(t->bytesPerRow, 512);
  EXPECT_TRUE(near(at(*t, 8, 8), 255, 0, 0));
  EXPECT_TRUE(near(at(*t, 119, 8), 0, 255, 0));
  EXPECT_TRUE(near(at(*t, 8, 87), 0, 0, 255));
  EXPECT_TRUE(near(at(*t, 119, 87), 255, 255, 255));
}

// Mean absolute difference of the colour bytes over rows [from, to).
double meanDifference(const DecodedThumbnail& a, const DecodedThumbnail& b, std::int64_t from, std::int64_t to) {
  double total = 0;
  std::int64_t count = 0;
  for (std::int64_t y = from; y < to; ++y) {
    for (std::int64_t x = 0; x < a.width * 4; ++x) {
      if (x % 4 == 3) continue;
      const std::size_t i = static_cast<std::size_t>(y * a.bytesPerRow + x);
      total += std::abs(int{a.pixels[i]} - int{b.pixels[i]});
      ++count;
    }
  }
  return count == 0 ? 0 : total / static_cast<double>(count);
}

std::size_t startOfScan(const Bytes& jpeg) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i;
  }
  return 0;
}

// ---- A running service with a card of its own ----

using Reply = testing::ThumbnailReplyOnCard;

class ServiceWorld {
 public:
  explicit ServiceWorld(const std::vector<Bytes>& files) : card_(files, "fallback") {
    if (!card_.installed()) skip_ = "no hard links in the build folder";
  }

  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return card_.failure(); }

  // Asks without waiting; the future is ready when the reply is in.
  std::future<Reply> ask(std::size_t index, std::string ext, std::int64_t edge) {
    const auto [offset, size] = card_.placed(index);
    auto memory = *HostDecodeReplyMemory::make(edge * edge * 4);
    auto result = std::make_shared<std::promise<Reply>>();
    card_.proxy().decodeThumbnail(1, static_cast<std::int64_t>(offset), static_cast<std::int64_t>(size), ext, edge, {},
                                  testing::sendable(memory), edge * edge * 4,
                                  [result, memory](std::int64_t w, std::int64_t h, std::int64_t b, double, bool) {
                                    Reply reply{true, w, h, b, {}};
                                    reply.memory.assign(memory->reply().begin(), memory->reply().end());
                                    result->set_value(std::move(reply));
                                  });
    return result->get_future();
  }

  Reply thumbnail(std::size_t index, std::string ext, std::int64_t edge) {
    auto future = ask(index, std::move(ext), edge);
    if (future.wait_for(kReplyWait) != std::future_status::ready) return {};
    return future.get();
  }

  bool serviceAlive() { return card_.alive(); }

 private:
  testing::ServiceOnCard card_;
  std::string skip_;
};

DecodedThumbnail asThumbnail(const Reply& reply) {
  DecodedThumbnail t;
  t.width = reply.width;
  t.height = reply.height;
  t.bytesPerRow = reply.bytesPerRow;
  t.pixels.assign(reply.memory.begin(), reply.memory.begin() + reply.bytesPerRow * reply.height);
  return t;
}

// ---- Damaged JPEG ----

TEST_F(ThumbnailFallbackTest, DamagedJpegIsRenderedAsFarAsItDecodes) {
  const auto clean = render(photos()["clean.jpg"], "jpg", 256);
  const auto damaged = render(photos()["damaged.jpg"], "jpg", 256);
  ASSERT_TRUE(clean);
  ASSERT_TRUE(damaged);
  ASSERT_EQ(damaged->width, 256);
  ASSERT_EQ(damaged->height, 192);
  // The zeros lie in the middle of the data: the rows above them match the clean photo, the
  // rows at the bottom do not.
  EXPECT_LT(meanDifference(*clean, *damaged, 0, 192 * 4 / 10), 3.0);
  EXPECT_GT(meanDifference(*clean, *damaged, 192 * 9 / 10, 192), 10.0);

  // The same through the sandboxed service.
  ServiceWorld world({photos()["damaged.jpg"]});
  if (!world.skipReason().empty()) GTEST_SKIP() << world.skipReason();
  ASSERT_TRUE(world.failure().empty()) << world.failure();
  const Reply reply = world.thumbnail(0, "jpg", 256);
  ASSERT_TRUE(reply.arrived);
  ASSERT_EQ(reply.width, 256);
  ASSERT_EQ(reply.height, 192);
  EXPECT_LT(meanDifference(*damaged, asThumbnail(reply), 0, 192), 1.0);
}

TEST_F(ThumbnailFallbackTest, JpegsThatCannotBeDecodedAreStillRefused) {
  const Bytes clean = photos()["clean.jpg"];
  const std::size_t scan = startOfScan(clean);
  ASSERT_GT(scan, 20u);
  Bytes emptyFrame = clean;
  for (std::size_t i = 2; i + 9 < scan; ++i) {
    if (emptyFrame[i] == 0xFF && emptyFrame[i + 1] == 0xC0) {
      emptyFrame[i + 7] = 0;  // width 0
      emptyFrame[i + 8] = 0;
    }
  }
  struct Case {
    const char* name;
    Bytes bytes;
  };
  for (const Case& c :
       {Case{"cut inside the header", Bytes(clean.begin(), clean.begin() + static_cast<long>(scan - 8))},
        Case{"frame of no width", emptyFrame}, Case{"JPEG magic then noise", [] {
                                                      Bytes noise(4096);
                                                      for (std::size_t i = 0; i < noise.size(); ++i)
                                                        noise[i] = static_cast<std::uint8_t>(i * 151 + 7);
                                                      noise[0] = 0xFF;
                                                      noise[1] = 0xD8;
                                                      noise[2] = 0xFF;
                                                      return noise;
                                                    }()}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(render(c.bytes, "jpg", 256));
  }
}

// ---- Camera files whose raw data is gone ----

// A NEF-like file: the first directory holds the orientation, a small thumbnail and the raw
// strip; a SubIFD holds the full-size preview.
Bytes nefLike(const Bytes& small, const Bytes& preview, std::uint16_t orientation, std::uint32_t rawAt) {
  TiffBuilder t;
  const std::uint32_t smallAt = 512;
  const auto previewAt = static_cast<std::uint32_t>(smallAt + small.size() + 64);
  t.ifd(8, {{0x010F, 2, 6, 300},
            {0x0111, kLong, 1, rawAt},
            {0x0112, kShort, 1, orientation},
            {0x0117, kLong, 1, 4'000'000},
            {0x014A, kLong, 1, 200},
            {0x0201, kLong, 1, smallAt},
            {0x0202, kLong, 1, static_cast<std::uint32_t>(small.size())}});
  t.putText(300, "NIKON");
  t.ifd(200, {{0x00FE, kLong, 1, 1},
              {0x0103, kShort, 1, 6},
              {0x0201, kLong, 1, previewAt},
              {0x0202, kLong, 1, static_cast<std::uint32_t>(preview.size())}});
  t.putBytes(smallAt, small);
  t.putBytes(previewAt, preview);
  return t.bytes();
}

// A CR2-like file: the full-size preview is the first directory's strip.
Bytes cr2Like(const Bytes& preview, std::uint16_t orientation) {
  TiffBuilder t;
  t.ifd(8,
        {{0x0103, kShort, 1, 6},
         {0x0111, kLong, 1, 400},
         {0x0112, kShort, 1, orientation},
         {0x0117, kLong, 1, static_cast<std::uint32_t>(preview.size())}},
        200);
  t.ifd(200, {{0x0103, kShort, 1, 6}, {0x0111, kLong, 1, 0x7F000000}, {0x0117, kLong, 1, 20'000'000}});
  t.putBytes(400, preview);
  return t.bytes();
}

// A Panasonic RW2: the JPEG as tag 0x2E of the first directory, the raw strip past the end.
Bytes rw2Like(const Bytes& preview, std::uint16_t orientation) {
  TiffBuilder t(false, 0x55, 24);
  t.putText(8, "Panasonic");
  t.ifd(24, {{0x002E, kUndefined, static_cast<std::uint32_t>(preview.size()), 200},
             {0x0111, kLong, 1, 0x7F000000},
             {0x0112, kShort, 1, orientation},
             {0x0117, kLong, 1, 20'000'000}});
  t.putBytes(200, preview);
  return t.bytes();
}

// An Olympus ORF: the preview in the camera-settings directory of the maker note.
Bytes orfLike(const Bytes& preview, std::uint16_t orientation) {
  TiffBuilder t(false, 0x4F52);
  t.ifd(8, {{0x0111, kLong, 1, 0x7F000000},
            {0x0112, kShort, 1, orientation},
            {0x0117, kLong, 1, 20'000'000},
            {0x8769, kLong, 1, 100}});
  t.ifd(100, {{0x927C, kUndefined, 4096, 200}});
  t.putBytes(200, testing::asciiBytes(std::string_view("OLYMPUS\0II\x03\0", 12)));
  t.ifd(212, {{0x2020, 13, 1, 40}});
  t.ifd(
      240,
      {{0x0100, kLong, 1, 1}, {0x0101, kLong, 1, 300}, {0x0102, kLong, 1, static_cast<std::uint32_t>(preview.size())}});
  t.putBytes(500, preview);
  return t.bytes();
}

// A Fujifilm RAF: header, the JPEG it points at, and nothing of the raw data after it.
Bytes rafLike(const Bytes& preview) {
  Bytes out = testing::asciiBytes("FUJIFILMCCD-RAW 0201FF383501");
  out.resize(84);
  testing::appendBE(out, 160, 4);
  testing::appendBE(out, preview.size(), 4);
  testing::appendBE(out, 160 + preview.size() + 4096, 4);  // meta data, gone
  testing::appendBE(out, 4096, 4);
  out.resize(160);
  testing::append(out, preview);
  return out;
}

// A Canon CR3: metadata with the orientation in the movie box, the preview box in its own
// uuid box, and a media data box whose raw images are gone.
Bytes cr3Like(const Bytes& preview, std::uint16_t orientation) {
  static constexpr std::uint8_t kCanon[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                              0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
  static constexpr std::uint8_t kPreview[16] = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                                0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};
  TiffBuilder cmt1;
  cmt1.ifd(8, {{0x010F, 2, 6, 40}, {0x0112, kShort, 1, orientation}});
  cmt1.putText(40, "Canon");
  Bytes canon(kCanon, kCanon + 16);
  testing::append(canon, testing::box("CMT1", cmt1.bytes()));
  Bytes prvw(16, 0);
  prvw[5] = 1;
  testing::append(prvw, preview);
  Bytes previewBox(kPreview, kPreview + 16);
  testing::append(previewBox, Bytes(8, 0));
  testing::append(previewBox, testing::box("PRVW", prvw));

  Bytes out = testing::ftyp("crx ");
  testing::append(out, testing::box("moov", testing::box("uuid", canon)));
  testing::append(out, testing::box("uuid", previewBox));
  testing::appendBE(out, 40'000'000, 4);
  testing::append(out, testing::asciiBytes("mdat"));
  testing::append(out, Bytes(512, 0));
  return out;
}

TEST_F(ThumbnailFallbackTest, CameraFileWithoutItsRawDataShowsItsLargestPreviewUpright) {
  const Bytes small = photos()["small.jpg"];
  struct Case {
    const char* name;
    const char* ext;
    Bytes file;
  };
  testing::DngOptions dng;
  dng.width = 640;
  dng.height = 480;
  dng.preview = photos()["preview-stored6.jpg"];
  dng.previewWidth = 480;
  dng.previewHeight = 640;
  dng.orientation = 6;
  const Bytes wholeDng = testing::DngBuilder::build(dng);
  // The DNG's preview comes before its raw strip: cut right after the preview.
  const Bytes& p6 = dng.preview;
  const auto previewEnd = std::search(wholeDng.begin(), wholeDng.end(), p6.begin(), p6.end()) - wholeDng.begin() +
                          static_cast<long>(p6.size());
  const Bytes cutDng(wholeDng.begin(), wholeDng.begin() + previewEnd + 100);

  const Bytes nef = nefLike(small, photos()["preview-stored8.jpg"], 8, 0x7F000000);
  for (const Case& c : {Case{"dng, raw strip cut off", "dng", cutDng}, Case{"nef, raw strip past the end", "nef", nef},
                        Case{"cr2, raw directory past the end", "cr2", cr2Like(photos()["preview-stored3.jpg"], 3)},
                        Case{"rw2, mirrored", "rw2", rw2Like(photos()["preview-stored2.jpg"], 2)},
                        Case{"orf, maker-note preview", "orf", orfLike(photos()["preview.jpg"], 1)},
                        Case{"raf, the preview's own orientation", "raf", rafLike(photos()["preview-orient6.jpg"])},
                        Case{"cr3, preview box", "cr3", cr3Like(photos()["preview-stored8.jpg"], 8)}}) {
    SCOPED_TRACE(c.name);
    expectUprightQuadrants(render(c.file, c.ext, 128));
  }
}

TEST_F(ThumbnailFallbackTest, PreviewCutOffItselfIsShownAsFarAsItGoes) {
  const Bytes preview = photos()["preview.jpg"];
  testing::DngOptions dng;
  dng.width = 640;
  dng.height = 480;
  dng.preview = preview;
  dng.previewWidth = 640;
  dng.previewHeight = 480;
  const Bytes whole = testing::DngBuilder::build(dng);
  const auto previewAt = std::search(whole.begin(), whole.end(), preview.begin(), preview.end()) - whole.begin();
  // Cut where the preview's image data is about two thirds through.
  const std::size_t scan = startOfScan(preview);
  const Bytes cut(whole.begin(), whole.begin() + previewAt + static_cast<long>(scan + (preview.size() - scan) * 2 / 3));
  const auto t = render(cut, "dng", 128);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->width, 128);
  ASSERT_EQ(t->height, 96);
  EXPECT_TRUE(near(at(*t, 8, 8), 255, 0, 0));
  EXPECT_TRUE(near(at(*t, 119, 8), 0, 255, 0));
  // What the file no longer holds is grey, never made-up colour.
  const Colour bottom = at(*t, 64, 94);
  EXPECT_TRUE(near(bottom, 128, 128, 128, 12)) << bottom.r << " " << bottom.g << " " << bottom.b;
}

TEST_F(ThumbnailFallbackTest, CorpusCameraFilesCutShortGiveAThumbnailOrARefusal) {
  const fs::path corpus = testing::corpusFolder();
  if (corpus.empty() || !fs::exists(corpus)) GTEST_SKIP() << "no corpus";
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string ext = entry.path().extension().string();
    if (ext.size() < 2 || !isCameraRawExtension(ext.substr(1))) continue;
    const Bytes whole = testing::readFile(entry.path());
    for (int ninths = 1; ninths <= 9; ++ninths) {
      SCOPED_TRACE(entry.path().filename().string() + " cut to " + std::to_string(ninths) + "/9");
      const Bytes cut(whole.begin(),
                      whole.begin() + static_cast<long>(whole.size() * static_cast<std::size_t>(ninths) / 9));
      const auto t = render(cut, ext.substr(1), 256);
      if (!t) continue;
      EXPECT_GE(t->width, 1);
      EXPECT_LE(std::max(t->width, t->height), 256);
      EXPECT_EQ(t->bytesPerRow, t->width * 4);
      EXPECT_EQ(t->pixels.size(), static_cast<std::size_t>(t->bytesPerRow * t->height));
    }
  }
  // These two carry a real (if tiny, 8 × 8) JPEG preview and no usable raw data: the RAF is
  // refused by the raw decoder, the RW2's strip points past its end.
  for (const char* name : {"exiftool-FujiFilm.raf", "exiftool-Panasonic.rw2"}) {
    SCOPED_TRACE(name);
    if (!fs::exists(corpus / name)) continue;
    const auto t = render(testing::readFile(corpus / name), fs::path(name).extension().string().substr(1), 256);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 8);
    EXPECT_EQ(t->height, 8);
  }
  // The RAF cut right after its preview (the header says where it ends).
  if (fs::exists(corpus / "exiftool-FujiFilm.raf")) {
    const Bytes raf = testing::readFile(corpus / "exiftool-FujiFilm.raf");
    ASSERT_GT(raf.size(), 92u);
    const std::size_t end =
        (std::size_t{raf[84]} << 24 | std::size_t{raf[85]} << 16 | std::size_t{raf[86]} << 8 | raf[87]) +
        (std::size_t{raf[88]} << 24 | std::size_t{raf[89]} << 16 | std::size_t{raf[90]} << 8 | raf[91]);
    ASSERT_LE(end, raf.size());
    EXPECT_TRUE(render(Bytes(raf.begin(), raf.begin() + static_cast<long>(end)), "raf", 256));
  }
}

// ---- HEIC grid images ----

TEST_F(ThumbnailFallbackTest, GridImageComesBackWholeUnderTheSandboxEvenWithManyAtOnce) {
  std::vector<Bytes> tiles;
  for (const char* colour : {"red", "lime", "blue", "white"})
    tiles.push_back(photos()[std::string("tile-") + colour + ".heic"]);
  // 2 × 2 tiles of 256, cropped to 480 × 360.
  const auto grid = testing::HeifGridBuilder::assemble(tiles, 2, 2, 480, 360);
  ASSERT_TRUE(grid);

  ServiceWorld world({*grid});
  if (!world.skipReason().empty()) GTEST_SKIP() << world.skipReason();
  ASSERT_TRUE(world.failure().empty()) << world.failure();
  const Reply reply = world.thumbnail(0, "heic", 128);
  ASSERT_TRUE(reply.arrived);
  const DecodedThumbnail t = asThumbnail(reply);
  ASSERT_EQ(t.width, 128);
  ASSERT_EQ(t.height, 96);
  // The tiles meet at 256 of 480 across and 256 of 360 down.
  EXPECT_TRUE(near(at(t, 8, 8), 255, 0, 0));
  EXPECT_TRUE(near(at(t, 119, 8), 0, 255, 0));
  EXPECT_TRUE(near(at(t, 8, 87), 0, 0, 255));
  EXPECT_TRUE(near(at(t, 119, 87), 255, 255, 255));

  // Sixteen at once, as many as the service runs: every one answers, with the same pixels.
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 16; ++i) replies.push_back(world.ask(0, "heic", 128));
  for (auto& future : replies) {
    ASSERT_EQ(future.wait_for(kReplyWait), std::future_status::ready);
    const Reply again = future.get();
    EXPECT_EQ(again.width, 128);
    EXPECT_EQ(again.memory, reply.memory);
  }
  EXPECT_TRUE(world.serviceAlive());
}

TEST_F(ThumbnailFallbackTest, LargeGridImageStartsOnlyWhileItsCallHasTime) {
  // 9 × 8 red tiles of 256: 2,304 × 2,048 pixels, enough to take a turn with the other large
  // photos; the 2 × 2 grid is not.
  const auto large =
      testing::HeifGridBuilder::assemble(std::vector<Bytes>(72, photos()["tile-red.heic"]), 9, 8, 2304, 2048);
  ASSERT_TRUE(large);
  const auto small =
      testing::HeifGridBuilder::assemble(std::vector<Bytes>(4, photos()["tile-blue.heic"]), 2, 2, 480, 360);
  ASSERT_TRUE(small);

  DecodeStartWindow spent;
  spent.close();
  MemoryByteSource late(*large);
  EXPECT_FALSE(LiveThumbnailDecoder::decode(late, "heic", 128, &spent).thumbnail);
  EXPECT_TRUE(spent.turnedAway());

  DecodeStartWindow spentToo;
  spentToo.close();
  MemoryByteSource light(*small);
  const auto blue = LiveThumbnailDecoder::decode(light, "heic", 128, &spentToo).thumbnail;
  ASSERT_TRUE(blue);
  EXPECT_TRUE(near(at(*blue, 64, 48), 0, 0, 255));
  EXPECT_FALSE(spentToo.turnedAway());

  DecodeStartWindow open;
  MemoryByteSource inTime(*large);
  const auto red = LiveThumbnailDecoder::decode(inTime, "heic", 128, &open).thumbnail;
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 128);
  EXPECT_EQ(red->height, 114);
  EXPECT_TRUE(near(at(*red, 64, 57), 255, 0, 0));
}

}  // namespace
}  // namespace kestrune
