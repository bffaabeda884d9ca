// The source screens on the real model, wired as the main window wires them: a FAT32 card made
// by independent tools, served by the fake opener as a card, copied into a folder that a fake
// disk topology places on another disk, exported as a raw image, and scanned into a saved scan
// that the picker reopens and forgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <atomic>
#include <filesystem>

#include "kit_fixture.hpp"
#include "model/copy_fixtures.hpp"
#include "model/scan_fixtures.hpp"
#include "model/scan_steps.hpp"
#include "screenshots.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/scripted_reader.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/progress_stage_card.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"
#include "ui/sources/disk_picker_view.hpp"
#include "ui/sources/picker_model_calls.hpp"
#include "ui/sources/protective_copy_view.hpp"
#include "ui/sources/saved_scan_panel.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;
using namespace testing;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads from `make()` held at `hold` until the latch opens.
ReaderFactory heldAt(ReaderFactory make, std::uint64_t hold, std::shared_ptr<Gate> latch) {
  // Each call of the returned factory builds a fresh scripted reader from `make`, so every reopen
  // of the source blocks at the same place. The block covers the one-byte range [hold, hold + 1):
  // with hold = card.size / 2, a pass over the card copies the first half and then waits.
  return [make = std::move(make), hold, latch] {
    auto scripted = ScriptedReader::make(make());
    scripted->onRange(hold, hold + 1, ScriptedReader::Block{latch});
    return std::shared_ptr<BlockReader>(scripted);
  };
}

// Each test starts at the picker with a real model, the made card listed and offered, and the
// folders placed on another disk. When the tools are missing, the test is skipped before any model
// is made.
class PickerModelFlows : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    card = makeScanCard(cardFolder);
    // A skip returns from SetUp with `model` still null, which is why TearDown guards on it.
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    // The tests hold reads at a latch; the engine must not give up on them meanwhile.
    env.environment.protectiveCopyTuning.readTimeout = 30.0;
    placeFoldersOnAnotherDisk(env, resolver);
    // Work that asks for the free space waits at the latch while the test says so.
    env.environment.freeSpace = [hold = holdAtFreeSpace, latch = latch, inner = env.environment.freeSpace](int fd) {
      if (hold->load()) latch->pass();
      return inner(fd);
    };
    // The timeout, the topology and the free-space wrapper are all set on the environment before
    // the model is made from it.
    model = env.makeModel();
    bridge = std::make_unique<ModelBridge>(*model);
    disk = testCard("sdb", card.size);
    // Listed too, so that the card is still there back at the picker.
    env.enumerator.setDisks({disk});
    // The card is first served with plain readers of its image. A test that must hold reads serves
    // the same disk id again before it starts work.
    offerCard(env, *model, disk, imageReaders(card));
    env.pump();
  }
  // Opening the latch first frees any held read or free-space query, so the cancel can finish. The
  // loop then waits until copy, export and scan have all stopped. Only then are the hosts
  // destroyed, then the bridge, then the model, in reverse order of use, because views use the
  // bridge and the bridge wraps the model.
  void TearDown() override {
    latch->open();
    if (model) {
      model->cancelProtectiveCopy();
      env.pumpUntil([&] { return !model->isCopying() && !model->isExportingImage() && !model->isScanning(); });
    }
    hosts.clear();
    bridge.reset();
    model.reset();
    KitTest::TearDown();
  }

  // Hosts are kept until TearDown, so each view outlives the test body. The fixed 1120×668 size is
  // the one the screenshots are taken at.
  template <class View>
  View* show(View* view, ThemeMode mode = ThemeMode::light) {
    auto host = std::make_unique<Host>(mode, 0);
    host->add(view);
    host->resize(1120, 668);
    host->showActive();
    hosts.push_back(std::move(host));
    settle();
    return view;
  }
  DiskPickerView* showPicker() { return show(new DiskPickerView(*bridge, PickerModelCalls::forModel(*model))); }

  // Several children may share a name. Only a visible one counts, and nullptr means none is shown,
  // which the tests use to check that a control is gone.
  template <class W = QWidget>
  static W* shown(QWidget* in, const char* name) {
    for (auto* widget : in->findChildren<W*>(QString::fromLatin1(name))) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }
  // Tries QLabel first, then ElidingLabel. Returns an empty string when neither is shown.
  static QString labelText(QWidget* in, const char* name) {
    if (auto* label = shown<QLabel>(in, name)) return label->text();
    if (auto* label = shown<ElidingLabel>(in, name)) return label->text();
    return {};
  }
  // Pumps the model's environment, then Qt events, then deferred deletions, then events once more.
  // This way widgets replaced by deleteLater are gone before the next lookup by name.
  void settle() {
    env.pump();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
  // The run is over and its outcome shown.
  bool copyEnded() {
    return env.pumpUntil([&] {
      return !model->isCopying() && Access::copyDrained(*model, std::chrono::milliseconds(0));
    }) && (settle(), true);
  }
  // A selection counts as a copy only if it has a file source. The card itself gives nullopt.
  std::optional<RemovableDisk> selectedCopy() const {
    auto selected = model->selectedDisk();
    if (!selected || !selected->fileSource) return std::nullopt;
    return selected;
  }

  TempDir cardFolder;
  TempDir out;
  ScanCard card;
  ModelTestEnvironment env;
  std::shared_ptr<MirroringIdentityResolver> resolver = std::make_shared<MirroringIdentityResolver>();
  std::shared_ptr<Gate> latch = Gate::make();
  // False by default, so free-space queries pass straight through to the wrapped function.
  std::shared_ptr<std::atomic<bool>> holdAtFreeSpace = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ModelBridge> bridge;
  RemovableDisk disk;
  std::vector<std::unique_ptr<Host>> hosts;
};

TEST_F(PickerModelFlows, MakeProtectiveCopyStartsTheModelsCopyWhosePauseAndCancelActOnIt) {
  // The engine copies the first half of the card, then waits at the latch.
  env.opener->serve(disk.id, heldAt(imageReaders(card), card.size / 2, latch));
  DiskPickerView* picker = showPicker();
  std::optional<std::string> answer;
  std::vector<bool> withChecker;
  // The folder panel is replaced by a lambda. It records whether a safety checker came with each
  // request and returns `answer`, which starts as nullopt, the same as the user cancelling the
  // panel.
  ScopedPanelRunners runners([&] {
    PanelRunners r;
    r.chooseFolder = [&](QWidget*, const FolderPanelRequest& request) {
      withChecker.push_back(request.safety.has_value());
      return answer;
    };
    return r;
  }());
  auto* makeCopy = shown<VeltraButton>(picker, "workflow.picker.make-copy");
  ASSERT_NE(makeCopy, nullptr);
  ASSERT_TRUE(makeCopy->isEnabled());

  // Cancelled: nothing changes. The runner is handed the model's checker, which is none while no
  // media session is open for the card (none is at the picker): the panel then keeps New Folder
  // off, and the copy checks the chosen folder again once the card is open.
  QTest::mouseClick(makeCopy, Qt::LeftButton);
  settle();
  EXPECT_FALSE(model->protectiveCopyFolderSafety().has_value());
  EXPECT_EQ(withChecker, (std::vector<bool>{false}));
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  EXPECT_FALSE(model->isCopying());
  EXPECT_TRUE(model->fileSources().empty());
  EXPECT_TRUE(entries(out.path()).empty());

  // Accepted: the model's copy starts into the chosen folder.
  answer = out.path().string();
  // The button is looked up again instead of reusing the pointer held from before the cancelled
  // run.
  QTest::mouseClick(shown<VeltraButton>(picker, "workflow.picker.make-copy"), Qt::LeftButton);
  EXPECT_EQ(withChecker, (std::vector<bool>{false, false}));
  EXPECT_EQ(model->stage(), AppModel::Stage::copying);
  EXPECT_TRUE(model->isCopying());

  auto* copying = show(new ProtectiveCopyView(*bridge, PickerModelCalls::forModel(*model)));
  // Waiting for one reader at the latch shows the engine reached the middle of the card. That is
  // why the progress bar must already be above zero.
  ASSERT_TRUE(env.pumpUntil([&] {
    return model->copyEngineRunning() && latch->waitForWaiting(1, std::chrono::milliseconds(1));
  })) << model->copyStatusMessage();
  settle();
  EXPECT_EQ(copying->card()->statusLabel()->text(), "Copying the card…");
  ASSERT_TRUE(copying->progressBar()->value().has_value());
  EXPECT_GT(*copying->progressBar()->value(), 0.0);
  EXPECT_TRUE(labelText(copying, "workflow.copy.copied").endsWith(" copied"))
      << labelText(copying, "workflow.copy.copied").toStdString();
  ASSERT_TRUE(copying->pauseButton()->isEnabled());
  ASSERT_TRUE(copying->cancelButton()->isEnabled());
  saveScreenshot(*hosts.back(), "copying-live-light");
  {
    // The dark host is scoped to this block and is only for the screenshot. showActive afterwards
    // gives focus back to the live host.
    Host dark(ThemeMode::dark, 0);
    ProtectiveCopyView darkView(*bridge, PickerModelCalls::forModel(*model));
    dark.add(&darkView);
    dark.resize(1120, 668);
    dark.show();
    settle();
    saveScreenshot(dark, "copying-live-dark");
  }
  hosts.back()->showActive();

  // Both Pause and Cancel only request a stop while the read is held. The status text changes at
  // once, but the copy ends only after the latch opens.
  QTest::mouseClick(copying->pauseButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->copyPauseRequested());
  EXPECT_EQ(copying->card()->statusLabel()->text(), "Pausing the copy at a safe point…");
  EXPECT_FALSE(copying->pauseButton()->isEnabled());
  QTest::mouseClick(copying->cancelButton(), Qt::LeftButton);
  settle();
  // A cancel after a pause leaves the stop kind set to cancel.
  EXPECT_EQ(Access::copyControl(*model)->stop(), AppModel::CopyControl::StopKind::cancel);
  EXPECT_EQ(copying->card()->statusLabel()->text(), "Stopping the copy at a safe point…");
  latch->open();
  ASSERT_TRUE(copyEnded());

  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  ASSERT_TRUE(model->pickerNotice().has_value()) << model->errorMessage().value_or("");
  EXPECT_TRUE(model->pickerNotice()->starts_with("The copy was stopped. Everything copied so far is kept. "));
  // The stopped copy stays selected as a file source. Its file is directly in the canonical out
  // folder, and it is marked unfinished.
  const auto copy = selectedCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->fileSource->url.parent_path(), fs::canonical(out.path()));
  EXPECT_FALSE(copy->fileSource->copyIsFinished);
}

TEST_F(PickerModelFlows, ExportRawImageFromACopyShowsProgressCancelsAndWritesTheFile) {
  // No hold is set, so this copy runs the whole card before the export starts from it.
  model->startProtectiveCopy(out.path());
  ASSERT_TRUE(copyEnded());
  const auto copy = selectedCopy();
  ASSERT_TRUE(copy.has_value()) << model->errorMessage().value_or("");
  ASSERT_TRUE(copy->fileSource->copyIsFinished);
  const fs::path url = copy->fileSource->url;
  // The copy is served from its own file, so the export reads the copy and not the card.
  env.opener->serve(copy->id, [url] { return packageReader(url); });
  // The export waits at the latch before it writes.
  holdAtFreeSpace->store(true);
  DiskPickerView* picker = showPicker();

  const TempDir images;
  std::vector<bool> withChecker;
  ScopedPanelRunners runners([&] {
    PanelRunners r;
    r.chooseFolder = [&](QWidget*, const FolderPanelRequest& request) {
      withChecker.push_back(request.safety.has_value());
      return std::optional<std::string>(images.path().string());
    };
    return r;
  }());
  auto* exportImage = shown<VeltraButton>(picker, "workflow.picker.export-image");
  ASSERT_NE(exportImage, nullptr);
  ASSERT_TRUE(exportImage->isEnabled());
  QTest::mouseClick(exportImage, Qt::LeftButton);
  // Unlike the copy started at the picker in the first test, this folder request carries a safety
  // checker.
  EXPECT_EQ(withChecker, (std::vector<bool>{true}));
  EXPECT_TRUE(model->isExportingImage());

  // The export blocks in its free-space query, before it writes anything. While it waits, the
  // picker shows the export text in place of the export button.
  ASSERT_TRUE(latch->waitForWaiting(1, std::chrono::seconds(10)));
  settle();
  EXPECT_TRUE(labelText(picker, "workflow.picker.export-text").startsWith("Exporting "))
      << labelText(picker, "workflow.picker.export-text").toStdString();
  EXPECT_EQ(shown(picker, "workflow.picker.export-image"), nullptr);
  saveScreenshot(*hosts.back(), "picker-exporting-light");
  // Cancel stops the model's export: nothing is saved.
  auto* cancel = shown<VeltraButton>(picker, "workflow.picker.export-cancel");
  ASSERT_NE(cancel, nullptr);
  // Cancel is clicked before the latch opens, so the export sees the cancel once the query
  // returns.
  QTest::mouseClick(cancel, Qt::LeftButton);
  latch->open();
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  settle();
  EXPECT_EQ(model->pickerNotice(), "The image export was cancelled. Nothing was saved.");
  EXPECT_TRUE(entries(images.path()).empty());

  // Again, to its end: the file appears.
  holdAtFreeSpace->store(false);
  // With the hold off, this second export runs to its end.
  QTest::mouseClick(shown<VeltraButton>(picker, "workflow.picker.export-image"), Qt::LeftButton);
  EXPECT_EQ(withChecker, (std::vector<bool>{true, true}));
  ASSERT_TRUE(env.pumpUntil([&] { return !model->isExportingImage(); }));
  settle();

  // The image is named after the copy's stem: a copy with stem "card" gives "card.img".
  const std::string name = url.stem().string() + ".img";
  EXPECT_EQ(model->pickerNotice(), "Saved the raw image as " + name + ".") << model->errorMessage().value_or("");
  ASSERT_TRUE(fs::exists(images / name));
  // The exported bytes hash the same as the image the tools made, so copy and export together
  // reproduce the card byte for byte.
  EXPECT_EQ(sha256(fileBytes(images / name)), sha256(fileBytes(card.image)));
  EXPECT_EQ(shown(picker, "workflow.picker.export-text"), nullptr);
  EXPECT_NE(shown(picker, "workflow.picker.export-image"), nullptr);
}

TEST_F(PickerModelFlows, ASavedScanIsShownReopenedAndForgotten) {
  model->startScan();
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
  ASSERT_TRUE(metadataSweepSettled(env, *model));
  const auto found = model->files().size();
  // Clearing the selection and then setting it again makes the model look up the saved scan once
  // more. An ASSERT inside this lambda only leaves the lambda; the test goes on with the failure
  // recorded.
  const auto backAtThePicker = [&] {
    model->backToPicker();
    // Waits until the disk list is filled again, since the card must be listed for selection to
    // work.
    ASSERT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::picker && !model->disks().empty(); }));
    model->setSelectedDiskID(std::nullopt);
    model->setSelectedDiskID(disk.id);
    ASSERT_TRUE(env.pumpUntil([&] { return model->resumableSummary().has_value(); }));
    settle();
  };
  backAtThePicker();
  DiskPickerView* picker = showPicker();
  auto* panel = shown<SavedScanPanel>(picker, "workflow.picker.saved-scan");
  ASSERT_NE(panel, nullptr);
  const auto summary = *model->resumableSummary();
  EXPECT_EQ(labelText(picker, "workflow.picker.saved-scan.title"), "Previous scan complete");
  const QString subtitle = labelText(picker, "workflow.picker.saved-scan.subtitle");
  EXPECT_EQ(subtitle, QString::fromStdString(SavedScanPanel::subtitle(summary)));
  // The subtitle starts with the number of files the scan found, followed by " · saved ".
  EXPECT_TRUE(subtitle.startsWith(QString::number(found) + " photos \u00B7 saved ")) << subtitle.toStdString();
  // When the scan started, which on a slow run may lie in another minute than its saving.
  ASSERT_TRUE(model->lastScanStarted().has_value());
  EXPECT_EQ(labelText(picker, "workflow.picker.last-scanned"),
            QString::fromStdString("Last scanned: " + pickerLastScannedText(model->lastScanStarted())));

  // A complete scan reopens with its catalog.
  ASSERT_EQ(panel->continueScanButton(), nullptr);
  // With no Continue button for a complete scan, View Results reopens the catalog. The reopened
  // catalog must hold the same number of files.
  QTest::mouseClick(panel->viewResultsButton(), Qt::LeftButton);
  ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, "Resumed previous scan."); })) << model->statusMessage();
  EXPECT_EQ(model->files().size(), found);
  ASSERT_TRUE(metadataSweepSettled(env, *model));

  backAtThePicker();
  // The panel is looked up again after the second return to the picker.
  panel = shown<SavedScanPanel>(picker, "workflow.picker.saved-scan");
  ASSERT_NE(panel, nullptr);
  bool answer = false;
  int asked = 0;
  // Counts each confirmation and returns `answer`, which is false the first time, so the first
  // Forget is refused.
  ScopedPanelRunners runners([&] {
    PanelRunners r;
    r.confirm = [&](QWidget*, const ConfirmationRequest& request) {
      ++asked;
      EXPECT_EQ(request.title, "Forget this card's saved scan?");
      return answer;
    };
    return r;
  }());
  QTest::mouseClick(panel->forgetButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(model->resumableSummary().has_value()) << "refused: the scan stays";
  answer = true;
  QTest::mouseClick(shown<SavedScanPanel>(picker, "workflow.picker.saved-scan")->forgetButton(), Qt::LeftButton);
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(env.pumpUntil([&] { return !model->resumableSummary().has_value(); }));
  settle();
  EXPECT_EQ(shown(picker, "workflow.picker.saved-scan"), nullptr);

  // Selected again, the card has nothing saved.
  model->setSelectedDiskID(std::nullopt);
  model->setSelectedDiskID(disk.id);
  // The result is ignored because this wait should time out. The 500 ms give the model time to
  // report a saved scan if one remained.
  env.pumpUntil([&] { return model->resumableSummary().has_value(); }, std::chrono::milliseconds(500));
  settle();
  EXPECT_EQ(model->resumableSummary(), std::nullopt);
  EXPECT_EQ(shown(picker, "workflow.picker.saved-scan"), nullptr);
}

}  // namespace
}  // namespace kestrune
