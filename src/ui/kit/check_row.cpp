/*
 * Adds a right-aligned count after a themed check box's title. The title is elided to the room
 * left of the count, and the size hint covers both. Screen readers see an ordinary check box whose
 * value is the count text and are told each time it changes.
 */
#include "ui/kit/check_row.hpp"

#include <QFontMetrics>
#include <QPainter>

#include "platform/l10n.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

QFont countFont() {
  // The desktop face's digits are tabular, which is what the count needs to line up.
  return KitPainting::systemFont(12, FontWeight::regular);
}

// An ordinary check box to screen readers, whose value is the count.
class CheckRowInterface : public QAccessibleWidget {
 public:
  explicit CheckRowInterface(CheckRow* row) : QAccessibleWidget(row, QAccessible::CheckBox) {}

  CheckRow* row() const { return static_cast<CheckRow*>(widget()); }

  // The title serves as the name only while no accessible name was set.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return row()->countText();
    if (t == QAccessible::Name && row()->accessibleName().isEmpty()) return row()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = row()->isChecked();
    return state;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    // Toggle and press come first and only while the row is enabled; either one clicks the row.
    if (row()->isEnabled()) names = QStringList{toggleAction(), pressAction()} + names;
    return names;
  }
  void doAction(const QString& name) override {
    if (name == toggleAction() || name == pressAction()) {
      if (row()->isEnabled()) row()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

}  // namespace

CheckRow::CheckRow(const QString& title, std::optional<std::int64_t> count, QWidget* parent)
    : ThemedCheckbox(title, parent), count_(count) {
  KitAccessibility::install<CheckRow, CheckRowInterface>();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CheckRow::setCount(std::optional<std::int64_t> count) {
  // An unchanged count causes no layout pass, repaint or value-change event. Otherwise the size
  // hint has grown or shrunk with the count, and screen readers receive the new text.
  if (count == count_) return;
  count_ = count;
  updateGeometry();
  update();
  QAccessibleValueChangeEvent event(this, countText());
  QAccessible::updateAccessibility(&event);
}

QString CheckRow::countText() const {
  // No count gives an empty value and leaves no count column.
  if (!count_) return {};
  return QString::fromStdString(L10n::format("%lld", {*count_}));
}

QSize CheckRow::labelSizeHint() const {
  int width = KitPainting::textWidth(Theme::Typography::body(), text());
  int height = QFontMetrics(Theme::Typography::body()).height();
  if (count_) {
    width += kCountSpacing + KitPainting::textWidth(countFont(), countText());
    height = std::max(height, QFontMetrics(countFont()).height());
  }
  return {width, height};
}

QRect CheckRow::labelArea() const {
  const int left = kBoxSize + kSpacing;
  // The area starts after the box and its spacing, runs to the widget's right edge with its width
  // kept at zero or more, and is inset by kPadding at top and bottom.
  return {left, kPadding, std::max(0, width() - left), height() - 2 * kPadding};
}

QRect CheckRow::countRect() const {
  if (!count_) return {};
  const QRect area = labelArea();
  const int countWidth = KitPainting::textWidth(countFont(), countText());
  // right() is one less than the right edge, hence the +1: an area at x 24 and 200 wide has
  // right() 223, so a 30-wide count starts at 194 and ends flush with it.
  return {area.right() + 1 - countWidth, area.top(), countWidth, area.height()};
}

QString CheckRow::shownTitle() const {
  const QRect area = labelArea();
  // The title gets the room left of the count minus kCountSpacing, never negative, or the whole
  // area when there is no count, and is elided to that width.
  const int room = count_ ? std::max(0, countRect().left() - kCountSpacing - area.left()) : area.width();
  return KitPainting::fitted(Theme::Typography::body(), text(), room);
}

void CheckRow::paintLabel(QPainter& painter, const QRect& area) {
  painter.setFont(Theme::Typography::body());
  painter.setPen(labelColor());
  painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shownTitle());
  if (count_) {
    painter.setFont(countFont());
    painter.setPen(Theme::color(Theme::textSecondary, this));
    painter.drawText(countRect(), Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, countText());
  }
}

}  // namespace kestrune
