#pragma once
// A window asks the desktop for no more than the screen it shows on can hold. On a scaled screen
// (150 % on a 1366×768 panel leaves 911×512 device-independent pixels) the sizes the windows are
// designed at are larger than the screen; a window that asks for them cannot even be maximised
// onto it, and its lower part stays out of reach.

#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

class QScreen;
class QScrollArea;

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

// `window` keeps `size` as its fixed size where its screen holds it, else the screen's room: now,
// and again each time it shows, moves to another screen or that screen's area changes, as the
// screen and the desktop's frame are known only then. A shown window is moved the shortest way
// onto the screen.
void fixSizeWithinScreen(QWidget& window, QSize size);
// The same for a window the user may resize: `size` is its minimum where the screen holds it,
// and a window larger than the screen's room is made as large as the room.
void setMinimumSizeWithinScreen(QWidget& window, QSize size);

// A frameless scroll area in `parent` around `content` (which may come later): it fills its place
// and scrolls only where that is smaller than the content can shrink to, so on a screen that
// holds the window no scroll bar shows. It draws no background of its own and is no stop in the
// Tab order: Tab moving into a control out of view scrolls to it.
QScrollArea* scrollingWhereShort(QWidget* parent, QWidget* content = nullptr);

// The content of such a scroll area whose height depends on its width (text that wraps): it fills
// the area and asks of it no more than the least the content can shrink to at the area's width.
// A scroll area asks of such content the height it would like, and so scrolls wherever the room
// is short of that, though the content could give it up (a grid that scrolls itself, columns
// that do). The content given replaces the last, which it does not delete.
class ScrolledContentHost final : public QWidget {
 public:
  explicit ScrolledContentHost(QWidget* parent = nullptr);
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<QWidget> content_;
};

}  // namespace kestrune
