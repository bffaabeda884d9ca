#pragma once
// A plain-text label in one of the theme's text colours, resolved each time it is drawn, so it
// follows the window's mode like the controls that paint themselves. Text is never read as
// markup.

#include <QLabel>

#include "ui/kit/theme.hpp"

namespace kestrune {

class ThemedLabel : public QLabel {
  Q_OBJECT

 public:
  ThemedLabel(const QString& text, const ColorToken& color, const QFont& font, QWidget* parent = nullptr);

  const ColorToken& colorToken() const { return color_; }
  void setColorToken(const ColorToken& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorToken color_;
};

}  // namespace kestrune
