/*
 * Checks how the model turns a selection into recovery targets when a filter hides some files, and
 * what a source open in the results stage allows. The selection fixture puts five files into the
 * catalog, the fifth a png, and pumps once. showOnly then sets a jpg filter and writes the
 * displayed cache by hand, so the test rather than the filter's own run decides what is shown and
 * in what order. The source fixture writes a 4096-byte file, opens it read-only and, when asked,
 * installs it behind a watchdog reader under a new media generation in the results stage.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "model/app_model.hpp"
#include "model_test_files.hpp"
#include "shared/descriptor_reader.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Access = AppModelTestAccess;
using testing::modelFile;
using testing::ModelTestEnvironment;

// Maps files to their 1-based indices so that orders can be compared as plain numbers.
std::vector<std::int64_t> indices(const std::vector<SharedRecoveredFile>& files) {
  std::vector<std::int64_t> out;
  for (const auto& file : files) out.push_back(file->index);
  return out;
}

class AppModelSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    model = env.makeModel();
    for (std::int64_t i = 1; i <= 5; ++i) files.push_back(modelFile(i, i == 5 ? "png" : "jpg"));
    Access::setFiles(*model, FileList::of(files));
    // Runs the work that assigning the files queued, so each test starts from a settled catalog.
    env.pump();
  }
  // The grid shows these files (in this order) under a filter that hides the others.
  void showOnly(const std::vector<std::int64_t>& shown) {
    model->setTypeFilter({"jpg"});  // narrows the catalog; its own run is not let through
    std::vector<SharedRecoveredFile> displayed;
    UuidSet ids;
    for (const std::int64_t index : shown) {
      // Indices start at 1, while the vector starts at 0.
      displayed.push_back(files[static_cast<std::size_t>(index - 1)]);
      ids.insert(displayed.back()->id);
    }
    // The list fixes the display order and the id set fixes which files count as shown; both are
    // built from the same indices, so they agree.
    Access::setDisplayedFilesCache(*model, displayed, ids);
  }
  Uuid id(std::int64_t index) const { return files[static_cast<std::size_t>(index - 1)]->id; }

  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  std::vector<SharedRecoveredFile> files;
};

TEST_F(AppModelSelection, HiddenSelectedFilesStaySelectedButAreNeitherCountedNorRecovered) {
  // Toggling 3 twice more turns it off and then on again, so 1, 3 and 4 remain selected.
  for (const std::int64_t i : {1, 3, 4}) model->toggle(id(i));
  model->toggle(id(3));
  model->toggle(id(3));
  EXPECT_EQ(model->selection().size(), 3U);
  // Sorted display order 4, 2, 1: the targets follow it.
  showOnly({4, 2, 1});
  // Of the selected 1, 3 and 4, only 4 and 1 are shown, which gives a count of 2 and targets in
  // display order: 4, then 1.
  EXPECT_EQ(model->visibleSelectionCount(), 2);
  EXPECT_EQ(model->recoveryTargetCount(), 2);
  EXPECT_EQ(indices(model->recoveryTargets()), (std::vector<std::int64_t>{4, 1}));
  EXPECT_EQ(model->selection().size(), 3U) << "hiding deselects nothing";

  // A selection whose files are all hidden recovers nothing, never everything shown.
  model->setSelection({id(3), id(5)});
  EXPECT_TRUE(model->recoveryTargets().empty());
  EXPECT_EQ(model->recoveryTargetCount(), 0);

  // Select all takes exactly what is shown and lets the hidden ones go.
  model->selectAll();
  EXPECT_EQ(model->selection(), (AppModel::Selection{id(4), id(2), id(1)}));
}

TEST_F(AppModelSelection, WithoutANarrowingFilterTargetsAreInDiscoveryOrderWhateverTheSort) {
  model->setSortOrder(SortOrder::name);
  // No filter narrows the catalog here, and the displayed list is in reverse order with an empty
  // id set.
  Access::setDisplayedFilesCache(*model, {files[4], files[3], files[2], files[1], files[0]}, {});
  model->setSelection({id(5), id(2)});
  EXPECT_EQ(model->visibleSelectionCount(), 2);
  // The targets come out in discovery order, 2 then 5, not in the reversed display order.
  EXPECT_EQ(indices(model->recoveryTargets()), (std::vector<std::int64_t>{2, 5}));
  model->setSelection({});
  // With nothing selected, every file in the catalog is a target.
  EXPECT_EQ(indices(model->recoveryTargets()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

class AppModelSourceFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    model = env.makeModel();
    const auto path = env.folders.path() / "source.img";
    std::ofstream(path) << std::string(4096, 'x');
    // O_CLOEXEC keeps the descriptor from being inherited by child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    inner = std::make_shared<DescriptorReader>(fd, 4096, true, 1);
  }
  // A source open in the results stage, as a scan leaves it.
  void openSource() {
    // A new media generation has to begin before a reader is installed under it.
    ASSERT_TRUE(Access::beginMediaGeneration(*model));
    Access::reader(*model) =
        std::make_shared<WatchdogReader>(inner, kReadWatchdogTimeoutSeconds, makeReadWatchdogQueue());
    Access::currentDisk(*model) = testing::testCard("sdb", 4096);
    Access::currentMediaIdentity(*model) = identity;
    Access::setStage(*model, AppModel::Stage::results);
  }

  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<BlockReader> inner;
  AuthorizedMediaIdentity identity{.physicalStore = *PhysicalStoreID::make("sdb"), .rawBSDName = "sdb"};
};

TEST_F(AppModelSourceFlags, VerifyNeedsOnlyACurrentSourceWhileReportExportNeedsFilesToo) {
  EXPECT_FALSE(model->canVerify());
  EXPECT_FALSE(model->makeDestinationFolderSafety().has_value()) << "no source open";
  openSource();
  // Verifying needs only a current source, so an empty catalog does not block it.
  EXPECT_TRUE(model->canVerify()) << "an empty catalog does not matter";
  EXPECT_FALSE(model->canExportReport()) << "no files";
  Access::setFiles(*model, FileList::of(testing::modelFiles(1, 2)));
  EXPECT_TRUE(model->canExportReport());
  Access::setIsRecovering(*model, true);
  EXPECT_FALSE(model->canVerify());
  Access::setIsRecovering(*model, false);

  // Ending the generation makes the source no longer current, which turns off verifying and report
  // export alike.
  model->mediaIO()->invalidate(model->currentGeneration());
  EXPECT_FALSE(model->canVerify());
  EXPECT_FALSE(model->canExportReport()) << "the media session ended, files or not";
}

TEST_F(AppModelSourceFlags, AFolderSafetyMadeBeforeGoingBackRefusesEveryFolderAfterwards) {
  openSource();
  const auto safety = model->makeDestinationFolderSafety();
  ASSERT_TRUE(safety.has_value());
  EXPECT_EQ(safety->source, identity);
  EXPECT_TRUE(safety->isCurrent());

  // Going back to the picker ends the generation that the safety object recorded.
  model->backToPicker();
  EXPECT_FALSE(safety->isCurrent());
  const auto revalidated = safety->revalidateSource();
  ASSERT_FALSE(revalidated.has_value());
  EXPECT_EQ(revalidated.error().description(),
            "The recovery operation is no longer current, so no recovery files were written.");
}

}  // namespace
}  // namespace kestrune
