#pragma once
// "Fits, else the other layout": the same items in a first arrangement when that fits the width
// given, else in the second, decided again at every resize. Each arrangement is a row or a
// column with its own spacing; items take their ideal sizes and are centred across the line,
// and the whole block is centred in the layout's rectangle. An arrangement fits when its ideal
// width is at most the width given; when neither fits, the second is used.

#include <vector>

#include "ui/kit/item_list_layout.hpp"

namespace kestrune {

class AdaptiveRow : public ItemListLayout {
  Q_OBJECT

 public:
  struct Arrangement {
    Qt::Orientation orientation = Qt::Horizontal;
    int spacing = 0;
  };

  AdaptiveRow(Arrangement first, Arrangement second, QWidget* parent = nullptr);

  // The ideal size of items of these sizes in an arrangement.
  static QSize idealSize(const std::vector<QSize>& items, const Arrangement& arrangement);
  // Whether the first arrangement serves at `width` (margins included).
  bool usesFirst(int width) const;
  // Which arrangement the last geometry used.
  bool usingFirst() const { return usingFirst_; }

  QSize sizeHint() const override;
  QSize minimumSize() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  QSize withMargins(QSize size) const;

  Arrangement first_;
  Arrangement second_;
  bool usingFirst_ = true;
};

}  // namespace kestrune
