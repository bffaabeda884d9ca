#pragma once
// The small uppercase heading ("eyebrow") above a group of rows or controls: 11-point semibold,
// 0.66 points of tracking, secondary colour, one line. The title is kept as written and only
// drawn in capitals; screen readers meet it as a heading.

#include <QWidget>

namespace kestrune {

class SectionLabel : public QWidget {
  Q_OBJECT

 public:
  // 11 × 0.06.
  static constexpr qreal kTracking = 0.6599999999999999;

  explicit SectionLabel(const QString& title, QWidget* parent = nullptr);

  const QString& title() const { return title_; }
  void setTitle(const QString& title);
  // The title as drawn: in capitals.
  QString shownText() const;
  static QFont labelFont();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
};

}  // namespace kestrune
