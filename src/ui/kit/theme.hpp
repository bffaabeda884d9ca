#pragma once
// The design system's one source of colours and type. Every colour token holds a light and a
// dark value and is resolved each time it is drawn, against the mode of the window it is drawn
// in (set by the window styler), so one token serves windows of both modes and a view need not
// be rebuilt when the mode changes: it only repaints. Sizes are in points, which are logical
// pixels here as on the system the design was drawn for.

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "shell/appearance_controller.hpp"

class QWidget;

namespace kestrune {

// A 24-bit sRGB value 0xRRGGBB, alpha 1.
QColor colorFromValue(std::uint32_t value);

struct ColorToken {
  std::uint32_t light;
  std::uint32_t dark;

  QColor resolved(ThemeMode mode) const { return colorFromValue(mode == ThemeMode::dark ? dark : light); }
  friend constexpr bool operator==(const ColorToken&, const ColorToken&) = default;
};

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

// The text style a size is relative to; a fallback font takes the style's own system size.
enum class TextStyle {
  largeTitle,
  title,
  title2,
  title3,
  headline,
  subheadline,
  body,
  callout,
  footnote,
  caption,
  caption2
};

// The faces registered with the font system, probed once. Tests build their own from a loader that
// leaves faces out; the application uses `shared()`, which loads the faces compiled into it.
class ThemeFaces {
 public:
  // The font file of a face, or empty when it cannot be had.
  using Loader = std::function<QByteArray(std::string_view faceName)>;

  // Registers each face the loader gives and keeps the names of those the font system accepted.
  static ThemeFaces registerFaces(const Loader& loader);
  // The embedded faces, registered on first use (which needs the application object).
  static const ThemeFaces& shared();
  // The font file of a face compiled into the program, or empty.
  static QByteArray embeddedFace(std::string_view faceName);

  bool contains(std::string_view faceName) const;

 private:
  std::array<bool, 6> registered_{};
};

namespace Theme {

// The dynamic property, on a window and on the application, that holds the mode they are drawn
// in ("light" or "dark"); the window styler sets it.
inline constexpr char kModeProperty[] = "kestruneThemeMode";

// The mode a widget is drawn in: its window's, else the application's, else light.
ThemeMode modeOf(const QWidget* widget);
// The token's value in the mode `widget` is drawn in.
QColor color(const ColorToken& token, const QWidget* widget);

// Every widget takes its colours from these, whether the toolkit draws it or it draws itself.
inline constexpr ColorToken background{0xF8F6F4, 0x161719};
inline constexpr ColorToken panel{0xF1F0ED, 0x1B1D1F};
inline constexpr ColorToken card{0xFFFFFF, 0x232528};
inline constexpr ColorToken surfaceSubtle{0xE9E7E5, 0x222427};
inline constexpr ColorToken control{0xE7E6E3, 0x292B2F};
inline constexpr ColorToken controlHover{0xDEDCD9, 0x33353A};
inline constexpr ColorToken border{0xD9D8D6, 0x303133};
inline constexpr ColorToken separator{0xE2E1DE, 0x28292B};
inline constexpr ColorToken hairline{0xE2E1DE, 0x28292B};
inline constexpr ColorToken textPrimary{0x17181B, 0xEDEEF1};
inline constexpr ColorToken textSecondary{0x585B61, 0xA0A5AC};
inline constexpr ColorToken textDisabled{0x8F8F8F, 0x7A7B7E};
inline constexpr ColorToken accent{0x117342, 0x7DD89F};
inline constexpr ColorToken onAccent{0xFEFBF8, 0x122018};
inline constexpr ColorToken accentText{0x096338, 0x91E3AE};
inline constexpr ColorToken accentTint{0xD6E1D8, 0x293731};
inline constexpr ColorToken accentForeground{0x0D5933, 0xA8EABE};
inline constexpr ColorToken focusRing{0x117342, 0x7DD89F};
inline constexpr ColorToken success{0x006F38, 0x5CCB89};
inline constexpr ColorToken warning{0x9C4600, 0xF2AF48};
inline constexpr ColorToken error{0xBE1219, 0xFF726C};
inline constexpr ColorToken info{0x245FAF, 0x77B0FF};

// Black at opacity 0.16 in both modes.
QColor shadow();

// "Geist-Regular", "Geist-Medium", "Geist-SemiBold", "Geist-Bold", "GeistMono-Regular",
// "GeistMono-Medium", in this order.
inline constexpr std::array<std::string_view, 6> bundledFaceNames{
    "Geist-Regular", "Geist-Medium", "Geist-SemiBold", "Geist-Bold", "GeistMono-Regular", "GeistMono-Medium"};

std::string_view bundledFontName(FontWeight weight);
std::string_view bundledMonoFontName(FontWeight weight);

// The system's size of a text style, in points.
qreal systemSize(TextStyle style);

// Geist of the weight at `size` points when that face is registered; otherwise the system font
// at the style's own size with the weight. Each weight falls back on its own.
QFont font(qreal size, FontWeight weight, TextStyle relativeTo, const ThemeFaces& faces = ThemeFaces::shared());
QFont monoFont(qreal size, FontWeight weight, TextStyle relativeTo, const ThemeFaces& faces = ThemeFaces::shared());

namespace Typography {
QFont caption(const ThemeFaces& faces = ThemeFaces::shared());     // 11, regular, caption
QFont eyebrow(const ThemeFaces& faces = ThemeFaces::shared());     // 11, semibold, caption
QFont supporting(const ThemeFaces& faces = ThemeFaces::shared());  // 11.5, regular, subheadline
QFont body(const ThemeFaces& faces = ThemeFaces::shared());        // 13, regular, body
QFont control(const ThemeFaces& faces = ThemeFaces::shared());     // 13, medium, body
QFont identity(const ThemeFaces& faces = ThemeFaces::shared());    // 13.5, semibold, headline
}  // namespace Typography

// The desktop's text scale, by which every size of type grows: the design's sizes are those at 1.
// Set by the application when the desktop's text size changes (`applyTextScale`); main thread.
qreal textScale();
void setTextScale(qreal factor);

// The design's points as the toolkit's point size, grown by the text scale: a point is a logical
// pixel, and the toolkit's points depend on the logical resolution of the screen.
qreal toolkitPointSize(qreal points);

// A control's height that holds a line of `font`: the design's height at a text scale of 1, grown
// by as much as the line has grown with the scale since, so the room around the text stays.
int heightHoldingText(int designHeight, const QFont& font);

}  // namespace Theme

}  // namespace kestrune
