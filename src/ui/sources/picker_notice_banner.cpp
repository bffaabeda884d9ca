/*
 * Lays out and paints a notice banner with a tinted icon at the left, a wrapping plain-text label
 * and an optional trailing widget that the banner adopts as a child. All geometry comes from
 * arrange. heightForWidth calls it for the parent layout, and place calls it on every resize with
 * the current width, so the height the parent reserves matches where the children are put. place
 * records whether the control ended up under the text. paintEvent draws only the rounded fill and
 * the inner border from the Look's tokens and opacities.
 */
#include "ui/sources/picker_notice_banner.hpp"

#include <QLabel>
#include <QPainter>

#include <algorithm>

#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/themed_label.hpp"

namespace kestrune {

namespace {

// Inset on every side: arrange subtracts it on both sides of the width and adds it twice to the
// height.
constexpr int kPadding = 12;
// Width of the icon column; it sets both BannerIcon's fixed width and the text's left offset, so
// both follow any change.
constexpr int kIconWidth = 20;
constexpr int kGap = 12;
// Vertical gap between the text and the control once the control moves under the text.
constexpr int kStackGap = 8;

// The banner's icon, tinted when drawn so that it follows the window's mode.
class BannerIcon : public QWidget {
 public:
  BannerIcon(std::string symbol, ColorToken tint, QWidget* parent)
      : QWidget(parent), symbol_(std::move(symbol)), tint_(tint) {
    // 18 px tall against a 14 px symbol; place aligns this widget's top with the text box's top.
    setFixedSize(kIconWidth, 18);
    setAccessibleName(QString());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QPixmap icon =
        KitPainting::symbol(symbol_, 14, Theme::color(tint_, this), FontWeight::regular, devicePixelRatioF());
    // The pixmap is rendered at devicePixelRatioF, so its size is divided by its ratio to center
    // it by logical size; e.g. a 28×28 pixmap at ratio 2 is centered as 14×14.
    const QSizeF size = QSizeF(icon.size()) / icon.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), icon);
  }

 private:
  std::string symbol_;
  ColorToken tint_;
};

}  // namespace

PickerNoticeBanner::PickerNoticeBanner(Look look, const QString& text, const QFont& font, QWidget* trailing,
                                       QWidget* parent)
    : QWidget(parent), look_(std::move(look)), trailing_(trailing) {
  icon_ = new BannerIcon(look_.symbol, look_.tint, this);
  text_ = new ThemedLabel(text, Theme::textPrimary, font, this);
  // Plain text, so markup characters in the model's text are shown as typed.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setToolTip(safeToolTipText(text));
  // The trailing widget is not put in a layout; only arrange and place size and move it.
  if (trailing_ != nullptr) trailing_->setParent(this);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Expanding width with height-for-width lets a parent layout ask heightForWidth and give the
  // banner as many lines as the wrapped text needs.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Changes no widget, so heightForWidth can call it from a const method; each out-pointer may be
// null.
bool PickerNoticeBanner::arrange(int width, QRect* textRect, QRect* trailingRect, int* height) const {
  const int contentLeft = kPadding + kIconWidth + kGap;
  // Clamped to at least 1 so a banner narrower than its padding and icon still yields a positive
  // text width; e.g. width 480 gives contentLeft 44 and contentWidth 424.
  const int contentWidth = std::max(1, width - contentLeft - kPadding);
  bool stacked = false;
  int textWidth = contentWidth;
  QSize control;
  if (trailing_ != nullptr) {
    control = trailing_->sizeHint();
    // Side by side only while the text keeps a useful width: its longest word at least.
    const int besideWidth = contentWidth - kGap - control.width();
    const QFontMetrics metrics(text_->font());
    int longestWord = 0;
    for (const QString& word : text_->text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
    }
    // The text wants its whole single-line width when that is shorter, otherwise 160 or its
    // longest word if wider; e.g. a 400 px sentence with a 90 px longest word wants 160.
    const int wanted = std::min(metrics.horizontalAdvance(text_->text()), std::max(160, longestWord));
    // With contentWidth 424 and a 100 px control, besideWidth is 424 − 12 − 100 = 312, which is
    // not below 160, so text and control share the row.
    stacked = besideWidth < wanted;
    textWidth = stacked ? contentWidth : besideWidth;
  }
  // The height comes from the label itself, so the wrapping matches how the label will draw at
  // that width.
  const int textHeight = text_->heightForWidth(textWidth);
  int contentHeight = textHeight;
  QRect textBox(contentLeft, kPadding, textWidth, textHeight);
  QRect controlBox;
  if (trailing_ != nullptr) {
    if (stacked) {
      controlBox = QRect(contentLeft, kPadding + textHeight + kStackGap, control.width(), control.height());
      contentHeight = textHeight + kStackGap + control.height();
    } else {
      contentHeight = std::max(textHeight, control.height());
      // Side by side, whichever of the text and the control is shorter is centered vertically
      // against the taller one.
      textBox.moveTop(kPadding + (contentHeight - textHeight) / 2);
      controlBox = QRect(contentLeft + textWidth + kGap, kPadding + (contentHeight - control.height()) / 2,
                         control.width(), control.height());
    }
  }
  if (textRect != nullptr) *textRect = textBox;
  if (trailingRect != nullptr) *trailingRect = controlBox;
  // Padding is added above and below only here, so the result is the whole banner's height.
  if (height != nullptr) *height = contentHeight + 2 * kPadding;
  return stacked;
}

int PickerNoticeBanner::heightForWidth(int width) const {
  int height = 0;
  arrange(width, nullptr, nullptr, &height);
  return height;
}

// Reports the height the text needs at an assumed width of 480.
QSize PickerNoticeBanner::sizeHint() const { return {480, heightForWidth(480)}; }

// The height follows the width through heightForWidth; the minimum says only how narrow it may go.
QSize PickerNoticeBanner::minimumSizeHint() const { return {160, 2 * kPadding + QFontMetrics(text_->font()).height()}; }

void PickerNoticeBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Runs after the base handler so the children follow each new width.
  place();
}

void PickerNoticeBanner::place() {
  QRect textBox;
  QRect controlBox;
  int height = 0;
  stacked_ = arrange(width(), &textBox, &controlBox, &height);
  text_->setGeometry(textBox);
  // The icon follows the text's top, which moves down when the text is centered beside a taller
  // control.
  icon_->move(kPadding, textBox.top());
  if (trailing_ != nullptr) trailing_->setGeometry(controlBox);
  // A height that no longer matches the arrangement makes the parent layout ask heightForWidth
  // again; when they match, nothing is requested.
  if (height != this->height()) updateGeometry();
}

void PickerNoticeBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  painter.fillPath(KitPainting::continuousRoundedRect(box, kCornerRadius),
                   KitPainting::withOpacity(Theme::color(look_.fill, this), look_.fillOpacity));
  KitPainting::strokeInside(painter, box, kCornerRadius,
                            KitPainting::withOpacity(Theme::color(look_.border, this), look_.borderOpacity));
}

}  // namespace kestrune
