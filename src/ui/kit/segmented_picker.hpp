#pragma once
// The control for choosing one value out of a few: a row of segment buttons on a rounded track,
// the chosen segment raised as a card-coloured chip. The choice lives with the picker's owner
// and is reached through a binding: read to mark the chosen segment, written once per click.
// Each segment is an ordinary push button for the keyboard and for screen readers, which hear
// "Selected" on the chosen one.

#include <QAbstractButton>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/motion.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_focus_ring.hpp"

namespace kestrune {

class SegmentButton;

class SegmentedPicker : public QWidget {
  Q_OBJECT

 public:
  enum class Presentation { titleOnly, iconOnly, iconAndTitle };

  struct Segment {
    QVariant value;  // distinct within one picker
    QString title;   // drawn (unless icon-only), the accessible name, the tooltip without `help`
    std::optional<std::string> systemImage;
    std::optional<QString> help;
  };

  struct Binding {
    std::function<QVariant()> get;
    std::function<void(const QVariant&)> set;
  };

  static constexpr int kTrackPadding = 2;
  static constexpr int kSegmentSpacing = 2;
  static constexpr qreal kTrackRadius = 6;
  static constexpr qreal kChipRadius = 5;
  static int segmentHeight(VeltraControlSize size) { return size == VeltraControlSize::main ? 32 : 24; }

  // `label` names the whole picker for screen readers; it is not drawn.
  SegmentedPicker(const QString& label, Binding selection, std::vector<Segment> segments, Presentation presentation,
                  VeltraControlSize size, QWidget* parent = nullptr);

  // Reads the selection again; the owner calls it when the value changed elsewhere.
  void refresh();
  const QVariant& selection() const { return selection_; }

  Presentation presentation() const { return presentation_; }
  VeltraControlSize controlSize() const { return size_; }
  int count() const { return static_cast<int>(buttons_.size()); }
  SegmentButton* segmentButton(int index) const;

  // What screen readers hear as the whole picker's value (empty unless set).
  QString accessibleValue() const { return accessibleValue_; }
  void setAccessibleValue(const QString& value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  friend class SegmentButton;
  void choose(const QVariant& value);

  Binding binding_;
  Presentation presentation_;
  VeltraControlSize size_;
  QVariant selection_;
  std::vector<SegmentButton*> buttons_;
  QString accessibleValue_;
};

class SegmentButton : public FocusRingControl<QAbstractButton> {
  Q_OBJECT

 public:
  SegmentButton(SegmentedPicker::Segment segment, SegmentedPicker* picker);

  const SegmentedPicker::Segment& segment() const { return segment_; }
  bool isSelected() const { return selected_; }
  bool isHovering() const { return hovering_; }
  // How far the chip shows, 0 to 1, eased while the selection changes.
  qreal chipOpacity() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  QRect focusRingShape() const override { return rect(); }
  qreal focusRingRadius() const override { return SegmentedPicker::kChipRadius; }

  QColor foreground() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  friend class SegmentedPicker;
  void setSelected(bool selected);
  QFont titleFont() const;
  bool showsSymbol() const;
  bool showsTitle() const;
  qreal symbolSize() const;

  SegmentedPicker* picker_;
  SegmentedPicker::Segment segment_;
  bool selected_ = false;
  bool hovering_ = false;
  // The selected amount blends from this when the selection changes.
  qreal selectedFrom_ = 0;
  StateTransition transition_;
};

}  // namespace kestrune
