#pragma once
// The application's widget style: the toolkit's Fusion style, which takes every colour from the
// palette, with the few things the design draws differently. No focus rectangles (keyboard focus
// shows only as the kit's ring); thin scroll bars without arrows whose rounded handle sits on
// the view; menus and tool tips on the card colour with the border colour.

#include <QProxyStyle>

namespace kestrune {

class ThemedProxyStyle : public QProxyStyle {
  Q_OBJECT

 public:
  static constexpr int kScrollBarExtent = 10;
  static constexpr int kScrollBarHandleInset = 2;
  static constexpr int kScrollBarMinimumHandle = 24;

  // Over Fusion, or over the toolkit's default style when Fusion is missing.
  ThemedProxyStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                       const QWidget* widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
};

}  // namespace kestrune
