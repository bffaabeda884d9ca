#pragma once
// A window asks the desktop for no more than the screen it shows on can hold. On a scaled screen
// (150 % on a 1366×768 panel leaves 911×512 device-independent pixels) the sizes the windows are
// designed at are larger than the screen; a window that asks for them cannot even be maximised
// onto it, and its lower part stays out of reach.

#include <QMargins>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace kestrune {

// The part of `screen` windows may cover (its available geometry), or of the primary screen when
// `screen` is null; empty when there is no screen at all.
QRect availableScreenArea(const QScreen* screen);
// The screen `widget`'s window shows on, else the primary screen's area.
QRect availableScreenArea(const QWidget& widget);

// The desktop's frame around `window` (title bar and borders), known once the window was shown;
// none before.
QMargins windowFrameMargins(const QWidget& window);

// The largest client size whose frame fits `area`; `area` itself when it is empty.
QSize clientSizeWithin(const QRect& area, const QMargins& frame);

// `frame` made no larger than `area`, then moved the shortest way that puts it wholly inside;
// unchanged for an empty area.
QRect placedInside(QRect frame, const QRect& area);

}  // namespace kestrune
