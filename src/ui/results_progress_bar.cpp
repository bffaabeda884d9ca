/*
 * Paints a capsule-shaped track in the theme's control colour across the whole widget and, over it
 * from the left edge, an accent capsule whose width is the clamped fraction times the widget's
 * width. `setFraction` stores the raw value and schedules a repaint only when it differs from the
 * stored one.
 */
#include "ui/results_progress_bar.hpp"

#include <QPainter>

#include <cmath>

#include "ui/kit_painting.hpp"
#include "ui/theme.hpp"

namespace kestrune {

ResultsProgressBar::ResultsProgressBar(double fraction, int height, QWidget* parent)
    : QWidget(parent), fraction_(fraction) {
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

double ResultsProgressBar::clamped(double fraction) {
  // The negated comparison is what sends not-a-number here as well, since every comparison with it
  // is false; -0.2 and NaN both come out as 0, and 1.7 as 1.
  if (!(fraction > 0)) return 0;
  return std::min(fraction, 1.0);
}

void ResultsProgressBar::setFraction(double fraction) {
  if (fraction == fraction_) return;
  fraction_ = fraction;
  update();
}

void ResultsProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF track(0, 0, width(), height());
  painter.setBrush(Theme::color(Theme::control, this));
  painter.drawPath(KitPainting::capsule(track));
  // For example, a fraction of 0.25 on a 200-pixel-wide bar fills 50 pixels.
  const double fill = clamped(fraction_) * width();
  // At 0 only the track is drawn, and no zero-width capsule is painted.
  if (fill <= 0) return;
  painter.setBrush(Theme::color(Theme::accent, this));
  painter.drawPath(KitPainting::capsule(QRectF(0, 0, fill, height())));
}

}  // namespace kestrune
