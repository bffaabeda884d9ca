#pragma once
// A flow layout: its items, each at its own ideal size, left to right on lines that wrap where
// the width runs out, `spacing` apart both along a line and between lines. Items on a line are
// top-aligned and lines start at the left; an item that is first on its line stays there however
// wide it is.

#include <QRect>
#include <QSize>

#include <optional>
#include <vector>

#include "ui/kit/item_list_layout.hpp"

namespace kestrune {

class PickerWrapLayout : public ItemListLayout {
  Q_OBJECT

 public:
  explicit PickerWrapLayout(int spacing, QWidget* parent = nullptr);

  // The size of items of these ideal sizes within `width` (none: unlimited).
  static QSize measure(const std::vector<QSize>& items, std::optional<int> width, int spacing);
  // Where items of these ideal sizes go within `bounds`.
  static std::vector<QRect> place(const std::vector<QSize>& items, const QRect& bounds, int spacing);

  int spacing() const override { return spacing_; }
  void setSpacing(int spacing) override;

  QSize sizeHint() const override;
  QSize minimumSize() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  int spacing_;
};

}  // namespace kestrune
