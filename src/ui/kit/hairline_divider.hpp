#pragma once
// A thin rule between regions, horizontal (as wide as it is given) or vertical (as tall as it is
// given). A hairline is one device pixel thick on any screen in the hairline colour; a separator
// is one point thick in the separator colour. Decoration only: screen readers skip it.
//
// A widget cannot be thinner than one point, so a hairline takes one point of layout and draws
// its device pixel at the start of it.

#include <QWidget>

namespace kestrune {

class HairlineDivider : public QWidget {
  Q_OBJECT

 public:
  enum class Role { hairline, separator };

  explicit HairlineDivider(Qt::Orientation axis = Qt::Horizontal, Role role = Role::hairline,
                           QWidget* parent = nullptr);

  Qt::Orientation axis() const { return axis_; }
  Role role() const { return role_; }
  // In points, for the screen the divider is on now.
  qreal thickness() const { return thicknessFor(role_, devicePixelRatioF()); }
  // One device pixel (1 ÷ the scale, scales below 1 counting as 1) for a hairline, 1 for a
  // separator.
  static qreal thicknessFor(Role role, qreal scale);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::Orientation axis_;
  Role role_;
};

}  // namespace kestrune
