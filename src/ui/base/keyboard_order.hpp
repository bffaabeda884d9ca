#pragma once
// Tab and Shift+Tab in the order the user sees a window: each layout's items in their order (a
// column top to bottom, a row left to right, a grid by rows), then children placed without a
// layout. Qt's own chain follows the order in which widgets were made, which a screen that
// rebuilds its filters, rail rows or banners scrambles.

#include <QList>

class QWidget;

namespace kestrune::KeyboardOrder {

// Every shown widget of `root`'s window part, `root` first, in the order above; child windows are
// left out.
QList<QWidget*> visualOrder(QWidget* root);

// Whether Tab stops at `widget`: it takes Tab focus, is enabled and shown, and hands its focus to
// no proxy.
bool isTabStop(const QWidget* widget);

// Moves the keyboard from `root`'s focus widget to the next (or previous) tab stop of the visual
// order, round at the ends, and scrolls it into view. False, with nothing moved, when the focus is
// not inside `root` or no other tab stop exists.
bool moveFocus(QWidget* root, bool forward);

}  // namespace kestrune::KeyboardOrder
