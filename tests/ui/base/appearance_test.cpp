/*
 * Tests that theme mode changes reach open windows. An AppearanceController's mode passes through
 * an AppearanceBridge to every ThemedWindowStyler attached to it. Each styler rewrites its
 * window's palette, the application-wide mode property and palette, and what the window paints.
 * Further tests cover clearing title-bar button hints, reapplying window state whenever an option
 * is set, restyling when a styled view is reparented, and unstyled windows following the
 * application. Because styler and controller change global application state, the fixture restores
 * that state after each test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include "screenshots.hpp"
#include "support/temp_dir.hpp"
#include "theme_sheet.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {
namespace {

// QColor::name with HexRgb gives a lowercase "#rrggbb" string without alpha, so each colour is
// compared against a fixed six-digit literal.
QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

// Puts the application's mode and palette back after a test that changes them.
class AppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The property may be unset, giving an invalid QVariant; setting that back in TearDown removes
    // the dynamic property again.
    savedMode_ = qApp->property(Theme::kModeProperty);
    savedPalette_ = QApplication::palette();
  }
  void TearDown() override {
    qApp->setProperty(Theme::kModeProperty, savedMode_);
    QApplication::setPalette(savedPalette_);
  }

 private:
  QVariant savedMode_;
  QPalette savedPalette_;
};

TEST_F(AppearanceTest, AModeChangeRebuildsThePaletteOfAnOpenWindowAndRepaintsIt) {
  testing::TempDir dir;
  AppearanceController controller(KeyValueStore::open(dir / "defaults.json"));
  AppearanceBridge bridge(controller);

  testing::ThemeSheet window;
  window.setWindowTitle(QStringLiteral("The Kestrune"));
  // The options are given positionally; only their themeMode field is read back below, at first
  // light.
  auto* styler = new ThemedWindowStyler(&window, {ThemeMode::light, true, true, true});
  // Attaching hands the styler to the bridge, so later controller.setMode calls reach this window.
  bridge.attach(styler);
  window.show();
  // grab() only shows real painting once the window is exposed, so pixel checks must wait for
  // this.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* button = window.findChild<QPushButton*>();
  ASSERT_NE(button, nullptr);

  EXPECT_EQ(hex(window.palette().color(QPalette::Window)), QLatin1String("#f8f6f4"));
  EXPECT_EQ(hex(button->palette().color(QPalette::ButtonText)), QLatin1String("#17181b"));
  // Pixel (2, 2) sits near the corner, on the window background rather than on any child view.
  EXPECT_EQ(hex(window.grab().toImage().pixelColor(2, 2)), QLatin1String("#f8f6f4"));
  EXPECT_FALSE(testing::saveScreenshot(window, QStringLiteral("theme-light")).isEmpty());

  // No events are pumped after setMode, so every check that follows requires the change to be
  // applied synchronously.
  controller.setMode(ThemeMode::dark);
  EXPECT_EQ(styler->options().themeMode, ThemeMode::dark);
  EXPECT_EQ(qApp->property(Theme::kModeProperty).toString(), QLatin1String("dark"));
  EXPECT_EQ(hex(window.palette().color(QPalette::Window)), QLatin1String("#161719"));
  EXPECT_EQ(hex(button->palette().color(QPalette::ButtonText)), QLatin1String("#edeef1"));
  EXPECT_EQ(hex(button->palette().color(QPalette::Button)), QLatin1String("#292b2f"));
  EXPECT_EQ(hex(QApplication::palette().color(QPalette::Window)), QLatin1String("#161719"));
  EXPECT_EQ(Theme::modeOf(button), ThemeMode::dark);
  // The window and the views drawing themselves show the new mode without being rebuilt.
  const QImage dark = window.grab().toImage();
  EXPECT_EQ(hex(dark.pixelColor(2, 2)), QLatin1String("#161719"));
  // Pixel (12, 40) falls inside the sheet's canvas, which paints its own panel colour instead of
  // the window background.
  EXPECT_EQ(hex(dark.pixelColor(12, 40)), QLatin1String("#1b1d1f")) << "the canvas's panel token";
  EXPECT_FALSE(testing::saveScreenshot(window, QStringLiteral("theme-dark")).isEmpty());

  // Back to light through the settings window's reset.
  controller.setMode(ThemeMode::light);
  // The canvas repaints with the light panel colour, again without the window being rebuilt.
  EXPECT_EQ(hex(window.grab().toImage().pixelColor(12, 40)), QLatin1String("#f1f0ed"));
}

TEST_F(AppearanceTest, SuppressingMinimiseAndZoomClearsTheirHintsAndKeepsClose) {
  QWidget window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* styler = new ThemedWindowStyler(&window, {ThemeMode::light, false, true, false});
  // Before suppression is asked for, either the minimise hint is present or CustomizeWindowHint is
  // off, leaving the platform's default buttons.
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint) ||
              !window.windowFlags().testFlag(Qt::CustomizeWindowHint))
      << "untouched while not asked";

  // CustomizeWindowHint has to be set for the absent minimise and maximise hints to take effect;
  // the close hint stays set.
  styler->setSuppressesMinimizeAndZoom(true);
  const auto flags = window.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  // Changing a shown window's flags makes Qt hide it, so the styler must show it again.
  EXPECT_TRUE(window.isVisible()) << "a shown window stays shown";

  // Nothing is given back when the option is turned off.
  styler->setSuppressesMinimizeAndZoom(false);
  // Turning the option off does not restore the minimise hint cleared above.
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
}

TEST_F(AppearanceTest, EverySettingReappliesTheWindowStateAndTheTitleBarSettingsChangeNothingElse) {
  QWidget window;
  auto* styler = new ThemedWindowStyler(&window, {ThemeMode::dark, false, true, true});
  // The window is never shown; the palette is applied when the styler is constructed.
  EXPECT_EQ(hex(window.palette().color(QPalette::Window)), QLatin1String("#161719"));
  const auto flags = window.windowFlags();

  // Someone else changed the palette: setting any option, even to its value, restores it.
  QPalette foreign = window.palette();
  foreign.setColor(QPalette::Window, Qt::red);
  window.setPalette(foreign);
  // Setting the title-bar option to the value it already holds still reapplies the palette over
  // the foreign one.
  styler->setHidesTitleBar(false);
  EXPECT_EQ(hex(window.palette().color(QPalette::Window)), QLatin1String("#161719"));
  window.setPalette(foreign);
  styler->setCentersTitleBarButtonsInCompactHeader(true);
  EXPECT_EQ(hex(window.palette().color(QPalette::Window)), QLatin1String("#161719"));
  // Neither title-bar setter alters the window flags captured before them.
  EXPECT_EQ(window.windowFlags(), flags) << "the desktop's decorations are kept";
}

TEST_F(AppearanceTest, AStyledViewMovedIntoAnotherWindowStylesThatWindow) {
  QWidget first;
  QWidget second;
  auto* rootView = new QWidget(&first);
  new ThemedWindowStyler(rootView, {ThemeMode::dark, false, true, false});
  // The styler sits on a child view, yet the mode property lands on its top-level window.
  EXPECT_EQ(first.property(Theme::kModeProperty).toString(), QLatin1String("dark"));
  // An invalid property means the second window has not been styled yet.
  EXPECT_FALSE(second.property(Theme::kModeProperty).isValid());

  // Reparenting alone restyles the new top-level window; no styler call is made.
  rootView->setParent(&second);
  EXPECT_EQ(second.property(Theme::kModeProperty).toString(), QLatin1String("dark"));
  EXPECT_EQ(hex(second.palette().color(QPalette::Window)), QLatin1String("#161719"));
}

TEST_F(AppearanceTest, TwoWindowsOfOneControllerShowTheSameMode) {
  testing::TempDir dir;
  auto userDefaults = KeyValueStore::open(dir / "defaults.json");
  // The mode is stored before the controller is built, so the controller starts in dark from the
  // store.
  userDefaults->setText(AppearanceController::kModeKey, "dark");
  AppearanceController controller(userDefaults);
  AppearanceBridge bridge(controller);
  QWidget one;
  QWidget two;
  // Empty options; the mode the windows show comes from the controller through the bridge.
  bridge.attach(new ThemedWindowStyler(&one, {}));
  bridge.attach(new ThemedWindowStyler(&two, {}));
  EXPECT_EQ(qApp->property(Theme::kModeProperty).toString(), QLatin1String("dark"));
  EXPECT_EQ(hex(Theme::color(Theme::textPrimary, &one)), QLatin1String("#edeef1"));
  EXPECT_EQ(hex(Theme::color(Theme::textPrimary, &two)), QLatin1String("#edeef1"));

  controller.setMode(ThemeMode::light);
  EXPECT_EQ(hex(Theme::color(Theme::textPrimary, &one)), QLatin1String("#17181b"));
  EXPECT_EQ(hex(Theme::color(Theme::textPrimary, &two)), QLatin1String("#17181b"));
  EXPECT_EQ(qApp->property(Theme::kModeProperty).toString(), QLatin1String("light"));

  // A window without a styler follows the application's mode and palette.
  QWidget plain;
  // A widget created after the change with no styler takes its mode and palette from the
  // application.
  EXPECT_EQ(Theme::modeOf(&plain), ThemeMode::light);
  EXPECT_EQ(hex(plain.palette().color(QPalette::Window)), QLatin1String("#f8f6f4"));
}

}  // namespace
}  // namespace kestrune
