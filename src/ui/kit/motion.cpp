/*
 * Keeps the reduced-motion setting as a dynamic property on the application object and builds the
 * design's cubic Bézier curves. StateTransition drives a QVariantAnimation from 0 to 1. Each value
 * change, and the finish, calls frame(), which runs the frame callback or repaints the owner.
 */
#include "ui/kit/motion.hpp"

#include <QApplication>
#include <QVariant>

namespace kestrune {

namespace Motion {

// Without an application object, the setting reads as off.
bool reducesMotion() { return qApp != nullptr && qApp->property(kReduceMotionProperty).toBool(); }

void setReducesMotion(bool reduce) {
  if (qApp != nullptr) qApp->setProperty(kReduceMotionProperty, reduce);
}

namespace {

QEasingCurve bezier(QPointF first, QPointF second) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The spline always runs from (0, 0) to (1, 1); the two points passed in are its control points.
  curve.addCubicBezierSegment(first, second, QPointF(1, 1));
  return curve;
}

}  // namespace

QEasingCurve easeOut() { return bezier(QPointF(0, 0), QPointF(0.58, 1)); }
QEasingCurve easeInOut() { return bezier(QPointF(0.42, 0), QPointF(0.58, 1)); }

}  // namespace Motion

StateTransition::StateTransition(QWidget* owner, int milliseconds, QEasingCurve curve) : QObject(owner), owner_(owner) {
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(milliseconds);
  animation_.setEasingCurve(curve);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this] { frame(); });
  connect(&animation_, &QVariantAnimation::finished, this, [this] { frame(); });
}

void StateTransition::start() {
  // Stopping first makes a restart begin from 0 instead of carrying on from the old position.
  animation_.stop();
  if (Motion::reducesMotion()) {
    frame();
    return;
  }
  animation_.start();
}

void StateTransition::finish() {
  if (!isRunning()) return;
  animation_.stop();
  frame();
}

// Reads 1 whenever nothing runs, so a transition that was never started, or was cut short, gives
// the end state.
qreal StateTransition::progress() const { return isRunning() ? animation_.currentValue().toReal() : 1.0; }

void StateTransition::frame() {
  // A set callback takes the place of the owner's repaint; it does not run in addition to it.
  if (onFrame_) {
    onFrame_();
  } else if (owner_ != nullptr) {
    owner_->update();
  }
}

}  // namespace kestrune
