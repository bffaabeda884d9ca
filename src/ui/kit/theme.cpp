/*
 * Resolves colour tokens against a dark or light mode, taken from a window property or else an
 * application property. Registers the bundled font faces once, and builds fonts from a bundled
 * face when it registered and from a system font otherwise. Design sizes pass through
 * toolkitPointSize, which applies the process-wide text scale and the screen's DPI.
 * heightHoldingText lets fixed-height controls grow with that scale. A font is sized when it is
 * built, so a font made before setTextScale keeps its old size.
 */
#include "ui/kit/theme.hpp"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

// An unknown name yields bundledFaceNames.size(). Callers treat any index at or past that size as
// not found.
std::size_t faceIndex(std::string_view faceName) {
  const auto& names = Theme::bundledFaceNames;
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), faceName) - names.begin());
}

// The family a face belongs to and the weight that picks it within the family.
QString familyOf(std::string_view faceName) {
  return faceName.starts_with("GeistMono-") ? QStringLiteral("Geist Mono") : QStringLiteral("Geist");
}

QFont::Weight faceWeight(std::string_view faceName) {
  // Any other suffix, such as "-Regular", falls through to Normal.
  if (faceName.ends_with("-Bold")) return QFont::Bold;
  if (faceName.ends_with("-SemiBold")) return QFont::DemiBold;
  if (faceName.ends_with("-Medium")) return QFont::Medium;
  return QFont::Normal;
}

QFont::Weight toolkitWeight(FontWeight weight) {
  switch (weight) {
    case FontWeight::ultraLight:
      return QFont::ExtraLight;
    case FontWeight::thin:
      return QFont::Thin;
    case FontWeight::light:
      return QFont::Light;
    case FontWeight::regular:
      return QFont::Normal;
    case FontWeight::medium:
      return QFont::Medium;
    case FontWeight::semibold:
      return QFont::DemiBold;
    case FontWeight::bold:
      return QFont::Bold;
    case FontWeight::heavy:
      return QFont::ExtraBold;
    case FontWeight::black:
      return QFont::Black;
  }
  return QFont::Normal;
}

QFont faceFont(std::string_view faceName, qreal size) {
  QFont font(familyOf(faceName));
  font.setWeight(faceWeight(faceName));
  font.setPointSizeF(Theme::toolkitPointSize(size));
  return font;
}

QFont systemFont(QFontDatabase::SystemFont kind, FontWeight weight, TextStyle style) {
  QFont font = QFontDatabase::systemFont(kind);
  font.setWeight(toolkitWeight(weight));
  font.setPointSizeF(Theme::toolkitPointSize(Theme::systemSize(style)));
  return font;
}

}  // namespace

QColor colorFromValue(std::uint32_t value) {
  // Reads the value as 0xRRGGBB, ignoring the top byte, so the colour is always opaque. For
  // example, 0x336699 gives (51, 102, 153).
  return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                         static_cast<int>(value & 0xFF));
}

ThemeFaces ThemeFaces::registerFaces(const Loader& loader) {
  ThemeFaces faces;
  for (std::size_t i = 0; i < Theme::bundledFaceNames.size(); ++i) {
    const auto name = Theme::bundledFaceNames[i];
    const QByteArray data = loader(name);
    // A face with missing or rejected data stays unregistered, and font lookups then fall back to
    // the system font.
    if (data.isEmpty()) continue;
    const int id = QFontDatabase::addApplicationFontFromData(data);
    if (id < 0) continue;
    // A face counts only if its data reports the expected family, because faceFont later asks for
    // it by that family name.
    faces.registered_[i] = QFontDatabase::applicationFontFamilies(id).contains(familyOf(name));
  }
  return faces;
}

const ThemeFaces& ThemeFaces::shared() {
  // As a function-local static, the faces are registered once, on first use.
  static const ThemeFaces faces = registerFaces(&ThemeFaces::embeddedFace);
  return faces;
}

QByteArray ThemeFaces::embeddedFace(std::string_view faceName) {
  // Names outside the bundled list are refused before any resource is opened.
  if (faceIndex(faceName) >= Theme::bundledFaceNames.size()) return {};
  QFile file(QStringLiteral(":/fonts/%1.ttf")
                 .arg(QString::fromUtf8(faceName.data(), static_cast<qsizetype>(faceName.size()))));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

bool ThemeFaces::contains(std::string_view faceName) const {
  const auto index = faceIndex(faceName);
  return index < registered_.size() && registered_[index];
}

namespace Theme {

ThemeMode modeOf(const QWidget* widget) {
  QVariant mode;
  // A property on the widget's window takes precedence over one on the application.
  if (widget != nullptr) mode = widget->window()->property(kModeProperty);
  if (!mode.isValid() && qApp != nullptr) mode = qApp->property(kModeProperty);
  // Any value other than the string "dark", or no value at all, gives light.
  return mode.toString() == QLatin1String("dark") ? ThemeMode::dark : ThemeMode::light;
}

QColor color(const ColorToken& token, const QWidget* widget) { return token.resolved(modeOf(widget)); }

QColor shadow() { return QColor::fromRgbF(0, 0, 0, 0.16f); }

std::string_view bundledFontName(FontWeight weight) {
  switch (weight) {
    case FontWeight::bold:
    case FontWeight::heavy:
    case FontWeight::black:
      // Heavy and black reuse the bold face. Weights below medium use the regular face.
      return "Geist-Bold";
    case FontWeight::semibold:
      return "Geist-SemiBold";
    case FontWeight::medium:
      return "Geist-Medium";
    default:
      return "Geist-Regular";
  }
}

std::string_view bundledMonoFontName(FontWeight weight) {
  switch (weight) {
    case FontWeight::medium:
    case FontWeight::semibold:
    case FontWeight::bold:
    case FontWeight::heavy:
    case FontWeight::black:
      // The monospaced family offers two faces: medium and above share one, and lighter weights
      // use the regular one.
      return "GeistMono-Medium";
    default:
      return "GeistMono-Regular";
  }
}

qreal systemSize(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle:
      return 26;
    case TextStyle::title:
      return 22;
    case TextStyle::title2:
      return 17;
    case TextStyle::title3:
      return 15;
    case TextStyle::headline:
    case TextStyle::body:
      return 13;
    case TextStyle::callout:
      return 12;
    case TextStyle::subheadline:
      return 11;
    case TextStyle::footnote:
    case TextStyle::caption:
    case TextStyle::caption2:
      return 10;
  }
  return 13;
}

namespace {
qreal currentTextScale = 1;
}  // namespace

qreal textScale() { return currentTextScale; }

void setTextScale(qreal factor) {
  // A non-finite or non-positive factor is ignored, and the previous scale is kept.
  if (std::isfinite(factor) && factor > 0) currentTextScale = factor;
}

qreal toolkitPointSize(qreal points) {
  qreal dpi = 96;
  if (qGuiApp != nullptr) {
    if (const QScreen* screen = QGuiApplication::primaryScreen();
        screen != nullptr && screen->logicalDotsPerInchY() > 0) {
      dpi = screen->logicalDotsPerInchY();
    }
  }
  // For example, 13 points at scale 1 on a 96 dpi screen gives 13 × 72 / 96 = 9.75 toolkit points,
  // which draw 13 pixels tall. With no application or screen, 96 dpi is assumed.
  return points * currentTextScale * 72.0 / dpi;
}

int heightHoldingText(int designHeight, const QFont& font) {
  const qreal line = QFontMetricsF(font).height();
  // For example, a scale of 1.25 with a 20-unit line gives 20 − 16 = 4 extra, so a design height
  // of 28 becomes 32. At a scale of 1 or less nothing is added, but the result is never under one
  // line height.
  const qreal grown = currentTextScale > 1 ? line - line / currentTextScale : 0;
  return std::max(designHeight + static_cast<int>(std::ceil(grown)), static_cast<int>(std::ceil(line)));
}

QFont font(qreal size, FontWeight weight, TextStyle relativeTo, const ThemeFaces& faces) {
  const auto name = bundledFontName(weight);
  // The size is used only with a bundled face. The system fallback takes its size from
  // relativeTo's system size instead.
  if (faces.contains(name)) return faceFont(name, size);
  return systemFont(QFontDatabase::GeneralFont, weight, relativeTo);
}

QFont monoFont(qreal size, FontWeight weight, TextStyle relativeTo, const ThemeFaces& faces) {
  const auto name = bundledMonoFontName(weight);
  if (faces.contains(name)) return faceFont(name, size);
  return systemFont(QFontDatabase::FixedFont, weight, relativeTo);
}

namespace Typography {

// Sizes here are design points; the text style matters only when the bundled face is missing.
QFont caption(const ThemeFaces& faces) { return font(11, FontWeight::regular, TextStyle::caption, faces); }
QFont eyebrow(const ThemeFaces& faces) { return font(11, FontWeight::semibold, TextStyle::caption, faces); }
QFont supporting(const ThemeFaces& faces) { return font(11.5, FontWeight::regular, TextStyle::subheadline, faces); }
QFont body(const ThemeFaces& faces) { return font(13, FontWeight::regular, TextStyle::body, faces); }
QFont control(const ThemeFaces& faces) { return font(13, FontWeight::medium, TextStyle::body, faces); }
QFont identity(const ThemeFaces& faces) { return font(13.5, FontWeight::semibold, TextStyle::headline, faces); }

}  // namespace Typography

}  // namespace Theme

}  // namespace kestrune
