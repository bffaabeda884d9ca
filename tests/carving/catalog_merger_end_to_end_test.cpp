// Real photos written onto a FAT32 card by independent tools, one of them in two pieces and
// one deleted: the card is listed, carved and merged as a scan does it, and every photo must
// come back under its own name, folder and date, with exactly its own bytes.

#include <fcntl.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "carving/carver.hpp"
#include "carving/carving_fixtures.hpp"
#include "carving/catalog_merger.hpp"
#include "filesystem/filesystem_walker.hpp"
#include "platform/sha256.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/extent_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Exit status the fixture script gives when a tool it needs is missing; the test skips on it
// instead of failing.
constexpr int kSkip = 77;

// One photo as the fixture script listed it: folder is the path up to its last slash (empty when
// there is none), name is the rest, modified is seconds.
struct CardPhoto {
  std::string folder;
  std::string name;
  double modified = 0;
};

// "path|seconds" lines written by the fixture script.
std::vector<CardPhoto> photoList(const fs::path& listing) {
  // Splits each line at its last '|' and the path at its last '/': "DCIM/100/IMG.jpg|1600000000"
  // gives folder "DCIM/100", name "IMG.jpg", modified 1600000000.
  std::vector<CardPhoto> photos;
  std::ifstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    const auto bar = line.rfind('|');
    const std::string path = line.substr(0, bar);
    const auto slash = path.rfind('/');
    photos.push_back(CardPhoto{slash == std::string::npos ? "" : path.substr(0, slash),
                               slash == std::string::npos ? path : path.substr(slash + 1),
                               std::stod(line.substr(bar + 1))});
  }
  return photos;
}

// Reads a record's bytes through its listed extents, or as one run of size bytes from deviceOffset
// when it has none; any failure gives empty bytes, so the hash comparison fails instead of the
// test stopping.
Bytes recordBytes(const std::shared_ptr<BlockReader>& device, const RecoveredFile& file) {
  auto reader = ExtentReader::make(device, file.extents.value_or(std::vector<FileExtent>{{file.deviceOffset, file.size}}));
  if (!reader) return {};
  auto bytes = reader->read(0, static_cast<std::int64_t>(reader->length()));
  return bytes ? *bytes : Bytes{};
}

TEST(CatalogMergerEndToEnd, PhotosOnAFat32CardComeBackWithTheirNamesFoldersAndDates) {
  testing::TempDir dir;
  // The script's output goes to script.log in the temporary folder, which the failure message
  // points to.
  const std::string command = fmt::format("sh '{}/tests/fixtures/make/photo_card.sh' '{}' >'{}/script.log' 2>&1",
                                          KESTRUNE_SOURCE_DIR, dir.path().string(), dir.path().string());
  const int status = std::system(command.c_str());
  // A script ended by a signal gets -1, which is neither the skip status nor success.
  const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit == kSkip) GTEST_SKIP() << "mtools or a photo tool is missing";
  ASSERT_EQ(exit, 0) << "see " << (dir / "script.log");

  const fs::path image = dir / "card.img";
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::shared_ptr<BlockReader> device = std::make_shared<DescriptorReader>(fd, fs::file_size(image), true, 1);

  // A zero-offset time zone makes listed dates comparable with the raw seconds in the listing
  // files; the cancel callback always lets the walk go on.
  auto walked = FilesystemWalker::scan(device, FilesystemScanner::Options{FixedTimeZone::make(0), true},
                                       [] { return true; });
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->which, FilesystemScanner::Outcome::Case::catalog);
  const CatalogMerger merger(std::move(walked->catalog));
  // Only the photo stored in two pieces can put a range here, since only later pieces of live
  // chained files count.
  ASSERT_FALSE(merger.liveDataRanges().empty());  // the photo stored in two pieces

  // What the scan keeps: every carved hit goes through the merger, dropped hits vanish.
  auto budget = EnrichmentBudget::make();
  // Hits the merger drops come back as nullopt; they are counted but never kept, as a scan would
  // lose them.
  std::vector<RecoveredFile> kept;
  std::size_t carvedHits = 0;
  auto carver = Carver::make(device, testing::applicationOptions(), [] { return true; });
  const auto scanned = carver->scan(
      0, 1, [](std::uint64_t, std::uint64_t) {},
      [&](RecoveredFile file) {
        ++carvedHits;
        if (auto merged = merger.enrich(std::move(file), device, budget)) kept.push_back(std::move(*merged));
      });
  ASSERT_TRUE(scanned.has_value()) << scanned.error().description();
  ASSERT_GT(carvedHits, 0u);

  // Finds the kept record carrying the photo's name and folder, then checks origin, suggested
  // name, date, size and the SHA-256 of the bytes read through its extents against the photo file;
  // the returned pointer is valid while kept is not modified.
  const auto check = [&](const CardPhoto& photo, RecoveredFileOrigin origin) -> const RecoveredFile* {
    SCOPED_TRACE(photo.folder + "/" + photo.name);
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const RecoveredFile& file) {
      return file.originalName == photo.name && file.originalFolder == photo.folder;
    });
    if (found == kept.end()) {
      ADD_FAILURE() << "no record carries this name";
      return nullptr;
    }
    EXPECT_EQ(found->origin, origin);
    EXPECT_EQ(found->suggestedName(), photo.name);
    EXPECT_EQ(found->listedDate, FilesystemClock::instant(photo.modified));
    const Bytes original = testing::readFile(dir / "files" / photo.folder / photo.name);
    EXPECT_EQ(found->size, original.size());
    EXPECT_EQ(toHex(Sha256::digest(recordBytes(device, *found))), toHex(Sha256::digest(original)));
    return &*found;
  };

  const auto live = photoList(dir / "live.txt");
  ASSERT_EQ(live.size(), 7u);
  for (const CardPhoto& photo : live) {
    const RecoveredFile* record = check(photo, RecoveredFileOrigin::listedLive);
    // Only the two-piece photo also must carry both extents and be structurally clean.
    if (record == nullptr || photo.name != "Harbour at dusk.jpg") continue;
    ASSERT_TRUE(record->extents.has_value());
    EXPECT_EQ(record->extents->size(), 2u);
    EXPECT_TRUE(record->structuralClean);
  }

  const auto deleted = photoList(dir / "deleted.txt");
  ASSERT_EQ(deleted.size(), 1u);
  const RecoveredFile* cake = check(deleted.front(), RecoveredFileOrigin::listedDeleted);
  ASSERT_NE(cake, nullptr);
  EXPECT_TRUE(cake->structuralClean);

  // Nothing kept lies in the later piece of the two-piece photo.
  for (const RecoveredFile& file : kept) EXPECT_FALSE(merger.isLiveFileData(file.deviceOffset)) << file.deviceOffset;
  // Every read the merger made was charged, and the total stayed within the budget's limit.
  EXPECT_LE(budget->spent(), budget->limit());
}

}  // namespace
}  // namespace kestrune
