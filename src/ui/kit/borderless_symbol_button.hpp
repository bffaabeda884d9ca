#pragma once
// A button in the borderless style: its symbol, and its title when it has one, on the surface it
// sits on, with no bevel when pressed, hovered or while its menu is open. The symbol is drawn in
// its colour token each time the button paints, so it follows the window's light or dark mode.

#include <QToolButton>

#include <string>

#include "ui/kit/theme.hpp"

namespace kestrune {

class BorderlessSymbolButton : public QToolButton {
  Q_OBJECT

 public:
  enum class MenuIndicator { shown, hidden };

  // The symbol at `points` in `tint`, which also colours the title. A button given a menu opens
  // it at a press; `indicator` says whether the menu's arrow is drawn beside the label.
  BorderlessSymbolButton(std::string symbol, qreal points, ColorToken tint, MenuIndicator indicator,
                         QWidget* parent = nullptr);

  const std::string& symbol() const { return symbol_; }

 protected:
  void initStyleOption(QStyleOptionToolButton* option) const override;

 private:
  std::string symbol_;
  qreal points_;
  ColorToken tint_;
  MenuIndicator indicator_;
};

}  // namespace kestrune
