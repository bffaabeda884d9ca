// DNG files built by hand go through the real service program: a readable one gives a
// thumbnail, and every damaged one gives a thumbnail or a refusal, with the service still
// answering afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "decode_service_fixtures.hpp"
#include "dng_builder.hpp"
#include "service_on_card.hpp"
#include "shared/decode_protocol.hpp"
#include "support/decode_installation.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kEdge = 128;
constexpr auto kReplyWait = std::chrono::seconds(30);

using Reply = testing::ThumbnailReplyOnCard;

// A card holding every file of the suite, and one service that holds the card.
class DngWorld {
 public:
  explicit DngWorld(const std::vector<Bytes>& files) : card_(files, "decode-dng") {
    failure_ = card_.installed() ? card_.failure() : "no hard links in the build folder";
  }

  // Nothing but a missing tool may skip these tests, and no tool is needed here: anything
  // that keeps the world from being built fails the test.
  const std::string& failure() const { return failure_; }

  Reply thumbnail(std::size_t index) {
    const testing::PlacedFile& file = card_.placed(index);
    auto memory = *HostDecodeReplyMemory::make(kEdge * kEdge * 4);
    auto result = std::make_shared<std::promise<Reply>>();
    card_.proxy().decodeThumbnail(1, static_cast<std::int64_t>(file.offset), static_cast<std::int64_t>(file.size),
                                  "dng", kEdge, {}, testing::sendable(memory), kEdge * kEdge * 4,
                                  [result](std::int64_t w, std::int64_t h, std::int64_t b, double, bool) {
                                    result->set_value({true, w, h, b, {}});
                                  });
    auto future = result->get_future();
    // A service that died never replies; the test fails instead of waiting for ever.
    if (future.wait_for(kReplyWait) != std::future_status::ready) return {};
    Reply reply = future.get();
    reply.memory.assign(memory->reply().begin(), memory->reply().end());
    return reply;
  }

  bool metadataAnswers(std::size_t index) {
    const testing::PlacedFile& file = card_.placed(index);
    auto memory = *HostDecodeReplyMemory::make(1024);
    auto result = std::make_shared<std::promise<void>>();
    card_.proxy().readMetadata(
        1, static_cast<std::int64_t>(file.offset), static_cast<std::int64_t>(file.size), "dng", {},
        testing::sendable(memory), 1024,
        [result](std::int64_t, std::int64_t, double, bool, std::int8_t) { result->set_value(); });
    return result->get_future().wait_for(kReplyWait) == std::future_status::ready;
  }

  bool serviceAlive() { return card_.alive(); }

 private:
  testing::ServiceOnCard card_;
  std::string failure_;
};

// A refusal is all zeros; a thumbnail fits the edge, keeps the 4:3 shape and is opaque.
void expectThumbnailOrRefusal(const Reply& reply) {
  ASSERT_TRUE(reply.arrived);
  if (reply.width == 0) {
    EXPECT_EQ(reply.height, 0);
    EXPECT_EQ(reply.bytesPerRow, 0);
    return;
  }
  ASSERT_GT(reply.height, 0);
  EXPECT_LE(std::max(reply.width, reply.height), kEdge);
  EXPECT_NEAR(static_cast<double>(reply.width) / static_cast<double>(reply.height), 4.0 / 3.0, 0.05);
  ASSERT_EQ(reply.bytesPerRow, reply.width * 4);
  for (std::int64_t i = 3; i < reply.width * reply.height * 4; i += 4) {
    ASSERT_EQ(reply.memory[static_cast<std::size_t>(i)], 255) << i;
  }
}

bool haveConvert() { return std::system("command -v convert >/dev/null 2>&1") == 0; }

// A flat red 320 × 240 JPEG, made by ImageMagick; empty when it is missing, and a failure of
// the test when it is there but fails.
Bytes redPreview(const testing::TempDir& dir) {
  if (!haveConvert()) return {};
  const fs::path out = dir / "preview.jpg";
  const std::string command = "convert -size 320x240 'xc:#d02020' -quality 92 '" + out.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !fs::exists(out)) {
    ADD_FAILURE() << "convert failed to make the preview";
    return {};
  }
  return testing::readFile(out);
}

testing::DngOptions withPreview(const Bytes& preview) {
  testing::DngOptions options;
  if (preview.empty()) return options;
  options.preview = preview;
  options.previewWidth = 320;
  options.previewHeight = 240;
  return options;
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Where the value of `tag` sits in the directory at `directory` of a little-endian TIFF.
std::size_t valueSlot(const Bytes& bytes, std::size_t directory, std::uint16_t tag) {
  const std::size_t count = bytes[directory] | (bytes[directory + 1] << 8);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = directory + 2 + 12 * i;
    if ((bytes[slot] | (bytes[slot + 1] << 8)) == tag) return slot + 8;
  }
  return 0;
}

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Without a preview LibRaw develops the raw image itself (the mosaic at half size).
TEST(DngTest, MosaicAndLinearFilesWithoutPreviewAreDeveloped) {
  testing::DngOptions linear;
  linear.linearRgb = true;
  DngWorld world({testing::DngBuilder::build({}), testing::DngBuilder::build(linear)});
  ASSERT_TRUE(world.failure().empty()) << world.failure();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Reply reply = world.thumbnail(i);
    expectThumbnailOrRefusal(reply);
    EXPECT_GT(reply.width, 0);
    EXPECT_TRUE(world.serviceAlive());
  }
}

TEST(DngTest, EmbeddedPreviewBecomesTheThumbnail) {
  testing::TempDir dir;
  if (!haveConvert()) GTEST_SKIP() << "ImageMagick's convert is missing";
  const Bytes preview = redPreview(dir);
  ASSERT_FALSE(preview.empty());
  DngWorld world({testing::DngBuilder::build(withPreview(preview))});
  ASSERT_TRUE(world.failure().empty()) << world.failure();

  const Reply reply = world.thumbnail(0);
  ASSERT_TRUE(reply.arrived);
  ASSERT_EQ(reply.width, kEdge);
  ASSERT_EQ(reply.height, 96);
  ASSERT_EQ(reply.bytesPerRow, kEdge * 4);
  // BGRA: the preview's red, not the raw ramp, which has no pixel this red anywhere.
  const std::size_t centre = static_cast<std::size_t>(48 * reply.bytesPerRow + 64 * 4);
  EXPECT_NEAR(reply.memory[centre + 2], 0xd0, 24);
  EXPECT_NEAR(reply.memory[centre + 1], 0x20, 24);
  EXPECT_NEAR(reply.memory[centre + 0], 0x20, 24);
  EXPECT_EQ(reply.memory[centre + 3], 255);
}

TEST(DngTest, DamagedFilesGiveAThumbnailOrARefusalAndTheServiceCarriesOn) {
  testing::TempDir dir;
  const Bytes preview = redPreview(dir);
  const Bytes intact = testing::DngBuilder::build(withPreview(preview));
  const std::size_t rawDirectory = get32(intact, valueSlot(intact, 8, 330));
  ASSERT_GT(rawDirectory, 8u);

  std::vector<Bytes> files{intact};
  // Cut short at eight points, from inside the header to inside the raw strip.
  for (std::size_t cut = 1; cut <= 8; ++cut)
    files.emplace_back(intact.begin(), intact.begin() + static_cast<long>(intact.size() * cut / 9));
  // One field at a time made impossible.
  const std::vector<std::pair<std::size_t, std::uint32_t>> breaks{
      {valueSlot(intact, rawDirectory, 256), 0xFFFFFFFFu},  // width
      {valueSlot(intact, rawDirectory, 257), 0},            // height
      {valueSlot(intact, rawDirectory, 273), 0x7FFFFFF0u},  // strip past the end
      {valueSlot(intact, rawDirectory, 279), 0xFFFFFFFFu},  // strip length
      {valueSlot(intact, 8, 330), 0x7FFFFFF0u},             // raw directory past the end
      {valueSlot(intact, 8, 330), 8},                       // raw directory is the first one
      {4, static_cast<std::uint32_t>(intact.size() - 2)},   // first directory at the last bytes
  };
  for (const auto& [at, value] : breaks) {
    ASSERT_GT(at, 0u);
    Bytes broken = intact;
    put32(broken, at, value);
    files.push_back(std::move(broken));
  }
  if (!preview.empty()) {
    for (const std::uint32_t value : {0xFFFFFFFFu, 2u, static_cast<std::uint32_t>(preview.size() / 2)}) {
      Bytes broken = intact;
      put32(broken, valueSlot(intact, 8, 514), value);  // preview length
      files.push_back(std::move(broken));
    }
    Bytes scrambled = intact;
    const std::size_t previewAt = get32(intact, valueSlot(intact, 8, 513));
    for (std::size_t i = previewAt + 600; i < previewAt + preview.size() - 2; i += 97) scrambled[i] ^= 0x5A;
    files.push_back(std::move(scrambled));
  }

  DngWorld world(files);
  ASSERT_TRUE(world.failure().empty()) << world.failure();
  for (std::size_t i = 1; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    expectThumbnailOrRefusal(world.thumbnail(i));
    EXPECT_TRUE(world.metadataAnswers(i));
    ASSERT_TRUE(world.serviceAlive());
  }
  // The service still renders the intact file after all of them.
  const Reply last = world.thumbnail(0);
  ASSERT_TRUE(last.arrived);
  EXPECT_GT(last.width, 0);
}

}  // namespace
}  // namespace kestrune
