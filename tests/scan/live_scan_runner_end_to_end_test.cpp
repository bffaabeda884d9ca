// Real photos written onto a FAT32 card by independent tools, one of them in two pieces and
// one deleted: the scan runner lists, carves and merges the card as the application does, and
// every photo must come back under its own name, folder and date, with exactly its own bytes.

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

#include "carving/catalog_merger.hpp"
#include "filesystem/filesystem_walker.hpp"
#include "platform/sha256.hpp"
#include "scan/live_scan_runner.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/extent_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_scan.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr int kSkip = 77;

struct CardPhoto {
  std::string folder;
  std::string name;
  double modified = 0;
};

// "path|seconds" lines written by the fixture script.
std::vector<CardPhoto> photoList(const fs::path& listing) {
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

Bytes recordBytes(const std::shared_ptr<BlockReader>& device, const RecoveredFile& file) {
  auto reader =
      ExtentReader::make(device, file.extents.value_or(std::vector<FileExtent>{{file.deviceOffset, file.size}}));
  if (!reader) return {};
  auto bytes = reader->read(0, static_cast<std::int64_t>(reader->length()));
  return bytes ? *bytes : Bytes{};
}

TEST(LiveScanRunnerEndToEnd, PhotosOnAFat32CardComeBackWithTheirNamesFoldersAndDates) {
  testing::TempDir dir;
  const std::string command = fmt::format("sh '{}/tests/fixtures/make/photo_card.sh' '{}' >'{}/script.log' 2>&1",
                                          KESTRUNE_SOURCE_DIR, dir.path().string(), dir.path().string());
  const int status = std::system(command.c_str());
  const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit == kSkip) GTEST_SKIP() << "mtools or a photo tool is missing";
  ASSERT_EQ(exit, 0) << "see " << (dir / "script.log");

  const fs::path image = dir / "card.img";
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::shared_ptr<BlockReader> device = std::make_shared<DescriptorReader>(fd, fs::file_size(image), true, 1);

  // The fixture writes its times in UTC.
  LiveScanRunner::Parts parts;
  parts.listFilesystem = LiveScanRunner::walkFilesystem(FixedTimeZone::make(0));
  LiveScanRunner runner(
      device, [] { return true; }, parts);
  std::vector<ScanListing> listings;
  std::vector<RecoveredFile> kept;
  std::vector<ScanProgress> progress;
  std::vector<std::size_t> keptBeforeProgress;
  const auto reached = runner.run({}, {.listed = [&](const ScanListing& listing) { listings.push_back(listing); },
                                       .found =
                                           [&](std::vector<SharedRecoveredFile> batch) {
                                             for (const auto& file : batch) kept.push_back(*file);
                                           },
                                       .progress =
                                           [&](const ScanProgress& report) {
                                             keptBeforeProgress.push_back(kept.size());
                                             progress.push_back(report);
                                           }});
  ASSERT_TRUE(reached.has_value()) << reached.error().description();
  EXPECT_EQ(*reached, device->length());
  ASSERT_FALSE(kept.empty());

  // The card's own listing, walked again here to check the merge against it.
  auto walked =
      FilesystemWalker::scan(device, FilesystemScanner::Options{FixedTimeZone::make(0), true}, [] { return true; });
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->which, FilesystemScanner::Outcome::Case::catalog);
  const CatalogMerger merger(walked->catalog);
  ASSERT_FALSE(merger.liveDataRanges().empty());  // the photo stored in two pieces

  // Seven photos and the file after the gap are live; the gap and the cake were deleted.
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings.front().outcome, FilesystemScanner::Outcome::Case::catalog);
  EXPECT_EQ(listings.front().summary, ListingSummary::of(*walked->catalog));
  ASSERT_TRUE(listings.front().summary.has_value());
  EXPECT_EQ(listings.front().summary->kind, FilesystemCatalog::Kind::fat32);
  EXPECT_EQ(listings.front().summary->volumeLabel, "PHOTOS");
  EXPECT_EQ(listings.front().summary->liveCount, 8);
  EXPECT_EQ(listings.front().summary->deletedCount, 2);
  EXPECT_FALSE(listings.front().summary->truncated);

  // In discovery order, and no checkpoint ever passed a photo still on its way.
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].index, kept[i].index);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().scanned, device->length());
  for (std::size_t i = 0; i < progress.size(); ++i) {
    for (std::size_t f = keptBeforeProgress[i]; f < kept.size(); ++f) {
      EXPECT_LE(progress[i].checkpoint, kept[f].deviceOffset) << "report " << i;
    }
  }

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
  EXPECT_LE(runner.enrichmentBudget().spent(), runner.enrichmentBudget().limit());
}

// A HEIC cut to its first 4 KiB lies in clusters the listing no longer names, its header
// still claiming its whole size; a note the carver cannot see and named photos follow it.
// The live note's first cluster ends the cut photo there, and every named photo after it
// comes back whole under its own name.
TEST(LiveScanRunnerEndToEnd, ALiveListedFileEndsAHitThatRunsOverIt) {
  testing::TempDir dir;
  const std::string command = fmt::format("sh '{}/tests/fixtures/make/cut_photo_card.sh' '{}' >'{}/script.log' 2>&1",
                                          KESTRUNE_SOURCE_DIR, dir.path().string(), dir.path().string());
  const int status = std::system(command.c_str());
  const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit == kSkip) GTEST_SKIP() << "mtools or a photo tool is missing";
  ASSERT_EQ(exit, 0) << "see " << (dir / "script.log");

  const fs::path image = dir / "card.img";
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::shared_ptr<BlockReader> device = std::make_shared<DescriptorReader>(fd, fs::file_size(image), true, 1);
  const auto scanned = testing::scanWholeDevice(device);
  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  const std::vector<RecoveredFile>& kept = *scanned;

  std::uint64_t cutAt = 0;
  std::ifstream(dir / "cut.txt") >> cutAt;
  ASSERT_GT(cutAt, 0u);
  const auto cut =
      std::find_if(kept.begin(), kept.end(), [&](const RecoveredFile& f) { return f.deviceOffset == cutAt; });
  ASSERT_NE(cut, kept.end()) << "the cut photo is not found";
  EXPECT_EQ(cut->ext, "heic");
  EXPECT_EQ(cut->origin, RecoveredFileOrigin::carved);
  // The note takes the cluster after the cut photo's eight.
  EXPECT_EQ(cut->size, 4096u);
  EXPECT_FALSE(cut->structuralClean);

  const auto live = photoList(dir / "live.txt");
  ASSERT_EQ(live.size(), 4u);
  for (const CardPhoto& photo : live) {
    SCOPED_TRACE(photo.folder + "/" + photo.name);
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const RecoveredFile& file) {
      return file.originalName == photo.name && file.originalFolder == photo.folder;
    });
    ASSERT_NE(found, kept.end()) << "no record carries this name";
    EXPECT_EQ(found->origin, RecoveredFileOrigin::listedLive);
    EXPECT_EQ(found->listedDate, FilesystemClock::instant(photo.modified));
    const Bytes original = testing::readFile(dir / "files" / photo.folder / photo.name);
    EXPECT_EQ(found->size, original.size());
    EXPECT_TRUE(found->structuralClean);
    EXPECT_EQ(toHex(Sha256::digest(recordBytes(device, *found))), toHex(Sha256::digest(original)));
  }
  EXPECT_EQ(kept.size(), 1 + live.size());
}

}  // namespace
}  // namespace kestrune
