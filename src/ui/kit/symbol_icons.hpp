#pragma once
// The screens name their icons by system symbol names ("magnifyingglass", "xmark.circle.fill");
// each is drawn from an outline icon compiled into the program, tinted with a colour and sized
// like a symbol set in a font of the given point size. Outline icons have no filled variants, so
// a ".fill" name draws the outline of its base icon.

#include <QByteArray>
#include <QColor>
#include <QPixmap>
#include <QString>

#include <optional>
#include <span>
#include <string_view>

#include "ui/kit/theme.hpp"

namespace kestrune::SymbolIcons {

struct Mapping {
  std::string_view symbolName;
  std::string_view iconName;  // the file's name without ".svg"
};

// Every symbol the screens use, in alphabetical order of the symbol name.
std::span<const Mapping> table();

// The compiled-in resource that draws the symbol, or nothing for a name not in the table.
std::optional<QString> resourcePath(std::string_view symbolName);

// The icon's drawing with `tint` for its strokes and a stroke as heavy as the weight asks.
// Empty for a name not in the table.
QByteArray tintedSvg(std::string_view symbolName, const QColor& tint, FontWeight weight = FontWeight::regular);

// The symbol drawn into a square of `pointSize` points (logical pixels) at the given device
// pixel ratio; a null pixmap for a name not in the table or a size that is not positive.
QPixmap pixmap(std::string_view symbolName, qreal pointSize, const QColor& tint,
               FontWeight weight = FontWeight::regular, qreal devicePixelRatio = 1.0);

}  // namespace kestrune::SymbolIcons
