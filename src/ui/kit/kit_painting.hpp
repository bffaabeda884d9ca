#pragma once
// Drawing helpers every control of the design system shares: the rounded shapes with continuous
// corners, strokes that lie inside a shape's edge, soft shadows, colour blends, and symbols
// cached per size and tint.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>

#include <functional>
#include <string_view>

#include "ui/kit/theme.hpp"

class QPainter;

namespace kestrune::KitPainting {

// A rounded rectangle whose corners blend into the straight edges with continuous curvature
// (the squircle corner of the design). A radius too large for the continuous form, as on a
// capsule, gives circular corners of at most half the shorter side.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

// The rectangle with half its shorter side as the corner radius.
QPainterPath capsule(const QRectF& rect);

// Strokes the rounded rectangle inside its edge: the line's centre lies half the width in, so
// the whole stroke stays within `rect`.
void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width = 1);

// `color` with its alpha multiplied by `opacity`.
QColor withOpacity(QColor color, qreal opacity);

// The straight blend from `from` (t = 0) to `to` (t = 1), alpha included.
QColor mix(const QColor& from, const QColor& to, qreal t);

// A blurred copy of `shape` in `color` under where the shape is drawn, moved by `offset`. The
// blur radius is the design's: the Gaussian's standard deviation is half of it.
void drawShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, qreal blurRadius, QPointF offset);

// Paints what `draw` paints into one layer and puts the layer down at `opacity`, so a border
// over a fill dims as one picture instead of letting the fill show through it.
void paintLayer(QPainter& painter, const QRect& area, qreal opacity, const std::function<void(QPainter&)>& draw);

// The desktop's own face at `points` with the weight, for the few texts the design sets in the
// system font (key caps, counts).
QFont systemFont(qreal points, FontWeight weight);

// The width a one-line text needs in `font`, rounded up to whole points, so that a control sized
// with it never has to elide its own label.
int textWidth(const QFont& font, const QString& text);
// The text when it fits `width`, else the text cut with an ellipsis at its end.
QString fitted(const QFont& font, const QString& text, int width);

// SymbolIcons::pixmap through a cache, so repainting a control does not re-render its icon.
QPixmap symbol(std::string_view symbolName, qreal pointSize, const QColor& tint, FontWeight weight,
               qreal devicePixelRatio);

}  // namespace kestrune::KitPainting
