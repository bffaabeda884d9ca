// The decoders through the real service program: photos made by independent tools are laid
// out on a card image, handed over as a device and asked for by offset, size and pieces.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>

#include "decode_service/camera_metadata.hpp"
#include "decode_service/live_photo_decoders.hpp"
#include "decode_service_fixtures.hpp"
#include "formats/photo_builders.hpp"
#include "service_on_card.hpp"
#include "shared/decode_protocol.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The Adobe RGB (1998) profile, built from its published primaries with Little CMS.
Bytes adobeProfile() {
  // D65 white point with the Adobe RGB primaries; the gamma 563/256 is 2.19921875, and one curve
  // serves all three channels.
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  cmsUInt32Number size = 0;
  // The first call, with a null buffer, only reports the size; the second fills a buffer of
  // exactly that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

// Reference colour for the Adobe test: one 8-bit RGB triple taken from the given profile to sRGB
// with relative colorimetric intent.
std::array<std::uint8_t, 3> adobeToSrgb(const Bytes& profile, std::array<std::uint8_t, 3> rgb) {
  cmsHPROFILE adobe = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform = cmsCreateTransform(adobe, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  std::array<std::uint8_t, 3> out{};
  cmsDoTransform(transform, rgb.data(), out.data(), 1);
  cmsDeleteTransform(transform);
  cmsCloseProfile(adobe);
  cmsCloseProfile(srgb);
  return out;
}

// Returns only what the command writes to standard output; the result is empty when popen fails.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// One value of exiftool's JSON for a single file and tag; crude, but the reference texts
// hold no quotes or escapes.
std::optional<std::string> exiftoolValue(const fs::path& file, const std::string& tag) {
  // The path is wrapped in single quotes for the shell, and stderr is dropped so it cannot mix
  // into the JSON.
  const std::string json = run("exiftool -j -" + tag + " '" + file.string() + "' 2>/dev/null");
  // The JSON key drops the group prefix: "IFD0:Make" gives "\"Make\": ". A tag without a colon
  // gives npos + 1 = 0 and keeps the whole tag.
  const std::string key = "\"" + tag.substr(tag.find(':') + 1) + "\": ";
  const auto at = json.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + key.size();
  // A quoted value comes back without its quotes; an unquoted one, such as a number, runs up to
  // the next comma, newline or closing brace.
  if (json[start] == '"') {
    const auto end = json.find('"', start + 1);
    return json.substr(start + 1, end - start - 1);
  }
  const auto end = json.find_first_of(",\n}", start);
  return json.substr(start, end - start);
}

// The seconds since 1970 that a camera's "YYYY:MM:DD HH:MM:SS" means two hours ahead of
// UTC, the zone the service runs in here; none for a text that names no real moment.
std::optional<double> secondsTwoHoursAhead(const std::string& text) {
  struct tm parts {};
  const char* end = ::strptime(text.c_str(), "%Y:%m:%d %H:%M:%S", &parts);
  // Rejects text that is not exactly 19 characters long, text with anything left after the format,
  // and years before 1 (tm_year counts from 1900).
  if (text.size() != 19 || end == nullptr || *end != '\0' || parts.tm_year < 1 - 1900) return std::nullopt;
  struct tm normalised = parts;
  // timegm normalises its argument in place, so `parts` keeps the original fields for the
  // comparison below.
  const time_t utc = ::timegm(&normalised);
  // A day that does not exist (31 April) comes back moved.
  if (normalised.tm_mday != parts.tm_mday || normalised.tm_mon != parts.tm_mon) return std::nullopt;
  // A clock two hours ahead of UTC reads two hours late, so 7200 s are subtracted: "2023:07:14
  // 18:30:05" is 16:30:05 UTC, which is 1689352205.
  return static_cast<double>(utc - 2 * 3600);
}

// What the service says of each sample photo: 2 intact, 1 partial, 0 no image.
const std::map<std::string, std::int8_t>& corpusIntegrity() {
  // Keys are bare corpus file names; callers strip the "corpus/" prefix before looking them up.
  static const std::map<std::string, std::int8_t> table = {
      {"exifsamples-Canon_40D.jpg", 2},
      {"exifsamples-Fujifilm_FinePix_E500.jpg", 2},
      {"exifsamples-Nikon_D70.jpg", 2},
      {"exifsamples-Olympus_C8080WZ.jpg", 2},
      // Its damage lies inside the compressed data, which no structural check reads.
      {"exifsamples-corrupted.jpg", 2},
      {"exifsamples-landscape_6.jpg", 2},
      {"exiftool-CanonRaw.cr2", 2},
      {"exiftool-CanonRaw.cr3", 2},
      {"exiftool-ExifTool.tif", 2},
      // Its header accounts for every byte of the sample.
      {"exiftool-FujiFilm.raf", 2},
      {"exiftool-Nikon.nef", 2},
      {"exiftool-PNG.png", 2},
      // Stripped: far less raw data than its sensor needs.
      {"exiftool-Panasonic.rw2", 1},
      {"exiv2-Stonehenge.heic", 2},
      {"exiv2-heic.heic", 2},
      {"exiv2-issue_857_poc.raf", 0},
      {"exiv2-issue_839_poc.rw2", 1},
  };
  return table;
}

// Where a photo lies on the card image: byte offset and size, plus the extent list when it is
// stored in pieces.
struct Photo {
  std::string name;
  std::string ext;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::vector<FileExtent> extents;  // empty: contiguous
};

// The thumbnail callback's values: pixel size, row stride and an optional capture date.
struct ThumbnailReply {
  std::int64_t width = 0, height = 0, bytesPerRow = 0;
  double date = 0;
  bool hasDate = false;
  Bytes memory;  // the whole reply memory after the reply
};

// Model and serial lengths are negative when that text is absent; `model` and `serial` are read
// afterwards from the reply memory.
struct MetadataReply {
  std::int64_t modelLength = 0, serialLength = 0;
  double date = 0;
  bool hasDate = false;
  std::int8_t integrity = 0;
  std::optional<std::string> model, serial;
};

// Fill byte of the reply memory, so bytes the service never wrote can be told apart from pixels.
constexpr std::uint8_t kUntouched = 0xA5;
// Upper limit on waiting for one reply.
constexpr auto kReplyWait = std::chrono::seconds(30);

// Photos laid out on a card image (aligned, with gaps), and a running service that holds it.
class DecodeWorld {
 public:
  // Function-local static: the world is built once, on the first test that uses it, so every test
  // shares one card image and one service process.
  static DecodeWorld& shared() {
    static DecodeWorld world;
    return world;
  }

  bool ready() const { return ready_; }
  // Set only when a fixture tool is missing.
  const std::string& skipReason() const { return skip_; }
  // Anything else that keeps the world from being built is a failure of the suite.
  const std::string& failure() const { return failure_; }
  const Photo& photo(const std::string& name) const { return photos_.at(name); }
  fs::path file(const std::string& name) const { return dir_ / name; }
  const Bytes& profile() const { return profile_; }

  // The reply memory holds maxPixel × maxPixel RGBA pixels and is prefilled with kUntouched. The
  // callback owns the promise through a shared_ptr, so a reply arriving after the timeout still
  // has a live promise to fill.
  ThumbnailReply thumbnail(const Photo& photo, std::int64_t maxPixel) {
    auto memory = *HostDecodeReplyMemory::make(maxPixel * maxPixel * 4);
    std::fill(memory->mapping().begin(), memory->mapping().end(), kUntouched);
    auto result = std::make_shared<std::promise<ThumbnailReply>>();
    service_.proxy->decodeThumbnail(1, static_cast<std::int64_t>(photo.offset), static_cast<std::int64_t>(photo.size),
                                    photo.ext, maxPixel, extentsOf(photo), testing::sendable(memory),
                                    maxPixel * maxPixel * 4,
                                    [result](std::int64_t w, std::int64_t h, std::int64_t b, double d, bool has) {
                                      result->set_value({w, h, b, d, has, {}});
                                    });
    auto future = result->get_future();
    // A service that died never replies; the test fails instead of waiting for ever.
    if (future.wait_for(kReplyWait) != std::future_status::ready) {
      ADD_FAILURE() << "no reply for " << photo.name;
      return {};
    }
    ThumbnailReply reply = future.get();
    // The pixels are copied out only once the callback has reported.
    reply.memory.assign(memory->reply().begin(), memory->reply().end());
    return reply;
  }

  // 1024 bytes of reply memory hold the model text and then the serial text.
  MetadataReply metadata(const Photo& photo) {
    auto memory = *HostDecodeReplyMemory::make(1024);
    auto result = std::make_shared<std::promise<MetadataReply>>();
    service_.proxy->readMetadata(1, static_cast<std::int64_t>(photo.offset), static_cast<std::int64_t>(photo.size),
                                 photo.ext, extentsOf(photo), testing::sendable(memory), 1024,
                                 [result](std::int64_t m, std::int64_t s, double d, bool has, std::int8_t integrity) {
                                   result->set_value({m, s, d, has, integrity, {}, {}});
                                 });
    auto future = result->get_future();
    if (future.wait_for(kReplyWait) != std::future_status::ready) {
      ADD_FAILURE() << "no reply for " << photo.name;
      // Integrity −1 fails any integrity expectation, on top of the recorded failure.
      return {-1, -1, 0, false, -1, {}, {}};
    }
    MetadataReply reply = future.get();
    const auto bytes = memory->reply();
    const char* text = reinterpret_cast<const char*>(bytes.data());
    // The model starts at byte 0; the serial follows it, or starts at byte 0 when the model is
    // absent. For example, with a 9-byte model and a 7-byte serial, the serial is bytes 9–15.
    if (reply.modelLength >= 0) reply.model = std::string(text, static_cast<std::size_t>(reply.modelLength));
    if (reply.serialLength >= 0) {
      reply.serial = std::string(text + std::max<std::int64_t>(reply.modelLength, 0),
                                 static_cast<std::size_t>(reply.serialLength));
    }
    return reply;
  }

  bool serviceAlive() { return service_.alive(); }

 private:
  // Builds everything once: the fixture photos, the raw layouts, the noise and the split photo,
  // all laid out on one card image that a started service then reads. Any early return leaves
  // `ready_` false with either `skip_` or `failure_` set.
  DecodeWorld() {
    profile_ = adobeProfile();
    dir_.write("adobe.icc", profile_);
    const fs::path script = fs::path(KESTRUNE_SOURCE_DIR) / "tests" / "fixtures" / "make" / "decode_photos.sh";
    const int status =
        std::system(("'" + script.string() + "' '" + dir_.path().string() + "' >/dev/null 2>&1").c_str());
    // Exit status 77 from the script marks a missing tool and skips the suite; any other non-zero
    // status or an abnormal end is a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      skip_ = "a fixture tool is missing";
      return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure_ = "decode_photos.sh failed";
      return;
    }
    // Camera raw layouts no tool writes, built around a tool-made JPEG (see the builders):
    // whole, and cut short inside the sensor data.
    const Bytes preview = testing::readFile(dir_ / "orient1.jpg");
    const Bytes raf = testing::rafFile(preview, 2048, 16384);
    const Bytes rw2 = testing::rw2File(preview, 140, 100);
    dir_.write("whole.raf", raf);
    // The cut copies drop the last 4096 bytes of the RAF and the last 512 bytes of the RW2.
    dir_.write("cut.raf", Bytes(raf.begin(), raf.end() - 4096));
    dir_.write("whole.rw2", rw2);
    dir_.write("cut.rw2", Bytes(rw2.begin(), rw2.end() - 512));
    testing::CardBuilder builder;
    // The builder puts the bytes on the card; the photo is recorded under its name with the offset
    // and size it got.
    auto place = [&](const std::string& name, const std::string& ext, const Bytes& bytes) {
      const testing::PlacedFile placed = builder.place(bytes);
      photos_[name] = Photo{name, ext, placed.offset, placed.size, {}};
    };
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name == "adobe.icc" || name == "card.img") continue;
      place(name, entry.path().extension().string().substr(1), testing::readFile(entry.path()));
    }
    const fs::path corpus = testing::corpusFolder();
    if (!corpus.empty() && fs::exists(corpus)) {
      for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string ext = entry.path().extension().string();
        if (ext.empty() || ext == ".md") continue;
        // Corpus photos get a "corpus/" prefix so their names stay apart from the generated ones;
        // files without an extension and .md files are skipped.
        place("corpus/" + entry.path().filename().string(), ext.substr(1), testing::readFile(entry.path()));
      }
    }
    // The fixed seed gives the same 64 KiB of noise on every run; it is labelled jpg to check the
    // "no image" answer.
    std::mt19937 random(20240611);
    Bytes noise(65536);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    place("noise.jpg", "jpg", noise);

    // The landscape photo once more, in three pieces stored out of order with gaps between.
    const Bytes whole = testing::readFile(dir_ / "orient6.jpg");
    // Each piece is a third of the file and the last piece takes the remainder. They are placed in
    // the order c, a, b, so on the card they are out of order, with the builder's gaps between
    // them.
    const std::size_t third = whole.size() / 3;
    const Bytes a(whole.begin(), whole.begin() + static_cast<long>(third));
    const Bytes b(whole.begin() + static_cast<long>(third), whole.begin() + static_cast<long>(2 * third));
    const Bytes c(whole.begin() + static_cast<long>(2 * third), whole.end());
    place("piece-c", "jpg", c);
    place("piece-a", "jpg", a);
    place("piece-b", "jpg", b);
    // The photo's offset is that of piece a and its size is the whole file; the extents list the
    // card positions of a, b and c in file order.
    Photo pieces{"pieces.jpg", "jpg", photos_["piece-a"].offset, whole.size(), {}};
    for (const char* part : {"piece-a", "piece-b", "piece-c"}) {
      pieces.extents.push_back(FileExtent{photos_[part].offset, photos_[part].size});
    }
    photos_["pieces.jpg"] = pieces;
    // The card is finished only after every placement; its path and size are what the service is
    // given.
    const Bytes card = std::move(builder).finish();
    cardPath_ = dir_.write("card.img", card);
    cardSize_ = card.size();

    installation_ = std::make_unique<testing::DecodeInstallation>(testing::decodeServicePath(), "decode-photos");
    if (!installation_->ready()) {
      failure_ = "no hard links in the build folder";
      return;
    }
    // Two hours ahead of UTC, all year, without a zone file.
    auto started = testing::startServiceOnCard(installation_->service(), {"TZ=<+02>-2"}, cardPath_, cardSize_);
    if (!started) {
      failure_ = started.error();
      return;
    }
    service_ = std::move(*started);
    ready_ = true;
  }

  // A contiguous photo sends an empty extent list; a split one sends its extents encoded.
  static Bytes extentsOf(const Photo& photo) {
    if (photo.extents.empty()) return {};
    return DecodeExtents::encode(photo.extents);
  }

  testing::TempDir dir_;
  Bytes profile_;
  std::map<std::string, Photo> photos_;
  fs::path cardPath_;
  std::uint64_t cardSize_ = 0;
  std::unique_ptr<testing::DecodeInstallation> installation_;
  testing::RunningService service_;
  bool ready_ = false;
  std::string skip_;
  std::string failure_;
};

// A build failure is reported before a skip, so a broken suite never passes as skipped.
class PhotoDecodersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world().failure().empty()) FAIL() << world().failure();
    if (!world().skipReason().empty()) GTEST_SKIP() << world().skipReason();
    ASSERT_TRUE(world().ready());
  }
  static DecodeWorld& world() { return DecodeWorld::shared(); }
};

// Fields follow the byte order in reply memory: blue, green, red, alpha.
struct Colour {
  int b, g, r, a;
};

// Byte offset = y × bytesPerRow + x × 4; for example (4, 4) with 256-byte rows is 1040.
Colour pixel(const ThumbnailReply& reply, std::int64_t x, std::int64_t y) {
  const std::size_t at = static_cast<std::size_t>(y * reply.bytesPerRow + x * 4);
  return {reply.memory[at], reply.memory[at + 1], reply.memory[at + 2], reply.memory[at + 3]};
}

// Each colour channel must lie within the tolerance, and alpha must be exactly 255.
bool near(const Colour& c, int r, int g, int b, int tolerance = 40) {
  return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance &&
         c.a == 255;
}

// 128 × 96 pixels at 4 bytes each is 49 152 bytes: all of them opaque, and every byte after them
// still kUntouched.
TEST_F(PhotoDecodersTest, LandscapeJpegFitsTheRequestedEdgeAndLeavesTheRestUntouched) {
  const ThumbnailReply reply = world().thumbnail(world().photo("landscape.jpg"), 128);
  ASSERT_EQ(reply.width, 128);
  EXPECT_EQ(reply.height, 96);
  EXPECT_EQ(reply.bytesPerRow, 512);
  EXPECT_FALSE(reply.hasDate);
  for (std::size_t i = 0; i < 49'152; i += 4) ASSERT_EQ(reply.memory[i + 3], 255) << i;
  for (std::size_t i = 49'152; i < reply.memory.size(); ++i) ASSERT_EQ(reply.memory[i], kUntouched) << i;
}

// Each of the eight orientations must give red, green, blue and white corners, sampled 4 pixels in
// from the edges of 64 × 48.
TEST_F(PhotoDecodersTest, EveryOrientationComesBackUpright) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const ThumbnailReply reply = world().thumbnail(world().photo("orient" + std::to_string(o) + ".jpg"), 64);
    ASSERT_EQ(reply.width, 64);
    ASSERT_EQ(reply.height, 48);
    EXPECT_TRUE(near(pixel(reply, 4, 4), 255, 0, 0));
    EXPECT_TRUE(near(pixel(reply, 59, 4), 0, 255, 0));
    EXPECT_TRUE(near(pixel(reply, 4, 43), 0, 0, 255));
    EXPECT_TRUE(near(pixel(reply, 59, 43), 255, 255, 255));
  }
}

// Premultiplied means a half-transparent full red has red equal to alpha, about 128; fully clear
// pixels are all zero.
TEST_F(PhotoDecodersTest, PngAlphaIsPremultipliedAndTransparentPixelsAreZero) {
  const ThumbnailReply reply = world().thumbnail(world().photo("alpha.png"), 64);
  ASSERT_EQ(reply.width, 64);
  ASSERT_EQ(reply.height, 48);
  const Colour clear = pixel(reply, 4, 20);
  EXPECT_EQ(clear.b + clear.g + clear.r + clear.a, 0);
  const Colour half = pixel(reply, 50, 20);
  EXPECT_NEAR(half.a, 128, 2);
  EXPECT_EQ(half.r, half.a);  // full red, premultiplied
  EXPECT_EQ(half.g, 0);
  EXPECT_EQ(half.b, 0);
}

TEST_F(PhotoDecodersTest, AdobeRgbIsConvertedToSrgb) {
  const auto expected = adobeToSrgb(world().profile(), {100, 150, 50});
  // The conversion must change this colour's red, so a decoder that skipped conversion would fail
  // the test.
  ASSERT_NE(expected[0], 100);  // the two spaces differ noticeably for this colour
  const ThumbnailReply reply = world().thumbnail(world().photo("adobe.jpg"), 32);
  ASSERT_GT(reply.width, 0);
  const Colour c = pixel(reply, 10, 10);
  EXPECT_NEAR(c.r, expected[0], 4);
  EXPECT_NEAR(c.g, expected[1], 4);
  EXPECT_NEAR(c.b, expected[2], 4);
}

TEST_F(PhotoDecodersTest, HeicRendersUpright) {
  const ThumbnailReply reply = world().thumbnail(world().photo("upright.heic"), 64);
  ASSERT_EQ(reply.width, 64);
  ASSERT_EQ(reply.height, 48);
  EXPECT_TRUE(near(pixel(reply, 4, 4), 255, 0, 0));
  EXPECT_TRUE(near(pixel(reply, 59, 4), 0, 255, 0));
  EXPECT_TRUE(near(pixel(reply, 4, 43), 0, 0, 255));
  EXPECT_TRUE(near(pixel(reply, 59, 43), 255, 255, 255));
}

// Pixels and the untouched tail must match byte for byte.
TEST_F(PhotoDecodersTest, PhotoInThreePiecesGivesTheSamePixelsAsTheContiguousOne) {
  const ThumbnailReply whole = world().thumbnail(world().photo("orient6.jpg"), 64);
  const ThumbnailReply pieces = world().thumbnail(world().photo("pieces.jpg"), 64);
  ASSERT_GT(whole.width, 0);
  EXPECT_EQ(pieces.width, whole.width);
  EXPECT_EQ(pieces.height, whole.height);
  EXPECT_EQ(pieces.memory, whole.memory);
}

// Each case pairs the metadata integrity with whether a thumbnail comes back at all.
TEST_F(PhotoDecodersTest, IntegrityOfWholeCutAndNoImage) {
  struct Case {
    const char* name;
    std::int8_t integrity;
    bool thumbnail;
  };
  for (const Case& c : {Case{"landscape.jpg", 2, true}, Case{"truncated.jpg", 1, true}, Case{"noise.jpg", 0, false},
                        Case{"alpha.png", 2, true}, Case{"upright.heic", 2, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(world().metadata(world().photo(c.name)).integrity, c.integrity);
    EXPECT_EQ(world().thumbnail(world().photo(c.name), 128).width > 0, c.thumbnail);
  }
}

TEST_F(PhotoDecodersTest, RafAndRw2AreIntactWholeAndPartialWhenCut) {
  for (const auto& [name, integrity] :
       {std::pair{"whole.raf", 2}, std::pair{"cut.raf", 1}, std::pair{"whole.rw2", 2}, std::pair{"cut.rw2", 1}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(world().metadata(world().photo(name)).integrity, integrity);
  }
}

// A format only ImageMagick reads gets width 0, and the service process must survive the request.
TEST_F(PhotoDecodersTest, FormatsOnlyImageMagickReadsAreRefused) {
  EXPECT_EQ(world().thumbnail(world().photo("image.gif"), 64).width, 0);
  EXPECT_TRUE(world().serviceAlive());
}

// Checks each photo against exiftool: the model as cameraName of the trimmed make and model, the
// serial only when its trimmed text is not empty, a date whenever DateTimeOriginal has 19
// characters, and integrity from the corpus table or 2 for generated photos.
TEST_F(PhotoDecodersTest, CameraTagsMatchExiftool) {
  std::vector<std::string> names{"camera.jpg"};
  for (const char* corpus :
       {"exifsamples-Canon_40D.jpg", "exifsamples-Nikon_D70.jpg", "exifsamples-Olympus_C8080WZ.jpg",
        "exifsamples-Fujifilm_FinePix_E500.jpg", "exiftool-CanonRaw.cr2", "exiftool-CanonRaw.cr3",
        "exiftool-FujiFilm.raf", "exiftool-Nikon.nef", "exiftool-Panasonic.rw2", "exiftool-ExifTool.tif",
        "exiv2-Stonehenge.heic"}) {
    const std::string name = std::string("corpus/") + corpus;
    if (fs::exists(testing::corpusFolder() / corpus)) names.push_back(name);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Corpus names map back into the corpus folder; other names map into the world's folder.
    const fs::path path = name.starts_with("corpus/") ? testing::corpusFolder() / name.substr(7) : world().file(name);
    const auto make = exiftoolValue(path, "IFD0:Make");
    const auto model = exiftoolValue(path, "IFD0:Model");
    const auto serial = exiftoolValue(path, "ExifIFD:SerialNumber");
    const auto original = exiftoolValue(path, "ExifIFD:DateTimeOriginal");
    const MetadataReply reply = world().metadata(world().photo(name));
    EXPECT_EQ(reply.model, cameraName(make ? std::optional(trimmedText(*make)) : std::nullopt,
                                      model ? std::optional(trimmedText(*model)) : std::nullopt));
    std::optional<std::string> trimmedSerial;
    if (serial && !trimmedText(*serial).empty()) trimmedSerial = trimmedText(*serial);
    EXPECT_EQ(reply.serial, trimmedSerial);
    if (original && original->size() == 19) {
      EXPECT_TRUE(reply.hasDate);
    }
    EXPECT_EQ(reply.integrity, name.starts_with("corpus/") ? corpusIntegrity().at(name.substr(7)) : 2);
  }
  // Fixed values for the generated camera photo, checked through both the metadata and the
  // thumbnail replies.
  const MetadataReply camera = world().metadata(world().photo("camera.jpg"));
  EXPECT_EQ(camera.model, "NIKON Z 6");
  EXPECT_EQ(camera.serial, "3012345");
  // 2023-07-14 18:30:05 two hours ahead of UTC.
  EXPECT_TRUE(camera.hasDate);
  EXPECT_EQ(camera.date, 1'689'352'205.0);
  const ThumbnailReply thumbnail = world().thumbnail(world().photo("camera.jpg"), 32);
  EXPECT_TRUE(thumbnail.hasDate);
  EXPECT_EQ(thumbnail.date, 1'689'352'205.0);
}

TEST_F(PhotoDecodersTest, ModelOfFiveHundredThirteenBytesIsAbsentAndSerialMovesToTheStart) {
  const MetadataReply reply = world().metadata(world().photo("longmodel.jpg"));
  EXPECT_EQ(reply.modelLength, -1);
  EXPECT_EQ(reply.serial, "SN-1");
  EXPECT_EQ(reply.integrity, 2);
}

// Every corpus file must answer both requests without stopping the service. A thumbnail must fit
// 256 pixels with packed rows, and integrity must match the table or at least be 0.
TEST_F(PhotoDecodersTest, EveryCorpusFileGivesAnAnswerWithoutACrash) {
  const fs::path corpus = testing::corpusFolder();
  if (corpus.empty() || !fs::exists(corpus)) GTEST_SKIP() << "no corpus";
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() == ".md") continue;
    const std::string name = "corpus/" + entry.path().filename().string();
    SCOPED_TRACE(name);
    const ThumbnailReply reply = world().thumbnail(world().photo(name), 256);
    if (reply.width > 0) {
      EXPECT_LE(std::max(reply.width, reply.height), 256);
      EXPECT_EQ(reply.bytesPerRow, reply.width * 4);
    }
    const MetadataReply metadata = world().metadata(world().photo(name));
    const auto expected = corpusIntegrity().find(entry.path().filename().string());
    if (expected != corpusIntegrity().end()) {
      EXPECT_EQ(metadata.integrity, expected->second);
    } else {
      EXPECT_GE(metadata.integrity, 0);
    }
    ASSERT_TRUE(world().serviceAlive());
  }
}

// The expected date comes from DateTimeOriginal or, failing that or when it is not a real moment,
// ModifyDate, both read as two hours ahead of UTC. hasDate must agree, and at least one photo must
// be dated.
TEST_F(PhotoDecodersTest, CaptureDateMatchesExiftoolForEveryPhotoThatHasOne) {
  const fs::path corpus = testing::corpusFolder();
  std::vector<std::pair<std::string, fs::path>> photos{{"camera.jpg", world().file("camera.jpg")}};
  if (!corpus.empty() && fs::exists(corpus)) {
    for (const auto& entry : fs::directory_iterator(corpus)) {
      if (entry.path().extension() == ".md") continue;
      photos.emplace_back("corpus/" + entry.path().filename().string(), entry.path());
    }
  }
  int dated = 0;
  for (const auto& [name, path] : photos) {
    SCOPED_TRACE(name);
    // The capture date is DateTimeOriginal, else the first directory's DateTime.
    const auto original = exiftoolValue(path, "EXIF:DateTimeOriginal");
    const auto modified = exiftoolValue(path, "IFD0:ModifyDate");
    std::optional<double> expected = original ? secondsTwoHoursAhead(*original) : std::nullopt;
    if (!expected && modified) expected = secondsTwoHoursAhead(*modified);
    const MetadataReply reply = world().metadata(world().photo(name));
    EXPECT_EQ(reply.hasDate, expected.has_value());
    if (expected) {
      ++dated;
      EXPECT_EQ(reply.date, *expected);
    }
  }
  EXPECT_GE(dated, 1);
}

}  // namespace
}  // namespace kestrune
