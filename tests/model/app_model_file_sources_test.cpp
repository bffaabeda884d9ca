/*
 * Tests opening disk images and protective copies as file sources in the picker, and removing
 * them. openImageOrCopy clears the picker notice at once, then inspects the path on the
 * file-source queue and publishes on the main thread. A success is added to fileSources, listed
 * after the cards in disks and selected; a refusal sets a notice instead. Only the newest request
 * is published, nothing shows once quitting began, and nothing is inspected when opening is
 * blocked. The fixture's settle finishes queued inspection and then pumps the main executor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/app_model.hpp"
#include "recovery/protective_copy_package.hpp"
#include "recovery/protective_copy_test_support.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;
using testing::Gate;
using testing::ModelTestEnvironment;
using testing::testCard;

// Writes whole 4096-byte blocks until the requested size is reached, so a size that is not a
// multiple of 4096 rounds up.
fs::path writeImage(const fs::path& folder, const std::string& name, std::size_t bytes = 1 << 20) {
  const fs::path path = folder / name;
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, '\x5A');
  for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
  return path;
}

// A failed create fails the test and yields null.
std::shared_ptr<ProtectiveCopyPackage> makeCopy(const fs::path& folder, const std::string& name) {
  auto package = ProtectiveCopyPackage::create(testing::destinationAt(folder), name, testing::manifestFor(1 << 20));
  EXPECT_TRUE(package.has_value());
  return package ? *package : nullptr;
}

std::vector<std::string> ids(const std::vector<RemovableDisk>& disks) {
  std::vector<std::string> out;
  for (const auto& disk : disks) out.push_back(disk.id);
  return out;
}

// True only for a file source whose descriptor holds the ProtectiveCopy alternative; images and
// cards give false.
bool isCopy(const RemovableDisk& disk) {
  return disk.fileSource && std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(disk.fileSource->kind);
}

class AppModelFileSources : public ::testing::Test {
 protected:
  // Waits for the file-source queue to answer, then publishes on the main thread.
  void settle(AppModel& model) {
    Access::queues(model).fileSource.sync([] {});
    env.pump();
  }

  ModelTestEnvironment env;
  // Picked files live in a subfolder of the environment's temporary folders, created in SetUp for
  // each test.
  fs::path folder = env.folders.path() / "picked";
  void SetUp() override { fs::create_directories(folder); }
};

TEST_F(AppModelFileSources, OpensAnImageAndACopyAfterTheCardsAndRefusesOtherFileTypes) {
  const fs::path image = writeImage(folder, "card.img");
  const auto copy = makeCopy(folder, "card.kestrunecopy");
  const fs::path iso = writeImage(folder, "card.iso");
  auto model = env.makeModel();
  Access::setDisks(*model, {testCard("sdb")});
  model->setSelectedDiskID("sdb");
  Access::setPickerNotice(*model, "an earlier notice");

  // The canonical path is passed so it can be compared with the stored devicePath below.
  model->openImageOrCopy(fs::canonical(image));
  EXPECT_EQ(model->pickerNotice(), std::nullopt) << "cleared when the request starts";
  settle(*model);
  ASSERT_EQ(model->fileSources().size(), 1U);
  const RemovableDisk opened = model->fileSources()[0];
  EXPECT_EQ(opened.devicePath, fs::canonical(image).string());
  EXPECT_FALSE(isCopy(opened));
  EXPECT_EQ(ids(model->disks()), (std::vector<std::string>{"sdb", opened.id}));
  EXPECT_EQ(model->selectedDiskID(), opened.id);

  model->openImageOrCopy(fs::canonical(copy->packageURL()));
  settle(*model);
  ASSERT_EQ(model->fileSources().size(), 2U);
  EXPECT_TRUE(isCopy(model->fileSources()[1]));
  EXPECT_EQ(model->fileSources()[1].id, "file:copy-12345678-1234-4234-8234-123456789ABC");
  EXPECT_EQ(ids(model->disks()), (std::vector<std::string>{"sdb", opened.id, model->fileSources()[1].id}));
  EXPECT_EQ(model->selectedDiskID(), model->fileSources()[1].id);

  // A refused inspection leaves the lists and the selection as they were.
  const auto disksBefore = model->disks();
  const auto selectedBefore = model->selectedDiskID();
  model->openImageOrCopy(fs::canonical(iso));
  settle(*model);
  // An unsupported extension is refused with a notice naming the accepted image types.
  EXPECT_EQ(model->pickerNotice(),
            "That item could not be opened. This file type is not supported. Choose a .img, .dd or .dmg image.");
  EXPECT_EQ(model->disks(), disksBefore);
  EXPECT_EQ(model->fileSources().size(), 2U);
  EXPECT_EQ(model->selectedDiskID(), selectedBefore);

  // A folder that is not a package fails with the package's own text.
  fs::create_directory(folder / "photos");
  model->openImageOrCopy(fs::canonical(folder / "photos"));
  settle(*model);
  ASSERT_TRUE(model->pickerNotice().has_value());
  EXPECT_TRUE(model->pickerNotice()->starts_with("That item could not be opened. ")) << *model->pickerNotice();
}

TEST_F(AppModelFileSources, OpeningTheSameCopyAgainReplacesItsEntryInPlace) {
  const auto copy = makeCopy(folder, "card.kestrunecopy");
  const fs::path image = writeImage(folder, "other.img");
  auto model = env.makeModel();

  model->openImageOrCopy(copy->packageURL());
  settle(*model);
  model->openImageOrCopy(image);
  settle(*model);
  ASSERT_EQ(model->fileSources().size(), 2U);
  const std::string copyID = model->fileSources()[0].id;

  // The copy read more of the card since: the second opening describes that.
  auto map = copy->currentMap();
  map.mark({0, 4096}, ProtectiveCopyRegionState::readable);
  ASSERT_TRUE(copy->checkpoint(map).has_value());
  model->openImageOrCopy(copy->packageURL());
  settle(*model);

  ASSERT_EQ(model->fileSources().size(), 2U);
  EXPECT_EQ(model->fileSources()[0].id, copyID) << "at its first position";
  const auto& kind = std::get<FileSourceDescriptor::ProtectiveCopy>(model->fileSources()[0].fileSource->kind);
  EXPECT_EQ(kind.summary.readableBytes, 4096U) << "the record of the second opening";
  EXPECT_EQ(ids(model->disks()), ids(model->fileSources()));
  EXPECT_EQ(model->selectedDiskID(), copyID);
}

TEST_F(AppModelFileSources, OnlyTheNewestInspectionIsPublished) {
  const fs::path image = writeImage(folder, "first.img");
  const auto copy = makeCopy(folder, "second.kestrunecopy");
  // The first inspection blocks at the gate, so the second request is made while the first is
  // still in flight.
  const auto gate = Gate::make();
  const auto live = env.environment.inspectFileSource;
  const auto calls = std::make_shared<std::atomic<int>>(0);
  env.environment.inspectFileSource = [live, gate, calls](const fs::path& url) {
    // Only the first call waits at the gate; the second goes straight to the live inspector.
    if (calls->fetch_add(1) == 0) gate->pass();
    return live(url);
  };
  auto model = env.makeModel();

  model->openImageOrCopy(image);
  // Waiting until the first inspection sits at the gate makes the second request truly overlap it.
  ASSERT_TRUE(gate->waitForWaiting(1));
  model->openImageOrCopy(copy->packageURL());
  gate->open();
  settle(*model);

  // Both inspections ran, yet only the copy from the newer request was published.
  EXPECT_EQ(calls->load(), 2);
  ASSERT_EQ(model->fileSources().size(), 1U);
  EXPECT_TRUE(isCopy(model->fileSources()[0]));
  EXPECT_EQ(model->selectedDiskID(), model->fileSources()[0].id);
}

TEST_F(AppModelFileSources, AnOutcomeArrivingAfterQuittingBeganShowsNothing) {
  // One gate per request, set before it starts.
  auto gates = std::make_shared<std::vector<std::shared_ptr<Gate>>>();
  const auto live = env.environment.inspectFileSource;
  env.environment.inspectFileSource = [live, gates](const fs::path& url) {
    gates->back()->pass();
    return live(url);
  };
  auto model = env.makeModel();
  // A success and a failure: neither is shown.
  for (const fs::path& picked : {writeImage(folder, "card.img"), folder / "missing.img"}) {
    gates->push_back(Gate::make());
    const auto gate = gates->back();
    model->openImageOrCopy(picked);
    ASSERT_TRUE(gate->waitForWaiting(1));
    // Quitting is flagged while the inspection is held, so its outcome arrives after quitting
    // began.
    Access::terminationPreparationStarted(*model) = true;
    gate->open();
    settle(*model);
    EXPECT_TRUE(model->fileSources().empty());
    EXPECT_EQ(model->pickerNotice(), std::nullopt);
    // Cleared so the next iteration's request is allowed to start.
    Access::terminationPreparationStarted(*model) = false;
  }
}

TEST_F(AppModelFileSources, NothingIsInspectedWhenOpeningIsNotAllowed) {
  const fs::path image = writeImage(folder, "card.img");
  // Each entry blocks opening. canOpenImageOrCopy must turn false, nothing may be published, and
  // the earlier notice must survive because it is cleared only when a request actually starts.
  const std::vector<std::pair<const char*, std::function<void(AppModel&)>>> blocks = {
      {"results showing", [](AppModel& m) { Access::setStage(m, AppModel::Stage::results); }},
      {"copying", [](AppModel& m) { Access::setIsCopying(m, true); }},
      {"storage maintenance", [](AppModel& m) { Access::setIsStorageMaintenanceActive(m, true); }},
      {"exporting an image", [](AppModel& m) { Access::setIsExportingImage(m, true); }},
      {"quitting", [](AppModel& m) { Access::terminationPreparationStarted(m) = true; }},
  };
  for (const auto& [name, block] : blocks) {
    SCOPED_TRACE(name);
    auto model = env.makeModel();
    EXPECT_TRUE(model->canOpenImageOrCopy());
    Access::setPickerNotice(*model, "kept");
    block(*model);
    EXPECT_FALSE(model->canOpenImageOrCopy());
    model->openImageOrCopy(image);
    settle(*model);
    EXPECT_TRUE(model->fileSources().empty());
    EXPECT_EQ(model->pickerNotice(), "kept");
  }
}

TEST_F(AppModelFileSources, RemovingAFileSource) {
  const fs::path a = writeImage(folder, "a.img");
  const fs::path b = writeImage(folder, "b.img");

  struct Case {
    const char* name;
    bool openBoth;
    int selectIndex;  // -1: a card; else the file source at that index
    std::function<void(AppModel&)> block;
    int removeIndex;  // -1: the card's id
    std::size_t sourcesLeft;
    std::optional<std::string> selectedAfter;  // "card", "a", "b" or nothing
  };
  // Rows: the first three block removal, so both sources and the selection stay. Otherwise,
  // removing the selected source falls back to the first remaining entry or to nothing, removing
  // another source keeps the selection, and a card's id removes nothing.
  const Case cases[] = {
      {"while a protective copy runs, even in the picker", true, 0, [](AppModel& m) { Access::setIsCopying(m, true); },
       0, 2, "a"},
      {"while an image is exported", true, 0, [](AppModel& m) { Access::setIsExportingImage(m, true); }, 0, 2, "a"},
      {"outside the picker", true, 0, [](AppModel& m) { Access::setStage(m, AppModel::Stage::results); }, 0, 2, "a"},
      {"the selected and only source: nothing stays selected", false, 0, nullptr, 0, 0, std::nullopt},
      {"the selected source with another left: the first remaining entry", true, 1, nullptr, 1, 1, "a"},
      {"a source that is not selected keeps the selection", true, 1, nullptr, 0, 1, "b"},
      {"a card's id is not a file source", true, -1, nullptr, -1, 2, "card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = env.makeModel();
    model->openImageOrCopy(a);
    settle(*model);
    if (c.openBoth) {
      model->openImageOrCopy(b);
      settle(*model);
    }
    const std::vector<std::string> sourceIDs = ids(model->fileSources());
    // Maps an id to a short label for comparison; any id that is neither the card nor the first
    // source is taken to be the second.
    const auto name = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
      if (!id) return std::nullopt;
      if (*id == "sdb") return "card";
      return *id == sourceIDs[0] ? "a" : "b";
    };
    // For a card selection, sdb is put ahead of the sources so there is a listed card to select.
    if (c.selectIndex == -1) {
      std::vector<RemovableDisk> disks = model->fileSources();
      disks.insert(disks.begin(), testCard("sdb"));
      Access::setDisks(*model, disks);
    }
    model->setSelectedDiskID(c.selectIndex == -1 ? "sdb" : sourceIDs[static_cast<std::size_t>(c.selectIndex)]);
    if (c.block) c.block(*model);

    model->removeFileSource(c.removeIndex == -1 ? "sdb" : sourceIDs[static_cast<std::size_t>(c.removeIndex)]);
    EXPECT_EQ(model->fileSources().size(), c.sourcesLeft);
    EXPECT_EQ(name(model->selectedDiskID()), c.selectedAfter);
    // Every remaining source must still be listed in disks, so removal keeps the two lists in
    // step.
    for (const auto& source : model->fileSources()) {
      EXPECT_NE(std::find(model->disks().begin(), model->disks().end(), source), model->disks().end());
    }
  }
}

// With cards and a file source mixed in disks, realCards must keep only the entries without a file
// source, in their order.
TEST_F(AppModelFileSources, RealCardsAreTheEntriesWithoutAFileSource) {
  auto model = env.makeModel();
  model->openImageOrCopy(writeImage(folder, "a.img"));
  settle(*model);
  std::vector<RemovableDisk> disks = {testCard("sdb")};
  disks.push_back(model->fileSources()[0]);
  disks.push_back(testCard("sdc"));
  Access::setDisks(*model, disks);
  EXPECT_EQ(ids(model->realCards()), (std::vector<std::string>{"sdb", "sdc"}));
}

}  // namespace
}  // namespace kestrune
