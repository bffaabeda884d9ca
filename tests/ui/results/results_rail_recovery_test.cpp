// The results rail, the action bar and the recovery sheet over the real model after a scan of a
// FAT32 card made by independent tools; folders are chosen through scripted panels and checked
// through a resolver that pins the real folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTest>

#include <filesystem>

#include "catalog/result_condition.hpp"
#include "catalog/results_selection_summary.hpp"
#include "kit_fixture.hpp"
#include "model/scan_fixtures.hpp"
#include "model/scan_steps.hpp"
#include "platform/l10n.hpp"
#include "screenshots.hpp"
#include "support/gate.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/pinned_destination.hpp"
#include "support/scoped_time_zone.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/base/recovery_destination_picker.hpp"
#include "ui/kit/check_row.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_action_bar.hpp"
#include "ui/results/results_rail.hpp"
#include "ui/results/results_recovery_sheet.hpp"
#include "ui/results/results_view.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Rail = ResultsRail;

// ---- The rules as pure functions ----

TEST(ResultsRailRules, FilterRowsNeverHideEverythingAndAllCheckedMeansNoFilter) {
  using S = std::set<std::string>;
  // The full set of values the filter rows offer.
  const S all{"jpg", "png", "raf"};
  struct Case {
    S current;
    std::string value;
    bool on;
    S expected;
  };
  // An empty filter shows every row checked. Unchecking png there leaves jpg and raf. With {jpg,
  // png}, checking raf makes all three checked, which collapses back to the empty set.
  const std::vector<Case> cases{
      {{}, "png", false, {"jpg", "raf"}},      // unchecking one row of an empty filter
      {{"jpg"}, "jpg", false, {"jpg"}},        // the last checked row stays checked
      {{"jpg", "png"}, "raf", true, {}},       // checking the last unchecked row clears it
      {{"jpg"}, "png", true, {"jpg", "png"}},  // checking one more
      {{}, "jpg", true, {}},                   // checking a row already shown checked
  };
  for (const auto& c : cases) {
    // The result comes only from the current set, the full set and the toggled row.
    EXPECT_EQ(Rail::filterAfterToggle(c.current, all, c.value, c.on), c.expected) << c.value << " " << c.on;
  }
}

TEST(ResultsRailRules, ScanStatusFoundLineAndVerification) {
  Rail::ScanFacts facts;
  // Default facts describe a scan that is not running at 0%, with nothing found and no
  // verification line.
  EXPECT_EQ(Rail::scanStatus(facts), "Stopped at 0%");
  EXPECT_EQ(Rail::foundAndReadText(facts), "0 photos found");
  EXPECT_EQ(Rail::verificationLine(facts), std::nullopt);
  // Percent truncates, so 0.999 gives 99 and only 1.0 gives 100.
  EXPECT_EQ(Rail::percent(0.999), 99);
  EXPECT_EQ(Rail::percent(1.0), 100);

  facts.fileCount = 1;
  facts.totalBytes = 2'000'000;
  facts.bytesScanned = 1'000'000;
  facts.fraction = 0.5;
  facts.isScanning = true;
  // The expected texts read the three numbers as intact, checked and total: {1, 2, 5} gives 2 of 5
  // checked, 1 intact and 3 not yet verified.
  facts.integrity = {1, 1, 1};
  EXPECT_EQ(Rail::scanStatus(facts), "Scanning… 50%");
  // Bytes are shown in decimal megabytes (1,000,000 is 1 MB), and a count of 1 takes the singular.
  EXPECT_EQ(Rail::foundAndReadText(facts), "1 photo found · 1 MB of 2 MB read");
  EXPECT_EQ(Rail::verificationLine(facts), std::nullopt);  // all checked while scanning

  facts.isScanning = false;
  // Not scanning but resumable reads as paused at the current fraction.
  facts.canResumeScan = true;
  EXPECT_EQ(Rail::scanStatus(facts), "Paused at 50%");
  EXPECT_EQ(Rail::verificationLine(facts), "1 of 1 verified intact");

  facts.canResumeScan = false;
  facts.canVerify = true;
  facts.integrity = {1, 2, 5};
  // With all bytes read and verification possible, the status is "Checking found files…".
  facts.bytesScanned = facts.totalBytes;
  EXPECT_EQ(Rail::scanStatus(facts), "Checking found files…");
  EXPECT_EQ(Rail::verificationLine(facts), "Verifying 2 of 5, 1 intact so far");
  facts.canVerify = false;
  EXPECT_EQ(Rail::scanStatus(facts), "Scan complete");
  EXPECT_EQ(Rail::verificationLine(facts), "1 of 2 checked intact. 3 not yet verified");
  // A running scan replaces the verification line with a pause notice that keeps the checked and
  // total counts.
  facts.isScanning = true;
  EXPECT_EQ(Rail::verificationLine(facts), "Verification paused while scanning. 2 of 5 checked so far");
}

TEST(ResultsRailRules, SourceLines) {
  // With no source known, the generic card symbol, name and notice are used, and the detail is
  // empty.
  EXPECT_EQ(Rail::sourceSymbol(std::nullopt), "sdcard");
  EXPECT_EQ(Rail::sourceName(std::nullopt), "Card");
  EXPECT_EQ(Rail::sourceDetail(std::nullopt), "");
  EXPECT_EQ(Rail::readOnlyNotice(std::nullopt), "Read-only. Nothing is ever written to this card.");
  RemovableDisk card = testCard("sdb", 64'000'000);
  // With no media name, the detail joins the device name and the size: 64,000,000 bytes gives "sdb
  // · 64 MB".
  card.mediaName = "";
  EXPECT_EQ(Rail::sourceDetail(card), "sdb · 64 MB");
  // A raw image file source turns the card into a disk image: another symbol, another detail, and
  // the notice says "copy".
  card.fileSource = FileSourceDescriptor{"/tmp/card.img", FileSourceDescriptor::RawImage{}, true};
  EXPECT_EQ(Rail::sourceSymbol(card), "doc.zipper");
  EXPECT_EQ(Rail::sourceDetail(card), "Disk image · 64 MB");
  EXPECT_EQ(Rail::readOnlyNotice(card), "Read-only. Nothing is ever written to this copy.");
}

TEST(ResultsRailRules, SavedScanTextNamesOnlyTheDaysNextToToday) {
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  // Builds a saved moment at 9:41 local time on the given day, as milliseconds since the epoch.
  const auto savedOn = [](QDate day) {
    const QDateTime when(day, QTime(9, 41), Qt::LocalTime);
    return AppModel::Date{std::chrono::milliseconds(when.toMSecsSinceEpoch())};
  };
  const QLocale german(QLocale::German, QLocale::Germany);
  struct Case {
    const char* name;
    QLocale locale;
    QDate today;
    QDate saved;
    bool complete;
    std::string expected;
  };
  // A fixed today, passed in explicitly, so the expected texts don't depend on the clock.
  const QDate today(2026, 3, 18);
  // The locale's medium date and short time, joined as it joins them (ICU writes a narrow
  // no-break space before the day period in English).
  const std::vector<Case> cases{
      {"same day", english, today, today, true, "Today, 9:41\u202FAM · Complete"},
      {"the day before", english, today, today.addDays(-1), false, "Yesterday, 9:41\u202FAM · Checkpoint"},
      {"the day after (a clock set back)", english, today, today.addDays(1), true, "Tomorrow, 9:41\u202FAM · Complete"},
      {"two days back is a date", english, today, today.addDays(-2), false, "Mar 16, 2026, 9:41\u202FAM · Checkpoint"},
      {"three weeks back", english, today, today.addDays(-21), true, "Feb 25, 2026, 9:41\u202FAM · Complete"},
      {"across the new year", english, QDate(2027, 1, 1), QDate(2026, 12, 31), false,
       "Yesterday, 9:41\u202FAM · Checkpoint"},
      {"a year back on the same day", english, today, today.addYears(-1), true, "Mar 18, 2025, 9:41\u202FAM · Complete"},
      {"German date", german, today, today.addDays(-2), true, "16.03.2026, 09:41 · Complete"},
      {"German relative day", german, today, today, true, "Today, 09:41 · Complete"},
  };
  // Only today, yesterday and tomorrow get names, in English even under the German locale; other
  // days get the locale's date, and the time follows the locale.
  for (const Case& c : cases) {
    const AppModel::SavedScanStatus status{savedOn(c.saved), c.complete};
    EXPECT_EQ(Rail::savedScanText(status, c.locale, c.today), c.expected) << c.name;
  }
}

TEST(ResultsActionBarRules, ButtonTitles) {
  // 0 gives the general title; 1 takes the singular.
  EXPECT_EQ(ResultsActionBar::recoverButtonTitle(0), "Recover Photos");
  EXPECT_EQ(ResultsActionBar::recoverButtonTitle(1), "Recover 1 Photo");
  EXPECT_EQ(ResultsActionBar::recoverButtonTitle(12), "Recover 12 Photos");
}

// ---- Over a real scan ----

// The live writer; or, once told to hold, a writer that settles the files one by one without
// touching the disk and waits at the latch after the given number, so that a cancel lands
// between two files.
class HoldingWriter final : public RecoveryBatchWriting {
 public:
  using O = RecoveryWriter::FileOutcome;
  // Held path: after the file numbered holdAfter, the writer calls pass() on this gate, so a
  // cancel can arrive between two files.
  std::shared_ptr<Gate> latch = Gate::make();
  // -1 sends every batch to the live writer.
  std::atomic<std::int64_t> holdAfter = -1;

  RecoveryWriter::BatchResult writeAll(const std::vector<RecoveredFile>& files, BlockReader& from,
                                       const ValidatedRecoveryDestination& to, const RecoveryRequest& request,
                                       const RecoveryWriter::IsCancelled& isCancelled,
                                       const RecoveryWriter::Progress& progress) const override {
    // Hands the whole batch to the real writer.
    if (holdAfter < 0) return live_.writeAll(files, from, to, request, isCancelled, progress);
    RecoveryWriter::BatchResult result;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const RecoveredFile& file = files[i];
      // Once cancelled, every remaining file is reported as not attempted, and none is written.
      if (isCancelled()) {
        result.outcomes.push_back(O{O::NotAttemptedCancelled{file}});
        continue;
      }
      // The destination URL is computed as the live writer would name it, but nothing touches the
      // disk; each file counts as written at its full size.
      const fs::path url = to.identity().canonicalURL / request.subpath(file) / request.name(file);
      result.outcomes.push_back(O{O::Written{file, url, file.size}});
      // Progress counts from 1: with three files, 1/3 follows the first one.
      progress(static_cast<std::int64_t>(i) + 1, static_cast<std::int64_t>(files.size()), file);
      // With holdAfter 1, the writer reports 1/3 and then waits at the latch, so a cancel made now
      // affects files 2 and 3.
      if (static_cast<std::int64_t>(i) + 1 == holdAfter) latch->pass();
    }
    return result;
  }

 private:
  LiveRecoveryBatchWriter live_;
};

class ResultsRailRecoveryTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Builds a FAT32 card image with outside tools; without them every test in this fixture is
    // skipped.
    card = makeScanCard(cardDir);
    if (!card.available) GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick is missing";
    // Every decoded photo reports camera Model A1 except png files, which report no camera; that
    // is why the empty camera row below counts 1.
    env.decode.setReading(CameraMetadataReading{std::nullopt, "Model A1", "0123", 2, nullptr});
    env.decode.setReading("png", CameraMetadataReading{std::nullopt, std::nullopt, std::nullopt, 0, nullptr});
    // Each call gives a new PinningResolver, so destinations are checked against the real folder
    // at their path.
    env.environment.makeDestinationResolver = [] {
      return std::shared_ptr<const DestinationIdentityResolving>(std::make_shared<PinningResolver>());
    };
    // The source always resolves to a test card as large as the image.
    env.environment.sourceIdentityResolver =
        std::make_shared<FixedSourceIdentity>(cardIdentity(testCard("sdb", card.size), card.size));
    // The holding writer is installed for every test, and tests choose per case whether it holds.
    env.environment.recoveryWriter = writer;
    destination = outDir.path() / "Photos";
    fs::create_directories(destination);
    model = modelOnImage(env, card).model;
    model->startScan();
    // The scan must end complete, the metadata sweep settle and the catalogue cover every file
    // before the bridge exists, so counts and filters are final from the start.
    ASSERT_TRUE(env.pumpUntil([&] { return scanEnded(*model, kScanComplete); })) << model->statusMessage();
    ASSERT_TRUE(metadataSweepSettled(env, *model));
    ASSERT_TRUE(env.pumpUntil([&] { return model->catalogSummary().total == model->catalogFileCount(); }));
    bridge = std::make_unique<ModelBridge>(*model);
  }
  void TearDown() override {
    // Opens the latch first so a held writer can finish; then the widgets go, then the bridge they
    // use, then the model the bridge wraps.
    writer->latch->open();
    host.reset();
    bridge.reset();
    model.reset();
    KitTest::TearDown();
  }
  void settle() {
    // Three rounds of model pumping and Qt event handling let changes cross between the model and
    // the widgets in both directions.
    for (int i = 0; i < 3; ++i) {
      env.pump();
      QApplication::processEvents();
    }
  }
  // Finds a file by its original name; callers use ->id at once, so the name must be one of the
  // card's photos.
  SharedRecoveredFile file(std::string_view name) const {
    for (const auto& f : model->files()) {
      if (f->originalName == name) return f;
    }
    return nullptr;
  }
  // Pumps the model and the window until the condition holds.
  bool until(const std::function<bool()>& done) {
    return env.pumpUntil([&] {
      QApplication::processEvents();
      return done();
    });
  }

  // Pins the time zone to UTC for the whole fixture, from before the card is made.
  ScopedTimeZone zone{"UTC"};
  TempDir cardDir;
  TempDir outDir;
  ScanCard card;
  fs::path destination;
  ModelTestEnvironment env;
  std::shared_ptr<AppModel> model;
  std::unique_ptr<ModelBridge> bridge;
  std::unique_ptr<Host> host;
  // Created with the fixture, so SetUp can hand it to the environment and tests can set holdAfter
  // later.
  std::shared_ptr<HoldingWriter> writer = std::make_shared<HoldingWriter>();
};

TEST_F(ResultsRailRecoveryTest, RailShowsTheScanAndItsFiltersFollowTheRules) {
  // A zero margin and a 260-point width give the rail its column size.
  host = std::make_unique<Host>(ThemeMode::light, 0);
  auto* rail = host->add(new ResultsRail(*bridge));
  host->resize(260, 900);
  host->showActive();
  settle();

  const auto listing = model->listing();
  ASSERT_TRUE(listing.has_value());
  // The summary must match the model's own localized template, filled with the listing's live and
  // deleted counts.
  EXPECT_EQ(rail->findChild<ElidingLabel*>("results.listing-summary")->text().toStdString(),
            L10n::formatted("Directory read: %lld listed, %lld deleted", L10n::Table::model,
                            {listing->liveCount, listing->deletedCount}));
  EXPECT_EQ(rail->findChild<ElidingLabel*>("results.scan-status")->text(), "Scan complete");
  EXPECT_TRUE(rail->findChild<ElidingLabel*>("results.found")->text().startsWith("4 photos found · "));
  // With the scan complete, there is nothing to pause or resume, so the scan button is hidden.
  EXPECT_FALSE(rail->scanButton()->isVisible());

  // Counts per type and camera; the listing group because live and deleted files both occur.
  EXPECT_EQ(rail->filterRow("results.filter.types", "jpg")->count(), 3);
  EXPECT_EQ(rail->filterRow("results.filter.types", "png")->count(), 1);
  ASSERT_NE(rail->filterRow("results.filter.camera", ""), nullptr);
  EXPECT_EQ(rail->filterRow("results.filter.camera", "")->count(), 1);
  EXPECT_NE(rail->findChild<QWidget*>("results.filter.listing"), nullptr);
  // The listing group is shown because both live and deleted files occur; one found file is listed
  // as deleted.
  EXPECT_EQ(rail->filterRow("results.filter.listing", QString::fromStdString(title(RecoveredFileOrigin::listedDeleted)))
                ->count(),
            1);
  testing::saveScreenshot(*host, "results-rail-light");

  // Unchecking one row of an empty filter keeps the others; the last checked row stays checked;
  // checking all again clears the filter.
  QTest::mouseClick(rail->filterRow("results.filter.types", "jpg"), Qt::LeftButton);
  settle();
  EXPECT_EQ(model->typeFilter(), (std::set<std::string>{"png"}));
  EXPECT_TRUE(rail->findChild<QWidget*>("results.clear-filters")->isVisible());
  // png is now the last checked row, so clicking it changes nothing and it stays checked.
  QTest::mouseClick(rail->filterRow("results.filter.types", "png"), Qt::LeftButton);
  settle();
  EXPECT_EQ(model->typeFilter(), (std::set<std::string>{"png"}));
  EXPECT_TRUE(rail->filterRow("results.filter.types", "png")->isChecked());
  // Checking jpg again checks every row, which clears the filter and hides clear-filters.
  QTest::mouseClick(rail->filterRow("results.filter.types", "jpg"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->typeFilter().empty());
  EXPECT_FALSE(rail->findChild<QWidget*>("results.clear-filters")->isVisible());

  // The condition switch acts only while no scan runs.
  QTest::mouseClick(rail->intactSwitch(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->showOnlyIntact());
  // Forces the scanning flag: the switch turns disabled and its description says the filter is
  // suspended.
  AppModelTestAccess::setIsScanning(*model, true);
  settle();
  EXPECT_FALSE(rail->intactSwitch()->isEnabled());
  EXPECT_EQ(rail->intactSwitch()->accessibleDescription(), "On, suspended while scanning");
  // A click on the disabled switch leaves the model's setting on.
  QTest::mouseClick(rail->intactSwitch(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(model->showOnlyIntact());
  // While scanning, the scan button shows and offers a pause.
  EXPECT_TRUE(rail->scanButton()->isVisible());
  EXPECT_EQ(rail->scanButton()->objectName(), "results.pause-scan");
  // Puts the model back to not scanning and no intact filter before the dark picture.
  AppModelTestAccess::setIsScanning(*model, false);
  model->setShowOnlyIntact(false);
  settle();

  Host dark(ThemeMode::dark, 0);
  // A second rail on the same bridge, built in dark mode only for its picture.
  dark.add(new ResultsRail(*bridge));
  dark.resize(260, 900);
  dark.show();
  settle();
  testing::saveScreenshot(dark, "results-rail-dark");
}

TEST_F(ResultsRailRecoveryTest, RecoverWithCtrlRFollowsTheSheetToItsOutcomeAndSavesBesideTheFirstFilesTheSecondTime) {
  int panels = 0;
  PanelRunners runners = PanelRunners::current();
  // Counts every folder panel and answers with the destination; it also checks the panel asks with
  // the recovery prompt.
  runners.chooseFolder = [&](QWidget*, const FolderPanelRequest& request) -> std::optional<std::string> {
    ++panels;
    EXPECT_EQ(request.prompt, RecoveryDestinationPicker::prompt(RecoveryDestinationPicker::Purpose::recovery));
    return destination.string();
  };
  ScopedPanelRunners scoped(runners);

  host = std::make_unique<Host>(ThemeMode::light, 0);
  auto* bar = host->add(new ResultsActionBar(*bridge));
  std::unique_ptr<ResultsRecoverySheet> sheet;
  QObject::connect(bar, &ResultsActionBar::recoverySheetRequested, bar,
                   [&](const QString& folder) { sheet = std::make_unique<ResultsRecoverySheet>(*bridge, folder); });
  host->resize(900, 60);
  host->showActive();
  settle();
  // With nothing selected, the bar shows a prompt and can't recover.
  EXPECT_EQ(bar->summaryTitle()->text(), "Select the photos you want back");
  EXPECT_FALSE(bar->recoverButton()->isEnabled());

  const std::vector<std::string> names{"IMG_0001.JPG", "Birthday cake.jpg", "IMG_0042.JPG"};
  AppModel::Selection selection;
  // Selects three photos, one of them with a space in its name.
  for (const auto& name : names) selection.insert(file(name)->id);
  model->setSelection(selection);
  settle();
  EXPECT_EQ(bar->recoverButton()->text(), "Recover 3 Photos");
  ASSERT_TRUE(bar->recoverButton()->isEnabled());
  testing::saveScreenshot(*host, "results-action-bar-light");
  // The key cap names the shortcut in the desktop's words; readers hear only the title.
  EXPECT_EQ(bar->recoverButton()->keyCapText(), QStringLiteral("Ctrl+R"));
  EXPECT_EQ(bar->recoverButton()->accessibleName(), QStringLiteral("Recover 3 Photos"));
  // While the search field holds Ctrl+R the key still shows, but the keys do nothing here.
  bar->setShortcutSuspended(true);
  QTest::keyClick(host.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(panels, 0);
  EXPECT_EQ(bar->recoverButton()->keyCapText(), QStringLiteral("Ctrl+R"));
  bar->setShortcutSuspended(false);

  // No folder is remembered yet, so the first Ctrl+R asks once for one and opens the sheet in its
  // progress state.
  QTest::keyClick(host.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(panels, 1);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::progress);
  EXPECT_EQ(sheet->headline()->text(), "Recovering 3 photos");
  // The sheet can't be dismissed while recovery runs.
  EXPECT_FALSE(sheet->isDismissible());
  ASSERT_TRUE(until([&] { return !model->isRecovering() && model->lastRecoveryOutcome(); }));
  settle();
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::completion);
  EXPECT_EQ(sheet->headline()->text(), "Recovered 3 photos");
  EXPECT_TRUE(sheet->showInFileManagerButton()->isVisibleTo(sheet.get()));
  for (const auto& name : names) {
    // Names are made safe for the folder: the space becomes an underscore.
    std::string saved = name;
    std::replace(saved.begin(), saved.end(), ' ', '_');
    ASSERT_TRUE(fs::exists(destination / saved)) << saved;
    EXPECT_EQ(fileBytes(destination / saved), card.photo(name).bytes) << name;
  }
  {
    Host sheetHost(ThemeMode::light, 0);
    // Put inside a temporary host for the picture, then taken out, so the host's destruction at
    // the end of this block doesn't delete a sheet the unique_ptr still owns.
    sheet->setParent(&sheetHost);
    sheetHost.add(sheet.get());
    sheetHost.show();
    settle();
    testing::saveScreenshot(sheetHost, "results-recovery-sheet-light");
    sheet->setParent(nullptr);
  }

  // The files of the first recovery, as the second one must leave them.
  struct Kept {
    fs::path path;
    fs::file_time_type written;
    std::uintmax_t links;
  };
  std::vector<Kept> kept;
  // Records each first-batch file's write time and hard-link count, to prove the second batch
  // neither rewrote nor relinked them.
  for (const auto& entry : fs::directory_iterator(destination))
    kept.push_back({entry.path(), fs::last_write_time(entry.path()), fs::hard_link_count(entry.path())});
  ASSERT_EQ(kept.size(), 3u);

  // The second time the folder is remembered: no panel.
  sheet.reset();
  host->showActive();
  // The folder is remembered now, so the panel count stays 1.
  QTest::keyClick(host.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(panels, 1);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(until([&] { return !model->isRecovering() && model->lastRecoveryOutcome(); }));
  settle();
  // The writer's duplicate ledger spans one batch and never reads the destination back: a
  // second batch into the same folder saves the photos again beside the first ones, under
  // numbered names, never over them.
  EXPECT_EQ(sheet->headline()->text(), "Recovered 3 photos");
  // Six entries: the three originals plus three numbered copies.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator{}), 6);
  EXPECT_EQ(fileBytes(destination / "IMG_0042.JPG"), card.photo("IMG_0042.JPG").bytes);
  for (const auto& first : kept) {
    EXPECT_EQ(fs::last_write_time(first.path), first.written) << first.path;
    EXPECT_EQ(fs::hard_link_count(first.path), first.links) << first.path;
  }
  for (const auto& name : names) {
    std::string saved = name;
    std::replace(saved.begin(), saved.end(), ' ', '_');
    const fs::path path(saved);
    // A numbered copy inserts " (2)" before the extension: Birthday_cake.jpg becomes
    // "Birthday_cake (2).jpg".
    const fs::path numbered = destination / (path.stem().string() + " (2)" + path.extension().string());
    EXPECT_EQ(fileBytes(destination / saved), card.photo(name).bytes) << name;
    ASSERT_TRUE(fs::exists(numbered)) << numbered;
    EXPECT_EQ(fileBytes(numbered), card.photo(name).bytes) << name;
  }
  // The sheet tells the model's own account of the second batch: nothing was a duplicate.
  const RecoveryOutcomeSummary second = *model->lastRecoveryOutcome();
  // Every photo was saved again, and none was skipped as a duplicate.
  EXPECT_EQ(second.saved, 3);
  EXPECT_EQ(second.duplicatesSkipped, 0);
  EXPECT_EQ(sheet->headline()->text().toStdString(), second.title());
  EXPECT_EQ(sheet->findChild<QLabel*>("results.recovery-sheet.summary")->text().toStdString(), second.message());
  {
    Host sheetHost(ThemeMode::dark, 0);
    sheet->setParent(&sheetHost);
    sheetHost.add(sheet.get());
    sheetHost.show();
    settle();
    testing::saveScreenshot(sheetHost, "results-recovery-sheet-dark");
    sheet->setParent(nullptr);
  }
  QTest::keyClick(sheet.get(), Qt::Key_Return);
}

TEST_F(ResultsRailRecoveryTest, AResultsScreenShowsTheSheetOfARecoveryThatStartsOrIsAlreadyRunning) {
  // The writer stops at the latch after the first of three files, so the recovery is still running
  // while screens are rebuilt.
  writer->holdAfter = 1;
  model->setChosenRecoveryFolder(destination);
  model->setSelection({file("IMG_0001.JPG")->id, file("IMG_0042.JPG")->id, file("Harbour at dusk.png")->id});
  // The screen as the main window builds it at every stage change.
  ResultsView* view = nullptr;
  // Each call replaces the host, which destroys the previous screen, and builds the view and the
  // action bar as the main window does.
  const auto buildScreen = [&] {
    host = std::make_unique<Host>(ThemeMode::light, 0);
    view = host->add(new ResultsView(*bridge, ResultsView::Services{env.main, nullptr}));
    auto* bar = new ResultsActionBar(*bridge);
    bar->setHostedInFrame();
    view->setActionBar(bar);
    QObject::connect(bar, &ResultsActionBar::recoverySheetRequested, view, &ResultsView::showRecoverySheet);
    host->resize(1120, 720);
    host->showActive();
    settle();
  };
  // The sheet inside the view's sheet dialog, or null when there is no dialog or it is hidden.
  const auto shownSheet = [&]() -> ResultsRecoverySheet* {
    QDialog* window = view->recoverySheetWindow();
    if (window == nullptr || !window->isVisible()) return nullptr;
    return window->findChild<ResultsRecoverySheet*>();
  };
  buildScreen();
  EXPECT_FALSE(view->showingRecoverySheet());
  EXPECT_EQ(shownSheet(), nullptr);

  // A recovery asked for elsewhere than the action bar (the grid's menu) still shows the sheet.
  model->recover(destination);
  // Waits until the writer is held after file 1 and the model has counted it done.
  ASSERT_TRUE(until([&] { return writer->latch->waiting() == 1 && model->recoverDone() == 1; }));
  settle();
  ResultsRecoverySheet* sheet = shownSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(view->showingRecoverySheet());
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::progress);

  // The stage came back: a new screen over the running recovery shows its sheet at once.
  buildScreen();
  sheet = shownSheet();
  ASSERT_NE(sheet, nullptr);
  // The new screen opens exactly one sheet dialog for the running recovery.
  EXPECT_EQ(host->findChildren<QDialog*>("results.recovery-sheet-window").size(), 1);
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::progress);
  EXPECT_EQ(sheet->headline()->text(), "Recovering 3 photos");
  // One of three files done while the writer is held.
  EXPECT_EQ(sheet->findChild<ElidingLabel*>("results.recovery-sheet.counter")->text(), "1 / 3");
  EXPECT_EQ(sheet->detail()->text(), "Writing to Photos. The card stays read-only.");
  testing::saveScreenshot(*view->recoverySheetWindow(), "results-recovery-sheet-reopened-light");
  // It cannot be closed while the recovery runs.
  view->recoverySheetWindow()->reject();
  settle();
  ASSERT_EQ(shownSheet(), sheet);

  // The end changes the sheet in place; only Done closes it.
  writer->latch->open();
  ASSERT_TRUE(until([&] { return !model->isRecovering() && model->lastRecoveryOutcome(); }));
  settle();
  ASSERT_EQ(shownSheet(), sheet);
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::completion);
  EXPECT_EQ(sheet->headline()->text().toStdString(), model->lastRecoveryOutcome()->title());
  // Only Done closes the sheet once the outcome shows.
  QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(shownSheet(), nullptr);
  EXPECT_FALSE(view->showingRecoverySheet());

  // Without a recovery running, a new screen opens no sheet.
  buildScreen();
  EXPECT_EQ(shownSheet(), nullptr);
  EXPECT_FALSE(view->showingRecoverySheet());
}

TEST_F(ResultsRailRecoveryTest, ARememberedFolderOnAnotherDriveIsAskedForAgain) {
  // The folder the panel gives once the remembered one is refused.
  const fs::path other = outDir.path() / "Elsewhere";
  fs::create_directories(other);
  int panels = 0;
  PanelRunners runners = PanelRunners::current();
  runners.chooseFolder = [&](QWidget*, const FolderPanelRequest&) -> std::optional<std::string> {
    ++panels;
    return other.string();
  };
  ScopedPanelRunners scoped(runners);

  host = std::make_unique<Host>(ThemeMode::light, 0);
  auto* bar = host->add(new ResultsActionBar(*bridge));
  int sheets = 0;
  QObject::connect(bar, &ResultsActionBar::recoverySheetRequested, bar, [&](const QString& folder) {
    ++sheets;
    ResultsRecoverySheet::present(host.get(), *bridge, folder, {});
  });
  host->showActive();
  model->setChosenRecoveryFolder(destination);
  // Another drive now answers at the remembered path.
  fs::rename(destination, outDir.path() / "Photos-old");
  fs::create_directories(destination);
  model->setSelection({file("IMG_0042.JPG")->id});
  settle();

  // No panel opens during the call itself; it comes only once the remembered folder is found
  // wrong.
  bar->recoverSelection();
  EXPECT_EQ(panels, 0);
  ASSERT_TRUE(until([&] { return panels == 1 && !model->isRecovering() && model->lastRecoveryOutcome(); }));
  EXPECT_EQ(model->chosenRecoveryFolder(), other);
  EXPECT_TRUE(fs::exists(other / "IMG_0042.JPG"));
  // Nothing is written into the new folder at the old path.
  EXPECT_TRUE(fs::is_empty(destination));
  // The bar asked for a sheet twice, once for the remembered folder and once for the new choice,
  // yet only one dialog exists.
  EXPECT_EQ(sheets, 2);
  // One sheet followed both requests and now shows the outcome into the folder chosen again.
  settle();
  const auto dialogs = host->findChildren<QDialog*>("results.recovery-sheet-window");
  ASSERT_EQ(dialogs.size(), 1);
  auto* sheet = dialogs.front()->findChild<ResultsRecoverySheet*>();
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::completion);
  EXPECT_EQ(sheet->headline()->text(), "Recovered 1 photo");
  QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
  settle();
  // Delivers pending deferred deletions, so a dialog scheduled for deletion on closing is gone
  // before the search.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(host->findChildren<QDialog*>("results.recovery-sheet-window").isEmpty());
}

TEST_F(ResultsRailRecoveryTest, CancelWhileWritingShowsTheModelsCountsOfTheStoppedRecovery) {
  writer->holdAfter = 1;
  model->setChosenRecoveryFolder(destination);
  model->setSelection({file("IMG_0001.JPG")->id, file("IMG_0042.JPG")->id, file("Harbour at dusk.png")->id});
  host = std::make_unique<Host>(ThemeMode::light, 0);
  auto* bar = host->add(new ResultsActionBar(*bridge));
  // The sheet lives in its own dark host, apart from the bar's host.
  Host sheetHost(ThemeMode::dark, 0);
  ResultsRecoverySheet* sheet = nullptr;
  QObject::connect(bar, &ResultsActionBar::recoverySheetRequested, bar,
                   [&](const QString& folder) { sheet = sheetHost.add(new ResultsRecoverySheet(*bridge, folder)); });
  host->showActive();
  settle();
  bar->recoverSelection();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(until([&] { return writer->latch->waiting() == 1; }));
  // Waits until the writer is held and the model has counted the first file.
  ASSERT_TRUE(until([&] { return model->recoverDone() == 1; }));
  settle();
  sheetHost.show();
  settle();
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::progress);
  EXPECT_EQ(sheet->findChild<ElidingLabel*>("results.recovery-sheet.counter")->text(), "1 / 3");
  EXPECT_EQ(sheet->detail()->text(), "Writing to Photos. The card stays read-only.");
  testing::saveScreenshot(sheetHost, "results-recovery-sheet-progress-dark");

  // The cancel arrives while the writer waits after file 1; after the latch opens, files 2 and 3
  // are reported not attempted, so exactly one is saved.
  QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
  writer->latch->open();
  ASSERT_TRUE(until([&] { return !model->isRecovering() && model->lastRecoveryOutcome(); }));
  settle();
  const RecoveryOutcomeSummary outcome = *model->lastRecoveryOutcome();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.saved, 1);
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::completion);
  EXPECT_EQ(sheet->headline()->text().toStdString(), outcome.title());
  EXPECT_EQ(sheet->findChild<QLabel*>("results.recovery-sheet.summary")->text().toStdString(), outcome.message());
  // Once recovery has stopped, the sheet can be dismissed.
  EXPECT_TRUE(sheet->isDismissible());
  testing::saveScreenshot(sheetHost, "results-recovery-sheet-cancelled-dark");
}

TEST_F(ResultsRailRecoveryTest, ARefusalOpensTheSheetWithItsMessage) {
  host = std::make_unique<Host>(ThemeMode::light, 0);
  auto* bar = host->add(new ResultsActionBar(*bridge));
  ResultsRecoverySheet* sheet = nullptr;
  QObject::connect(bar, &ResultsActionBar::recoverySheetRequested, bar,
                   [&](const QString& folder) { sheet = host->add(new ResultsRecoverySheet(*bridge, folder)); });
  model->setChosenRecoveryFolder(destination);
  model->setSelection({file("IMG_0042.JPG")->id});
  // Forces the scanning flag: the button turns disabled, and the detail tells the user to pause
  // the scan.
  AppModelTestAccess::setIsScanning(*model, true);
  settle();
  EXPECT_FALSE(bar->recoverButton()->isEnabled());
  EXPECT_EQ(bar->summaryDetail()->text().toStdString(), "1 looks intact · Pause the scan to recover photos.");
  // A request that still reaches the model (the grid's) is refused with a text: the sheet says why.
  model->recover(destination);
  AppModelTestAccess::setIsScanning(*model, false);
  settle();
  ASSERT_EQ(sheet, nullptr);
  // A sheet built after the refusal still shows the model's refusal text.
  sheet = host->add(new ResultsRecoverySheet(*bridge, "Photos"));
  host->showActive();
  settle();
  EXPECT_EQ(sheet->content(), ResultsRecoverySheet::Content::message);
  EXPECT_EQ(sheet->headline()->text(), "Recovery did not start");
  EXPECT_EQ(sheet->findChild<QLabel*>("results.recovery-sheet.explanation")->text().toStdString(),
            AppModel::recoveryPauseScanText());
  testing::saveScreenshot(*host, "results-recovery-sheet-refused-light");

  // Too narrow for one row: the summary sits above the destination and the button.
  host->resize(420, 400);
  settle();
  EXPECT_GT(bar->recoverButton()->mapTo(bar, QPoint()).y(), bar->summaryTitle()->mapTo(bar, QPoint()).y() + 10);
  testing::saveScreenshot(*bar, "results-action-bar-narrow-light");
}

TEST_F(ResultsRailRecoveryTest, TheResultsScreenHoldsTheRailAndTheActionBarInItsSlots) {
  model->setSelection({file("IMG_0001.JPG")->id, file("IMG_0042.JPG")->id});
  model->setChosenRecoveryFolder(destination);
  for (const auto mode : {ThemeMode::light, ThemeMode::dark}) {
    Host screen(mode, 0);
    auto* view = screen.add(new ResultsView(*bridge, ResultsView::Services{env.main, nullptr}));
    view->setRail(new ResultsRail(*bridge));
    auto* bar = new ResultsActionBar(*bridge);
    bar->setHostedInFrame();
    view->setActionBar(bar);
    EXPECT_EQ(view->rail()->objectName(), "results.rail");
    EXPECT_EQ(view->actionBar(), bar);
    screen.resize(1280, 800);
    screen.show();
    settle();
    // Enabled because two photos are selected, a folder is chosen and no scan runs.
    EXPECT_TRUE(bar->recoverButton()->isEnabled());
    // The chosen folder is shown in the bar.
    EXPECT_TRUE(bar->destinationLabel()->isVisible());
    testing::saveScreenshot(screen, QStringLiteral("results-screen-with-rail-%1").arg(testing::modeName(mode)));
  }
}

}  // namespace
}  // namespace kestrune
