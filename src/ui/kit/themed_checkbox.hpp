#pragma once
// The two on/off controls of the design system. Both are the toolkit's check box underneath, so
// screen readers meet an ordinary check box with its label and value; they only paint
// themselves. A click anywhere on the row (control, gap or label) toggles; a disabled one
// ignores clicks, draws its box or track at opacity 0.45 and its label in the disabled colour.
//
// ThemedCheckbox: a 14-point box with corner radius 4 before the label, 8 points apart.
// ThemedSwitch: the label, then 8 points, then a 30 × 18-point capsule track with a 14-point
// knob 2 points inside either end.

#include <QCheckBox>

#include "ui/kit/motion.hpp"
#include "ui/kit/veltra_focus_ring.hpp"

namespace kestrune {

// What both controls share: no shortcut from the label, reached with Tab, toggled by a click
// anywhere on them, the value eased between off and on, the focus ring while focused.
class ThemedToggle : public FocusRingControl<QCheckBox> {
  Q_OBJECT

 public:
  static constexpr int kSpacing = 8;
  static constexpr qreal kDisabledOpacity = 0.45;

 protected:
  explicit ThemedToggle(const QString& label, QWidget* parent);

  // 0 off, 1 on, eased between while the value changes.
  qreal onAmount() const;
  bool hitButton(const QPoint& pos) const override;

 private:
  qreal onFrom_ = 0;
  StateTransition transition_;
};

class ThemedCheckbox : public ThemedToggle {
  Q_OBJECT

 public:
  static constexpr int kBoxSize = 14;
  static constexpr qreal kBoxRadius = 4;

  explicit ThemedCheckbox(const QString& label, QWidget* parent = nullptr);

  bool isHovering() const { return hovering_; }
  // Where the box is drawn, in the control's coordinates.
  QRect boxRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QRect focusRingShape() const override { return boxRect(); }
  qreal focusRingRadius() const override { return kBoxRadius; }

 protected:
  // The part right of the box and the gap; CheckRow draws a title and a count there.
  virtual QSize labelSizeHint() const;
  virtual void paintLabel(QPainter& painter, const QRect& area);
  // Extra height above and below the content.
  virtual int verticalPadding() const { return 0; }

  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

  QColor labelColor() const;

 private:
  bool hovering_ = false;
};

class ThemedSwitch : public ThemedToggle {
  Q_OBJECT

 public:
  static constexpr int kTrackWidth = 30;
  static constexpr int kTrackHeight = 18;
  static constexpr int kKnobSize = 14;
  static constexpr int kKnobInset = 2;

  explicit ThemedSwitch(const QString& label, QWidget* parent = nullptr);

  QRect trackRect() const;
  // Where the knob is drawn now (it moves while the value changes).
  QRectF knobRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QRect focusRingShape() const override { return trackRect(); }
  qreal focusRingRadius() const override { return kTrackHeight / 2.0; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int labelWidth() const;
};

}  // namespace kestrune
