#include "ui/base/screen_fit.hpp"

#include <algorithm>
#include <optional>

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <QWindow>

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

namespace {

// The sizes a window was designed with, bounded anew by its screen whenever the screen may have
// changed. A child of the window, so it goes with it.
class ScreenBound final : public QObject {
 public:
  static ScreenBound& of(QWidget& window) {
    for (QObject* child : window.children()) {
      if (auto* bound = dynamic_cast<ScreenBound*>(child)) return *bound;
    }
    return *new ScreenBound(window);
  }

  std::optional<QSize> fixed;
  std::optional<QSize> minimum;

  void apply() {
    const QRect area = availableScreenArea(window_);
    const QSize room =
        area.isEmpty() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : clientSizeWithin(area, windowFrameMargins(window_));
    if (fixed) {
      // Cut short in one direction, the window scrolls that way; the scroll bar takes its room
      // from the other direction where the screen has it, so the content keeps its designed size.
      QSize size = *fixed;
      const int bar = window_.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &window_);
      if (size.height() > room.height()) size.rwidth() += bar;
      if (size.width() > room.width()) size.rheight() += bar;
      window_.setFixedSize(size.boundedTo(room));
    }
    if (minimum) {
      window_.setMinimumSize(minimum->boundedTo(room));
      if (window_.width() > room.width() || window_.height() > room.height()) {
        window_.resize(window_.size().boundedTo(room));
      }
    }
    if (area.isEmpty() || !window_.isVisible() || window_.isMaximized() || window_.isFullScreen()) return;
    const QRect frame = window_.frameGeometry();
    if (const QRect inside = placedInside(frame, area); inside.topLeft() != frame.topLeft()) {
      window_.move(inside.topLeft());
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &window_ && event->type() == QEvent::Show && !event->spontaneous()) {
      apply();
      if (QWindow* handle = window_.windowHandle(); handle != nullptr && !watchingScreen_) {
        watchingScreen_ = true;
        connect(handle, &QWindow::screenChanged, this, [this] {
          followScreen();
          apply();
        });
      }
      followScreen();
      // The desktop's frame is known a turn later; the window then fits with it.
      QTimer::singleShot(0, this, [this] { apply(); });
    }
    return false;
  }

 private:
  explicit ScreenBound(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

  // The desktop's panels may change the area of the screen the window is on.
  void followScreen() {
    QWindow* handle = window_.windowHandle();
    if (handle == nullptr || followedScreen_ == handle->screen()) return;
    if (followedScreen_ != nullptr) disconnect(followedScreen_, nullptr, this, nullptr);
    followedScreen_ = handle->screen();
    if (followedScreen_ != nullptr) connect(followedScreen_, &QScreen::availableGeometryChanged, this, [this] { apply(); });
  }

  QWidget& window_;
  QPointer<QScreen> followedScreen_;
  bool watchingScreen_ = false;
};

}  // namespace

void fixSizeWithinScreen(QWidget& window, QSize size) {
  ScreenBound& bound = ScreenBound::of(window);
  bound.fixed = size;
  bound.apply();
}

void setMinimumSizeWithinScreen(QWidget& window, QSize size) {
  ScreenBound& bound = ScreenBound::of(window);
  bound.minimum = size;
  bound.apply();
}

QScrollArea* scrollingWhereShort(QWidget* parent, QWidget* content) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setFocusPolicy(Qt::NoFocus);
  area->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  if (content != nullptr) area->setWidget(content);
  return area;
}

}  // namespace kestrune
