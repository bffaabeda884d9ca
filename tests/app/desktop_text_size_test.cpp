// The desktop's text size as the real program meets it: a settings portal on a bus of the
// test's own answers text-scaling-factor, and the real window, its header, picker, results and
// Settings follow it, type and layouts alike.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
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
  std::vector<SharedRecoveredFile> files;
  UuidSet ids;
  for (int n = 0; n < 3; ++n) {
    auto file = std::make_shared<RecoveredFile>();
    file->id = Uuid::random();
    file->ext = "jpg";
    file->originalName = "IMG_" + std::to_string(2000 + n) + ".JPG";
    ids.insert(file->id);
    files.push_back(file);
  }
  AppModelTestAccess::setFiles(*program.context.model(), FileList::of(files));
  AppModelTestAccess::setDisplayedFilesCache(*program.context.model(), files, ids);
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

}  // namespace
}  // namespace kestrune
