// The desktop's text size as the real program meets it: a settings portal on a bus of the
// test's own answers text-scaling-factor, and the real window, its header, picker, results and
// Settings follow it, type and layouts alike.

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetricsF>
#include <QTest>

#include "../ui/screenshots.hpp"
#include "app/app_commands.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app/window_manager.hpp"
#include "app/workflow_header.hpp"
#include "app_fixture.hpp"
#include "stand_in_settings_portal.hpp"
#include "model/app_model.hpp"
#include "shell/appearance_controller.hpp"
#include "support/model/app_model_test_access.hpp"
#include "support/model/model_fakes.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/desktop_accessibility.hpp"
#include "ui/grid/photo_grid_view.hpp"
#include "ui/grid/thumb_cell_item.hpp"
#include "ui/kit/application_theme.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/results/results_action_bar.hpp"
#include "ui/results/results_inspector.hpp"
#include "ui/results/results_view.hpp"
#include "ui/sources/disk_picker_view.hpp"
#include "ui/windows/settings_view.hpp"

namespace kestrune {

namespace {

using testing::pump;
using testing::pumpUntil;
using Stage = ResultsModelView::Stage;
using testing::PrivateBus;
using testing::StandInSettingsPortal;

// The window at the size it opens with on a desktop with room for it.
struct Program : testing::ProgramOnPortal {
  explicit Program(const QString& address) : ProgramOnPortal(address) { window.resize(1120, 720); }
};

// Every shown button, heading and label of `root` whose text does not fit its width, so that it
// is drawn cut off with "…" or clipped; and every tile of the grid whose condition chip cuts its
// title. The design's widths were made for its sizes at a text scale of 1.
QStringList cutTexts(QWidget& root) {
  QStringList cut;
  const auto note = [&](const QWidget* widget, const QString& text, int needs, int has) {
    if (needs > has) cut << QStringLiteral("%1 \"%2\": %3 > %4").arg(widget->objectName(), text).arg(needs).arg(has);
  };
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    if (auto* button = qobject_cast<VeltraButton*>(widget); button != nullptr && !button->text().isEmpty()) {
      note(button, button->text(), button->sizeHint().width(), button->width());
    } else if (auto* heading = qobject_cast<SectionLabel*>(widget)) {
      note(heading, heading->shownText(), heading->sizeHint().width(), heading->width());
    } else if (auto* label = qobject_cast<ElidingLabel*>(widget)) {
      const QString shown = label->shownLines(label->width()).join(QLatin1Char(' '));
      if (shown.contains(QChar(0x2026)) && !label->text().contains(QChar(0x2026))) {
        cut << QStringLiteral("%1 \"%2\" drawn as \"%3\"").arg(label->objectName(), label->text(), shown);
      }
    }
  }
  if (auto* grid = root.findChild<PhotoGridView*>(); grid != nullptr && grid->isVisible()) {
    const QFont chipFont = Theme::font(10.5, FontWeight::medium, TextStyle::caption2);
    for (const auto& [row, tile] : grid->visibleTiles()) {
      // Symbol and title between the chip's insets.
      const int needs = 4 + 11 + 3 + KitPainting::textWidth(chipFont, tile->chipTitle()) + 4;
      note(grid, tile->chipTitle(), needs, tile->chipRect(grid->visualRect(grid->model()->index(int(row), 0))).width());
    }
  }
  return cut;
}

QString suffixFor(double factor, ThemeMode mode) {
  return QStringLiteral("-%1-%2").arg(qRound(factor * 100)).arg(mode == ThemeMode::dark ? "dark" : "light");
}

TEST(DesktopTextSize, FollowsTheSettingsPortalOnTheBusInTheRealWindow) {
  PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  StandInSettingsPortal portal;
  portal.textScale = 1.5;
  ASSERT_TRUE(testing::servePortal(portal, bus));
  QDBusConnection portalSide = QDBusConnection::connectToBus(bus.address(), QStringLiteral("stand-in-portal"));

  // The application's theme is in place before the window, as the program starts.
  installApplicationTheme(ThemeMode::light);
  const double bodyAtOne = Theme::Typography::body().pointSizeF();
  Program program(bus.address());
  const RemovableDisk card = testing::testCard("sdb", 32ULL << 30);
  AppModelTestAccess::setDisks(*program.context.model(), {card});
  program.context.model()->setSelectedDiskID(card.id);
  program.window.show();
  program.windows.showSettings();
  WorkflowHeader& header = program.window.header();
  ASSERT_TRUE(pumpUntil([&] { return header.largeText(); }, 30000)) << "the portal's 1.5 never reached the header";
  EXPECT_GE(portal.reads, 1);
  pump(100);

  auto* settings = static_cast<SettingsView*>(program.windows.manager().window(WindowManager::kSettings));
  ASSERT_NE(settings, nullptr);
  const auto picker = [&] { return qobject_cast<DiskPickerView*>(program.window.stageScreen()); };
  auto* name = header.findChild<QWidget*>(QStringLiteral("workflow.header.name"));
  ASSERT_NE(picker(), nullptr);
  ASSERT_NE(name, nullptr);
  QWidget* rail = picker()->findChild<QWidget*>(QStringLiteral("workflow.picker.rail"));
  ASSERT_NE(rail, nullptr);

  // Large: the three-row header, the wide rail, the paged Settings, and type half as large again.
  EXPECT_GT(header.height(), WorkflowHeader::kHeight);
  EXPECT_EQ(rail->width(), DiskPickerView::kLargeTextRailWidth);
  EXPECT_TRUE(settings->accessibilityLayout());
  EXPECT_DOUBLE_EQ(program.context.accessibility().textScale(), 1.5);
  EXPECT_NEAR(QApplication::font().pointSizeF(), bodyAtOne * 1.5, 0.01);
  const double nameAtLarge = name->font().pointSizeF();

  // The results screen's action bar lets its summary wrap.
  const std::vector<SharedRecoveredFile> files = testing::showJpegs(*program.context.model(), 3, 2000);
  const auto actionBar = [&]() -> ResultsActionBar* {
    auto* results = qobject_cast<ResultsView*>(program.window.stageScreen());
    return results != nullptr ? qobject_cast<ResultsActionBar*>(results->actionBar()) : nullptr;
  };

  const auto pictures = [&](double factor) {
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      program.context.appearance().setMode(mode);
      AppModelTestAccess::setStage(*program.context.model(), Stage::picker);
      pump(100);
      EXPECT_FALSE(testing::saveScreenshot(program.window, "text-size-picker" + suffixFor(factor, mode)).isEmpty());
      EXPECT_EQ(cutTexts(program.window).join(QStringLiteral("; ")).toStdString(), "") << "picker at " << factor;
      AppModelTestAccess::setStage(*program.context.model(), Stage::results);
      program.context.model()->setSelection({files[0]->id, files[1]->id});
      // The bar arranges itself a turn after its labels take the new type; a loaded machine may
      // need more than one.
      pumpUntil([&] { return cutTexts(program.window).isEmpty(); }, 10000);
      pump(100);
      // The bar rearranges for the selection's longer button over a few turns of the loop.
      pumpUntil([&] { return cutTexts(program.window).isEmpty(); }, 5000);
      EXPECT_FALSE(testing::saveScreenshot(program.window, "text-size-results" + suffixFor(factor, mode)).isEmpty());
      EXPECT_EQ(cutTexts(program.window).join(QStringLiteral("; ")).toStdString(), "") << "results at " << factor;
      EXPECT_FALSE(testing::saveScreenshot(*settings, "text-size-settings" + suffixFor(factor, mode)).isEmpty());
    }
    program.context.appearance().setMode(ThemeMode::light);
    AppModelTestAccess::setStage(*program.context.model(), Stage::results);
    pump(100);
  };
  pictures(1.5);
  ASSERT_NE(actionBar(), nullptr);
  EXPECT_TRUE(actionBar()->largeText());
  // Each summary line wraps onto up to three instead of being cut at the end of one.
  EXPECT_GT(actionBar()->summaryTitle()->shownLines(60).size(), 1);
  EXPECT_LE(actionBar()->summaryTitle()->shownLines(60).size(), 3);

  // GNOME's Large Text: still the large layouts, the type a quarter larger.
  portal.change(portalSide, 1.25);
  ASSERT_TRUE(pumpUntil([&] { return program.context.accessibility().textScale() == 1.25; }, 30000));
  EXPECT_TRUE(header.largeText());
  EXPECT_NEAR(name->font().pointSizeF(), nameAtLarge / 1.5 * 1.25, 0.01);
  pictures(1.25);

  // Back to normal text while the windows are shown: every layout and size returns.
  portal.change(portalSide, 1.0);
  ASSERT_TRUE(pumpUntil([&] { return !header.largeText(); }, 30000)) << "SettingChanged to 1.0 was not followed";
  pump(100);
  EXPECT_EQ(header.height(), WorkflowHeader::kHeight);
  ASSERT_NE(actionBar(), nullptr);
  EXPECT_FALSE(actionBar()->largeText());
  EXPECT_EQ(actionBar()->summaryTitle()->shownLines(60).size(), 1);
  EXPECT_FALSE(settings->accessibilityLayout());
  EXPECT_NEAR(name->font().pointSizeF(), nameAtLarge / 1.5, 0.01);
  EXPECT_NEAR(QApplication::font().pointSizeF(), bodyAtOne, 0.01);
  pictures(1.0);
  // The grid's tiles stayed in view through every change: their chips are as a tile made at 1
  // draws them, not as large as at 1.5.
  auto* grid = program.window.stageScreen()->findChild<PhotoGridView*>();
  ASSERT_NE(grid, nullptr);
  ASSERT_FALSE(grid->visibleTiles().empty());
  EXPECT_EQ(grid->itemSize(), GridGeometry::itemSize(false));
  for (const auto& [row, tile] : grid->visibleTiles()) {
    const auto fresh = ThumbCellItem::make({});
    FileMeta meta;
    meta.integrity = tile->integrity();
    fresh->configure(*files[static_cast<std::size_t>(row)], nullptr, meta, false, false);
    const QRect rect(QPoint(0, 0), grid->itemSize());
    EXPECT_EQ(tile->chipRect(rect), fresh->chipRect(rect)) << "tile " << row;
  }
  AppModelTestAccess::setStage(*program.context.model(), Stage::picker);
  pump();
  ASSERT_NE(picker(), nullptr);
  EXPECT_FALSE(picker()->largeText());
  EXPECT_EQ(picker()->findChild<QWidget*>(QStringLiteral("workflow.picker.rail"))->width(), DiskPickerView::kRailWidth);
}

// The results screen as the user has it when the desktop's text grows: made and shown at 1, with
// photos selected, a folder chosen and a photo in the inspector, then the portal says 1.5. Every
// text measured in the old type is measured again: nothing is cut, and the buttons grew with their
// titles. A screen built after the change would hide a size kept from before it.
TEST(DesktopTextSize, AResultsScreenShownAtOneMeasuresAgainWhenTheTextGrows) {
  PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
  StandInSettingsPortal portal;
  portal.textScale = 1;
  QDBusConnection portalSide = QDBusConnection::connectToBus(bus.address(), QStringLiteral("stand-in-portal"));
  ASSERT_TRUE(portalSide.isConnected());
  ASSERT_TRUE(portalSide.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  ASSERT_TRUE(portalSide.registerVirtualObject(QString::fromLatin1(StandInSettingsPortal::kPath), &portal));

  installApplicationTheme(ThemeMode::light);
  Program program(bus.address());
  const RemovableDisk card = testing::testCard("sdb", 32ULL << 30);
  AppModelTestAccess::setDisks(*program.context.model(), {card});
  program.context.model()->setSelectedDiskID(card.id);
  AppModel& model = *program.context.model();
  const std::vector<SharedRecoveredFile> files = testing::showJpegs(model, 3, 3000);
  AppModelTestAccess::setStage(model, Stage::results);
  model.setChosenRecoveryFolder(std::filesystem::path("/media/backup/Recovered"));
  model.setSelection({files[0]->id, files[1]->id});
  model.setFocusedResultID(files[0]->id);
  program.window.show();
  ASSERT_TRUE(pumpUntil([&] { return portal.reads >= 1; }, 30000)) << "the portal was never asked";
  pump(100);

  auto* results = qobject_cast<ResultsView*>(program.window.stageScreen());
  ASSERT_NE(results, nullptr);
  auto* bar = qobject_cast<ResultsActionBar*>(results->actionBar());
  ASSERT_NE(bar, nullptr);
  const auto named = [&](const char* name) { return program.window.findChild<QWidget*>(QString::fromLatin1(name)); };
  ElidingLabel* to = nullptr;
  for (auto* label : bar->findChildren<ElidingLabel*>()) {
    if (label->text() == QStringLiteral("To")) to = label;
  }
  ASSERT_NE(to, nullptr);
  auto* destination = named("results.destination");
  ASSERT_NE(destination, nullptr);
  ElidingLabel* destinationName = destination->findChild<ElidingLabel*>();
  ASSERT_NE(destinationName, nullptr);
  auto* preview = qobject_cast<VeltraButton*>(named("results.quick-look"));
  auto* chooseFolder = qobject_cast<VeltraButton*>(named("results.choose-folder"));
  auto* recover = qobject_cast<VeltraButton*>(named("workflow.results.recover-selected"));
  ASSERT_NE(preview, nullptr);
  ASSERT_NE(chooseFolder, nullptr);
  ASSERT_NE(recover, nullptr);
  ASSERT_TRUE(preview->isVisible());
  ASSERT_TRUE(destination->isVisible());
  EXPECT_EQ(cutTexts(program.window).join(QStringLiteral("; ")).toStdString(), "") << "at 1";
  const int previewAtOne = preview->height();
  const int chooseAtOne = chooseFolder->height();
  const int recoverAtOne = recover->height();

  portal.change(portalSide, 1.5);
  ASSERT_TRUE(pumpUntil([&] { return program.context.accessibility().textScale() == 1.5; }, 30000));
  pump(200);
  ASSERT_EQ(qobject_cast<ResultsView*>(program.window.stageScreen()), results) << "the same screen lives on";
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    program.context.appearance().setMode(mode);
    pump(100);
    EXPECT_FALSE(testing::saveScreenshot(program.window, "text-size-lived-results" + suffixFor(1.5, mode)).isEmpty());
    EXPECT_FALSE(testing::saveScreenshot(*bar, "text-size-lived-action-bar" + suffixFor(1.5, mode)).isEmpty());
    EXPECT_FALSE(
        testing::saveScreenshot(*results->inspector(), "text-size-lived-inspector" + suffixFor(1.5, mode)).isEmpty());
  }
  program.context.appearance().setMode(ThemeMode::light);
  pump(100);

  // "To" and the folder's name are as wide as their text in the type of now.
  const auto needs = [](const ElidingLabel* label) {
    return static_cast<int>(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(label->text())));
  };
  EXPECT_EQ(to->shownLines(to->width()), QStringList{QStringLiteral("To")});
  EXPECT_GE(to->width(), needs(to));
  EXPECT_EQ(destinationName->shownLines(destinationName->width()), QStringList{QStringLiteral("Recovered")});
  EXPECT_GE(destinationName->width(), needs(destinationName));
  // The buttons grew with their titles, and every title fits its button whole.
  EXPECT_GT(preview->height(), previewAtOne);
  EXPECT_GT(chooseFolder->height(), chooseAtOne);
  EXPECT_GT(recover->height(), recoverAtOne);
  for (VeltraButton* button : {preview, chooseFolder, recover}) {
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->objectName().toStdString();
    EXPECT_GE(button->height(), button->sizeHint().height()) << button->objectName().toStdString();
  }
  // The Space key is part of Preview's label: its title is drawn whole beside the key.
  EXPECT_EQ(preview->keyCapText(), std::optional<QString>(QStringLiteral("Space")));
  EXPECT_EQ(cutTexts(program.window).join(QStringLiteral("; ")).toStdString(), "") << "at 1.5";

  // And back to 1: the sizes of 1 return.
  portal.change(portalSide, 1.0);
  ASSERT_TRUE(pumpUntil([&] { return program.context.accessibility().textScale() == 1.0; }, 30000));
  pump(200);
  EXPECT_EQ(preview->height(), previewAtOne);
  EXPECT_EQ(chooseFolder->height(), chooseAtOne);
  EXPECT_EQ(recover->height(), recoverAtOne);
  EXPECT_EQ(to->shownLines(to->width()), QStringList{QStringLiteral("To")});
  EXPECT_EQ(cutTexts(program.window).join(QStringLiteral("; ")).toStdString(), "") << "back at 1";
}

}  // namespace
}  // namespace kestrune
