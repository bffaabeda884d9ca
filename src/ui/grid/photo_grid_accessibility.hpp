#pragma once
// How the photo grid reads to a screen reader: a list whose items are the photos, one per row of
// the model, each named by the tile's description (the model's accessible text of the row), with
// its place on screen and whether it is selected or holds the keyboard. The grid lays out rows
// without widgets, so the toolkit alone would show an empty scrolling area.

#include <QAccessibleWidget>
#include <QHash>

namespace kestrune {

class PhotoGridView;

// The grid itself. Its items are made when a reader asks for them and live as long as it does.
class PhotoGridAccessible final : public QAccessibleWidget {
 public:
  explicit PhotoGridAccessible(PhotoGridView* view);
  ~PhotoGridAccessible() override;

  // Registers the interface for the grid's class; called by each grid as it is made.
  static void install();

  QAccessible::Role role() const override { return QAccessible::List; }
  int childCount() const override;
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override;

  PhotoGridView* view() const;

 private:
  mutable QHash<int, QAccessible::Id> items_;
};

}  // namespace kestrune
