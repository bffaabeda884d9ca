/*
 * Exercises the source picker view over a real model inside a test environment: the rail of cards
 * and file sources, the detail pane, the footer scan bar, the notice banners, the saved-scan panel
 * and the copy and export actions. A fixture builds the model and its bridge for each test, lists
 * cards through the fake enumerator and then hosts a view in a window of fixed size. Helpers find
 * visible children by object name and sort rail rows from top to bottom. Scripted panel runners
 * answer the folder, file and confirmation panels, and a recording set of picker calls captures
 * what the view asks the model to do.
 */
#include "ui/sources/disk_picker_view.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTest>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>

#include "kit_fixture.hpp"
#include "screenshots.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_test_environment.hpp"
#include "support/temp_dir.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/sources/disk_rail_row.hpp"
#include "ui/sources/picker_notice_banner.hpp"
#include "ui/sources/saved_scan_panel.hpp"
#include "ui/sources/source_detail_pane.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Access = AppModelTestAccess;
using testing::ModelTestEnvironment;

// A 40 MiB FAT32 card image made by mtools; empty when mtools is missing.
fs::path makeFat32Image(const fs::path& folder) {
  // The chain stops at the first failing step. It checks that mformat is on the PATH, sizes the
  // file to 40 MiB, then formats it FAT32 (-F) with the volume label CARD. The path is
  // single-quoted because the file name holds a space.
  const fs::path image = folder / "Holiday Card.img";
  const std::string command = "command -v mformat >/dev/null 2>&1 && truncate -s 40M '" + image.string() +
                              "' && MTOOLS_SKIP_CHECK=1 mformat -i '" + image.string() + "' -F -c 1 -v CARD ::";
  const int status = std::system(command.c_str());
  // A missing mformat makes the whole chain exit nonzero, so that case also returns an empty path,
  // which the callers turn into a skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return image;
}

// Describes a 64 MiB protective copy with one unreadable range from 4096 to 12288, so 8192 bytes
// are unreadable and 67,108,864 − 8192 = 67,100,672 are readable. `finished` sets copyIsFinished;
// an unfinished copy is what lets the picker offer to continue it from a card.
RemovableDisk protectiveCopy(const fs::path& package, std::string sourceMediaName, bool finished) {
  ProtectiveCopyConditionSummary summary{.totalBytes = 64ULL << 20,
                                         .readableBytes = (64ULL << 20) - 8192,
                                         .unreadableBytes = 8192,
                                         .untriedBytes = 0,
                                         .firstUnreadableOffset = 4096,
                                         .lastUnreadableEnd = 12288,
                                         .unreadableRangeCount = 1,
                                         .isComplete = true,
                                         .readableFraction = 0.9998};
  FileSourceDescriptor descriptor{
      .url = package,
      .kind = FileSourceDescriptor::ProtectiveCopy{Uuid::random(), std::move(sourceMediaName), summary},
      .copyIsFinished = finished};
  return RemovableDisk(descriptor);
}

// Runners with only the folder panel filled in; every other panel keeps its default.
PanelRunners folderRunner(decltype(PanelRunners::chooseFolder) run) {
  PanelRunners runners;
  runners.chooseFolder = std::move(run);
  return runners;
}
// Runners with only the file panel filled in; every other panel keeps its default.
PanelRunners fileRunner(decltype(PanelRunners::chooseFile) run) {
  PanelRunners runners;
  runners.chooseFile = std::move(run);
  return runners;
}

class DiskPickerViewTest : public testing::KitTest {
 protected:
  // The model is made from the environment first, then the bridge over it, since the bridge is
  // built on a reference to the model.
  void SetUp() override {
    KitTest::SetUp();
    model = env.makeModel();
    bridge = std::make_unique<ModelBridge>(*model);
  }
  // Released view first, then bridge, then model, so each goes before the object it was built on.
  void TearDown() override {
    view.reset();
    bridge.reset();
    model.reset();
    KitTest::TearDown();
  }

  // The enumerator's call count is taken before the refresh, so the wait needs a fresh listing,
  // not an earlier one, plus at least one real card in the model. With an empty card list that
  // wait can never succeed. The final pump delivers updates queued after the condition became
  // true.
  void listCards(std::vector<RemovableDisk> cards) {
    env.enumerator.setDisks(std::move(cards));
    const auto before = env.enumerator.calls();
    model->refreshDisks();
    ASSERT_TRUE(env.pumpUntil([&] { return env.enumerator.calls() > before && model->realCards().size() > 0; }));
    env.pump();
  }

  // Puts a file source in the model as the model's own open would, selected.
  void addFileSource(const RemovableDisk& source) {
    // The source is appended both to the model's file sources and to its disk list, and then
    // selected.
    auto sources = model->fileSources();
    sources.push_back(source);
    Access::setFileSources(*model, sources);
    auto disks = model->disks();
    disks.push_back(source);
    Access::setDisks(*model, disks);
    model->setSelectedDiskID(source.id);
    env.pump();
  }

  // Each call replaces the host. The default calls are the pending ones, which leave the copy
  // actions disabled. The window size matches the one used for the dark screenshot.
  DiskPickerView& makeView(PickerModelCalls calls = PickerModelCalls::pending(), ThemeMode mode = ThemeMode::light) {
    host = std::make_unique<testing::Host>(mode, 0);
    view = std::make_unique<DiskPickerView>(*bridge, std::move(calls));
    host->add(view.get());
    host->resize(1120, 668);
    host->show();
    QApplication::processEvents();
    return *view;
  }

  // Hidden rows are dropped, and the rest are ordered by their top edge in window coordinates, so
  // index 0 is the row drawn highest.
  std::vector<PickerRailRow*> rows() const {
    std::vector<PickerRailRow*> found;
    for (auto* row : view->findChildren<PickerRailRow*>()) {
      if (row->isVisible()) found.push_back(row);
    }
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) {
      return a->mapTo(a->window(), QPoint()).y() < b->mapTo(b->window(), QPoint()).y();
    });
    return found;
  }
  // Returns the first visible child of type W with that object name, or null. Tests use the null
  // to assert that a widget is not shown.
  template <class W = QWidget>
  W* shown(const char* name) const {
    for (auto* widget : view->findChildren<W*>(QString::fromLatin1(name))) {
      if (widget->isVisible()) return widget;
    }
    return nullptr;
  }
  // Tries a plain label first, then an eliding one; an empty string means neither is visible under
  // that name.
  QString labelText(const char* name) const {
    if (auto* label = shown<QLabel>(name)) return label->text();
    if (auto* label = shown<ElidingLabel>(name)) return label->text();
    return {};
  }
  // Deferred deletes are delivered explicitly so that widgets replaced through deleteLater are
  // gone before the next findChildren. The second pass handles whatever the deletions posted.
  void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
  // The same picker on the same model in a dark window of the same size.
  void saveDarkScreenshot(const QString& name) {
    // darkView is declared after the host, so it is destroyed first. It uses the default calls on
    // the same bridge.
    testing::Host dark(ThemeMode::dark, 0);
    DiskPickerView darkView(*bridge);
    dark.add(&darkView);
    dark.resize(1120, 668);
    dark.show();
    settle();
    testing::saveScreenshot(dark, name);
  }

  // Members are destroyed in reverse order, so the environment outlives the model, bridge, host
  // and view.
  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ModelBridge> bridge;
  std::unique_ptr<testing::Host> host;
  std::unique_ptr<DiskPickerView> view;
};

// The export percentage is truncated, not rounded: 0.426 gives 42 and 0.999 gives 99. It is
// clamped to 0..100, and NaN shows 0. The date 1,780,000,000 seconds after the epoch falls in
// 2026, so that year must appear whatever the local date format.
TEST(DiskPickerTexts, CountsPercentagesAndLastScan) {
  EXPECT_EQ(pickerCardCountText(0), "0 cards detected");
  EXPECT_EQ(pickerCardCountText(1), "1 card detected");
  EXPECT_EQ(pickerCardCountText(2), "2 cards detected");
  EXPECT_EQ(pickerExportingText(0.426), "Exporting 42%");
  EXPECT_EQ(pickerExportingText(0.999), "Exporting 99%");
  EXPECT_EQ(pickerExportingText(1.5), "Exporting 100%");
  EXPECT_EQ(pickerExportingText(-1), "Exporting 0%");
  EXPECT_EQ(pickerExportingText(std::nan("")), "Exporting 0%");
  EXPECT_EQ(pickerLastScannedText(std::nullopt), "Never");
  const auto text = pickerLastScannedText(AppModel::Date(std::chrono::seconds(1'780'000'000)));
  EXPECT_NE(text, "Never");
  EXPECT_NE(text.find("2026"), std::string::npos) << text;
}

// Even with mediaName cleared, the card's Media fact reads EOS_DIGITAL, and the subtitle keeps its
// separator with nothing before it. A copy gets three facts; its second fact becomes "Copied from"
// only when a source media name is given. Each kind of source has its own symbol, and a card that
// is not removable gets the internal-drive one.
TEST(SourceFacts, RowsPerKindOfSource) {
  using Style = SourceFact::Style;
  RemovableDisk card = testing::testCard("sdb");
  card.mediaName.clear();
  EXPECT_EQ(sourceFacts(card),
            (std::vector<SourceFact>{{"Media", "EOS_DIGITAL", Style::plain}, {"Device", "sdb", Style::monospaced}}));
  EXPECT_EQ(sourceDetailSubtitle(card), " \u00B7 sdb");

  const RemovableDisk copy = protectiveCopy("/media/backup/Card.kestrunecopy", "", true);
  const auto copyFacts = sourceFacts(copy);
  ASSERT_EQ(copyFacts.size(), 3u);
  EXPECT_EQ(copyFacts[0], (SourceFact{"Type", "Protective copy", Style::plain}));
  EXPECT_EQ(copyFacts[1], (SourceFact{"Location", "/media/backup/Card.kestrunecopy", Style::monospaced}));
  EXPECT_EQ(copyFacts[2].label, "Condition");
  EXPECT_EQ(copyFacts[2].style, Style::numeric);
  EXPECT_EQ(sourceFacts(protectiveCopy("/x/C.kestrunecopy", "SD Card Reader", true))[1],
            (SourceFact{"Copied from", "SD Card Reader", Style::plain}));

  RawImageSource raw{.url = "/home/u/card.img", .payloadLength = 1000};
  const RemovableDisk image(
      FileSourceDescriptor{.url = "/home/u/card.img", .kind = FileSourceDescriptor::RawImage{raw}});
  EXPECT_EQ(sourceFacts(image), (std::vector<SourceFact>{{"Type", "Disk image", Style::plain},
                                                         {"Location", "/home/u/card.img", Style::monospaced}}));
  EXPECT_EQ(SourceTexts::symbol(image), "doc.zipper");
  EXPECT_EQ(SourceTexts::symbol(copy), "shippingbox");
  EXPECT_EQ(SourceTexts::symbol(card), "sdcard");
  card.isRemovable = false;
  EXPECT_EQ(SourceTexts::symbol(card), "internaldrive");
}

// With no cards: no rows, the empty-rail placeholder, no file-source section and the connect hint
// in the detail pane.
TEST_F(DiskPickerViewTest, EmptyRailAndPlaceholder) {
  makeView();
  EXPECT_TRUE(rows().empty());
  EXPECT_NE(shown("workflow.picker.empty-rail"), nullptr);
  EXPECT_EQ(shown("workflow.picker.file-sources"), nullptr);
  EXPECT_EQ(labelText("workflow.picker.card-count"), "0 cards detected");
  EXPECT_EQ(labelText("workflow.picker.last-scanned"), "Last scanned: Never");
  EXPECT_EQ(labelText("picker.no-selection.text"), "Connect a memory card or reader, then choose Refresh.");
  // Nothing selected: only the two fixed actions, the copy one disabled.
  auto* makeCopy = shown<VeltraButton>("workflow.picker.make-copy");
  auto* openImage = shown<VeltraButton>("workflow.picker.open-image");
  ASSERT_NE(makeCopy, nullptr);
  ASSERT_NE(openImage, nullptr);
  EXPECT_FALSE(makeCopy->isEnabled());
  EXPECT_TRUE(openImage->isEnabled());
  EXPECT_EQ(shown("workflow.picker.remove-source"), nullptr);

  // Refresh twice: two listings, the button stays enabled.
  auto* refresh = shown<VeltraButton>("workflow.picker.refresh");
  // Each click starts its own listing, so the call count must rise by exactly two, and the button
  // is never left disabled.
  const int before = env.enumerator.calls();
  QTest::mouseClick(refresh, Qt::LeftButton);
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_TRUE(env.pumpUntil([&] { return env.enumerator.calls() == before + 2; }));
  EXPECT_TRUE(refresh->isEnabled());
}

// The card rows come first and the opened image is appended third and selected. The image is 40
// MiB = 41,943,040 bytes, shown as 41.9 MB. Its location in the detail pane is the canonical path.
TEST_F(DiskPickerViewTest, CardsThenOpenedImageWithCountsDetailAndScreenshots) {
  const testing::TempDir folder;
  const fs::path image = makeFat32Image(folder.path());
  if (image.empty()) GTEST_SKIP() << "mtools not available";
  listCards({testing::testCard("sdb", 32ULL << 30), testing::testCard("sdc", 64ULL << 30)});
  makeView();
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(labelText("workflow.picker.card-count"), "2 cards detected");

  // Open Image or Copy: the scripted panel is asked for the supported kinds, the model opens
  // the image and selects it.
  std::optional<FilePanelRequest> asked;
  bool flagWhileOpen = false;
  // flagWhileOpen records that the model marks the destination picker as presented while the file
  // panel is up; the flag is cleared again once the click returns.
  ScopedPanelRunners runners(fileRunner([&](QWidget*, const FilePanelRequest& request) {
    asked = request;
    flagWhileOpen = model->destinationPickerIsPresented();
    return std::optional<std::string>(image.string());
  }));
  QTest::mouseClick(shown<VeltraButton>("workflow.picker.open-image"), Qt::LeftButton);
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(flagWhileOpen);
  EXPECT_FALSE(model->destinationPickerIsPresented());
  EXPECT_EQ(asked->packageExtensions, (std::vector<std::string>{"kestrunecopy"}));
  for (const char* extension : {"img", "dd", "dmg"}) {
    EXPECT_NE(std::find(asked->allowedExtensions.begin(), asked->allowedExtensions.end(), extension),
              asked->allowedExtensions.end())
        << extension;
  }
  ASSERT_TRUE(env.pumpUntil(
      [&] { return model->disks().size() == 3 && model->selectedDisk() && model->selectedDisk()->fileSource; }));
  settle();

  const auto railRows = rows();
  ASSERT_EQ(railRows.size(), 3u);
  EXPECT_EQ(railRows[0]->diskID(), "sdb");
  EXPECT_EQ(railRows[1]->diskID(), "sdc");
  EXPECT_TRUE(railRows[2]->isSelected());
  EXPECT_FALSE(railRows[0]->isSelected());
  EXPECT_EQ(railRows[2]->accessibleDescription(), "Selected");
  EXPECT_EQ(railRows[0]->accessibleDescription(), "Not selected");
  EXPECT_NE(shown("workflow.picker.file-sources"), nullptr);
  // Images are not cards.
  EXPECT_EQ(labelText("workflow.picker.card-count"), "2 cards detected");
  EXPECT_EQ(railRows[2]->content()->supportingLabel()->text(), "Disk image");
  EXPECT_EQ(railRows[0]->content()->supportingLabel()->text(), "SD Card Reader \u00B7 sdb");
  EXPECT_EQ(railRows[2]->content()->conditionLabel(), nullptr);

  EXPECT_EQ(labelText("picker.detail.title"), "Holiday Card");
  EXPECT_EQ(labelText("picker.detail.subtitle"), "Disk image");
  EXPECT_EQ(labelText("picker.detail.size"), "41.9 MB");
  QStringList values;
  for (auto* value : view->findChildren<ElidingLabel*>("picker.detail.value")) {
    if (value->isVisible()) values << value->text();
  }
  EXPECT_EQ(values, (QStringList{"Disk image", QString::fromStdString(fs::canonical(image).string())}));
  // An image offers removal only.
  EXPECT_NE(shown("workflow.picker.remove-source"), nullptr);
  EXPECT_EQ(shown("workflow.picker.export-image"), nullptr);

  testing::saveScreenshot(*host, "picker-light");
  saveDarkScreenshot("picker-dark");

  // Choosing a card row selects it.
  QTest::mouseClick(rows()[1], Qt::LeftButton);
  settle();
  EXPECT_EQ(model->selectedDiskID(), std::optional<std::string>("sdc"));
  EXPECT_EQ(labelText("picker.detail.subtitle"), "SD Card Reader \u00B7 sdc");
}

// The keyboard on the selected image's row goes to the row of an image opened after it, which
// the model selects, instead of staying with the row the selection left.
TEST_F(DiskPickerViewTest, TheKeyboardGoesToTheRowOfANewlyOpenedImage) {
  const testing::TempDir folder;
  const fs::path first = makeFat32Image(folder.path());
  if (first.empty()) GTEST_SKIP() << "mtools not available";
  const fs::path second = folder.path() / "Second Card.img";
  fs::copy_file(first, second);
  listCards({testing::testCard("sdb", 32ULL << 30)});
  makeView();
  // The window is made active first, because focus checks through QApplication::focusWidget need
  // an active window.
  QApplication::setActiveWindow(host.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  fs::path next = first;
  ScopedPanelRunners runners(
      fileRunner([&](QWidget*, const FilePanelRequest&) { return std::optional<std::string>(next.string()); }));
  // `sources` is the expected disk count: the one card plus the images opened so far.
  const auto openNext = [&](std::size_t sources) {
    // A click on a button leaves the keyboard where it was.
    QTest::mouseClick(shown<VeltraButton>("workflow.picker.open-image"), Qt::LeftButton);
    ASSERT_TRUE(env.pumpUntil([&] {
      return model->disks().size() == sources && model->selectedDisk() && model->selectedDisk()->fileSource;
    }));
    settle();
  };
  openNext(2);
  const auto rowOf = [&](const fs::path& image) -> PickerRailRow* {
    for (PickerRailRow* row : rows()) {
      if (row->accessibleName().contains(QString::fromStdString(image.stem().string()))) return row;
    }
    return nullptr;
  };
  ASSERT_NE(rowOf(first), nullptr);
  // A click on a row takes the keyboard.
  QTest::mouseClick(rowOf(first), Qt::LeftButton);
  settle();
  ASSERT_EQ(QApplication::focusWidget(), rowOf(first));

  next = second;
  openNext(3);
  PickerRailRow* opened = rowOf(second);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isSelected());
  EXPECT_EQ(QApplication::focusWidget(), opened) << (QApplication::focusWidget() != nullptr
                                                         ? QApplication::focusWidget()->accessibleName().toStdString()
                                                         : std::string("nothing"));
  // The keyboard goes on from there: Shift+Tab goes back up the list to the first image.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), rowOf(first));
  EXPECT_EQ(model->selectedDiskID(), opened->diskID());
}

// The card is listed and the unfinished-or-not copy is added and selected, so the copy is the
// second of two rows.
TEST_F(DiskPickerViewTest, RemovingTheSelectedFileSourceRepairsTheSelectionAndWorkDisablesActions) {
  listCards({testing::testCard("sdb")});
  const RemovableDisk copy = protectiveCopy("/media/backup/Card.kestrunecopy", "SD Card Reader", true);
  addFileSource(copy);
  makeView();
  ASSERT_EQ(model->selectedDiskID(), copy.id);
  // A copy's row has its condition line; the detail pane shows it too.
  const auto railRows = rows();
  ASSERT_EQ(railRows.size(), 2u);
  ASSERT_NE(railRows[1]->content()->conditionLabel(), nullptr);
  EXPECT_FALSE(railRows[1]->content()->conditionLabel()->text().isEmpty());
  EXPECT_EQ(labelText("picker.detail.subtitle"), "Protective copy");
  testing::saveScreenshot(*host, "picker-copy-light");

  auto* remove = shown<VeltraButton>("workflow.picker.remove-source");
  ASSERT_NE(remove, nullptr);
  EXPECT_TRUE(remove->isEnabled());

  // While a copy runs, remove and open stay visible but disabled. While an image export runs, the
  // remove action disappears altogether.
  Access::setIsCopying(*model, true);
  settle();
  EXPECT_FALSE(shown<VeltraButton>("workflow.picker.remove-source")->isEnabled());
  EXPECT_FALSE(shown<VeltraButton>("workflow.picker.open-image")->isEnabled());
  Access::setIsCopying(*model, false);
  Access::setIsExportingImage(*model, true);
  settle();
  // While an export runs its progress row stands in for the source's own actions.
  EXPECT_EQ(shown("workflow.picker.remove-source"), nullptr);
  EXPECT_FALSE(shown<VeltraButton>("workflow.picker.open-image")->isEnabled());
  Access::setIsExportingImage(*model, false);
  settle();

  // Removing the selected copy moves the selection back to the only card, and the file-source
  // section goes away with the last file source.
  QTest::mouseClick(shown<VeltraButton>("workflow.picker.remove-source"), Qt::LeftButton);
  settle();
  EXPECT_EQ(model->selectedDiskID(), std::optional<std::string>("sdb"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0]->isSelected());
  EXPECT_EQ(shown("workflow.picker.file-sources"), nullptr);
  EXPECT_EQ(labelText("picker.detail.subtitle"), "SD Card Reader \u00B7 sdb");
}

// Records the folders and card ids the view passed in, and how many times it asked to cancel an
// export.
struct RecordedCalls {
  std::vector<fs::path> copies;
  std::vector<fs::path> exports;
  std::vector<std::string> continued;
  int cancels = 0;
};

// `recorded` is captured by reference, so it must outlive the returned calls; each test keeps it
// as a local. Both folder-safety callbacks return the same value, naming sdb as the source and
// always reporting itself current. Continuing is possible only when continueCards is non-empty.
// The forget, pause and cancel-copy calls are left empty.
PickerModelCalls recordingCalls(RecordedCalls& recorded, std::vector<RemovableDisk> continueCards = {}) {
  std::function<std::optional<DestinationFolderSafety>()> safety = [] {
    return std::optional<DestinationFolderSafety>(DestinationFolderSafety{
        .source = AuthorizedMediaIdentity{.physicalStore = *PhysicalStoreID::make("sdb"), .rawBSDName = "sdb"},
        .isCurrent = [] { return true; },
        .revalidateSource = {},
        .learnedSource = nullptr});
  };
  return PickerModelCalls{
      .canMakeProtectiveCopy = [] { return true; },
      .startProtectiveCopy = [&recorded](const fs::path& folder) { recorded.copies.push_back(folder); },
      .protectiveCopyFolderSafety = safety,
      .continueCopyCards = [continueCards] { return continueCards; },
      .canContinueProtectiveCopy = [continueCards] { return !continueCards.empty(); },
      .continueProtectiveCopy = [&recorded](const std::string& id) { recorded.continued.push_back(id); },
      .canExportRawImage = [] { return true; },
      .exportRawImage = [&recorded](const fs::path& folder) { recorded.exports.push_back(folder); },
      .makeDestinationFolderSafety = safety,
      .cancelImageExport = [&recorded] { ++recorded.cancels; },
      .forgetSavedScan = {},
      .pauseProtectiveCopy = {},
      .cancelProtectiveCopy = {}};
}

// The first panel answers /media/backup and starts one copy. After answer.reset() the panel
// returns nothing: the copy count stays at one, and the diagnostics, filtered to picker events,
// read presented, accepted, presented, cancelled.
TEST_F(DiskPickerViewTest, MakeProtectiveCopyAcceptedAndCancelled) {
  listCards({testing::testCard("sdb")});
  model->setSelectedDiskID("sdb");
  env.pump();
  RecordedCalls recorded;
  makeView(recordingCalls(recorded));
  std::optional<std::string> answer = "/media/backup";
  std::vector<FolderPanelRequest> asked;
  ScopedPanelRunners runners(folderRunner([&](QWidget*, const FolderPanelRequest& request) {
    asked.push_back(request);
    EXPECT_TRUE(model->destinationPickerIsPresented());
    return answer;
  }));
  auto* makeCopy = shown<VeltraButton>("workflow.picker.make-copy");
  ASSERT_TRUE(makeCopy->isEnabled());
  QTest::mouseClick(makeCopy, Qt::LeftButton);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prompt, "Copy Here");
  EXPECT_TRUE(asked[0].safety.has_value());
  EXPECT_EQ(recorded.copies, (std::vector<fs::path>{"/media/backup"}));
  EXPECT_FALSE(model->destinationPickerIsPresented());

  answer.reset();
  QTest::mouseClick(shown<VeltraButton>("workflow.picker.make-copy"), Qt::LeftButton);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(recorded.copies.size(), 1u);
  const auto events = env.diagnostics->events();
  const std::vector<DiagnosticEvent> panelEvents = [&] {
    std::vector<DiagnosticEvent> kept;
    for (auto event : events) {
      if (event == DiagnosticEvent::destinationPickerPresented || event == DiagnosticEvent::destinationPickerAccepted ||
          event == DiagnosticEvent::destinationPickerCancelled)
        kept.push_back(event);
    }
    return kept;
  }();
  EXPECT_EQ(panelEvents,
            (std::vector<DiagnosticEvent>{
                DiagnosticEvent::destinationPickerPresented, DiagnosticEvent::destinationPickerAccepted,
                DiagnosticEvent::destinationPickerPresented, DiagnosticEvent::destinationPickerCancelled}));
}

// With pending calls the button is disabled, and calling chooseFolderAndCopy directly opens no
// panel and never flags the picker as presented.
TEST_F(DiskPickerViewTest, PendingCopyCallsLeaveTheirActionsDisabled) {
  listCards({testing::testCard("sdb")});
  model->setSelectedDiskID("sdb");
  env.pump();
  makeView();
  bool asked = false;
  ScopedPanelRunners runners(folderRunner([&](QWidget*, const FolderPanelRequest&) {
    asked = true;
    return std::optional<std::string>("/tmp");
  }));
  EXPECT_FALSE(shown<VeltraButton>("workflow.picker.make-copy")->isEnabled());
  view->chooseFolderAndCopy();
  EXPECT_FALSE(asked);
  EXPECT_FALSE(model->destinationPickerIsPresented());
}

// The copy is unfinished and the continue cards are the model's real cards, sdb and sdc, so the
// continue menu gets one entry per card.
TEST_F(DiskPickerViewTest, ExportRawImageFromACopyWithProgressAndContinueMenu) {
  listCards({testing::testCard("sdb"), testing::testCard("sdc")});
  const RemovableDisk copy = protectiveCopy("/media/backup/Card.kestrunecopy", "SD Card Reader", false);
  addFileSource(copy);
  RecordedCalls recorded;
  makeView(recordingCalls(recorded, model->realCards()));
  std::vector<FolderPanelRequest> asked;
  ScopedPanelRunners runners(folderRunner([&](QWidget*, const FolderPanelRequest& request) {
    asked.push_back(request);
    return std::optional<std::string>("/home/u/exports");
  }));
  auto* exportImage = shown<VeltraButton>("workflow.picker.export-image");
  ASSERT_NE(exportImage, nullptr);
  QTest::mouseClick(exportImage, Qt::LeftButton);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prompt, "Export Here");
  EXPECT_TRUE(asked[0].safety.has_value()) << "the export checks its folder at the picker too";
  EXPECT_EQ(recorded.exports, (std::vector<fs::path>{"/home/u/exports"}));

  // The model's export state drives the progress row.
  Access::setIsExportingImage(*model, true);
  Access::setImageExportFraction(*model, 0.426);
  settle();
  EXPECT_EQ(labelText("workflow.picker.export-text"), "Exporting 42%");
  EXPECT_EQ(shown("workflow.picker.export-image"), nullptr);
  QTest::mouseClick(shown<VeltraButton>("workflow.picker.export-cancel"), Qt::LeftButton);
  QTest::mouseClick(shown<VeltraButton>("workflow.picker.export-cancel"), Qt::LeftButton);
  EXPECT_EQ(recorded.cancels, 2);
  // Read without a settle, so the label must follow the fraction as soon as it is set.
  Access::setImageExportFraction(*model, 0.9);
  EXPECT_EQ(labelText("workflow.picker.export-text"), "Exporting 90%");
  Access::setIsExportingImage(*model, false);
  settle();

  // An unfinished copy with two cards connected offers both to continue from.
  auto* continueCopy = shown<VeltraButton>("workflow.picker.continue-copy");
  ASSERT_NE(continueCopy, nullptr);
  auto* menu = continueCopy->findChild<QMenu*>("workflow.picker.continue-copy.menu");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), "From EOS_DIGITAL (67.1 MB)");
  menu->actions()[1]->trigger();
  EXPECT_EQ(recorded.continued, (std::vector<std::string>{"sdc"}));
}

// The volume name carries markup, an ampersand and a right-to-left override character. The row and
// the detail title show it through safeDisplayText, which drops the override. The tool tip escapes
// the markup, so "<b>" appears as "&lt;b&gt;". The reader name's tags stay literal in the
// subtitle, without its override.
TEST_F(DiskPickerViewTest, CardDerivedTextsRenderLiterally) {
  RemovableDisk card = testing::testCard("sdb");
  card.volumeNames = {"<b>bold</b>&\u202Egpj.exe"};
  card.mediaName = "<i>Reader</i>\u202E";
  listCards({card});
  model->setSelectedDiskID("sdb");
  env.pump();
  makeView();
  const auto railRows = rows();
  ASSERT_EQ(railRows.size(), 1u);
  const QString name = safeDisplayText(QString::fromStdString(card.volumeNames[0]));
  EXPECT_FALSE(name.contains(QChar(0x202E)));
  EXPECT_EQ(railRows[0]->content()->nameLabel()->text(), name);
  EXPECT_EQ(railRows[0]->accessibleName(), name);
  EXPECT_EQ(railRows[0]->toolTip(), safeToolTipText(QString::fromStdString(card.volumeNames[0])));
  EXPECT_TRUE(railRows[0]->toolTip().contains("&lt;b&gt;"));
  EXPECT_EQ(labelText("picker.detail.title"), name);
  EXPECT_FALSE(labelText("picker.detail.subtitle").contains(QChar(0x202E)));
  EXPECT_TRUE(labelText("picker.detail.subtitle").startsWith("<i>Reader</i>"));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The cases run from the highest-priority rule down. Maintenance wins even with sources and a
// selection; then come no sources, sources without a selection, a file-backed selection and a
// selected card.
TEST(PickerFooterCaption, FirstRuleThatApplies) {
  struct Case {
    PickerFooterState state;
    const char* caption;
  };
  const Case cases[] = {
      {{.isStorageMaintenanceActive = true, .anySources = true, .anySelected = true},
       "Finishing app-storage maintenance before another scan can begin…"},
      {{}, "Connect a memory card or reader, then choose Refresh."},
      {{.anySources = true}, "Select a memory card to enable scanning."},
      {{.anySources = true, .anySelected = true, .selectedIsFileBacked = true},
       "Scanning a copy or disk image needs no administrator password. It is only read."},
      {{.anySources = true, .anySelected = true}, "You'll be asked to authenticate to read the card."},
  };
  for (const Case& c : cases) EXPECT_EQ(pickerFooterCaption(c.state), c.caption);
}

// The title depends on isComplete. The subtitle counts in the singular for one photo and in the
// plural for zero.
TEST(SavedScanPanelTexts, TitleAndCountedSubtitle) {
  const AppModel::ResumableSummary one{
      .savedAt = AppModel::Date(std::chrono::seconds(1'780'000'000)), .fileCount = 1, .isComplete = true};
  EXPECT_EQ(SavedScanPanel::title(one), "Previous scan complete");
  EXPECT_TRUE(SavedScanPanel::subtitle(one).starts_with("1 photo \u00B7 saved ")) << SavedScanPanel::subtitle(one);
  auto none = one;
  none.fileCount = 0;
  none.isComplete = false;
  EXPECT_EQ(SavedScanPanel::title(none), "Previous scan available");
  EXPECT_TRUE(SavedScanPanel::subtitle(none).starts_with("0 photos \u00B7 saved "));
}

// Object names in the notice column's layout order; layout items that hold no widget are skipped.
std::vector<QString> noticeNames(DiskPickerView& view) {
  std::vector<QString> names;
  QLayout* column = view.noticeColumn();
  for (int index = 0; index < column->count(); ++index) {
    if (QWidget* widget = column->itemAt(index)->widget()) names.push_back(widget->objectName());
  }
  return names;
}

// Each case sets all four model states before comparing the column, so no state carries over
// between cases. An empty error string still shows the error banner. When all four are present,
// the order is error, suggestion, notice, then saved scan.
TEST_F(DiskPickerViewTest, BannersFollowTheModelInTheirOrder) {
  listCards({testing::testCard("sdb")});
  model->setSelectedDiskID("sdb");
  env.pump();
  makeView();
  struct Case {
    std::optional<std::string> error;
    bool suggestion;
    std::optional<std::string> notice;
    bool saved;
    std::vector<QString> shown;
  };
  const AppModel::ResumableSummary summary{
      .savedAt = AppModel::Date(std::chrono::seconds(1'780'000'000)), .fileCount = 12, .isComplete = false};
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, false, {}},
      {"The card could not be read.", false, std::nullopt, false, {"workflow.picker.error"}},
      {"", false, std::nullopt, false, {"workflow.picker.error"}},
      {std::nullopt, true, std::nullopt, false, {"workflow.picker.suggestion"}},
      {std::nullopt, false, "The protective copy is complete.", false, {"workflow.picker.notice-banner"}},
      {"Error",
       true,
       "Notice",
       true,
       {"workflow.picker.error", "workflow.picker.suggestion", "workflow.picker.notice-banner",
        "workflow.picker.saved-scan"}},
  };
  for (const Case& c : cases) {
    Access::setErrorMessage(*model, c.error);
    Access::setProtectiveCopySuggestion(*model, c.suggestion);
    Access::setPickerNotice(*model, c.notice);
    Access::setResumableSummary(*model, c.saved ? std::optional(summary) : std::nullopt);
    settle();
    EXPECT_EQ(noticeNames(*view), c.shown);
  }
  // The texts are the model's, verbatim, as text and tool tip.
  auto* notice = shown<ThemedLabel>("workflow.picker.notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "Notice");
  EXPECT_EQ(shown<ThemedLabel>("workflow.picker.copy-suggestion")->text(),
            QString::fromStdString(AppModel::protectiveCopySuggestionText()));
  testing::saveScreenshot(*host, "picker-notices-light");
  saveDarkScreenshot("picker-notices-dark");

  // Narrow: the suggestion's button moves under its text.
  auto* suggestion = shown<PickerNoticeBanner>("workflow.picker.suggestion");
  ASSERT_NE(suggestion, nullptr);
  EXPECT_FALSE(suggestion->isStacked());
  suggestion->resize(300, suggestion->heightForWidth(300));
  EXPECT_TRUE(suggestion->isStacked());
  EXPECT_GT(suggestion->trailing()->geometry().top(), suggestion->textLabel()->geometry().bottom());
  suggestion->resize(700, suggestion->heightForWidth(700));
  EXPECT_FALSE(suggestion->isStacked());
}

// A new error moves focus to its text. Setting the identical text again, after the host took the
// focus back, leaves the focus where it is. Clearing the error removes the banner.
TEST_F(DiskPickerViewTest, ANewErrorTakesTheFocusOnce) {
  listCards({testing::testCard("sdb")});
  makeView();
  host->showActive();
  Access::setErrorMessage(*model, "The card could not be read.");
  settle();
  auto* error = shown<PickerNoticeBanner>("workflow.picker.error");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->textLabel()->hasFocus());
  // The same text again moves nothing.
  host->setFocus();
  Access::setErrorMessage(*model, "The card could not be read.");
  settle();
  EXPECT_FALSE(shown<PickerNoticeBanner>("workflow.picker.error")->textLabel()->hasFocus());
  Access::setErrorMessage(*model, std::nullopt);
  settle();
  EXPECT_EQ(shown("workflow.picker.error"), nullptr);
}

// The scan button is disabled with nothing selected and enabled once a card is selected. It is
// disabled again while an image export or storage maintenance runs.
TEST_F(DiskPickerViewTest, ScanBarCaptionButtonAndReturn) {
  makeView();
  auto* scan = shown<VeltraButton>("workflow.picker.scan");
  ASSERT_NE(scan, nullptr);
  EXPECT_FALSE(scan->isEnabled());
  EXPECT_EQ(labelText("workflow.picker.caption"), "Connect a memory card or reader, then choose Refresh.");

  listCards({testing::testCard("sdb")});
  model->setSelectedDiskID("sdb");
  env.pump();
  settle();
  EXPECT_TRUE(scan->isEnabled());
  EXPECT_EQ(labelText("workflow.picker.caption"), "You'll be asked to authenticate to read the card.");
  EXPECT_EQ(scan->text(), "Scan for Photos");

  Access::setIsExportingImage(*model, true);
  settle();
  EXPECT_FALSE(scan->isEnabled());
  Access::setIsExportingImage(*model, false);
  Access::setIsStorageMaintenanceActive(*model, true);
  settle();
  EXPECT_FALSE(scan->isEnabled());
  EXPECT_EQ(labelText("workflow.picker.caption"), "Finishing app-storage maintenance before another scan can begin…");
  Access::setIsStorageMaintenanceActive(*model, false);
  settle();

  // Over a saved scan the button starts over, asks first, and Return does not press it.
  Access::setResumableSummary(*model, AppModel::ResumableSummary{.fileCount = 3, .isComplete = false});
  settle();
  EXPECT_EQ(scan->text(), "New Scan (Start Over)");
  int asked = 0;
  PanelRunners refusing;
  refusing.confirm = [&](QWidget*, const ConfirmationRequest& request) {
    ++asked;
    EXPECT_TRUE(request.destructive);
    return false;
  };
  ScopedPanelRunners runners(refusing);
  host->showActive();
  QTest::keyClick(host.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);
  QTest::mouseClick(scan, Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  env.pump();
  EXPECT_EQ(model->stage(), AppModel::Stage::picker);

  // Without one, Return starts the scan.
  Access::setResumableSummary(*model, std::nullopt);
  settle();
  QTest::keyClick(host.get(), Qt::Key_Return);
  EXPECT_TRUE(env.pumpUntil([&] { return model->stage() == AppModel::Stage::scanning || model->isScanning(); }));
}

// A complete saved scan offers no continue button.
TEST_F(DiskPickerViewTest, SavedScanPanelButtonsAndForget) {
  listCards({testing::testCard("sdb")});
  model->setSelectedDiskID("sdb");
  env.pump();
  RecordedCalls recorded;
  int forgets = 0;
  PickerModelCalls calls = recordingCalls(recorded);
  calls.forgetSavedScan = [&] { ++forgets; };
  makeView(std::move(calls));
  Access::setResumableSummary(*model, AppModel::ResumableSummary{.fileCount = 12, .isComplete = true});
  settle();
  auto* panel = shown<SavedScanPanel>("workflow.picker.saved-scan");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->continueScanButton(), nullptr) << "a complete scan has nothing to continue";
  EXPECT_EQ(labelText("workflow.picker.saved-scan.title"), "Previous scan complete");
  EXPECT_TRUE(labelText("workflow.picker.saved-scan.subtitle").startsWith("12 photos · saved "));

  bool answer = false;
  std::vector<std::string> titles;
  PanelRunners confirming;
  confirming.confirm = [&](QWidget*, const ConfirmationRequest& request) {
    titles.push_back(request.title);
    return answer;
  };
  ScopedPanelRunners runners(confirming);
  // Forgetting asks for a confirmation first. A refusal leaves the forget call unmade, and an
  // acceptance makes it exactly once.
  QTest::mouseClick(panel->forgetButton(), Qt::LeftButton);
  EXPECT_EQ(titles, (std::vector<std::string>{"Forget this card's saved scan?"}));
  EXPECT_EQ(forgets, 0);
  answer = true;
  QTest::mouseClick(shown<SavedScanPanel>("workflow.picker.saved-scan")->forgetButton(), Qt::LeftButton);
  EXPECT_EQ(forgets, 1);
  Access::setResumableSummary(*model, std::nullopt);
  settle();
  EXPECT_EQ(shown("workflow.picker.saved-scan"), nullptr);

  // An incomplete scan can be continued; maintenance disables all three.
  Access::setResumableSummary(*model, AppModel::ResumableSummary{.fileCount = 1, .isComplete = false});
  Access::setIsStorageMaintenanceActive(*model, true);
  settle();
  panel = shown<SavedScanPanel>("workflow.picker.saved-scan");
  ASSERT_NE(panel->continueScanButton(), nullptr);
  EXPECT_FALSE(panel->viewResultsButton()->isEnabled());
  EXPECT_FALSE(panel->continueScanButton()->isEnabled());
  EXPECT_FALSE(panel->forgetButton()->isEnabled());
}

}  // namespace
}  // namespace kestrune
