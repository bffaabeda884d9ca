#pragma once
// The thin capsule bar of the results rail (4 points high) and the recovery sheet (6 points): a
// control-coloured track over the full width and an accent fill as wide as the fraction, clamped
// to 0…1. It does not animate; the caller names it for screen readers.

#include <QWidget>

namespace kestrune {

class ResultsProgressBar : public QWidget {
  Q_OBJECT
 public:
  ResultsProgressBar(double fraction, int height, QWidget* parent = nullptr);
  double fraction() const { return fraction_; }
  void setFraction(double fraction);
  // The fraction drawn: below 0 (and not-a-number) 0, above 1 1.
  static double clamped(double fraction);
  QSize sizeHint() const override { return {120, height()}; }
  QSize minimumSizeHint() const override { return {height(), height()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_ = 0;
};

}  // namespace kestrune
