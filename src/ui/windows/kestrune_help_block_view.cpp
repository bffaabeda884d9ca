/*
 * Builds the view of one guide block as a horizontal row around a wrapping, selectable body label.
 * Steps place a drawn number badge before the body, and tip and important callouts place a symbol
 * and an upper-case label column before it. Paragraphs show the body alone with no padding. The
 * constructor picks the layout from the block's kind variant and sets an accessible name that
 * joins the visible parts. paintEvent then draws a rounded, filled and stroked card behind
 * callouts only, with colours resolved from theme tokens at every paint.
 */
#include "ui/windows/kestrune_help_block_view.hpp"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <utility>

#include "platform/l10n.hpp"
#include "ui/kit/symbol_icons.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/windows/help_view_internal.hpp"

namespace kestrune {

namespace {

// Padding around steps and callouts; paragraphs use zero margins.
constexpr int kInset = 12;
constexpr int kSpacing = 12;
// Points added between body lines, passed through to the label's line-height style.
constexpr qreal kLineSpacing = 3;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The step's number on an accent circle; drawn, so it is no element of its own for assistive
// technology (the row speaks for it).
class StepBadge : public QWidget {
 public:
  StepBadge(int number, QWidget* parent) : QWidget(parent) {
    // The number goes through the localization formatter, so its digits follow the user's locale.
    number_ = qs(L10n::formatted("%lld", L10n::Table::localizable, {std::int64_t{number}}));
    // A fixed square size makes drawEllipse over the full rect a true circle.
    setFixedSize(24, 24);
    setFont(help::systemFont(12, FontWeight::bold));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::color(Theme::accent, this));
    painter.drawEllipse(QRectF(rect()));
    painter.setPen(Theme::color(Theme::onAccent, this));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, number_);
  }

 private:
  QString number_;
};

// The callout's symbol, 14 points and semibold, one point below the top of a 20-point column.
class CalloutSymbol : public QWidget {
 public:
  CalloutSymbol(std::string_view symbolName, const ColorToken& tint, QWidget* parent)
      : QWidget(parent), symbolName_(symbolName), tint_(tint) {
    setFixedWidth(20);
    setMinimumHeight(16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    const QPixmap symbol = SymbolIcons::pixmap(symbolName_, 14, Theme::color(tint_, this), FontWeight::semibold, ratio);
    // The symbol is centred horizontally by its logical width (pixel width divided by ratio), but
    // anchored 1 point from the top rather than centred vertically. It therefore stays at the top
    // as wrapped body text makes the column taller.
    painter.drawPixmap(QPointF((width() - symbol.width() / ratio) / 2, 1), symbol);
  }

 private:
  std::string_view symbolName_;
  ColorToken tint_;
};

// The body uses the primary text token, the guide's body font and 3-point line spacing. It can be
// selected with the mouse and is pinned to the top-left as it grows.
help::ReadingLabel* makeBody(const std::string& text, QWidget* parent) {
  auto* label = new help::ReadingLabel(Theme::textPrimary, parent);
  label->setFont(help::bodyFont());
  label->setWrappingText(qs(text), kLineSpacing);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// `label` is an English key looked up through L10n::string when the callout is built, not text
// shown as-is.
struct CalloutLook {
  const char* label;
  std::string_view symbol;
  ColorToken tint;
};

const CalloutLook kTipLook{"GOOD TO KNOW", "lightbulb", Theme::accentText};
const CalloutLook kImportantLook{"IMPORTANT", "exclamationmark.triangle", Theme::warning};

}  // namespace

KestruneHelpBlockView::KestruneHelpBlockView(KestruneHelpBlock block, QWidget* parent)
    : QWidget(parent), block_(std::move(block)) {
  setObjectName(QString::fromStdString(block_.id));
  auto* row = new QHBoxLayout(this);
  row->setSpacing(kSpacing);
  row->setAlignment(Qt::AlignTop);
  body_ = makeBody(block_.text, this);

  // Steps are checked first and paragraphs second, each returning early. Every other kind falls
  // through to the callout layout below.
  if (const auto* step = std::get_if<KestruneHelpBlock::Step>(&block_.kind)) {
    row->setContentsMargins(kInset, kInset, kInset, kInset);
    row->addWidget(new StepBadge(step->number, this), 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    // The text column starts 2 points lower than the badge.
    text->setContentsMargins(0, 2, 0, 0);
    text->addWidget(body_);
    row->addLayout(text, 1);
    // The accessible name reads as the localized "Step N." followed by the block text, so the
    // drawn badge needs no element of its own.
    setAccessibleName(
        qs(L10n::formatted("Step %lld. %@", L10n::Table::localizable, {std::int64_t{step->number}, block_.text})));
    return;
  }
  if (std::holds_alternative<KestruneHelpBlock::Paragraph>(block_.kind)) {
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(body_, 1);
    setAccessibleName(qs(block_.text));
    return;
  }

  // Any kind that is not a tip, including Important, gets the warning look.
  const CalloutLook& look = std::holds_alternative<KestruneHelpBlock::Tip>(block_.kind) ? kTipLook : kImportantLook;
  row->setContentsMargins(kInset, kInset, kInset, kInset);
  row->addWidget(new CalloutSymbol(look.symbol, look.tint, this), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  const std::string labelText = L10n::string(look.label, L10n::Table::localizable);
  auto* label = new ThemedLabel(qs(labelText), look.tint, help::eyebrowFont(), this);
  column->addWidget(label);
  column->addWidget(body_);
  row->addLayout(column, 1);
  // The accessible name joins the localized label and the text with ". ", for example "IMPORTANT.
  // text".
  setAccessibleName(qs(labelText + ". " + block_.text));
}

void KestruneHelpBlockView::paintEvent(QPaintEvent*) {
  const bool tip = std::holds_alternative<KestruneHelpBlock::Tip>(block_.kind);
  const bool important = std::holds_alternative<KestruneHelpBlock::Important>(block_.kind);
  // Steps and paragraphs draw no background, so the method returns before creating a painter.
  if (!tip && !important) return;
  QColor fill = Theme::color(tip ? Theme::surfaceSubtle : Theme::warning, this);
  QColor stroke = Theme::color(tip ? Theme::border : Theme::warning, this);
  // Important callouts use the warning colour for both fill and stroke, made translucent: 10% for
  // the fill and 45% for the stroke. Tips keep their tokens opaque.
  if (important) {
    fill.setAlphaF(0.1f);
    stroke.setAlphaF(0.45f);
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
  // Stroked inside the edge.
  painter.setPen(QPen(stroke, 1));
  painter.setBrush(Qt::NoBrush);
  // The half-pixel inset centres the 1-pixel pen on the outermost pixel row. The radius shrinks by
  // the same 0.5, so the stroke follows the 8-radius fill.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
}

}  // namespace kestrune
