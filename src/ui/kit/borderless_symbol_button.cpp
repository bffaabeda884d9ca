#include "ui/kit/borderless_symbol_button.hpp"

#include <QStyleOptionToolButton>

#include "ui/kit/kit_painting.hpp"

namespace kestrune {

BorderlessSymbolButton::BorderlessSymbolButton(std::string symbol, qreal points, ColorToken tint,
                                               MenuIndicator indicator, QWidget* parent)
    : QToolButton(parent), symbol_(std::move(symbol)), points_(points), tint_(tint), indicator_(indicator) {
  setAutoRaise(true);
  setPopupMode(QToolButton::InstantPopup);
  setCursor(Qt::PointingHandCursor);
}

void BorderlessSymbolButton::initStyleOption(QStyleOptionToolButton* option) const {
  QToolButton::initStyleOption(option);
  // The style would raise a bevel under the pointer and sink one while pressed or while the
  // menu is open. A menu that closes where the pointer is no longer over the button also leaves
  // the window system's hover on it until the pointer next crosses it: a bevel there stays up
  // long after the menu went. A borderless button has none in any state.
  option->state &= ~(QStyle::State_MouseOver | QStyle::State_Raised | QStyle::State_Sunken | QStyle::State_On);
  option->activeSubControls = QStyle::SC_None;
  if (indicator_ == MenuIndicator::hidden) option->features &= ~QStyleOptionToolButton::HasMenu;
  const QColor tint = Theme::color(tint_, this);
  option->palette.setColor(QPalette::ButtonText, tint);
  option->palette.setColor(QPalette::WindowText, tint);
  option->icon = QIcon(KitPainting::symbol(symbol_, points_, tint, FontWeight::regular, devicePixelRatioF()));
  // The button itself holds no icon, which would make the toolkit draw a titled button as text
  // only.
  if (toolButtonStyle() != Qt::ToolButtonFollowStyle) option->toolButtonStyle = toolButtonStyle();
}

}  // namespace kestrune
