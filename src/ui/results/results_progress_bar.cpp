/*
 * Draws a capsule track in the control colour and, when the fraction is positive, an accent fill
 * from the left edge over it. The fill's width is the track width times the fraction clamped to
 * 0..1. setFraction repaints only when the stored value actually changes.
 */
#include "ui/results/results_progress_bar.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "ui/kit/theme.hpp"

namespace kestrune {

ResultsProgressBar::ResultsProgressBar(double fraction, int height, QWidget* parent)
    : QWidget(parent), fraction_(fraction), height_(height) {
  // The widget's height is fixed at the height it is given; only the width follows the layout.
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ResultsProgressBar::setFraction(double fraction) {
  // An exact comparison skips redundant repaints. A not-a-number value never compares equal, so
  // setting one still repaints.
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

double ResultsProgressBar::clamped(double fraction) {
  // Written as !(fraction > 0) so that not-a-number fails the test and draws empty, as zero and
  // negatives do.
  if (!(fraction > 0)) return 0;
  return fraction >= 1 ? 1 : fraction;
}

qreal ResultsProgressBar::fillWidth(double fraction, qreal width) { return width * clamped(fraction); }

void ResultsProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF track(0, 0, width(), height());
  // A radius of half the height gives semicircular ends; a 4-high bar has radius 2.
  const qreal radius = track.height() / 2;
  painter.setBrush(Theme::color(Theme::control, this));
  painter.drawRoundedRect(track, radius, radius);
  const qreal fill = fillWidth(fraction_, track.width());
  // For example, 0.25 on a 200-wide track gives a fill of 50; zero, negative or not-a-number gives
  // 0 and leaves only the track.
  if (fill <= 0) return;
  // A fill narrower than the capsule's ends is clipped to the track, so it still reads as a capsule.
  QPainterPath clip;
  clip.addRoundedRect(track, radius, radius);
  painter.setClipPath(clip);
  painter.setBrush(Theme::color(Theme::accent, this));
  painter.drawRoundedRect(QRectF(0, 0, fill, track.height()), radius, radius);
}

}  // namespace kestrune
