/*
 * Adapts the Fusion style to the kit. Focus rectangles and menu frames are not drawn, menus and
 * tool tips are painted on the card fill with a border line, and menu items highlight with the
 * hover colour. subControlRect computes the scroll bar geometry from the slider option, and
 * drawComplexControl paints only the handle from it, so no groove, page or arrow is ever drawn.
 * pixelMetric and styleHint supply the bar's width, its minimum handle length, no context menu and
 * opaque tool tips. Colours are resolved against each widget, so every window follows its own
 * mode.
 */
#include "ui/kit/themed_proxy_style.hpp"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

// QProxyStyle takes ownership of the base style created here.
ThemedProxyStyle::ThemedProxyStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void ThemedProxyStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const {
  switch (element) {
    case PE_FrameFocusRect:
      return;
    case PE_PanelMenu:
    case PE_PanelTipLabel: {
      painter->save();
      painter->fillRect(option->rect, Theme::color(Theme::card, widget));
      painter->setPen(Theme::color(Theme::border, widget));
      // The outline is drawn one pixel in from the right and bottom because a QRect's right and
      // bottom edges are inclusive; this keeps the line inside option->rect.
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
      painter->restore();
      return;
    }
    case PE_FrameMenu:
      return;  // the panel draws the border
    default:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
}

void ThemedProxyStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
  if (element == CE_MenuItem || element == CE_MenuBarItem) {
    // Options that are not menu-item options fall through to the plain drawing below.
    if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
      // The item under the pointer wears the hover colour of the kit, not the accent.
      QStyleOptionMenuItem themed(*item);
      themed.palette.setColor(QPalette::Highlight, Theme::color(Theme::controlHover, widget));
      themed.palette.setColor(QPalette::HighlightedText, Theme::color(Theme::textPrimary, widget));
      // Only menu items are given the card colour as their window; menu bar items keep the
      // palette's Window.
      if (element == CE_MenuItem) themed.palette.setColor(QPalette::Window, Theme::color(Theme::card, widget));
      QProxyStyle::drawControl(element, &themed, painter, widget);
      return;
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void ThemedProxyStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                          const QWidget* widget) const {
  if (control != CC_ScrollBar) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (bar == nullptr) return;
  const QRect handle = subControlRect(CC_ScrollBar, option, SC_ScrollBarSlider, widget);
  // Nothing is painted for an empty range or an invalid handle, so a bar with nothing to scroll
  // stays blank.
  if (!handle.isValid() || bar->minimum == bar->maximum) return;
  // The handle counts as active when the pointer is over it or it is pressed; it then shows at
  // opacity 0.7 instead of 0.45.
  const bool active =
      (bar->activeSubControls & SC_ScrollBarSlider) && (bar->state & (QStyle::State_MouseOver | QStyle::State_Sunken));
  // The inset is 2 on every side, so on a 10-wide bar the capsule is 6 wide.
  const QRectF inset = QRectF(handle).adjusted(kScrollBarHandleInset, kScrollBarHandleInset, -kScrollBarHandleInset,
                                               -kScrollBarHandleInset);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(KitPainting::capsule(inset),
                    KitPainting::withOpacity(Theme::color(Theme::textSecondary, widget), active ? 0.7 : 0.45));
  painter->restore();
}

QRect ThemedProxyStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                                       const QWidget* widget) const {
  if (control != CC_ScrollBar) return QProxyStyle::subControlRect(control, option, subControl, widget);
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (bar == nullptr) return {};
  const QRect groove = bar->rect;
  const bool horizontal = bar->orientation == Qt::Horizontal;
  const int length = horizontal ? groove.width() : groove.height();
  // With no range (maximum not above minimum), the handle fills the whole groove.
  int handleLength = length;
  if (bar->maximum > bar->minimum) {
    const qint64 range = static_cast<qint64>(bar->maximum) - bar->minimum;
    // The handle's share of the length is page / (range + page), computed in 64 bits so that
    // pageStep × length cannot overflow. For example, length 200, range 300 and page 100 give 100
    // × 200 / 400 = 50. The result is then clamped to at least 24, or to the whole length when
    // that is shorter.
    handleLength = static_cast<int>((static_cast<qint64>(bar->pageStep) * length) / (range + bar->pageStep));
    handleLength = std::clamp(handleLength, std::min(kScrollBarMinimumHandle, length), length);
  }
  // The position is mapped into 0 … length − handleLength, honouring upsideDown. For example,
  // position 150 in 0…300 with length 200 and handle 50 gives 75.
  const int start =
      sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - handleLength, bar->upsideDown);
  const QRect handle = horizontal ? QRect(groove.x() + start, groove.y(), handleLength, groove.height())
                                  : QRect(groove.x(), groove.y() + start, groove.width(), handleLength);
  switch (subControl) {
    case SC_ScrollBarGroove:
      return groove;
    case SC_ScrollBarSlider:
      return handle;
    case SC_ScrollBarSubPage:
      // The sub page runs from the groove's start up to the handle's start.
      return horizontal ? QRect(groove.x(), groove.y(), start, groove.height())
                        : QRect(groove.x(), groove.y(), groove.width(), start);
    case SC_ScrollBarAddPage:
      // The add page runs from one past the handle's end to the groove's end. Because right() is
      // inclusive, its width is groove.right() − handle.right().
      return horizontal ? QRect(handle.right() + 1, groove.y(), groove.right() - handle.right(), groove.height())
                        : QRect(groove.x(), handle.bottom() + 1, groove.width(), groove.bottom() - handle.bottom());
    default:
      return {};  // no arrow buttons
  }
}

int ThemedProxyStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_ScrollBarExtent:
      return kScrollBarExtent;
    case PM_ScrollBarSliderMin:
      return kScrollBarMinimumHandle;
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

int ThemedProxyStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                QStyleHintReturn* returnData) const {
  switch (hint) {
    case SH_ScrollBar_ContextMenu:
      // Returning 0 turns off the scroll bar's context menu, and 255 makes tool tips fully opaque.
      return 0;
    case SH_ToolTipLabel_Opacity:
      return 255;
    default:
      return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
}

}  // namespace kestrune
