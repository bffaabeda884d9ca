#pragma once
// The item view under the photo grid: a uniform grid of tiles, left to right and wrapping, that
// holds 100,000 rows without laying any of them out (an item's place follows from its row).
// Only the rows in view have a tile; a row that comes into view is bound to a tile through the
// `configureTile` hook and handed back through `endDisplaying` when it leaves.

#include <QAbstractItemView>
#include <QMenu>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/grid/grid_geometry.hpp"
#include "ui/grid/thumb_cell_item.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

class PhotoGridView final : public QAbstractItemView {
  Q_OBJECT

 public:
  explicit PhotoGridView(QWidget* parent = nullptr);
  ~PhotoGridView() override;

  // Binds a tile to the row coming into view.
  std::function<void(ThumbCellItem& tile, std::int64_t row)> configureTile;
  // The row's tile leaves the view; it is then prepared for reuse.
  std::function<void(ThumbCellItem& tile)> endDisplaying;
  // The context menu for the item under the pointer (invalid over empty space); null for none.
  std::function<QMenu*(const QModelIndex& index)> onMenuRequest;
  // The row whose tile carries the keyboard-focus mark, if any: the first arrow key moves from
  // it while the view has no current item of its own (the screen was built anew).
  std::function<std::optional<std::int64_t>()> markedRow;

  // Whether the grid takes the keyboard when it comes on screen while `focused` holds it in
  // `window`: it does when nothing does, when the window itself does, or when a control
  // reached only by Tab does; on its first appearance also from a text editor (both are
  // handed the keyboard as a window opens, without the user choosing them). Coming back later
  // (after an empty result) it leaves a text editor alone: the user is typing there. Another
  // grid or any other control that takes clicks keeps the keyboard.
  static bool takesFocusOnAppearance(const QWidget* focused, const QWidget* window, bool firstAppearance);

  // The colour under the tiles: the surface the hosting screen puts the grid on. The grid paints
  // it itself so that its viewport is opaque and scrolling moves pixels instead of repainting
  // every tile.
  void setSurface(const ColorToken& surface);

  bool compactTiles() const { return compact_; }
  void setCompactTiles(bool compact);
  QSize itemSize() const { return geometry_.item; }
  const GridGeometry& gridGeometry() const { return geometry_; }

  // The rows with a tile, in row order.
  std::vector<std::pair<std::int64_t, ThumbCellItem*>> visibleTiles() const;
  ThumbCellItem* tileAt(std::int64_t row) const;
  // Rows whose rectangle meets the visible rectangle, in row order.
  std::vector<std::int64_t> visibleItemIndexes() const;
  // Every row's tile handed back and the rows in view bound afresh (the data changed in place).
  void reloadVisibleTiles();
  // Repaints the tile's rectangle when it is in view.
  void updateTile(const ThumbCellItem* tile);
  // Binds rows that came into view and hands back those that left.
  void refreshVisibleTiles();
  // The row's rectangle in content coordinates.
  QRect contentRect(std::int64_t row) const { return geometry_.itemRect(row); }

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;

 signals:
  // The visible rectangle moved or changed size.
  void viewportGeometryChanged();
  void shown();
  void focusChanged();
  // The space bar, with or without modifiers; the view does nothing else with it.
  void spacePressed();
  // A click with Shift held: the range rule belongs to the controller, so the view selects
  // nothing itself.
  void shiftClicked(const QModelIndex& index);
  // The keyboard-focus item moved (a click or an arrow key).
  void currentMoved(const QModelIndex& current);
  // A tile received the thumbnail of this photo: the photo can be drawn now.
  void thumbnailShown(const kestrune::Uuid& fileID);

 protected:
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex& index) const override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void changeEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 public:
  void reset() override;

 private:
  void relayout();
  void setHoveredRow(std::int64_t row);
  void releaseTile(std::int64_t row);
  std::pair<std::int64_t, std::int64_t> rowsInView() const;
  void takeFocusOnAppearance();
  std::optional<std::int64_t> moveOrigin(CursorAction cursorAction) const;

  bool compact_ = false;
  ColorToken surface_ = Theme::background;
  GridGeometry geometry_;
  std::map<std::int64_t, std::shared_ptr<ThumbCellItem>> shown_;
  std::vector<std::shared_ptr<ThumbCellItem>> pool_;
  std::int64_t hoveredRow_ = -1;
  bool hasAppeared_ = false;
};

}  // namespace kestrune
