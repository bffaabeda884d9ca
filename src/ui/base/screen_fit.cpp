#include "ui/base/screen_fit.hpp"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kestrune {

QRect availableScreenArea(const QScreen* screen) {
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen == nullptr ? QRect() : screen->availableGeometry();
}

QRect availableScreenArea(const QWidget& widget) { return availableScreenArea(widget.window()->screen()); }

QMargins windowFrameMargins(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect client = window.geometry();
  // Before the first showing the frame is the client rectangle; a negative margin is never real.
  return QMargins(std::max(0, client.left() - frame.left()), std::max(0, client.top() - frame.top()),
                  std::max(0, frame.right() - client.right()), std::max(0, frame.bottom() - client.bottom()));
}

QSize clientSizeWithin(const QRect& area, const QMargins& frame) {
  if (area.isEmpty()) return area.size();
  return QSize(std::max(1, area.width() - frame.left() - frame.right()),
               std::max(1, area.height() - frame.top() - frame.bottom()));
}

QRect placedInside(QRect frame, const QRect& area) {
  if (area.isEmpty()) return frame;
  frame.setSize(frame.size().boundedTo(area.size()));
  frame.moveLeft(std::clamp(frame.left(), area.left(), area.right() - frame.width() + 1));
  frame.moveTop(std::clamp(frame.top(), area.top(), area.bottom() - frame.height() + 1));
  return frame;
}

}  // namespace kestrune
