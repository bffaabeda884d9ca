// The walk against cards written by independent tools (mtools, sfdisk, sgdisk, mkfs.exfat
// with exfat-fuse): the catalog must list what those tools say they wrote, and each
// record's extents must give back the file's bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/filesystem_walker.hpp"
#include "filesystem/volume_locator.hpp"
#include "platform/unique_fd.hpp"
#include "shared/descriptor_reader.hpp"
#include "shared/extent_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Listing = FilesystemRecord::Listing;

// Exit code the fixture scripts use to ask for a skip.
constexpr int kSkip = 77;

// Runs a fixture script; 77 means the machine lacks what it needs.
int runScript(std::string_view script, const fs::path& out, std::string_view argument) {
  // The script comes from the source tree and writes its image and listings into out. Its output
  // goes to out/script.log, which failing assertions point to.
  const std::string command = fmt::format("sh '{}/tests/fixtures/make/{}' '{}' {} >'{}/script.log' 2>&1",
                                          KESTRUNE_SOURCE_DIR, script, out.string(), argument, out.string());
  fs::create_directories(out);
  const int status = std::system(command.c_str());
  // std::system returns a wait status. A script killed by a signal gives -1, so it is neither a
  // pass nor a skip.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<BlockReader> openImage(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Returns null when the image cannot be opened; callers assert on that.
  if (fd < 0) return nullptr;
  return std::make_shared<DescriptorReader>(fd, fs::file_size(path), true, 1);
}

FilesystemCatalog scan(const std::shared_ptr<BlockReader>& reader) {
  auto outcome =
      FilesystemWalker::scan(reader, FilesystemScanner::Options{FixedTimeZone::make(0), true}, [] { return true; });
  if (!outcome || outcome->which != FilesystemScanner::Outcome::Case::catalog) {
    // Records the failure but returns an empty catalog, so the calling test can still finish.
    ADD_FAILURE() << "no catalog";
    return FilesystemCatalog(FilesystemCatalog::Kind::fat16, std::nullopt, 0, 0, {}, false);
  }
  return *outcome->catalog;
}

Bytes readRecord(const std::shared_ptr<BlockReader>& device, const FilesystemRecord& record) {
  // Reads the record's bytes through its extents, returning empty bytes when no reader can be made
  // or the read fails.
  auto reader = ExtentReader::make(device, record.extents);
  if (!reader) return {};
  auto bytes = reader->read(0, static_cast<std::int64_t>(reader->length()));
  return bytes ? *bytes : Bytes{};
}

std::string joinPath(const FilesystemRecord& record) {
  std::string path;
  for (const auto& folder : record.folder) path += folder + "/";
  return path + record.name;
}

// Formats a UTC minute in the same form mdirFiles builds, so the two sets compare as strings.
std::string minuteText(const std::optional<FilesystemClock::Instant>& instant) {
  if (!instant) return "none";
  const auto seconds = static_cast<std::time_t>(instant->time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min);
}

double secondsOf(const fs::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  // The host file's modification time as fractional seconds, including nanoseconds.
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// The files of an `mdir -/ -a` listing as "path|size|YYYY-MM-DD HH:MM".
std::set<std::string> mdirFiles(const fs::path& listing) {
  std::ifstream in(listing);
  std::set<std::string> files;
  std::string folder;
  std::string line;
  const std::regex directory(R"(^Directory for ::/(.*)$)");
  // Groups: short name, extension, size or <DIR>, date, hour, minute, and an optional long name
  // after two spaces.
  const std::regex entry(R"(^(\S+)\s+(\S*)\s+(<DIR>|\d+) (\d{4}-\d\d-\d\d)\s+(\d+):(\d\d)\s*(?:  (.+))?$)");
  std::smatch m;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (std::regex_match(line, m, directory)) {
      folder = m[1].str();
      if (!folder.empty()) folder += "/";
    } else if (std::regex_match(line, m, entry) && m[3] != "<DIR>") {
      // Uses the long name when present. Otherwise the short name is joined to its extension with
      // a dot, when there is one.
      std::string name = m[7].matched ? m[7].str() : m[1].str() + (m[2].length() ? "." + m[2].str() : "");
      // The hour is zero-padded to two digits so it matches minuteText.
      files.insert(fmt::format("{}{}|{}|{} {:0>2}:{}", folder, name, m[3].str(), m[4].str(), m[5].str(), m[6].str()));
    }
  }
  return files;
}

// mshowfat lines "::/PATH <a-b> <c>" as cluster lists by path.
std::map<std::string, std::vector<std::uint32_t>> chains(const fs::path& listing) {
  std::ifstream in(listing);
  std::map<std::string, std::vector<std::uint32_t>> result;
  std::string line;
  const std::regex run(R"(<(\d+)(?:-(\d+))?>)");
  while (std::getline(in, line)) {
    const auto space = line.find(" <");
    // Keeps only lines that start with "::/" and contain a cluster run.
    if (line.rfind("::/", 0) != 0 || space == std::string::npos) continue;
    // The path is the text between "::/" and the first run.
    auto& clusters = result[line.substr(3, space - 3)];
    for (std::sregex_iterator it(line.begin(), line.end(), run), end; it != end; ++it) {
      const auto first = static_cast<std::uint32_t>(std::stoul((*it)[1].str()));
      // A run without "-b" is the single cluster a.
      const auto last = (*it)[2].matched ? static_cast<std::uint32_t>(std::stoul((*it)[2].str())) : first;
      for (std::uint32_t c = first; c <= last; ++c) clusters.push_back(c);
    }
  }
  return result;
}

const FilesystemRecord* find(const FilesystemCatalog& catalog, std::string_view path, Listing listing) {
  for (const auto& record : catalog.records()) {
    // Returns the first record with this path and listing, or null.
    if (joinPath(record) == path && record.listing == listing) return &record;
  }
  return nullptr;
}

class FatCardTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FatCardTest, CatalogMatchesWhatMtoolsWrote) {
  TempDir dir;
  const int status = runScript("fat_card.sh", dir.path(), GetParam());
  if (status == kSkip) GTEST_SKIP() << "mtools not available";
  ASSERT_EQ(status, 0) << "see " << (dir / "script.log");
  auto device = openImage(dir / "card.img");
  ASSERT_NE(device, nullptr);
  const auto catalog = scan(device);
  EXPECT_EQ(catalog.kind(), GetParam() == "fat32" ? FilesystemCatalog::Kind::fat32 : FilesystemCatalog::Kind::fat16);
  EXPECT_EQ(catalog.volumeLabel(), "CARD");
  EXPECT_FALSE(catalog.truncated());

  std::set<std::string> live;
  for (const auto& record : catalog.records()) {
    if (record.listing != Listing::live) continue;
    live.insert(fmt::format("{}|{}|{}", joinPath(record), record.size, minuteText(record.modified)));
    // Each live record's extents must give back the bytes of the host file the script wrote, and
    // its modified time must match that file's.
    EXPECT_EQ(readRecord(device, record), testing::readFile(dir / "files" / joinPath(record))) << joinPath(record);
    EXPECT_EQ(record.modified, FilesystemClock::instant(secondsOf(dir / "files" / joinPath(record))))
        << joinPath(record);
  }
  EXPECT_EQ(live, mdirFiles(dir / "mdir.txt"));
  // A short name stored in upper case with the lower-case flags, and no long name.
  EXPECT_NE(find(catalog, "lower.jpg", Listing::live), nullptr);

  // The deleted photo and the deleted folder's photos, with their bytes still in place. Their
  // folders hold no single first letter, so the lost one stays unknown.
  for (const auto& [listed, source] :
       std::map<std::string, std::string>{{"DCIM/100CANON/_MG_0002.JPG", "DCIM/100CANON/IMG_0002.JPG"},
                                          {"DCIM/_01OLD/_MG_0100.JPG", "DCIM/101OLD/IMG_0100.JPG"},
                                          {"DCIM/_01OLD/_MG_0101.JPG", "DCIM/101OLD/IMG_0101.JPG"}}) {
    const auto* record = find(catalog, listed, Listing::deleted);
    ASSERT_NE(record, nullptr) << listed;
    // Deleted records have no chain left to follow, so their extents are assumed to be contiguous.
    EXPECT_EQ(record->resolution, FilesystemExtentResolution::assumedContiguous);
    EXPECT_EQ(readRecord(device, *record), testing::readFile(dir / "files" / source)) << listed;
  }

  // The live file that refilled a deleted one's gap and went on past its neighbour, and the
  // overwritten deleted file that now shares its first byte. The only live file beside the
  // deleted one lends it its first letter.
  auto volume = VolumeLocator::locate(FilesystemMedia{device, device->length()});
  ASSERT_TRUE(volume && *volume);
  const auto listedChains = chains(dir / "chains.txt");
  const auto* big = find(catalog, "BIG.JPG", Listing::live);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->resolution, FilesystemExtentResolution::chain);
  EXPECT_EQ(big->extents.size(), 2u);
  const auto& bigClusters = listedChains.at("BIG.JPG");
  // Cluster n starts at dataOffset + (n − 2) × clusterSize; with 4 KiB clusters, cluster 5 lies 12
  // KiB into the data area.
  EXPECT_EQ(big->extents.front().offset, (*volume)->dataOffset + (bigClusters.front() - 2ull) * catalog.clusterSize());
  // The live file comes first, then the deleted one that shares its first byte.
  const auto sharing = catalog.records(big->extents.front().offset);
  ASSERT_EQ(sharing.size(), 2u);
  EXPECT_EQ(sharing[0].name, "BIG.JPG");
  EXPECT_EQ(sharing[1].name, "AAP.JPG");
  EXPECT_EQ(sharing[1].listing, Listing::deleted);
}

// An image that ends before its volume does (a card copied until it failed, a file cut
// mid-sector) keeps its listing: what lies past the end is read as a bad area, and the
// catalog says it is incomplete.
TEST_P(FatCardTest, ImageShorterThanItsVolumeKeepsItsListing) {
  TempDir dir;
  const int status = runScript("fat_card.sh", dir.path(), GetParam());
  if (status == kSkip) GTEST_SKIP() << "mtools not available";
  ASSERT_EQ(status, 0) << "see " << (dir / "script.log");
  const fs::path whole = dir / "card.img";
  const auto wholeDevice = openImage(whole);
  const auto complete = scan(wholeDevice);
  auto volume = VolumeLocator::locate(FilesystemMedia{wholeDevice, wholeDevice->length()});
  ASSERT_TRUE(volume && *volume);
  // The cuts are measured from the volume's end, not the image's, which may run past it.
  const std::uint64_t volumeBytes = (*volume)->volumeEnd;
  ASSERT_LE(volumeBytes, fs::file_size(whole));

  struct Short {
    const char* name;
    std::uint64_t missing;
  };
  for (const Short& cut : {Short{"one byte", 1}, Short{"511 bytes", 511}, Short{"one cluster", complete.clusterSize()},
                           Short{"half the volume", volumeBytes / 2}}) {
    SCOPED_TRACE(cut.name);
    const fs::path image = dir / "short.img";
    fs::copy_file(whole, image, fs::copy_options::overwrite_existing);
    // Truncates a fresh copy of the image so that cut.missing bytes of the volume are gone.
    fs::resize_file(image, volumeBytes - cut.missing);
    const auto device = openImage(image);
    ASSERT_NE(device, nullptr);
    auto outcome =
        FilesystemWalker::scan(device, FilesystemScanner::Options{FixedTimeZone::make(0), true}, [] { return true; });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->which, FilesystemScanner::Outcome::Case::catalog);
    const FilesystemCatalog& catalog = *outcome->catalog;
    EXPECT_TRUE(catalog.truncated());
    EXPECT_EQ(catalog.kind(), complete.kind());
    EXPECT_EQ(catalog.volumeLabel(), "CARD");
    // Every folder lies near the start of the volume, so nothing of the listing is lost.
    EXPECT_EQ(catalog.records(), complete.records());
  }
}

TEST_P(FatCardTest, AnyCancellationDuringTheWalkGivesNoCatalog) {
  TempDir dir;
  const int status = runScript("fat_card.sh", dir.path(), GetParam());
  if (status == kSkip) GTEST_SKIP() << "mtools not available";
  ASSERT_EQ(status, 0);
  auto device = openImage(dir / "card.img");
  int asked = 0;
  const FilesystemScanner::Options options{FixedTimeZone::make(0), true};
  // The first scan only counts how many times the walk asks whether to continue.
  ASSERT_TRUE(FilesystemWalker::scan(device, options, [&] { return ++asked > 0; }));
  // The callback refuses on call number stopAt. Even refusing only the very last check must yield
  // cancelled, not a catalog.
  for (const int stopAt : {3, asked / 2, asked}) {
    int calls = 0;
    const auto outcome = FilesystemWalker::scan(device, options, [&] { return ++calls < stopAt; });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->which, FilesystemScanner::Outcome::Case::cancelled) << stopAt;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatCardTest, ::testing::Values("fat16", "fat32"));

void patch32(const fs::path& image, std::uint64_t at, std::uint32_t value) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  // Writes the value little-endian, as FAT entries are stored.
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  file.write(bytes, 4);
}

TEST(FatDamagedCardTest, FolderChainPatchedIntoALoopEndsInATruncatedCatalog) {
  TempDir dir;
  const int status = runScript("fat_card.sh", dir.path(), "fat32");
  if (status == kSkip) GTEST_SKIP() << "mtools not available";
  ASSERT_EQ(status, 0);
  const auto many = chains(dir / "chains.txt").at("MANY");
  ASSERT_EQ(many.size(), 3u);
  {
    auto device = openImage(dir / "card.img");
    auto volume = VolumeLocator::locate(FilesystemMedia{device, device->length()});
    ASSERT_TRUE(volume && *volume);
    // Points the folder's second cluster back to its first, so its chain becomes a loop.
    patch32(dir / "card.img", (*volume)->fatOffset + many[1] * 4ull, many[0]);
  }
  auto device = openImage(dir / "card.img");
  const auto catalog = scan(device);
  EXPECT_TRUE(catalog.truncated());
  std::size_t listed = 0;
  for (const auto& record : catalog.records()) listed += !record.folder.empty() && record.folder[0] == "MANY";
  EXPECT_EQ(listed, 30u);  // two clusters of 16 entries, less "." and ".."
  // The loop truncates the listing of MANY, but files elsewhere on the card are still listed.
  EXPECT_NE(find(catalog, "BIG.JPG", Listing::live), nullptr);
}

TEST(FatDamagedCardTest, Fat12IsUnsupported) {
  TempDir dir;
  // FAT12 is reported as unsupported rather than as a failed scan.
  const int status = runScript("fat_card.sh", dir / "floppy", "fat12");
  if (status == kSkip) GTEST_SKIP() << "mtools not available";
  ASSERT_EQ(status, 0);
  const FilesystemScanner::Options options{FixedTimeZone::make(0), true};
  auto floppy = FilesystemWalker::scan(openImage(dir / "floppy" / "card.img"), options, [] { return true; });
  ASSERT_TRUE(floppy.has_value());
  EXPECT_EQ(floppy->which, FilesystemScanner::Outcome::Case::unsupported);
}

class PartitionedCardTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PartitionedCardTest, VolumeInsideAPartitionIsListedLikeTheBareCard) {
  TempDir dir;
  const int status = runScript("partitioned_card.sh", dir.path(), GetParam());
  if (status == kSkip) GTEST_SKIP() << "partitioning tools or loop devices not available";
  ASSERT_EQ(status, 0) << "see " << (dir / "script.log");
  auto disk = openImage(dir / "disk.img");
  const auto catalog = scan(disk);
  const auto bare = scan(openImage(dir / "card.img"));
  // The partitioning script places the volume 1 MiB into the disk.
  EXPECT_EQ(catalog.volumeOffset(), 1024u * 1024u);
  // Records must come in the same order as for the bare card, so comparing them index by index
  // works.
  ASSERT_EQ(catalog.records().size(), bare.records().size());
  for (std::size_t i = 0; i < catalog.records().size(); ++i) {
    const auto& record = catalog.records()[i];
    EXPECT_EQ(joinPath(record), joinPath(bare.records()[i]));
    if (record.listing == Listing::live) {
      // Live bytes are read from the whole disk, so the extent offsets must include the
      // partition's start.
      EXPECT_EQ(readRecord(disk, record), testing::readFile(dir / "files" / joinPath(record))) << joinPath(record);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, PartitionedCardTest, ::testing::Values("mbr", "gpt", "gpt4k"));

std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> files;
  // Returns sorted relative paths of regular files, or nothing when root does not exist.
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) files.push_back(fs::relative(item.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ExFATCardTest, CatalogMatchesWhatWasWrittenThroughFuse) {
  TempDir dir;
  const int status = runScript("exfat_card.sh", dir.path(), "");
  if (status == kSkip) GTEST_SKIP() << "exFAT tools, FUSE or loop devices not available";
  ASSERT_EQ(status, 0) << "see " << (dir / "script.log");
  auto device = openImage(dir / "card.img");
  const auto catalog = scan(device);
  EXPECT_EQ(catalog.kind(), FilesystemCatalog::Kind::exfat);
  EXPECT_EQ(catalog.volumeLabel(), "EXCARD");
  EXPECT_FALSE(catalog.truncated());

  std::vector<std::string> live;
  for (const auto& record : catalog.records()) {
    const auto path = joinPath(record);
    if (record.listing == Listing::live) {
      live.push_back(path);
      EXPECT_EQ(readRecord(device, record), testing::readFile(dir / "files" / path)) << path;
      ASSERT_TRUE(record.modified.has_value()) << path;
      // exFAT keeps modification times to 10 ms, hence the 0.01 s tolerance.
      EXPECT_NEAR(record.modified->time_since_epoch().count(), secondsOf(dir / "files" / path), 0.01) << path;
    }
  }
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, filesBelow(dir / "files"));

  // Every file the script deleted must be listed as deleted, with its bytes still readable.
  for (const auto& path : filesBelow(dir / "deleted")) {
    const auto* record = find(catalog, path, Listing::deleted);
    ASSERT_NE(record, nullptr) << path;
    EXPECT_EQ(readRecord(device, *record), testing::readFile(dir / "deleted" / path)) << path;
  }
}

}  // namespace
}  // namespace kestrune
