/*
 * Tests the Theme's colour tokens and fonts: each ColorToken's light and dark value, how a
 * widget's mode is found from its window and the application, which bundled Geist face each weight
 * maps to, and the fallback to system fonts when ThemeFaces lacks a face.
 * ThemeFaces::registerFaces takes a loader from face name to font bytes, so the tests pass loaders
 * that return nothing or invalid data to imitate missing or rejected faces. The last test checks
 * the application-wide font, style and palette installed by the test binary's main.
 */
#include "ui/kit/theme.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QProxyStyle>
#include <QStyle>
#include <QWidget>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// HexArgb writes "#aarrggbb", so alpha is compared too; white gives "#ffffffff".
QString hex(const QColor& color) { return color.name(QColor::HexArgb); }

TEST(ThemeColors, EveryTokenResolvesToItsValueInEachMode) {
  struct Case {
    const char* name;
    ColorToken token;
    const char* light;
    const char* dark;
  };
  // separator and hairline have the same values in both modes, and so do accent and focusRing.
  const std::vector<Case> cases = {
      {"background", Theme::background, "#fff8f6f4", "#ff161719"},
      {"panel", Theme::panel, "#fff1f0ed", "#ff1b1d1f"},
      {"card", Theme::card, "#ffffffff", "#ff232528"},
      {"surfaceSubtle", Theme::surfaceSubtle, "#ffe9e7e5", "#ff222427"},
      {"control", Theme::control, "#ffe7e6e3", "#ff292b2f"},
      {"controlHover", Theme::controlHover, "#ffdedcd9", "#ff33353a"},
      {"border", Theme::border, "#ffd9d8d6", "#ff303133"},
      {"separator", Theme::separator, "#ffe2e1de", "#ff28292b"},
      {"hairline", Theme::hairline, "#ffe2e1de", "#ff28292b"},
      {"textPrimary", Theme::textPrimary, "#ff17181b", "#ffedeef1"},
      {"textSecondary", Theme::textSecondary, "#ff585b61", "#ffa0a5ac"},
      {"textDisabled", Theme::textDisabled, "#ff8f8f8f", "#ff7a7b7e"},
      {"accent", Theme::accent, "#ff117342", "#ff7dd89f"},
      {"onAccent", Theme::onAccent, "#fffefbf8", "#ff122018"},
      {"accentText", Theme::accentText, "#ff096338", "#ff91e3ae"},
      {"accentTint", Theme::accentTint, "#ffd6e1d8", "#ff293731"},
      {"accentForeground", Theme::accentForeground, "#ff0d5933", "#ffa8eabe"},
      {"focusRing", Theme::focusRing, "#ff117342", "#ff7dd89f"},
      {"success", Theme::success, "#ff006f38", "#ff5ccb89"},
      {"warning", Theme::warning, "#ff9c4600", "#fff2af48"},
      {"error", Theme::error, "#ffbe1219", "#ffff726c"},
      {"info", Theme::info, "#ff245faf", "#ff77b0ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.token.resolved(ThemeMode::light)), QLatin1String(c.light));
    EXPECT_EQ(hex(c.token.resolved(ThemeMode::dark)), QLatin1String(c.dark));
  }
}

TEST(ThemeColors, ValuesTurnIntoSrgbComponents) {
  const QColor white = colorFromValue(0xFFFFFF);
  // A channel of 255 converts to exactly 1.0, so exact float comparison holds here.
  EXPECT_EQ(white.redF(), 1.0f);
  EXPECT_EQ(white.greenF(), 1.0f);
  EXPECT_EQ(white.blueF(), 1.0f);
  EXPECT_EQ(white.alphaF(), 1.0f);
  const QColor green = colorFromValue(0x117342);
  // 0x117342 splits into 0x11 = 17, 0x73 = 115 and 0x42 = 66.
  EXPECT_EQ(green.red(), 17);
  EXPECT_EQ(green.green(), 115);
  EXPECT_EQ(green.blue(), 66);
  EXPECT_EQ(green.alpha(), 255);
  // Equal colours share their colour model too, so this holds only for a plain RGB colour.
  EXPECT_EQ(green, green.convertTo(QColor::Rgb));
}

TEST(ThemeColors, TheShadowIsTheSameInBothModes) {
  // 0.16 × 255 = 40.8, which rounds to 41 = 0x29 in the alpha byte.
  EXPECT_EQ(hex(Theme::shadow()), QLatin1String("#29000000"));  // black at 0.16
}

TEST(ThemeColors, ATokenFollowsTheModeOfTheWindowItIsDrawnIn) {
  // The application property is global, so it is saved here and restored at the end for the tests
  // that follow.
  const QVariant applicationMode = qApp->property(Theme::kModeProperty);
  QWidget darkWindow;
  QWidget lightWindow;
  QWidget unmarkedWindow;
  auto* inDark = new QWidget(&darkWindow);
  auto* inLight = new QWidget(&lightWindow);
  darkWindow.setProperty(Theme::kModeProperty, "dark");
  lightWindow.setProperty(Theme::kModeProperty, "light");

  // Clears the application's mode so that only the window properties decide.
  qApp->setProperty(Theme::kModeProperty, QVariant());
  // A child widget takes the mode from its window's property.
  EXPECT_EQ(Theme::modeOf(inDark), ThemeMode::dark);
  EXPECT_EQ(hex(Theme::color(Theme::accent, inDark)), QLatin1String("#ff7dd89f"));
  EXPECT_EQ(hex(Theme::color(Theme::accent, inLight)), QLatin1String("#ff117342"));
  EXPECT_EQ(Theme::modeOf(&unmarkedWindow), ThemeMode::light) << "no mode anywhere reads as light";
  EXPECT_EQ(Theme::modeOf(nullptr), ThemeMode::light);

  // A window without a mode of its own follows the application's.
  qApp->setProperty(Theme::kModeProperty, "dark");
  EXPECT_EQ(Theme::modeOf(&unmarkedWindow), ThemeMode::dark);
  EXPECT_EQ(Theme::modeOf(nullptr), ThemeMode::dark);
  // A window's own mode wins over the application's.
  EXPECT_EQ(Theme::modeOf(inLight), ThemeMode::light);

  // A mode that names neither reads as light.
  darkWindow.setProperty(Theme::kModeProperty, "Dark");
  // "Dark" matches neither value because of its case, so it reads as light even though the
  // application is dark.
  EXPECT_EQ(Theme::modeOf(inDark), ThemeMode::light);

  qApp->setProperty(Theme::kModeProperty, applicationMode);
}

TEST(ThemeFonts, FaceNamesByWeight) {
  struct Case {
    FontWeight weight;
    const char* sans;
    const char* mono;
  };
  // Every weight up to regular maps to Regular. The sans family has Medium, SemiBold and Bold,
  // while mono has only Regular and Medium, so semibold and heavier mono weights use Medium.
  const std::vector<Case> cases = {
      {FontWeight::ultraLight, "Geist-Regular", "GeistMono-Regular"},
      {FontWeight::thin, "Geist-Regular", "GeistMono-Regular"},
      {FontWeight::light, "Geist-Regular", "GeistMono-Regular"},
      {FontWeight::regular, "Geist-Regular", "GeistMono-Regular"},
      {FontWeight::medium, "Geist-Medium", "GeistMono-Medium"},
      {FontWeight::semibold, "Geist-SemiBold", "GeistMono-Medium"},
      {FontWeight::bold, "Geist-Bold", "GeistMono-Medium"},
      {FontWeight::heavy, "Geist-Bold", "GeistMono-Medium"},
      {FontWeight::black, "Geist-Bold", "GeistMono-Medium"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Theme::bundledFontName(c.weight), c.sans);
    EXPECT_EQ(Theme::bundledMonoFontName(c.weight), c.mono);
  }
}

// What the font system actually picks for a font: "Family Style".
std::string picked(const QFont& font) {
  const QFontInfo info(font);
  // QFontInfo reports the font actually resolved rather than the one requested.
  return (info.family() + QLatin1Char(' ') + info.styleName()).toStdString();
}

TEST(ThemeFonts, TheSixEmbeddedFacesAreRegisteredAndPickedByWeight) {
  const ThemeFaces& faces = ThemeFaces::shared();
  // All six bundled names are registered, and Geist-Black is not one of them.
  for (const auto name : Theme::bundledFaceNames) EXPECT_TRUE(faces.contains(name)) << name;
  EXPECT_FALSE(faces.contains("Geist-Black"));

  struct Case {
    QFont font;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {Theme::font(13, FontWeight::regular, TextStyle::body), "Geist Regular"},
      {Theme::font(13, FontWeight::medium, TextStyle::body), "Geist Medium"},
      {Theme::font(15, FontWeight::semibold, TextStyle::title3), "Geist SemiBold"},
      {Theme::font(13, FontWeight::heavy, TextStyle::body), "Geist Bold"},
      {Theme::monoFont(12, FontWeight::regular, TextStyle::body), "Geist Mono Regular"},
      {Theme::monoFont(12, FontWeight::bold, TextStyle::body), "Geist Mono Medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(picked(c.font), c.expected);

  // Sizes are logical pixels: a 13-point font is 13 pixels tall at any screen resolution.
  EXPECT_EQ(QFontInfo(Theme::Typography::body()).pixelSize(), 13);
  // The supporting style's size is 11.5 after conversion by toolkitPointSize.
  EXPECT_DOUBLE_EQ(Theme::Typography::supporting().pointSizeF(), Theme::toolkitPointSize(11.5));
}

TEST(ThemeFonts, AMissingFaceFallsBackToTheSystemFontForItsWeightOnly) {
  // shared() registers the real faces first; registerFaces then builds a separate set with its own
  // loader.
  const ThemeFaces& all = ThemeFaces::shared();  // registers the embedded faces first
  ASSERT_TRUE(all.contains("Geist-SemiBold"));
  const ThemeFaces withoutSemiBold = ThemeFaces::registerFaces(
      [](std::string_view name) { return name == "Geist-SemiBold" ? QByteArray() : ThemeFaces::embeddedFace(name); });
  EXPECT_FALSE(withoutSemiBold.contains("Geist-SemiBold"));
  for (const auto name : Theme::bundledFaceNames) {
    if (name != "Geist-SemiBold") {
      EXPECT_TRUE(withoutSemiBold.contains(name)) << name;
    }
  }

  const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  // The check below can only tell a fallback apart if the system family is not Geist.
  ASSERT_NE(system, QLatin1String("Geist"));
  // eyebrow needs SemiBold, so it falls back to the system font, weighted DemiBold, at the
  // caption's system size.
  const QFont eyebrow = Theme::Typography::eyebrow(withoutSemiBold);
  EXPECT_EQ(eyebrow.family(), system);
  EXPECT_EQ(eyebrow.weight(), QFont::DemiBold);
  EXPECT_DOUBLE_EQ(eyebrow.pointSizeF(), Theme::toolkitPointSize(Theme::systemSize(TextStyle::caption)));
  // Styles whose faces are still registered keep Geist.
  EXPECT_EQ(Theme::Typography::body(withoutSemiBold).family(), QLatin1String("Geist"));
  EXPECT_EQ(Theme::Typography::control(withoutSemiBold).family(), QLatin1String("Geist"));
  EXPECT_EQ(Theme::font(13, FontWeight::bold, TextStyle::body, withoutSemiBold).family(), QLatin1String("Geist"));
  // Mono semibold maps to the Medium face, which is still present, so it stays Geist Mono.
  EXPECT_EQ(Theme::monoFont(13, FontWeight::semibold, TextStyle::body, withoutSemiBold).family(),
            QLatin1String("Geist Mono"));
}

TEST(ThemeFonts, WithNoFaceEveryStyleIsTheSystemFontAtItsStylesOwnSize) {
  // This loader returns no bytes for any face.
  const ThemeFaces none = ThemeFaces::registerFaces([](std::string_view) { return QByteArray(); });
  for (const auto name : Theme::bundledFaceNames) EXPECT_FALSE(none.contains(name)) << name;

  const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  const QFont caption = Theme::Typography::caption(none);
  EXPECT_EQ(caption.family(), system);
  // The fallback size comes from the style's system size, not from the size the style asks for.
  EXPECT_DOUBLE_EQ(caption.pointSizeF(), Theme::toolkitPointSize(10)) << "the caption's system size, not 11";
  const QFont identity = Theme::Typography::identity(none);
  EXPECT_EQ(identity.family(), system);
  EXPECT_EQ(identity.weight(), QFont::DemiBold);
  EXPECT_DOUBLE_EQ(identity.pointSizeF(), Theme::toolkitPointSize(13)) << "the headline's system size";
  // Mono falls back to the system fixed font and keeps the requested 12.
  const QFont mono = Theme::monoFont(12, FontWeight::medium, TextStyle::callout, none);
  EXPECT_EQ(mono.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  EXPECT_DOUBLE_EQ(mono.pointSizeF(), Theme::toolkitPointSize(12));
}

TEST(ThemeFonts, AFaceTheFontSystemRefusesIsNotCounted) {
  const ThemeFaces broken = ThemeFaces::registerFaces([](std::string_view name) {
    // Bytes that are not a font: the font system refuses them, so the face is not counted.
    return name == "Geist-Bold" ? QByteArray("not a font file") : ThemeFaces::embeddedFace(name);
  });
  EXPECT_FALSE(broken.contains("Geist-Bold"));
  EXPECT_TRUE(broken.contains("Geist-Regular"));
  // embeddedFace returns empty bytes for any name outside the six bundled faces.
  EXPECT_TRUE(ThemeFaces::embeddedFace("Geist-Black").isEmpty()) << "only the six faces are looked up";
}

TEST(ApplicationTheme, EveryWidgetStartsWithTheThemesTypeStyleAndPalette) {
  // The test binary's main installed the theme in light mode, as the application does at start.
  EXPECT_EQ(QApplication::font().family(), QLatin1String("Geist"));
  EXPECT_EQ(QFontInfo(QApplication::font()).pixelSize(), 13);
  // The application's style is a proxy that draws the few things the design draws differently
  // and leaves everything else to Fusion.
  const auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->baseStyle()->name(), QLatin1String("fusion"));
  QWidget plain;
  EXPECT_EQ(plain.font().family(), QLatin1String("Geist"));
  // The palette's window colour matches the light background token without its alpha byte.
  EXPECT_EQ(plain.palette().color(QPalette::Window).name(), QLatin1String("#f8f6f4"));
}

}  // namespace
}  // namespace kestrune
