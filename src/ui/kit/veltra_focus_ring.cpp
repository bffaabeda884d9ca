#include "ui/kit/veltra_focus_ring.hpp"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QScopeGuard>

#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

// The one ring of the application. It lives as a child of the focused control's parent, so it
// goes away with that parent; the pointer then reads null and the next focus makes a new one.
QPointer<VeltraFocusRing>& theRing() {
  static QPointer<VeltraFocusRing> ring;
  return ring;
}

// The control the ring last showed on, so that focus coming back to it shows the ring again.
QPointer<QWidget>& lastShown() {
  static QPointer<QWidget> target;
  return target;
}

bool showsFor(QWidget* target, Qt::FocusReason reason) {
  switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
    case Qt::OtherFocusReason:
      return true;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
      return target == lastShown();
    default:
      return false;
  }
}

const FocusRingTarget* shapeOf(const QWidget* widget) { return dynamic_cast<const FocusRingTarget*>(widget); }

}  // namespace

VeltraFocusRing::VeltraFocusRing(QWidget* parent) : QFocusFrame(parent) {
  setObjectName(QStringLiteral("kit.focus-ring"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void VeltraFocusRing::follow(QWidget* target, Qt::FocusReason reason) {
  if (target == nullptr || shapeOf(target) == nullptr || target->parentWidget() == nullptr) return;
  if (!showsFor(target, reason)) return;
  lastShown() = target;
  QPointer<VeltraFocusRing>& ring = theRing();
  if (ring == nullptr) ring = new VeltraFocusRing(target->parentWidget());
  ring->setTarget(target);
}

void VeltraFocusRing::release(QWidget* target) {
  VeltraFocusRing* ring = theRing();
  if (ring == nullptr || ring->target_ != target) return;
  ring->setTarget(nullptr);
}

VeltraFocusRing* VeltraFocusRing::shown() {
  VeltraFocusRing* ring = theRing();
  return ring != nullptr && ring->target_ != nullptr && ring->isVisible() ? ring : nullptr;
}

void VeltraFocusRing::setTarget(QWidget* target) {
  unwatch();
  disconnect(targetDestroyed_);
  target_ = target;
  if (target_ == nullptr) {
    hide();
    return;
  }
  // A focused control that is deleted gets no focus-out of its own.
  targetDestroyed_ = connect(target_, &QObject::destroyed, this, [this] { hide(); });
  place();
}

void VeltraFocusRing::watch(QWidget* until) {
  unwatch();
  for (QWidget* w = target_; w != nullptr && w != until; w = w->parentWidget()) {
    w->installEventFilter(this);
    watched_.emplace_back(w);
  }
}

void VeltraFocusRing::unwatch() {
  for (const QPointer<QWidget>& w : watched_) {
    if (w != nullptr) w->removeEventFilter(this);
  }
  watched_.clear();
}

namespace {

// The viewport of a scroll area: the ring never leaves it, or it would draw over the frame.
bool isViewport(const QWidget* widget) {
  const auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
  return area != nullptr && area->viewport() == widget;
}

}  // namespace

void VeltraFocusRing::place() {
  if (placing_) return;
  placing_ = true;
  const auto done = qScopeGuard([this] { placing_ = false; });
  if (target_ == nullptr || !target_->isVisible() || !target_->hasFocus() || target_->parentWidget() == nullptr) {
    unwatch();
    hide();
    return;
  }
  const QRect shape = shapeOf(target_)->focusRingShape();
  QWidget* container = target_->parentWidget();
  QRect ring =
      QRect(target_->mapTo(container, shape.topLeft()), shape.size()).adjusted(-kOutset, -kOutset, kOutset, kOutset);
  while (!container->rect().contains(ring) && !container->isWindow() && !isViewport(container) &&
         container->parentWidget() != nullptr) {
    ring.translate(container->pos());
    container = container->parentWidget();
  }
  if (parentWidget() != container) setParent(container);
  watch(container);
  setGeometry(ring);
  // Above the control and its siblings, whatever was raised since.
  raise();
  show();
  update();
}

bool VeltraFocusRing::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
    case QEvent::LayoutRequest:
    case QEvent::ParentChange:
      if (target_ != nullptr && watched != this) place();
      break;
    default:
      break;
  }
  return false;
}

void VeltraFocusRing::paintEvent(QPaintEvent*) {
  if (target_ == nullptr) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal radius = shapeOf(target_)->focusRingRadius() + kOutset;
  KitPainting::strokeInside(painter, QRectF(rect()), radius, Theme::color(Theme::focusRing, target_), kLineWidth);
}

}  // namespace kestrune
