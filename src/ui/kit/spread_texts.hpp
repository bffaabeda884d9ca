#pragma once
// Two one-line texts of a progress screen: at the two ends of one line while both fit with at
// least 12 points between them, else one above the other, centred, 4 points apart. The second
// text may be absent; the first then stands alone (at the leading end, or centred when stacked).

#include <QWidget>

namespace kestrune {

class ThemedLabel;

class SpreadTexts : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMinimumGap = 12;
  static constexpr int kStackedSpacing = 4;

  SpreadTexts(ThemedLabel* first, ThemedLabel* second, QWidget* parent = nullptr);

  ThemedLabel* first() const { return first_; }
  ThemedLabel* second() const { return second_; }
  bool isStacked() const { return stacked_; }
  // Whether both texts fit on one line at `width`.
  bool fitsOnOneLine(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  bool secondShown() const;
  void place();

  ThemedLabel* first_;
  ThemedLabel* second_;
  bool stacked_ = false;
};

}  // namespace kestrune
