#pragma once
// One entry of the picker's rail of sources: the content (icon, name, supporting line with the
// size, and a protective copy's read condition) and the selectable row around it, with hover,
// press, focus, selection and disabled looks. Every card-derived text is shown neutralised.

#include <QAbstractButton>
#include <QString>

#include <string>

#include "disk/removable_disk.hpp"
#include "ui/kit/motion.hpp"
#include "ui/kit/veltra_focus_ring.hpp"

namespace kestrune {

class ElidingLabel;

// What the picker says about a source, shared by the rail and the detail pane.
namespace SourceTexts {
// "doc.zipper", "shippingbox", "sdcard" or "internaldrive".
std::string symbol(const RemovableDisk& disk);
// "Disk image" or "Protective copy" (localised) for a file source; for a card its media name, a
// middle dot and its id, not localised and not yet neutralised.
std::string supporting(const RemovableDisk& disk);
// The size as file browsers write it.
std::string size(const RemovableDisk& disk);
// A protective copy's read condition; nothing for a card or an image.
std::optional<std::string> condition(const RemovableDisk& disk);
}  // namespace SourceTexts

class DiskRailRow : public QWidget {
  Q_OBJECT

 public:
  // `stacksSize` gives the texts more lines and puts the size on a line of its own.
  DiskRailRow(const RemovableDisk& disk, bool stacksSize, QWidget* parent = nullptr);

  ElidingLabel* nameLabel() const { return name_; }
  ElidingLabel* supportingLabel() const { return supporting_; }
  ElidingLabel* conditionLabel() const { return condition_; }
  QWidget* sizeLabel() const { return size_; }

 private:
  ElidingLabel* name_ = nullptr;
  ElidingLabel* supporting_ = nullptr;
  ElidingLabel* condition_ = nullptr;
  QWidget* size_ = nullptr;
};

// The selectable row: the rail's button with the row chrome around a DiskRailRow.
class PickerRailRow : public FocusRingControl<QAbstractButton> {
  Q_OBJECT

 public:
  static constexpr qreal kCornerRadius = 8;
  static constexpr int kSelectionBarWidth = 2;
  static constexpr qreal kDisabledOpacity = 0.45;

  PickerRailRow(const RemovableDisk& disk, bool isSelected, bool stacksSize, QWidget* parent = nullptr);

  const std::string& diskID() const { return diskID_; }
  bool isSelected() const { return selected_; }
  DiskRailRow* content() const { return content_; }
  // The fill drawn in the present state: the accent tint when selected, the control colour
  // while hovered or pressed, else none.
  QColor fill() const;

  QRect focusRingShape() const override { return rect(); }
  qreal focusRingRadius() const override { return kCornerRadius; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::string diskID_;
  bool selected_;
  bool hovering_ = false;
  QColor fillFrom_;
  DiskRailRow* content_;
  StateTransition transition_;
};

}  // namespace kestrune
