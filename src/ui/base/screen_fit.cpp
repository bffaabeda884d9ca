#include "ui/base/screen_fit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QResizeEvent>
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

// The frame the desktop drew around the last window it framed: the best guess for a window it
// has not framed yet, as one desktop draws its windows' frames alike.
QMargins lastKnownFrame;

bool hasDesktopFrame(const QWidget& window) {
  const Qt::WindowFlags flags = window.windowFlags();
  const Qt::WindowType type = window.windowType();
  return !flags.testFlag(Qt::FramelessWindowHint) && type != Qt::Popup && type != Qt::ToolTip &&
         type != Qt::SplashScreen && type != Qt::Desktop;
}

// The sizes a window was designed with, bounded anew by its screen whenever the screen or the
// desktop's frame around the window may have changed. A child of the window, so it goes with it.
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
    applyPending_ = false;
    const QRect area = availableScreenArea(window_);
    const QMargins frame = frameAround();
    const QSize room = area.isEmpty() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : clientSizeWithin(area, frame);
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
    const QRect framed = window_.geometry().marginsAdded(frame);
    if (const QRect inside = placedInside(framed, area); inside.topLeft() != framed.topLeft()) {
      // A move places the frame where the desktop has told the frame; until then the client.
      const QMargins told = windowFrameMargins(window_);
      window_.move(inside.topLeft() + QPoint(frame.left() - told.left(), frame.top() - told.top()));
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_) return false;
    switch (event->type()) {
      case QEvent::Show:
        if (event->spontaneous()) break;
        apply();
        if (QWindow* handle = window_.windowHandle(); handle != nullptr && !watchingScreen_) {
          watchingScreen_ = true;
          connect(handle, &QWindow::screenChanged, this, [this] {
            followScreen();
            applyLater();
          });
        }
        followScreen();
        applyLater();
        // Some desktops tell the frame with no move or resize of the window after it, or place
        // the window after it asked for its place: a look again a little later, which does
        // nothing where the window and its frame are within the screen.
        for (const int ms : {250, 1000}) {
          QTimer::singleShot(ms, this, [this] {
            if (window_.isVisible()) applyLater();
          });
        }
        break;
      case QEvent::Move:
      case QEvent::Resize:
        // The desktop tells the frame it drew with the first move or resize it makes after
        // showing the window (and again when its decoration changes): the window fits anew,
        // its frame within the screen.
        if (window_.isVisible() && windowFrameMargins(window_) != fittedFrame_) applyLater();
        break;
      case QEvent::WindowStateChange:
        // A window taken out of maximised or full screen may come back larger than the room.
        if (window_.isVisible()) applyLater();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  explicit ScreenBound(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

  // The desktop's frame around the window as far as it has told it; before that, the frame it
  // drew around the last window it framed.
  QMargins frameAround() {
    fittedFrame_ = windowFrameMargins(window_);
    if (!fittedFrame_.isNull()) lastKnownFrame = fittedFrame_;
    const QMargins frame = !fittedFrame_.isNull() ? fittedFrame_ : hasDesktopFrame(window_) ? lastKnownFrame : QMargins();
    // On a screen scaled by a fraction the desktop's frame, told in the screen's own pixels, is
    // rounded to ours: each side may be up to one short.
    const qreal ratio = window_.devicePixelRatioF();
    if (frame.isNull() || ratio == std::floor(ratio)) return frame;
    return QMargins(frame.left() + 1, frame.top() + 1, frame.right() + 1, frame.bottom() + 1);
  }

  // Once, on the next turn: the events that call for it come in bursts, and some come from the
  // window's own resizing.
  void applyLater() {
    if (applyPending_) return;
    applyPending_ = true;
    QTimer::singleShot(0, this, [this] { apply(); });
  }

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
  QMargins fittedFrame_;
  bool watchingScreen_ = false;
  bool applyPending_ = false;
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

ScrolledContentHost::ScrolledContentHost(QWidget* parent) : QWidget(parent) {}

void ScrolledContentHost::setContent(QWidget* content) {
  content_ = content;
  if (content_ == nullptr) return;
  content_->setParent(this);
  content_->setGeometry(rect());
  updateGeometry();
}

QSize ScrolledContentHost::sizeHint() const { return content_ != nullptr ? content_->sizeHint() : QSize(0, 0); }

QSize ScrolledContentHost::minimumSizeHint() const {
  if (content_ == nullptr) return QSize(0, 0);
  QSize least = content_->minimumSizeHint().expandedTo(content_->minimumSize());
  if (QLayout* layout = content_->layout(); layout != nullptr && layout->hasHeightForWidth()) {
    least.setHeight(std::max(least.height(), layout->minimumHeightForWidth(std::max(width(), least.width()))));
  }
  return least;
}

bool ScrolledContentHost::event(QEvent* event) {
  // The content's size limits changed: the scroll area asks again.
  if (event->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::event(event);
}

void ScrolledContentHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_ != nullptr) content_->setGeometry(rect());
  // At another width the content's least height is another.
  if (event->oldSize().width() != event->size().width()) updateGeometry();
}

}  // namespace kestrune
