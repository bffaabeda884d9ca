#pragma once
// The design system's thin progress bar: a 4-point capsule track with an accent fill, as wide as
// it is given. With a fraction it shows determinate progress (never less than a 4-point dot);
// without one, a segment of 30 % of the width sweeps from edge to edge every 1.1 seconds while
// the bar is on screen, and rests at the leading edge under reduced motion. Screen readers meet
// one progress element: its label and "N%" (or nothing while indeterminate).

#include <QVariantAnimation>
#include <QWidget>

#include <optional>

#include "ui/kit/motion.hpp"

namespace kestrune {

class VeltraProgressBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 4;
  static constexpr qreal kSegmentFraction = 0.3;
  static constexpr int kSweepMilliseconds = 1100;

  // `label` is the accessible name, used verbatim.
  explicit VeltraProgressBar(std::optional<double> value, const QString& label, QWidget* parent = nullptr);

  std::optional<double> value() const { return value_; }
  void setValue(std::optional<double> value);

  // The fraction drawn and read: 0 for anything not above 0 (not-a-number included), 1 above 1.
  static double clampedFraction(double value);
  // "N%" with N the whole percent of the clamped fraction, truncated; empty without a value.
  static QString accessibleValueText(std::optional<double> value);

  // The fill's rectangle now (the segment's while indeterminate), in the bar's coordinates.
  QRectF fillRect() const;
  bool isSweeping() const { return sweep_.state() == QAbstractAnimation::Running; }

  QSize sizeHint() const override { return {120, kHeight}; }
  QSize minimumSizeHint() const override { return {kHeight, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateSweep();
  qreal shownFraction() const;

  std::optional<double> value_;
  // Set when the bar comes on screen without a value and motion is not reduced; never unset.
  bool sweeping_ = false;
  qreal fractionFrom_ = 0;
  StateTransition transition_;
  // Runs 0 → 2 and back to 0 each 2.2 seconds: the first half sweeps forth, the second back.
  QVariantAnimation sweep_;
};

}  // namespace kestrune
