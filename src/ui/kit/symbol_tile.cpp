/*
 * Paints an optional rounded tile fill and centres a symbol pixmap on it. Both colours are
 * resolved through Theme::color on every paint, so they follow the window's mode.
 */
#include "ui/kit/symbol_tile.hpp"

#include <QPainter>

#include <utility>

#include "ui/kit/kit_painting.hpp"

namespace kestrune {

SymbolTile::SymbolTile(std::string symbol, qreal points, FontWeight weight, ColorToken color, int side,
                       std::optional<ColorToken> tile, qreal radius, QWidget* parent)
    : QWidget(parent),
      symbol_(std::move(symbol)),
      points_(points),
      weight_(weight),
      color_(color),
      tile_(tile),
      radius_(radius) {
  setFixedSize(side, side);
  setAccessibleName(QString());
}

void SymbolTile::setSymbol(std::string symbol) {
  // Setting the same name skips the repaint.
  if (symbol == symbol_) return;
  symbol_ = std::move(symbol);
  update();
}

void SymbolTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (tile_) painter.fillPath(KitPainting::continuousRoundedRect(QRectF(rect()), radius_), Theme::color(*tile_, this));
  const QPixmap icon = KitPainting::symbol(symbol_, points_, Theme::color(color_, this), weight_, devicePixelRatioF());
  // Dividing by the pixmap's own ratio gives its logical size, which the centring uses. For
  // example, 32 pixels at ratio 2 is 16 points, which sits 4 points in from each edge of a
  // 24-point tile.
  const QSizeF size = QSizeF(icon.size()) / icon.devicePixelRatio();
  painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), icon);
}

}  // namespace kestrune
