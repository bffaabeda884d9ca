#pragma once
// Where each tile of the photo grid sits: a flow of equal items, left to right and wrapping,
// with the grid's insets and spacings. Rows are justified: the room left over in a row is
// shared out between its gaps, and every row keeps the same columns.

#include <QRect>
#include <QSize>

#include <cstdint>

namespace kestrune {

struct GridGeometry {
  static constexpr int kItemWidth = 136;
  static constexpr int kCompactItemWidth = 104;
  static constexpr int kInterItemSpacing = 6;
  static constexpr int kLineSpacing = 8;
  static constexpr int kInsetTop = 4;
  static constexpr int kInsetLeft = 12;
  static constexpr int kInsetBottom = 16;
  static constexpr int kInsetRight = 12;

  // 136 × 130, or 104 × 109 compact: the well's two thirds of (width − 8), to the nearest
  // point with halves away from zero, and 45 points of margins and labels. A text scale above 1
  // grows the width and the label rows with it: the chip and the labels keep room for their text.
  static QSize itemSize(bool compact, double textScale = 1);

  // The layout of `count` items in a view `width` points wide.
  static GridGeometry make(bool compact, int width, std::int64_t count, double textScale = 1);

  QSize item;
  int columns = 1;
  double columnPitch = 0;  // item width plus the justified gap
  std::int64_t count = 0;

  std::int64_t rows() const { return count == 0 ? 0 : (count + columns - 1) / columns; }
  // The content's whole height, insets included.
  std::int64_t contentHeight() const;
  // In content coordinates.
  QRect itemRect(std::int64_t index) const;
  // The item under a content point, or −1 (gaps and insets hold none).
  std::int64_t indexAt(int x, std::int64_t y) const;
  // The half-open range of items whose rows meet [top, bottom) in content coordinates.
  std::pair<std::int64_t, std::int64_t> itemsInRows(std::int64_t top, std::int64_t bottom) const;
};

}  // namespace kestrune
