/*
 * Draws the title in capitals for the current locale, in the eyebrow font with absolute letter
 * spacing, cut with an ellipsis when the width is short. The stored title and the accessible name
 * stay as written. A heading accessibility interface is registered for the class.
 */
#include "ui/kit/section_label.hpp"

#include <QFontMetrics>
#include <QLocale>
#include <QPainter>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

class HeadingInterface : public KitAccessibility::ElementInterface {
 public:
  // Only the heading role is given; the other three entries stay empty.
  explicit HeadingInterface(SectionLabel* label) : ElementInterface(label, {QAccessible::Heading, {}, {}, {}}) {}
};

}  // namespace

SectionLabel::SectionLabel(const QString& title, QWidget* parent) : QWidget(parent) {
  KitAccessibility::install<SectionLabel, HeadingInterface>();
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setTitle(title);
}

void SectionLabel::setTitle(const QString& title) {
  title_ = title;
  setAccessibleName(title);
  // The size hint depends on the text, so layouts must be told to ask again.
  updateGeometry();
  update();
}

// The default QLocale's upper-casing follows the language's own rules rather than a plain
// character-by-character mapping.
QString SectionLabel::shownText() const { return QLocale().toUpper(title_); }

QFont SectionLabel::labelFont() {
  QFont font = Theme::Typography::eyebrow();
  font.setLetterSpacing(QFont::AbsoluteSpacing, kTracking);
  return font;
}

QSize SectionLabel::sizeHint() const {
  const QFontMetrics metrics(labelFont());
  // The width is rounded up through textWidth so a label given its hint never needs the ellipsis.
  return {KitPainting::textWidth(labelFont(), shownText()), metrics.height()};
}

// A zero minimum width lets layouts squeeze the label; paintEvent then shortens the text to fit.
QSize SectionLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void SectionLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFont font = labelFont();
  painter.setFont(font);
  painter.setPen(Theme::color(Theme::textSecondary, this));
  const QString shown = KitPainting::fitted(font, shownText(), width());
  painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

}  // namespace kestrune
