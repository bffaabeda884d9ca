/*
 * Lays out two labels that it adopts as children. The size hints and heightForWidth are computed
 * from the labels' own size hints, and place() sets their geometry on each resize and each layout
 * request. fitsOnOneLine is the one test shared by heightForWidth and place, so the height
 * reported for a width always matches the arrangement drawn at that width.
 */
#include "ui/kit/spread_texts.hpp"

#include <QEvent>

#include <algorithm>

#include "ui/kit/themed_label.hpp"

namespace kestrune {

SpreadTexts::SpreadTexts(ThemedLabel* first, ThemedLabel* second, QWidget* parent)
    : QWidget(parent), first_(first), second_(second) {
  first_->setParent(this);
  if (second_ != nullptr) second_->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Height-for-width lets the parent layout ask for the stacked height once the width gets too
  // narrow.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

bool SpreadTexts::secondShown() const { return second_ != nullptr && !second_->isHidden(); }

bool SpreadTexts::fitsOnOneLine(int width) const {
  if (!secondShown()) return true;
  // With a first text 100 wide and a second 80 wide, 100 + 12 + 80 = 192, so a width of 192 keeps
  // one line and 191 stacks.
  return first_->sizeHint().width() + kMinimumGap + second_->sizeHint().width() <= width;
}

QSize SpreadTexts::sizeHint() const {
  const QSize a = first_->sizeHint();
  if (!secondShown()) return a;
  const QSize b = second_->sizeHint();
  return {a.width() + kMinimumGap + b.width(), std::max(a.height(), b.height())};
}

QSize SpreadTexts::minimumSizeHint() const {
  const QSize a = first_->sizeHint();
  // A zero minimum width lets the layout squeeze the widget, and the texts then stack instead of
  // blocking the shrink.
  if (!secondShown()) return {0, a.height()};
  return {0, std::max(a.height(), second_->sizeHint().height())};
}

int SpreadTexts::heightForWidth(int width) const {
  const QSize a = first_->sizeHint();
  if (!secondShown()) return a.height();
  const QSize b = second_->sizeHint();
  if (fitsOnOneLine(width)) return std::max(a.height(), b.height());
  return a.height() + kStackedSpacing + b.height();
}

void SpreadTexts::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool SpreadTexts::event(QEvent* event) {
  // A text that changed may now need the other arrangement.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

void SpreadTexts::place() {
  const QSize a = first_->sizeHint();
  if (!secondShown()) {
    stacked_ = false;
    first_->setGeometry(0, 0, std::min(a.width(), width()), a.height());
    return;
  }
  const QSize b = second_->sizeHint();
  stacked_ = !fitsOnOneLine(width());
  if (stacked_) {
    first_->setGeometry((width() - a.width()) / 2, 0, a.width(), a.height());
    second_->setGeometry((width() - b.width()) / 2, a.height() + kStackedSpacing, b.width(), b.height());
  } else {
    const int line = std::max(a.height(), b.height());
    // The texts are bottom-aligned on the shared line, so the shorter one moves down by the
    // difference in height.
    first_->setGeometry(0, line - a.height(), a.width(), a.height());
    second_->setGeometry(width() - b.width(), line - b.height(), b.width(), b.height());
  }
}

}  // namespace kestrune
