#pragma once
// A system symbol centred in a square, at a point size in a colour token, optionally on a rounded
// tile: the source badges of the picker's detail pane and the results rail. Screen readers skip
// it; a picture only.

#include <QWidget>

#include <optional>
#include <string>

#include "ui/kit/theme.hpp"

namespace kestrune {

class SymbolTile final : public QWidget {
 public:
  SymbolTile(std::string symbol, qreal points, FontWeight weight, ColorToken color, int side,
             std::optional<ColorToken> tile, qreal radius = 6, QWidget* parent = nullptr);

  void setSymbol(std::string symbol);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  qreal points_;
  FontWeight weight_;
  ColorToken color_;
  std::optional<ColorToken> tile_;
  qreal radius_;
};

}  // namespace kestrune
