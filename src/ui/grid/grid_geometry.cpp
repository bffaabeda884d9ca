/*
 * Computes the tile size and the per-column pitch once in make; every position question after that
 * is integer row arithmetic. Vertically, rows repeat every item height plus line spacing.
 * Horizontally, each column starts at a fractional pitch that is floored. itemRect, indexAt and
 * itemsInRows share this one layout, so a point or a band maps back to the same items that the
 * rects place.
 */
#include "ui/grid/grid_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune {

QSize GridGeometry::itemSize(bool compact, double textScale) {
  // A scale that is NaN, infinite or below 1 counts as 1, so tiles never shrink. At 1.5 a full
  // tile is 204 wide, its well is round(2 × 196 / 3) = 131, and its height is 131 + 10 + 23 + 1 +
  // 21 + 5 = 191.
  const double grow = std::isfinite(textScale) ? std::max(1.0, textScale) : 1.0;
  const auto grown = [grow](int points) { return static_cast<int>(std::round(points * grow)); };
  const int width = grown(compact ? kCompactItemWidth : kItemWidth);
  const auto well = static_cast<int>(std::round(2.0 * (width - 8) / 3.0));
  return {width, well + 4 + 6 + grown(15) + 1 + grown(14) + 5};
}

GridGeometry GridGeometry::make(bool compact, int width, std::int64_t count, double textScale) {
  GridGeometry g;
  g.item = itemSize(compact, textScale);
  g.count = std::max<std::int64_t>(count, 0);
  const int available = std::max(0, width - kInsetLeft - kInsetRight);
  // As many items as fit with the minimum spacing, but at least one. At 600 wide, 576 points
  // remain and (576 + 6) / 142 gives 4 columns; the 32 spare points make gaps of 10.67 and a pitch
  // of 146.67.
  g.columns = std::max(1, (available + kInterItemSpacing) / (g.item.width() + kInterItemSpacing));
  const double gap =
      g.columns > 1 ? double(available - g.columns * g.item.width()) / (g.columns - 1) : double(kInterItemSpacing);
  g.columnPitch = g.item.width() + std::max<double>(gap, kInterItemSpacing);
  return g;
}

std::int64_t GridGeometry::contentHeight() const {
  const std::int64_t r = rows();
  if (r == 0) return kInsetTop + kInsetBottom;
  return kInsetTop + r * item.height() + (r - 1) * kLineSpacing + kInsetBottom;
}

QRect GridGeometry::itemRect(std::int64_t index) const {
  const std::int64_t row = index / columns;
  const std::int64_t column = index % columns;
  const auto x = kInsetLeft + static_cast<int>(std::floor(column * columnPitch));
  const auto y = static_cast<int>(kInsetTop + row * (item.height() + kLineSpacing));
  return {x, y, item.width(), item.height()};
}

std::int64_t GridGeometry::indexAt(int x, std::int64_t y) const {
  if (count == 0 || y < kInsetTop || x < kInsetLeft) return -1;
  const std::int64_t pitch = item.height() + kLineSpacing;
  const std::int64_t row = (y - kInsetTop) / pitch;
  // A point in the line spacing under a row hits nothing; the final rect test also rejects the
  // horizontal gaps and indexes past count.
  if ((y - kInsetTop) - row * pitch >= item.height()) return -1;
  const auto column = static_cast<std::int64_t>(std::floor((x - kInsetLeft) / columnPitch));
  if (column >= columns) return -1;
  const std::int64_t index = row * columns + column;
  if (index >= count || !itemRect(index).contains(x, static_cast<int>(y))) return -1;
  return index;
}

std::pair<std::int64_t, std::int64_t> GridGeometry::itemsInRows(std::int64_t top, std::int64_t bottom) const {
  if (count == 0 || bottom <= top) return {0, 0};
  const std::int64_t pitch = item.height() + kLineSpacing;
  std::int64_t firstRow = std::max<std::int64_t>(0, (top - kInsetTop) / pitch);
  // A top edge inside the gap below a row leaves that row out.
  if (top - kInsetTop - firstRow * pitch >= item.height()) ++firstRow;
  // Uses bottom − 1 because the band is half-open: a band that ends exactly at a row's top leaves
  // that row out.
  const std::int64_t lastRow = std::max<std::int64_t>(0, (bottom - 1 - kInsetTop) / pitch);
  const std::int64_t lower = std::min(count, firstRow * columns);
  const std::int64_t upper = std::min(count, (lastRow + 1) * columns);
  return {lower, std::max(lower, upper)};
}

}  // namespace kestrune
