/*
 * Lays items out on wrapping lines. measure() and place() are static and share one wrap rule: an
 * item starts a new line only when the line already holds something and the item would cross the
 * width. Because of this, the height reported for a width matches what gets laid out at that
 * width. The QLayout overrides take the ideal sizes of the shown items from ItemListLayout, and
 * they add or remove the contents margins around the calls.
 */
#include "ui/kit/picker_wrap_layout.hpp"

#include <QWidget>

#include <algorithm>
#include <climits>
#include <limits>

namespace kestrune {

PickerWrapLayout::PickerWrapLayout(int spacing, QWidget* parent) : ItemListLayout(parent), spacing_(spacing) {}

QSize PickerWrapLayout::measure(const std::vector<QSize>& items, std::optional<int> width, int spacing) {
  // Running totals in 64 bits: a hostile or absurd size cannot overflow them.
  const long long limit = width ? *width : std::numeric_limits<long long>::max();
  long long lineWidth = 0;
  long long lineHeight = 0;
  long long totalHeight = 0;
  long long widest = 0;
  for (const QSize& item : items) {
    const long long w = item.width();
    const long long h = item.height();
    // The lineWidth > 0 test keeps an item wider than the limit on a line of its own. Without it,
    // the item would wrap first and leave an empty line behind.
    if (lineWidth > 0 && lineWidth + w > limit) {
      widest = std::max(widest, lineWidth - spacing);
      totalHeight += lineHeight + spacing;
      lineWidth = 0;
      lineHeight = 0;
    }
    lineWidth += w + spacing;
    lineHeight = std::max(lineHeight, h);
  }
  // With no items this is minus the spacing, which is why the width is checked for > 0 before use.
  const long long resultWidth = std::max(widest, lineWidth - spacing);
  const auto toInt = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, 0, std::numeric_limits<int>::max()));
  };
  // The height is the finished lines, each with its following spacing, plus the last line. Every
  // value is clamped into int range.
  return {resultWidth > 0 ? toInt(resultWidth) : 0, toInt(lineHeight + totalHeight)};
}

std::vector<QRect> PickerWrapLayout::place(const std::vector<QSize>& items, const QRect& bounds, int spacing) {
  std::vector<QRect> placed;
  placed.reserve(items.size());
  const long long minX = bounds.x();
  // The right edge is computed in 64 bits so that x plus a width cannot overflow below.
  const long long maxX = static_cast<long long>(bounds.x()) + bounds.width();
  long long x = minX;
  long long y = bounds.y();
  long long lineHeight = 0;
  for (const QSize& item : items) {
    // This is the same wrap rule as in measure(), so placed lines break where measured lines do.
    if (x > minX && x + item.width() > maxX) {
      x = minX;
      y += spacing + lineHeight;
      lineHeight = 0;
    }
    // The item keeps its own size; only its position is clamped into int range.
    placed.emplace_back(static_cast<int>(std::clamp<long long>(x, INT_MIN, INT_MAX)),
                        static_cast<int>(std::clamp<long long>(y, INT_MIN, INT_MAX)), item.width(), item.height());
    x += item.width() + spacing;
    lineHeight = std::max<long long>(lineHeight, item.height());
  }
  return placed;
}

void PickerWrapLayout::setSpacing(int spacing) {
  spacing_ = spacing;
  invalidate();
}

QSize PickerWrapLayout::sizeHint() const {
  const QMargins m = contentsMargins();
  return measure(idealSizes(), std::nullopt, spacing_) + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize PickerWrapLayout::minimumSize() const {
  int widest = 0;
  // The widest single item is the narrowest width at which no item has to cross the edge.
  for (const QSize& size : idealSizes()) widest = std::max(widest, size.width());
  const QMargins m = contentsMargins();
  const int width = widest + m.left() + m.right();
  // The height is whatever the items need at that narrowest width.
  return {width, heightForWidth(width)};
}

int PickerWrapLayout::heightForWidth(int width) const {
  // A box layout asks with its own width even when the widget this lays out is narrower at most.
  if (const QWidget* owner = parentWidget(); owner != nullptr && owner->layout() == this) {
    width = std::min(width, owner->maximumWidth());
  }
  const QMargins m = contentsMargins();
  // A width smaller than the margins gives measure() a negative limit. Each item after the first
  // then goes on its own line.
  return measure(idealSizes(), width - m.left() - m.right(), spacing_).height() + m.top() + m.bottom();
}

void PickerWrapLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect bounds = rect.marginsRemoved(contentsMargins());
  const std::vector<QLayoutItem*> shown = shownItems();
  const std::vector<QSize> sizes = idealSizes(shown);
  const std::vector<QRect> placed = place(sizes, bounds, spacing_);
  // place() returns one rectangle per size, in the same order, so index i matches shown item i.
  for (std::size_t i = 0; i < shown.size(); ++i) shown[i]->setGeometry(placed[i]);
}

}  // namespace kestrune
