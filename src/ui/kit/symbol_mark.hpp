#pragma once
// A symbol drawn at a fixed point size in a colour token, repainted in the window's mode: the
// small marks beside the results screen's notices, search field and inspector texts. A picture
// only.

#include <QWidget>

#include <string>

#include "ui/kit/theme.hpp"

namespace kestrune {

class SymbolMark final : public QWidget {
 public:
  SymbolMark(std::string symbol, qreal points, ColorToken color, FontWeight weight = FontWeight::regular,
             QWidget* parent = nullptr);

  void set(std::string symbol, ColorToken color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  qreal points_;
  ColorToken color_;
  FontWeight weight_;
};

}  // namespace kestrune
