/*
 * Picks one of two arrangements at each geometry pass by testing whether the first one's ideal
 * width, margins included, fits the width given. It then places each shown item at its ideal size,
 * centred across the line, with the block centred in the rectangle. The size hint and
 * height-for-width use the same test, so the height they report matches the arrangement
 * setGeometry picks.
 */
#include "ui/kit/adaptive_row.hpp"

#include <QWidget>

#include <algorithm>

namespace kestrune {

AdaptiveRow::AdaptiveRow(Arrangement first, Arrangement second, QWidget* parent)
    : ItemListLayout(parent), first_(first), second_(second) {}

// Lengths along the line add up with one spacing between neighbours, and the line is as thick as
// its thickest item: items 40×20, 30×24 and 50×20 in a row with spacing 8 give 136×24. No items
// give 0×0.
QSize AdaptiveRow::idealSize(const std::vector<QSize>& items, const Arrangement& arrangement) {
  int along = 0;
  int across = 0;
  for (const QSize& item : items) {
    const bool row = arrangement.orientation == Qt::Horizontal;
    along += row ? item.width() : item.height();
    across = std::max(across, row ? item.height() : item.width());
  }
  if (!items.empty()) along += arrangement.spacing * (static_cast<int>(items.size()) - 1);
  return arrangement.orientation == Qt::Horizontal ? QSize(along, across) : QSize(across, along);
}

QSize AdaptiveRow::withMargins(QSize size) const {
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

bool AdaptiveRow::usesFirst(int width) const { return withMargins(idealSize(idealSizes(), first_)).width() <= width; }

QSize AdaptiveRow::sizeHint() const { return withMargins(idealSize(idealSizes(), first_)); }

QSize AdaptiveRow::minimumSize() const {
  const std::vector<QSize> sizes = idealSizes();
  const QSize first = withMargins(idealSize(sizes, first_));
  const QSize second = withMargins(idealSize(sizes, second_));
  // The narrower width is the least at which some arrangement still applies; the height is that of
  // whichever arrangement this width then selects.
  const int width = std::min(first.width(), second.width());
  return {width, heightForWidth(width)};
}

int AdaptiveRow::heightForWidth(int width) const {
  // A box layout asks with its own width even when the widget this lays out is narrower at most.
  if (const QWidget* owner = parentWidget(); owner != nullptr && owner->layout() == this) {
    width = std::min(width, owner->maximumWidth());
  }
  const std::vector<QSize> sizes = idealSizes();
  return withMargins(idealSize(sizes, usesFirst(width) ? first_ : second_)).height();
}

void AdaptiveRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  usingFirst_ = usesFirst(rect.width());
  const Arrangement& arrangement = usingFirst_ ? first_ : second_;
  const QRect area = rect.marginsRemoved(contentsMargins());
  const std::vector<QLayoutItem*> shown = shownItems();
  // The sizes come from the same shown list, so sizes[i] belongs to shown[i].
  const std::vector<QSize> sizes = idealSizes(shown);
  const QSize block = idealSize(sizes, arrangement);
  const bool row = arrangement.orientation == Qt::Horizontal;
  // When the block is larger than the area, the offset goes negative and the block overflows
  // evenly on both sides.
  int x = area.x() + (area.width() - block.width()) / 2;
  int y = area.y() + (area.height() - block.height()) / 2;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QSize size = sizes[i];
    if (row) {
      shown[i]->setGeometry(QRect(QPoint(x, y + (block.height() - size.height()) / 2), size));
      x += size.width() + arrangement.spacing;
    } else {
      shown[i]->setGeometry(QRect(QPoint(x + (block.width() - size.width()) / 2, y), size));
      y += size.height() + arrangement.spacing;
    }
  }
}

}  // namespace kestrune
