/*
 * Draws plain text in a theme colour token resolved on each paint against the widget's mode. The
 * resolved colour is written into the palette's foreground role just before QLabel draws.
 */
#include "ui/kit/themed_label.hpp"

namespace kestrune {

ThemedLabel::ThemedLabel(const QString& text, const ColorToken& color, const QFont& font, QWidget* parent)
    : QLabel(parent), color_(color) {
  setTextFormat(Qt::PlainText);
  setFont(font);
  setText(text);
}

void ThemedLabel::setColorToken(const ColorToken& color) {
  color_ = color;
  update();
}

void ThemedLabel::paintEvent(QPaintEvent* event) {
  const QColor wanted = Theme::color(color_, this);
  // The palette is replaced only when the colour differs, so repaints in an unchanged mode leave
  // it alone.
  if (palette().color(foregroundRole()) != wanted) {
    QPalette p = palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      p.setColor(group, foregroundRole(), wanted);
    }
    setPalette(p);
  }
  QLabel::paintEvent(event);
}

}  // namespace kestrune
