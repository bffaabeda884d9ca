#pragma once
// The design system draws keyboard focus itself: a 2-point ring in the focus colour, 4 points
// outside the focused control's shape, with the control's corner radius plus 4, so that focus
// looks the same on every control and in both modes. The ring is one overlay in the manner of the
// toolkit's focus frame: a sibling of the focused control, or of the nearest ancestor with room
// for it when the control's parent is too tight (a segment in its picker), never outside the
// view of a scroll area. It follows the control, does not change its layout, lets clicks through
// and is skipped by assistive technologies.

#include <QFocusEvent>
#include <QFocusFrame>
#include <QPointer>
#include <QRect>

#include <vector>

namespace kestrune {

// What a control that shows the ring tells it: the rectangle of its shape in its own
// coordinates (a check box's box, a switch's track, a button's whole shape) and that shape's
// corner radius.
class FocusRingTarget {
 public:
  virtual ~FocusRingTarget() = default;
  virtual QRect focusRingShape() const = 0;
  virtual qreal focusRingRadius() const = 0;
};

class VeltraFocusRing : public QFocusFrame {
  Q_OBJECT

 public:
  static constexpr int kOutset = 4;
  static constexpr int kLineWidth = 2;

  // A kit control calls these from its focus-in and focus-out handlers. `target` must also be
  // a FocusRingTarget.
  //
  // The ring shows for focus the user moved with the keyboard (Tab, Backtab, a shortcut) or the
  // program set, and again when the window or a popup gives focus back to a control that
  // showed it. The toolkit also focuses the first control of a window when the window opens;
  // on the desktop the design was drawn for, controls take focus only through keyboard
  // navigation, so that focus shows no ring.
  static void follow(QWidget* target, Qt::FocusReason reason);
  static void release(QWidget* target);

  // The ring now shown, if any (for tests and the gallery).
  static VeltraFocusRing* shown();

  QWidget* target() const { return target_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit VeltraFocusRing(QWidget* parent);
  void setTarget(QWidget* target);
  void place();

  void watch(QWidget* until);
  void unwatch();

  QPointer<QWidget> target_;
  QMetaObject::Connection targetDestroyed_;
  // The control and its ancestors below the ring's parent: a move of any of them moves the ring.
  std::vector<QPointer<QWidget>> watched_;
  bool placing_ = false;
};

// A kit control built on the toolkit's `Control` that shows the ring while it has focus.
template <class Control>
class FocusRingControl : public Control, public FocusRingTarget {
 public:
  using Control::Control;

 protected:
  void focusInEvent(QFocusEvent* event) override {
    VeltraFocusRing::follow(this, event->reason());
    Control::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    VeltraFocusRing::release(this);
    Control::focusOutEvent(event);
  }
};

}  // namespace kestrune
