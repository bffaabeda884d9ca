/*
 * Draws plain text in a theme colour within the width it is given, wrapping it and cutting it to a
 * set number of lines. `shownLines` does all the fitting, and both painting and `heightForWidth`
 * use it, so the height the label asks for matches the lines it draws. `wrapped` breaks text at
 * word boundaries, or anywhere when a word is too long, and eliding works on its result. The
 * accessible name follows the full text through every `setText`.
 */
#include "ui/kit/eliding_label.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "ui/kit/kit_accessibility.hpp"

namespace kestrune {

namespace {

// Read as a label with its whole text, however much of it the width lets it draw; a plain widget
// would read as an empty container.
class TextInterface : public KitAccessibility::ElementInterface {
 public:
  explicit TextInterface(ElidingLabel* label) : ElementInterface(label, {QAccessible::StaticText, {}, {}, {}}) {}
};

}  // namespace

ElidingLabel::ElidingLabel(const QString& text, const ColorToken& color, const QFont& font, int maxLines,
                           Qt::TextElideMode elide, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(std::max(0, maxLines)), elide_(elide) {
  KitAccessibility::install<ElidingLabel, TextInterface>();
  setFont(font);
  setAccessibleName(text_);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // A one-line label keeps a fixed height; any other line count makes its height depend on its
  // width.
  policy.setHeightForWidth(maxLines_ != 1);
  setSizePolicy(policy);
}

void ElidingLabel::setText(const QString& text) {
  // Unchanged text skips the relayout and the repaint.
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text_);
  updateGeometry();
  update();
}

void ElidingLabel::setMaxLines(int maxLines) {
  maxLines_ = std::max(0, maxLines);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(maxLines_ != 1);
  setSizePolicy(policy);
  updateGeometry();
  update();
}

void ElidingLabel::setColorToken(const ColorToken& color) {
  color_ = color;
  update();
}

void ElidingLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

QStringList ElidingLabel::wrapped(const QString& text, int width) const {
  QStringList lines;
  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  // Bounded: every line takes at least one character.
  for (int guard = 0; guard <= text.size(); ++guard) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // A width of 0 or less is taken as 1 point, so each line still takes text and the loop ends.
    line.setLineWidth(std::max(1, width));
    // Trimmed, so the spaces a line breaks at are not drawn at its edges.
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  // Empty text still yields one empty line, so the label keeps one line's height.
  if (lines.isEmpty()) lines << QString();
  return lines;
}

QStringList ElidingLabel::shownLines(int width) const {
  const QFontMetricsF metrics(font());
  width = std::max(1, width);
  if (maxLines_ == 1) return {metrics.elidedText(text_, elide_, width)};
  QStringList lines = wrapped(text_, width);
  if (maxLines_ == 0 || lines.size() <= maxLines_) return lines;
  if (elide_ == Qt::ElideMiddle) {
    // Cut the middle out of the whole text until what is left wraps into the lines allowed.
    qreal budget = qreal(width) * maxLines_;
    // Each try shrinks the budget by 8%. At width 100 and two lines it goes 200, 184, 169.3 and so
    // on. After 64 tries, or once the budget is 1 point or less, the label falls back to a single
    // line cut in the middle.
    for (int guard = 0; guard < 64 && budget > 1; ++guard) {
      const QString shortened = metrics.elidedText(text_, Qt::ElideMiddle, budget);
      lines = wrapped(shortened, width);
      if (lines.size() <= maxLines_) return lines;
      budget *= 0.92;
    }
    return {metrics.elidedText(text_, Qt::ElideMiddle, width)};
  }
  // The last line allowed takes the rest of the text, cut at its end.
  QStringList shown = lines.mid(0, maxLines_ - 1);
  QString rest;
  for (int index = maxLines_ - 1; index < lines.size(); ++index) rest += (rest.isEmpty() ? "" : " ") + lines[index];
  shown << metrics.elidedText(rest, Qt::ElideRight, width);
  return shown;
}

QSize ElidingLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  // The whole text on one line, rounded up with a point to spare, so the layout can offer room for
  // the text uncut.
  const int width = int(std::ceil(metrics.horizontalAdvance(text_))) + 1;
  return {width, int(std::ceil(metrics.height()))};
}

QSize ElidingLabel::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  // The narrowest useful width is the ellipsis alone.
  return {int(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")))) + 1, int(std::ceil(metrics.height()))};
}

int ElidingLabel::heightForWidth(int width) const {
  const QFontMetricsF metrics(font());
  const auto count = shownLines(width).size();
  // The line count times the line height, plus leading between lines: 3 lines at height 16 with
  // leading 1 give 50, the same step that `paintEvent` uses.
  return int(std::ceil(metrics.height() * count + metrics.leading() * std::max<qsizetype>(0, count - 1)));
}

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(Theme::color(color_, this));
  const QFontMetricsF metrics(font());
  const qreal step = metrics.height() + metrics.leading();
  qreal y = 0;
  for (const QString& line : shownLines(width())) {
    const QRectF box(0, y, width(), metrics.height());
    // Each line is drawn on its own as a single line in its own box, so drawing wraps nothing
    // further.
    painter.drawText(box, int(alignment_ | Qt::AlignVCenter) | Qt::TextSingleLine, line);
    y += step;
  }
}

void ElidingLabel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // New font metrics change both size hints and the wrapped lines.
  if (event->type() == QEvent::FontChange) updateGeometry();
}

}  // namespace kestrune
