#pragma once
// The thin capsule progress bar of the results screens: the rail's scan card draws it 4 points
// high, the recovery sheet 6. A plain value view; callers add accessibility text.

#include <QWidget>

namespace kestrune {

class ResultsProgressBar final : public QWidget {
  Q_OBJECT

 public:
  ResultsProgressBar(double fraction, int height, QWidget* parent = nullptr);

  double fraction() const { return fraction_; }
  void setFraction(double fraction);
  // Below 0 (and not-a-number) draws empty, 1 and above full.
  static double clamped(double fraction);
  // The accent fill's width for a track `width` wide.
  static qreal fillWidth(double fraction, qreal width);

  QSize sizeHint() const override { return {120, height_}; }
  QSize minimumSizeHint() const override { return {height_, height_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_;
  int height_;
};

}  // namespace kestrune
