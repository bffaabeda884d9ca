#pragma once
// A full-width check box row with a title and an optional count at its trailing end, as the
// results rail lists its filter choices. The title stays on one line and ends in an ellipsis
// when too long; the count stays whole, in the secondary colour in every state, and is the row's
// accessible value. The row is 3 points taller than its content above and below.

#include <cstdint>
#include <optional>

#include "ui/kit/themed_checkbox.hpp"

namespace kestrune {

class CheckRow : public ThemedCheckbox {
  Q_OBJECT

 public:
  static constexpr int kPadding = 3;
  static constexpr int kCountSpacing = 8;

  CheckRow(const QString& title, std::optional<std::int64_t> count, QWidget* parent = nullptr);

  std::optional<std::int64_t> count() const { return count_; }
  void setCount(std::optional<std::int64_t> count);
  // The count grouped as the user's locale groups digits ("1,234"), or empty without a count.
  QString countText() const;

  // The title as drawn now (elided when the row is too narrow).
  QString shownTitle() const;
  QRect countRect() const;

 protected:
  QSize labelSizeHint() const override;
  void paintLabel(QPainter& painter, const QRect& area) override;
  int verticalPadding() const override { return kPadding; }

 private:
  QRect labelArea() const;
  std::optional<std::int64_t> count_;
};

}  // namespace kestrune
