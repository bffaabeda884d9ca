#pragma once
// A banner of the picker's notice area: an icon, the model's text (wrapping, never cut) and an
// optional control after it, on a rounded fill with a thin border. With a control, the text and
// the control share a row while both fit and the control moves under the text when they do not.

#include <QWidget>

#include <string>

#include "ui/kit/theme.hpp"

namespace kestrune {

class ThemedLabel;

class PickerNoticeBanner : public QWidget {
  Q_OBJECT

 public:
  struct Look {
    std::string symbol;
    ColorToken tint;
    ColorToken fill;
    qreal fillOpacity = 1;
    ColorToken border;
    qreal borderOpacity = 1;
  };
  static constexpr qreal kCornerRadius = 10;

  // `text` is shown verbatim as plain text; the banner's tool tip is the same text.
  PickerNoticeBanner(Look look, const QString& text, const QFont& font, QWidget* trailing = nullptr,
                     QWidget* parent = nullptr);

  ThemedLabel* textLabel() const { return text_; }
  QWidget* trailing() const { return trailing_; }
  // True while the control sits under the text.
  bool isStacked() const { return stacked_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where the text and the control go at `width`; says whether the control is under the text.
  bool arrange(int width, QRect* textRect, QRect* trailingRect, int* height) const;
  void place();

  Look look_;
  QWidget* icon_;
  ThemedLabel* text_;
  QWidget* trailing_;
  bool stacked_ = false;
};

}  // namespace kestrune
