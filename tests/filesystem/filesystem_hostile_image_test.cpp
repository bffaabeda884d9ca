// The walk against FAT32 images whose directories and table were rewritten to multiply its
// work: folders that start inside another folder's chain, and thousands of files sharing one
// fragmented chain. Each must list what is really there, once, at the cost of an ordinary
// card (the benchmark measures the cost; these check the listing).

#include <fcntl.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "filesystem/filesystem_walker.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Resolution = FilesystemExtentResolution;

class HostileImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir;
    const std::string command = fmt::format("sh '{}/tests/fixtures/make/hostile_fat32.sh' '{}' >'{}/script.log' 2>&1",
                                            KESTRUNE_SOURCE_DIR, folder_->path().string(), folder_->path().string());
    const int status = std::system(command.c_str());
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(folder_->path() / "layout.txt");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) layout_[key] = value;
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (status_ == 77) GTEST_SKIP() << "mkfs.fat or python3 not available";
    ASSERT_EQ(status_, 0) << "the fixture script failed";
  }

  static FilesystemCatalog walk(const std::string& name) {
    const fs::path path = folder_->path() / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    auto reader = std::make_shared<DescriptorReader>(fd, fs::file_size(path), true, 1);
    auto outcome =
        FilesystemWalker::scan(reader, FilesystemScanner::Options{FixedTimeZone::make(0), true}, [] { return true; });
    if (!outcome || outcome->which != FilesystemScanner::Outcome::Case::catalog) {
      ADD_FAILURE() << "no catalog for " << name;
      return FilesystemCatalog(FilesystemCatalog::Kind::fat16, std::nullopt, 0, 0, {}, false);
    }
    return *outcome->catalog;
  }

  static inline testing::TempDir* folder_ = nullptr;
  static inline int status_ = -1;
  static inline std::map<std::string, std::uint64_t> layout_;
};

std::string levelName(int level) {
  std::string name = fmt::format("{:02}", level);
  for (int i = 0; i < 25; ++i) name += "abcdefghij";
  return name + "xyz";
}

// 176 folders start inside their parent's own chain. Read, each would list the rest of the
// parent again (249,216 more records, filling the catalog); they are left unread, because
// every cluster they start in has been read already.
TEST_F(HostileImages, FoldersStartingInsideAnotherFoldersChainAreNotReadAgain) {
  const FilesystemCatalog catalog = walk("relist.img");
  const std::uint64_t files = layout_.at("relist_files");
  ASSERT_EQ(catalog.records().size(), files);
  EXPECT_FALSE(catalog.truncated());

  std::vector<std::string> deepest;
  for (int level = 1; level <= 31; ++level) deepest.push_back(levelName(level));
  std::set<std::string> names;
  for (const FilesystemRecord& record : catalog.records()) {
    EXPECT_EQ(record.folder, deepest);
    EXPECT_EQ(record.listing, FilesystemRecord::Listing::live);
    EXPECT_EQ(record.size, 100u);
    names.insert(record.name);
  }
  EXPECT_EQ(names.size(), files);  // each file once
  EXPECT_TRUE(names.contains("F0000000.JPG"));
  EXPECT_TRUE(names.contains(fmt::format("F{:07}.JPG", files - 1)));
  // Every record of the folder holds the one path the folder has.
  EXPECT_EQ(&catalog.records().front().folder[30], &catalog.records().back().folder[30]);

  // The plain image with files where the folders were lists them too.
  const FilesystemCatalog plain = walk("relist-plain.img");
  EXPECT_EQ(plain.records().size(), files + 176);
  EXPECT_FALSE(plain.truncated());
}

// 60,000 files share one chain of 1,024 separate runs. The chain is followed once; the runs
// copied into records stop at the walk's budget, after which files fall back to one assumed
// run from their first cluster and the catalog says it is incomplete.
TEST_F(HostileImages, FilesSharingAFragmentedChainFollowItOnceWithinTheExtentBudget) {
  const FilesystemCatalog catalog = walk("shared-chain.img");
  ASSERT_EQ(catalog.records().size(), 60'000u);
  EXPECT_TRUE(catalog.truncated());

  const std::uint64_t first = layout_.at("shared_first_cluster");
  const std::uint64_t firstOffset = layout_.at("shared_data_offset") + (first - 2) * 512;
  const FilesystemWalker::Limits limits;
  // The chain's own runs are held once; every record that got the chain holds them again.
  const auto withChain = static_cast<std::size_t>((limits.maximumCatalogExtents - 1024) / 1024);
  std::size_t chained = 0;
  for (std::size_t i = 0; i < catalog.records().size(); ++i) {
    const FilesystemRecord& record = catalog.records()[i];
    ASSERT_EQ(record.name, fmt::format("F{:07}.JPG", i));
    ASSERT_EQ(record.size, 1024u * 512);
    ASSERT_FALSE(record.extents.empty());
    ASSERT_EQ(record.extents.front().offset, firstOffset);
    if (record.resolution == Resolution::chain) {
      ++chained;
      ASSERT_EQ(record.extents.size(), 1024u);
      EXPECT_EQ(record.extents[1].offset, firstOffset + 2 * 512);
      EXPECT_EQ(record.extents.back().offset, firstOffset + 2046 * 512);
      ASSERT_EQ(record.extents.back().length, 512u);
    } else {
      ASSERT_EQ(record.resolution, Resolution::assumedContiguous) << i;
      ASSERT_EQ(record.extents.size(), 1u);
      ASSERT_EQ(record.extents.front().length, 1024u * 512);
    }
  }
  EXPECT_EQ(chained, withChain);
  EXPECT_EQ(catalog.records()[withChain - 1].resolution, Resolution::chain);
  EXPECT_EQ(catalog.records()[withChain].resolution, Resolution::assumedContiguous);

  // The same entries with one-cluster files: every one by its chain, nothing cut short.
  const FilesystemCatalog plain = walk("shared-chain-plain.img");
  ASSERT_EQ(plain.records().size(), 60'000u);
  EXPECT_FALSE(plain.truncated());
  for (const FilesystemRecord& record : plain.records()) {
    ASSERT_EQ(record.resolution, Resolution::chain);
    ASSERT_EQ(record.extents.size(), 1u);
  }
}

}  // namespace
}  // namespace kestrune
