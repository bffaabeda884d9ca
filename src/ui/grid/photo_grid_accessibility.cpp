/*
 * Exposes the photo grid to assistive technology as a list whose children are the model's rows.
 * The grid's interface takes its child count from the model and makes a tile interface for a row
 * only when asked. It registers that interface with the toolkit and keeps its id by row, so later
 * questions about the same row get the same object. The grid's destructor deletes every id it
 * registered. Each tile keeps only a guarded pointer to the view and its row number, and it reads
 * the model and the view's geometry each time it is asked.
 */
#include "ui/grid/photo_grid_accessibility.hpp"

#include <QItemSelectionModel>
#include <QPointer>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/grid/photo_grid_view.hpp"

namespace kestrune {

namespace {

// One photo of the grid, addressed by its row; it reads the model afresh on every question, so
// a row whose photo changed says what it shows now, and a row past the end is no longer valid.
class PhotoTileAccessible final : public QAccessibleInterface {
 public:
  PhotoTileAccessible(PhotoGridView* view, int row) : view_(view), row_(row) {}

  // If the list shrinks below this row, the interface reports invalid. If the row still exists but
  // holds a different photo, it simply describes the new photo.
  bool isValid() const override { return view_ && view_->model() && row_ < view_->model()->rowCount(); }
  // A tile has no object of its own; it exists only as a row of the view.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    const auto* parentInterface = parent();
    return parentInterface ? parentInterface->window() : nullptr;
  }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  void setText(QAccessible::Text, const QString&) override {}

  QString text(QAccessible::Text kind) const override {
    if (!isValid() || kind != QAccessible::Name) return {};
    return index().data(Qt::AccessibleTextRole).toString();
  }

  // The tile's rectangle is clipped to the viewport and mapped to screen coordinates. A tile
  // scrolled wholly out of view gives an empty rectangle.
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect local = view_->visualRect(index()).intersected(view_->viewport()->rect());
    if (local.isEmpty()) return {};
    return QRect(view_->viewport()->mapToGlobal(local.topLeft()), local.size());
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    state.selectable = true;
    state.multiSelectable = true;
    state.focusable = true;
    const QModelIndex item = index();
    state.selected = view_->selectionModel() && view_->selectionModel()->isSelected(item);
    state.focused = view_->hasFocus() && view_->currentIndex() == item;
    // A tile whose rectangle does not touch the viewport is both invisible and offscreen, though
    // it stays a valid child.
    if (!view_->visualRect(item).intersects(view_->viewport()->rect())) {
      state.invisible = true;
      state.offscreen = true;
    }
    return state;
  }

 private:
  // This dereferences the view and its model, so every caller checks isValid first.
  QModelIndex index() const { return view_->model()->index(row_, 0); }

  QPointer<PhotoGridView> view_;
  int row_;
};

}  // namespace

PhotoGridAccessible::PhotoGridAccessible(PhotoGridView* view) : QAccessibleWidget(view, QAccessible::List) {}

PhotoGridAccessible::~PhotoGridAccessible() {
  // Each tile interface was registered in child(), so it is deleted here; none outlives the grid's
  // interface.
  for (const QAccessible::Id id : std::as_const(items_)) QAccessible::deleteAccessibleInterface(id);
}

void PhotoGridAccessible::install() { KitAccessibility::install<PhotoGridView, PhotoGridAccessible>(); }

PhotoGridView* PhotoGridAccessible::view() const { return qobject_cast<PhotoGridView*>(object()); }

int PhotoGridAccessible::childCount() const {
  const auto* grid = view();
  return grid && grid->model() ? grid->model()->rowCount() : 0;
}

QAccessibleInterface* PhotoGridAccessible::child(int index) const {
  // The cache is keyed by row. Asking twice for row 5 returns the interface registered the first
  // time.
  if (index < 0 || index >= childCount()) return nullptr;
  if (const auto found = items_.constFind(index); found != items_.constEnd()) {
    return QAccessible::accessibleInterface(*found);
  }
  auto* item = new PhotoTileAccessible(view(), index);
  items_.insert(index, QAccessible::registerAccessibleInterface(item));
  return item;
}

// This is a linear search over the cached tiles only. A tile that was never handed out gives -1.
int PhotoGridAccessible::indexOfChild(const QAccessibleInterface* child) const {
  if (child == nullptr) return -1;
  for (auto it = items_.constBegin(); it != items_.constEnd(); ++it) {
    if (QAccessible::accessibleInterface(it.value()) == child) return it.key();
  }
  return -1;
}

QAccessibleInterface* PhotoGridAccessible::childAt(int x, int y) const {
  auto* grid = view();
  if (!grid) return nullptr;
  // The reader asks in screen coordinates, so the point is mapped into the viewport before the hit
  // test. Gaps between tiles give no child.
  const QModelIndex index = grid->indexAt(grid->viewport()->mapFromGlobal(QPoint(x, y)));
  return index.isValid() ? child(index.row()) : nullptr;
}

QAccessibleInterface* PhotoGridAccessible::focusChild() const {
  auto* grid = view();
  // A child is reported only while the grid holds the keyboard and has a current row.
  if (!grid || !grid->hasFocus() || !grid->currentIndex().isValid()) return nullptr;
  return child(grid->currentIndex().row());
}

}  // namespace kestrune
