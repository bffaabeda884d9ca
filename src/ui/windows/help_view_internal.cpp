/*
 * Implements the guide's small themed views and its font helpers. ReadingLabel escapes its text
 * into rich-text markup and re-tints its palette from a colour token each time it paints.
 * PanelSurface fills itself with a token, and SymbolButton draws a tinted symbol pixmap centred in
 * its bounds. The font helpers build the system font at a theme-converted point size, the body
 * font through the theme, and an upper-cased, tracked eyebrow font.
 */
#include "ui/windows/help_view_internal.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/symbol_icons.hpp"

#include <cmath>

namespace kestrune::help {

namespace {

// Markup of plain text: every character shows as itself, runs of spaces and line breaks kept.
QString markupOf(const QString& text, qreal lineSpacing) {
  // Escaping comes first so that markup-like characters in guide text show literally. The newline
  // replacement runs afterwards, so the inserted break tags are not escaped themselves.
  QString body = text.toHtmlEscaped();
  body.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
  // A spacing of zero or less leaves line height to the font. In both forms, pre-wrap keeps runs
  // of spaces and still wraps at the label's width.
  if (lineSpacing <= 0) return QStringLiteral("<p style=\"white-space:pre-wrap\">") + body + QStringLiteral("</p>");
  // "line-distance" adds the height to the font's own line height.
  return QStringLiteral("<p style=\"white-space:pre-wrap; -qt-line-height-type:line-distance; line-height:%1px\">")
             .arg(lineSpacing) +
         body + QStringLiteral("</p>");
}

}  // namespace

ReadingLabel::ReadingLabel(const ColorToken& token, QWidget* parent) : QLabel(parent), token_(token) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
}

void ReadingLabel::setWrappingText(const QString& text, qreal lineSpacing) {
  // The unescaped text is kept separately because the label's own text now holds the generated
  // markup.
  plainText_ = text;
  setText(markupOf(text, lineSpacing));
}

void ReadingLabel::paintEvent(QPaintEvent* event) {
  const QColor color = Theme::color(token_, this);
  // The palette is replaced only when the resolved colour differs, so a mode change re-tints once
  // and later paints skip setPalette.
  if (palette().color(QPalette::WindowText) != color) {
    QPalette tinted = palette();
    tinted.setColor(QPalette::WindowText, color);
    // Both text roles get the token colour, so whichever role the rich text is drawn with matches.
    tinted.setColor(QPalette::Text, color);
    setPalette(tinted);
  }
  QLabel::paintEvent(event);
}

PanelSurface::PanelSurface(const ColorToken& fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

void PanelSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::color(fill_, this));
}

SymbolButton::SymbolButton(std::string_view symbolName, const ColorToken& tint, qreal pointSize, QWidget* parent)
    : QAbstractButton(parent), symbolName_(symbolName), tint_(tint), pointSize_(pointSize) {
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);
}

QSize SymbolButton::sizeHint() const {
  // The side is the point size plus 4, truncated: 13.5 points gives a 17 by 17 hint.
  const int side = static_cast<int>(pointSize_ + 4);
  return {side, side};
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  const QPixmap symbol =
      SymbolIcons::pixmap(symbolName_, pointSize_, Theme::color(tint_, this), FontWeight::regular, ratio);
  // The pixmap is rendered at the device pixel ratio, so dividing by the ratio gives its logical
  // size for centring. For example, a 28-pixel pixmap at ratio 2 is 14 wide and sits 1.5 from the
  // left of a 17-wide button.
  const QSizeF size(symbol.width() / ratio, symbol.height() / ratio);
  painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), symbol);
}

QFont systemFont(qreal points, FontWeight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // The theme converts the requested points before they are applied, so the font's size may differ
  // from `points`.
  font.setPointSizeF(Theme::toolkitPointSize(points));
  switch (weight) {
    case FontWeight::medium:
      font.setWeight(QFont::Medium);
      break;
    case FontWeight::semibold:
      font.setWeight(QFont::DemiBold);
      break;
    case FontWeight::bold:
      font.setWeight(QFont::Bold);
      break;
    // Regular, and any other weight, maps to Normal.
    default:
      font.setWeight(QFont::Normal);
      break;
  }
  return font;
}

QFont bodyFont(const ThemeFaces& faces) { return Theme::font(14, FontWeight::regular, TextStyle::body, faces); }

QFont eyebrowFont(const ThemeFaces& faces) {
  QFont font = Theme::Typography::eyebrow(faces);
  font.setCapitalization(QFont::AllUppercase);
  // Absolute spacing adds a fixed 0.66 points between letters, applied to the upper-cased text.
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
  return font;
}

}  // namespace kestrune::help
