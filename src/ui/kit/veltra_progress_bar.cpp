/*
 * Draws and drives the design system's progress bar. setValue stores the new value and, when both
 * the old and the new value are determinate, starts a transition from the fraction drawn at that
 * moment; otherwise the fill jumps. fillRect derives the fill from that transition or, while
 * indeterminate, from the looping sweep animation, and paintEvent paints the capsule track and the
 * fill inside it. updateSweep starts or stops the sweep after each value change and on show, and
 * hiding the bar stops it.
 */
#include "ui/kit/veltra_progress_bar.hpp"

#include <QPainter>

#include <cmath>

#include "platform/l10n.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

namespace {

// Exposes the bar as one progress element whose value text is computed from the bar's current
// value each time it is asked for.
class ProgressInterface : public KitAccessibility::ElementInterface {
 public:
  explicit ProgressInterface(VeltraProgressBar* bar)
      : ElementInterface(bar, {QAccessible::ProgressBar,
                               [bar] { return VeltraProgressBar::accessibleValueText(bar->value()); },
                               {},
                               {}}) {}
};

}  // namespace

VeltraProgressBar::VeltraProgressBar(std::optional<double> value, const QString& label, QWidget* parent)
    : QWidget(parent), value_(value), transition_(this) {
  KitAccessibility::install<VeltraProgressBar, ProgressInterface>();
  setAccessibleName(label);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(kHeight);
  fractionFrom_ = value_ ? clampedFraction(*value_) : 0;
  // The sweep runs 0 → 2 over 2200 ms and loops without end (-1). It is not started here:
  // showEvent and updateSweep start it.
  sweep_.setStartValue(0.0);
  sweep_.setEndValue(2.0);
  sweep_.setDuration(2 * kSweepMilliseconds);
  sweep_.setLoopCount(-1);
  // Each animation step repaints, so fillRect is read again with the new phase.
  connect(&sweep_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

double VeltraProgressBar::clampedFraction(double value) {
  // Written as !(value > 0) so that not-a-number falls here too: every comparison with NaN is
  // false.
  if (!(value > 0)) return 0;
  if (value > 1) return 1;
  return value;
}

QString VeltraProgressBar::accessibleValueText(std::optional<double> value) {
  if (!value) return {};
  // 0.756 gives 75.6, truncated to 75, so "75%"; 1.7 clamps to 1 and reads "100%".
  const auto percent = static_cast<std::int64_t>(std::trunc(100 * clampedFraction(*value)));
  return QString::fromStdString(L10n::formatted("%lld%%", L10n::Table::localizable, {percent}));
}

void VeltraProgressBar::setValue(std::optional<double> value) {
  // Compares clamped fractions, so 1.2 then 1.5 counts as the same. The raw value is still stored,
  // but nothing animates, repaints or is announced.
  const bool same =
      value.has_value() == value_.has_value() && (!value || clampedFraction(*value) == clampedFraction(*value_));
  if (same) {
    value_ = value;
    return;
  }
  // Taken before value_ changes, so a transition that interrupts another starts where the fill is
  // now drawn rather than at the old target.
  fractionFrom_ = shownFraction();
  // Only determinate to determinate animates; going to or from indeterminate finishes the
  // transition so the fill jumps.
  const bool animates = value && value_;
  value_ = value;
  if (animates) {
    transition_.start();
  } else {
    transition_.finish();
  }
  // Called after value_ is updated: a new value stops the sweep, and dropping the value restarts
  // it only if sweeping_ was already set by a show.
  updateSweep();
  update();
  QAccessibleValueChangeEvent event(this, accessibleValueText(value_));
  QAccessible::updateAccessibility(&event);
}

qreal VeltraProgressBar::shownFraction() const {
  if (!value_) return 0;
  const qreal target = clampedFraction(*value_);
  // From 0.2 towards 0.6 at transition progress 0.5, the fill is drawn at 0.2 + 0.4 × 0.5 = 0.4.
  return transition_.isRunning() ? fractionFrom_ + (target - fractionFrom_) * transition_.progress() : target;
}

QRectF VeltraProgressBar::fillRect() const {
  const qreal w = width();
  const qreal top = (height() - kHeight) / 2.0;
  // The width never falls below kHeight: on a 200-point bar, 0.01 gives 2 points, which is raised
  // to 4, a dot.
  if (value_) return {0, top, std::max<qreal>(kHeight, shownFraction() * w), static_cast<qreal>(kHeight)};
  qreal offset = 0;
  if (isSweeping()) {
    const qreal phase = sweep_.currentValue().toReal();
    const QEasingCurve curve = Motion::easeInOut();
    // Phases 0–1 map forward and 1–2 are mirrored as 2 − phase, so phase 1.5 lands where 0.5 does.
    // The segment travels across the width less its own 30 %: 140 points on a 200-point bar.
    offset = (w - kSegmentFraction * w) * curve.valueForProgress(phase <= 1 ? phase : 2 - phase);
  }
  // Without a running sweep (hidden, or reduced motion), the offset stays 0 and the segment rests
  // at x 0.
  return {offset, top, kSegmentFraction * w, static_cast<qreal>(kHeight)};
}

void VeltraProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track(0, (height() - kHeight) / 2.0, width(), kHeight);
  const QPainterPath clip = KitPainting::capsule(track);
  // Clipping to the track's capsule keeps the fill's rounded ends inside the track's ends.
  painter.setClipPath(clip);
  painter.fillPath(clip, Theme::color(Theme::control, this));
  painter.fillPath(KitPainting::capsule(fillRect()), Theme::color(Theme::accent, this));
}

void VeltraProgressBar::showEvent(QShowEvent* event) {
  // sweeping_ is set only here and is never cleared; under reduced motion it stays unset.
  if (!value_ && !Motion::reducesMotion()) sweeping_ = true;
  updateSweep();
  QWidget::showEvent(event);
}

void VeltraProgressBar::hideEvent(QHideEvent* event) {
  // Nothing moves where nobody sees it.
  sweep_.stop();
  QWidget::hideEvent(event);
}

// Starts only when stopped and stops only when running, so calling it repeatedly leaves a running
// loop alone.
void VeltraProgressBar::updateSweep() {
  const bool runs = sweeping_ && !value_ && isVisible() && !Motion::reducesMotion();
  if (runs && sweep_.state() != QAbstractAnimation::Running) sweep_.start();
  if (!runs && sweep_.state() == QAbstractAnimation::Running) sweep_.stop();
}

}  // namespace kestrune
