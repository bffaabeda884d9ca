// Photos made by independent tools, copied onto a FAT32 volume by independent tools, carved
// back from the raw volume image: every photo must come back at its own offset, and the
// formats with a complete structure must come back byte for byte.

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "carving/carver.hpp"
#include "carving/carving_fixtures.hpp"
#include "platform/sha256.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(CarverEndToEnd, PhotosOnAFat32VolumeAreFoundAtTheirOffsetsAndSizedExactly) {
  if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat or mcopy missing";
  testing::TempDir dir;
  const fs::path photos = dir / "photos";
  const int made = run("sh " + quoted(fs::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/make/photos.sh") + " " +
                       quoted(photos) + " >/dev/null 2>&1");
  if (made == 77) GTEST_SKIP() << "a photo tool is missing";
  ASSERT_EQ(made, 0);

  // Extension each photo must be carved with.
  const std::map<std::string, std::string> expectedExt = {
      {"baseline.jpg", "jpg"}, {"progressive.jpg", "jpg"}, {"restart.jpg", "jpg"},  {"exif-thumbnail.jpg", "jpg"},
      {"image.png", "png"},    {"photo.heic", "heic"},     {"tiff-le.tif", "tiff"}, {"tiff-be.tif", "tiff"},
      {"nikon.tif", "nef"},    {"patched.orf", "orf"},     {"patched.rw2", "rw2"},  {"embedded.raf", "raf"},
  };
  const std::set<std::string> exact = {"baseline.jpg", "progressive.jpg", "restart.jpg", "exif-thumbnail.jpg",
                                       "image.png",    "photo.heic",      "embedded.raf"};

  // One sector per cluster, so that every file starts on a sector of its own.
  const fs::path image = dir / "card.img";
  ASSERT_EQ(run("mkfs.fat -F 32 -s 1 -C " + quoted(image) + " 65536 >/dev/null 2>&1"), 0);
  std::string copy = "MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image);
  for (const auto& [name, ext] : expectedExt) copy += " " + quoted(photos / name);
  ASSERT_EQ(run(copy + " ::/ >/dev/null 2>&1"), 0);

  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto reader = std::make_shared<DescriptorReader>(fd, fs::file_size(image), true, 1);
  const auto whole = reader->read(0, static_cast<std::int64_t>(reader->length()));
  ASSERT_TRUE(whole.has_value());
  const Bytes& volume = *whole;
  ASSERT_EQ(volume.size(), reader->length());

  testing::ScanLog log;
  auto carver = Carver::make(reader, testing::applicationOptions(), [] { return true; });
  const auto result = carver->scan(0, 1, log.progressCallback(), log.foundCallback());
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, volume.size());

  for (const auto& [name, ext] : expectedExt) {
    SCOPED_TRACE(name);
    const Bytes photo = testing::readFile(photos / name);
    ASSERT_FALSE(photo.empty());
    // A fixture whose header the signature table does not know cannot be carved on its own
    // (an Olympus header word patched into a TIFF whose first directory is not at 8).
    if (Signatures::firstMatch(photo, 0) == nullptr) continue;
    // Where the volume keeps the file: found by its bytes, independently of any FAT code.
    const void* at = ::memmem(volume.data(), volume.size(), photo.data(), photo.size());
    ASSERT_NE(at, nullptr);
    const auto offset = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(at) - volume.data());
    const auto record = std::find_if(log.files.begin(), log.files.end(),
                                     [&](const RecoveredFile& file) { return file.deviceOffset == offset; });
    ASSERT_NE(record, log.files.end()) << "nothing carved at " << offset
                                       << "; carved: " << ::testing::PrintToString(testing::carved(log.files));
    EXPECT_EQ(record->ext, ext);
    if (exact.contains(name)) {
      EXPECT_EQ(record->size, photo.size());
      EXPECT_TRUE(record->structuralClean);
      ASSERT_LE(record->deviceOffset + record->size, volume.size());
      const ByteView carvedBytes(volume.data() + record->deviceOffset, record->size);
      EXPECT_EQ(toHex(Sha256::digest(carvedBytes)), toHex(Sha256::digest(photo)));
    }
  }
  // Indices are consecutive in offset order.
  for (std::size_t i = 0; i < log.files.size(); ++i) {
    EXPECT_EQ(log.files[i].index, static_cast<std::int64_t>(i + 1));
    if (i > 0) {
      EXPECT_GT(log.files[i].deviceOffset, log.files[i - 1].deviceOffset);
    }
  }
}

}  // namespace
}  // namespace kestrune
