#pragma once
// How the design system's controls move. A change of state (hover, press, on/off, selection)
// eases out over 0.17 seconds, unless the user asked for reduced motion; then it shows at once.
// Linux offers no reliable desktop-wide switch for reduced motion, so it is the application's
// own setting, held on the application object.

#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

namespace kestrune {

namespace Motion {

inline constexpr int kStateChangeMilliseconds = 170;

// The dynamic property on the application object that holds the setting.
inline constexpr char kReduceMotionProperty[] = "kestruneReduceMotion";

// Main thread only. Off until set.
bool reducesMotion();
void setReducesMotion(bool reduce);

// The curves of the design: ease-out (0, 0, 0.58, 1), ease-in-out (0.42, 0, 0.58, 1).
QEasingCurve easeOut();
QEasingCurve easeInOut();

}  // namespace Motion

// One running blend from what a control showed to what its new state asks for. The control
// keeps the look it blends from; this keeps the time. Each frame repaints the owner (or runs the
// given frame callback).
class StateTransition : public QObject {
  Q_OBJECT

 public:
  explicit StateTransition(QWidget* owner, int milliseconds = Motion::kStateChangeMilliseconds,
                           QEasingCurve curve = Motion::easeOut());

  // What to repaint on each frame, when it is not just the owner.
  void setOnFrame(std::function<void()> onFrame) { onFrame_ = std::move(onFrame); }

  // Starts again from the beginning; with reduced motion it ends at once.
  void start();
  void finish();

  // The eased progress, 0 to 1; 1 when nothing runs.
  qreal progress() const;
  bool isRunning() const { return animation_.state() == QAbstractAnimation::Running; }

 private:
  void frame();

  QPointer<QWidget> owner_;
  QVariantAnimation animation_;
  std::function<void()> onFrame_;
};

}  // namespace kestrune
