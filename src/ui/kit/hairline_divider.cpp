/*
 * Draws the rule inside a widget one point thick, filling only the thickness `thicknessFor` gives,
 * from the widget's start, in the colour of its role.
 */
#include "ui/kit/hairline_divider.hpp"

#include <QPainter>

#include <algorithm>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

HairlineDivider::HairlineDivider(Qt::Orientation axis, Role role, QWidget* parent)
    : QWidget(parent), axis_(axis), role_(role) {
  KitAccessibility::install<HairlineDivider, KitAccessibility::DecorationInterface>();
  if (axis_ == Qt::Horizontal) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Fixed across and free along, so the rule takes one point of layout in the cross axis.
    setFixedHeight(1);
  } else {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setFixedWidth(1);
  }
}

qreal HairlineDivider::thicknessFor(Role role, qreal scale) {
  // At scale 2 a hairline is 0.5 points, which is one device pixel; a separator ignores the scale.
  if (role == Role::separator) return 1;
  // Not-a-number counts as 1 too.
  return scale > 1 ? 1 / scale : 1;
}

QSize HairlineDivider::sizeHint() const { return axis_ == Qt::Horizontal ? QSize(0, 1) : QSize(1, 0); }

void HairlineDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor color = Theme::color(role_ == Role::hairline ? Theme::hairline : Theme::separator, this);
  const qreal t = thickness();
  painter.fillRect(axis_ == Qt::Horizontal ? QRectF(0, 0, width(), t) : QRectF(0, 0, t, height()), color);
}

}  // namespace kestrune
