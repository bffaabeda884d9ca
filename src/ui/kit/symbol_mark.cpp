/*
 * Keeps a symbol, size, colour token and weight. Each paint asks KitPainting::symbol for a fresh
 * pixmap at the widget's current device pixel ratio, with the colour resolved for the window's
 * mode, so a mode change shows on the next repaint.
 */
#include "ui/kit/symbol_mark.hpp"

#include <QPainter>

#include <cmath>
#include <utility>

#include "ui/kit/kit_painting.hpp"

namespace kestrune {

SymbolMark::SymbolMark(std::string symbol, qreal points, ColorToken color, FontWeight weight, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), points_(points), color_(color), weight_(weight) {
  // The square is rounded up; 13.5 points gives 14 by 14.
  setFixedSize(static_cast<int>(std::ceil(points)), static_cast<int>(std::ceil(points)));
  setAccessibleName({});
}

void SymbolMark::set(std::string symbol, ColorToken color) {
  symbol_ = std::move(symbol);
  color_ = color;
  update();
}

void SymbolMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPixmap pixmap =
      KitPainting::symbol(symbol_, points_, Theme::color(color_, this), weight_, devicePixelRatioF());
  // The target square is given in logical units, so the pixmap fills points_ whatever its pixel
  // size.
  painter.drawPixmap(QRectF(0, 0, points_, points_), pixmap, QRectF(pixmap.rect()));
}

}  // namespace kestrune
