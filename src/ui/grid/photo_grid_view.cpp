/*
 * A scrolling item view that lays the model's rows out as tiles in a grid computed by
 * GridGeometry, with vertical scrolling only. Only the rows in view own a ThumbCellItem.
 * refreshVisibleTiles binds pooled or new tiles to rows entering the view, and releaseTile returns
 * leaving tiles to the pool. Both go through the configureTile and endDisplaying hooks of whoever
 * hosts the grid. Resizing, showing, font and compact changes, inserted rows and resets each
 * recompute the layout before rebinding tiles. Shift extension, Space, the context menu and
 * scrolling are handed out through signals and hooks rather than applied here.
 */
#include "ui/grid/photo_grid_view.hpp"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

#include "platform/l10n.hpp"
#include "ui/grid/photo_grid_accessibility.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/theme.hpp"

namespace kestrune {

PhotoGridView::PhotoGridView(QWidget* parent) : QAbstractItemView(parent) {
  setObjectName(QStringLiteral("workflow.results-grid"));
  setFrameShape(QFrame::NoFrame);
  // The geometry fits its columns to the viewport's width, so nothing ever scrolls sideways.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAutoScroll(false);
  // Tracking lets mouseMoveEvent arrive without a button held, which the hover mark needs.
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  // An opaque paint is allowed because paintEvent fills the whole dirty area with the surface
  // colour before drawing tiles.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  // The layout starts with no rows; relayout fills in the model's count once there is one.
  geometry_ = GridGeometry::make(compact_, viewport()->width(), 0, Theme::textScale());
  PhotoGridAccessible::install();
  // The list a screen reader lands on when the results screen opens says what it lists. Named
  // once the grid's own interface is installed: naming it asks for an interface, which is then
  // kept for the widget's life.
  setAccessibleName(QString::fromStdString(L10n::string("Photos")));
}

PhotoGridView::~PhotoGridView() {
  // Only tiles bound to rows are cancelled here; pooled tiles were readied for reuse when they
  // were released.
  for (auto& [row, tile] : shown_) tile->cancelThumbnailRequest();
}

void PhotoGridView::setSurface(const ColorToken& surface) {
  surface_ = surface;
  viewport()->update();
}

void PhotoGridView::setCompactTiles(bool compact) {
  if (compact_ == compact) return;
  compact_ = compact;
  // The tiles change size, so the columns and content height are recomputed and rows are rebound
  // for the new band.
  for (auto& [row, tile] : shown_) tile->setCompact(compact);
  relayout();
  refreshVisibleTiles();
  viewport()->update();
}

void PhotoGridView::changeEvent(QEvent* event) {
  QAbstractItemView::changeEvent(event);
  // The text scale changed with the application's font: the tiles grow or shrink with it.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
    relayout();
    refreshVisibleTiles();
    viewport()->update();
  }
}

void PhotoGridView::relayout() {
  // Without a model the layout holds zero items, and the scroll range collapses to zero.
  const std::int64_t rows = model() ? model()->rowCount() : 0;
  geometry_ = GridGeometry::make(compact_, viewport()->width(), rows, Theme::textScale());
  updateGeometries();
}

void PhotoGridView::updateGeometries() {
  // The scroll range is the content height minus the viewport height, clamped to the int range the
  // scroll bar takes. For example, 3000 px of content in an 800 px viewport gives a range of
  // 0..2200. Content shorter than the view gives 0.
  const auto overflow = geometry_.contentHeight() - viewport()->height();
  verticalScrollBar()->setRange(0, static_cast<int>(std::clamp<std::int64_t>(overflow, 0, INT32_MAX)));
  verticalScrollBar()->setPageStep(viewport()->height());
  // Each arrow-key or wheel step moves a quarter of a tile: a 200 px tile scrolls 50 px.
  verticalScrollBar()->setSingleStep(geometry_.item.height() / 4);
  QAbstractItemView::updateGeometries();
}

std::pair<std::int64_t, std::int64_t> PhotoGridView::rowsInView() const {
  // This returns the half-open range [lower, upper) of items that the geometry places in the band
  // from the scroll offset down one viewport height.
  const std::int64_t top = verticalOffset();
  return geometry_.itemsInRows(top, top + viewport()->height());
}

std::vector<std::int64_t> PhotoGridView::visibleItemIndexes() const {
  std::vector<std::int64_t> out;
  // A viewport with no area, as before the first layout, has nothing visible.
  if (viewport()->width() <= 0 || viewport()->height() <= 0) return out;
  const auto [lower, upper] = rowsInView();
  const QRect visible(0, verticalOffset(), viewport()->width(), viewport()->height());
  for (std::int64_t row = lower; row < upper; ++row) {
    // The band's range is narrowed to items whose own rectangle meets the visible area.
    if (geometry_.itemRect(row).intersects(visible)) out.push_back(row);
  }
  return out;
}

std::vector<std::pair<std::int64_t, ThumbCellItem*>> PhotoGridView::visibleTiles() const {
  std::vector<std::pair<std::int64_t, ThumbCellItem*>> out;
  out.reserve(shown_.size());
  for (const auto& [row, tile] : shown_) out.emplace_back(row, tile.get());
  return out;
}

ThumbCellItem* PhotoGridView::tileAt(std::int64_t row) const {
  const auto found = shown_.find(row);
  return found == shown_.end() ? nullptr : found->second.get();
}

void PhotoGridView::releaseTile(std::int64_t row) {
  const auto found = shown_.find(row);
  if (found == shown_.end()) return;
  // The tile is moved out before its entry is erased. The endDisplaying hook runs before
  // prepareForReuse, so the host still sees the tile as its row left it.
  auto tile = std::move(found->second);
  shown_.erase(found);
  if (endDisplaying) endDisplaying(*tile);
  tile->prepareForReuse();
  pool_.push_back(std::move(tile));
}

void PhotoGridView::refreshVisibleTiles() {
  // A hidden or zero-height grid gets an empty band, so every bound tile is released.
  const auto [lower, upper] =
      viewport()->height() > 0 && isVisible() ? rowsInView() : std::pair<std::int64_t, std::int64_t>{0, 0};
  std::vector<std::int64_t> leaving;
  // Leaving rows are collected first because releaseTile erases from shown_ while it works.
  for (const auto& [row, tile] : shown_) {
    if (row < lower || row >= upper) leaving.push_back(row);
  }
  for (const auto row : leaving) releaseTile(row);
  for (std::int64_t row = lower; row < upper; ++row) {
    if (shown_.contains(row)) continue;
    std::shared_ptr<ThumbCellItem> tile;
    if (!pool_.empty()) {
      tile = std::move(pool_.back());
      pool_.pop_back();
    } else {
      // A tile repaints only its own rectangle.
      auto made = ThumbCellItem::make({});
      // The tile moves from row to row as it is reused, so the repaint callback passes the tile
      // itself, and updateTile looks up its row at the moment of the change. The guarded pointer
      // makes a callback that fires after the view is gone do nothing.
      made->setChanged([view = QPointer<PhotoGridView>(this), raw = made.get()] {
        if (view) view->updateTile(raw);
      });
      made->setImageShown([view = QPointer<PhotoGridView>(this)](const Uuid& fileID) {
        if (view) emit view->thumbnailShown(fileID);
      });
      tile = std::move(made);
    }
    // A reused tile had its state reset, so the hover mark is set again from the row the pointer
    // is on.
    tile->setHovering(row == hoveredRow_);
    // The reference is taken before the tile is moved into shown_. The hook runs only after the
    // tile is bound, so tileAt(row) already finds it.
    ThumbCellItem& bound = *tile;
    shown_.emplace(row, std::move(tile));
    if (configureTile) configureTile(bound, row);
  }
}

void PhotoGridView::updateTile(const ThumbCellItem* tile) {
  // A tile that sits in the pool has no row, so its change repaints nothing. The rectangle is
  // shifted from content coordinates into the viewport's.
  for (const auto& [row, shown] : shown_) {
    if (shown.get() == tile) {
      viewport()->update(geometry_.itemRect(row).translated(0, -verticalOffset()));
      return;
    }
  }
}

void PhotoGridView::reloadVisibleTiles() {
  // Every tile is released and bound again, so configureTile runs anew for each row in view.
  std::vector<std::int64_t> rows;
  for (const auto& [row, tile] : shown_) rows.push_back(row);
  for (const auto row : rows) releaseTile(row);
  refreshVisibleTiles();
  viewport()->update();
}

void PhotoGridView::reset() {
  // Tiles are released before the base reset because their rows may now hold other photos. The
  // hover mark is dropped for the same reason.
  std::vector<std::int64_t> rows;
  for (const auto& [row, tile] : shown_) rows.push_back(row);
  for (const auto row : rows) releaseTile(row);
  hoveredRow_ = -1;
  QAbstractItemView::reset();
  relayout();
  refreshVisibleTiles();
  viewport()->update();
}

void PhotoGridView::rowsInserted(const QModelIndex& parent, int start, int end) {
  // Tiles already bound keep their rows. The refresh only binds rows that the new layout brings
  // into view.
  QAbstractItemView::rowsInserted(parent, start, end);
  relayout();
  refreshVisibleTiles();
  viewport()->update();
}

void PhotoGridView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
  // Every bound tile is released before the rows go, so none stays tied to a row number that is
  // about to shift.
  std::vector<std::int64_t> rows;
  for (const auto& [row, tile] : shown_) rows.push_back(row);
  for (const auto row : rows) releaseTile(row);
}

QRect PhotoGridView::visualRect(const QModelIndex& index) const {
  // Rows at or past the geometry's count have no rectangle.
  if (!index.isValid() || index.row() >= geometry_.count) return {};
  return geometry_.itemRect(index.row()).translated(-horizontalOffset(), -verticalOffset());
}

void PhotoGridView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid()) return;
  const QRect rect = geometry_.itemRect(index.row());
  // The inset above the tile and the line spacing below it are included, so a scrolled-to tile is
  // not flush with the edge.
  const int top = rect.top() - GridGeometry::kInsetTop;
  const int bottom = rect.bottom() + GridGeometry::kLineSpacing;
  const int value = verticalOffset();
  const int height = viewport()->height();
  switch (hint) {
    case PositionAtTop:
      verticalScrollBar()->setValue(top);
      return;
    case PositionAtBottom:
      verticalScrollBar()->setValue(bottom - height);
      return;
    case PositionAtCenter:
      verticalScrollBar()->setValue(rect.center().y() - height / 2);
      return;
    case EnsureVisible:
      // The least scroll that shows the whole tile; a tile taller than the view shows its top.
      if (bottom > value + height) verticalScrollBar()->setValue(bottom - height);
      if (top < verticalOffset()) verticalScrollBar()->setValue(top);
      return;
  }
}

QModelIndex PhotoGridView::indexAt(const QPoint& point) const {
  if (!model()) return {};
  // The viewport point is shifted by the offsets into content coordinates. The geometry gives a
  // negative index for gaps and for points outside every tile.
  const auto row = geometry_.indexAt(point.x() + horizontalOffset(), point.y() + std::int64_t{verticalOffset()});
  return row < 0 ? QModelIndex() : model()->index(static_cast<int>(row), 0);
}

// The origin is the current row if there is one, then the host's marked row if it is in range,
// then the selection's extremes. It is only called after moveCursor has checked that the count is
// nonzero, because the clamps need count − 1 ≥ 0.
std::optional<std::int64_t> PhotoGridView::moveOrigin(CursorAction cursorAction) const {
  const std::int64_t count = geometry_.count;
  if (const QModelIndex current = currentIndex(); current.isValid() && current.row() < count) return current.row();
  if (markedRow) {
    if (const auto marked = markedRow(); marked && *marked >= 0 && *marked < count) return marked;
  }
  if (!selectionModel()) return std::nullopt;
  // No mark yet: the keys move from the selection, backwards from its first tile and forwards
  // from its last.
  std::optional<std::int64_t> lowest;
  std::optional<std::int64_t> highest;
  for (const auto& range : selectionModel()->selection()) {
    const std::int64_t top = std::clamp<std::int64_t>(range.top(), 0, count - 1);
    const std::int64_t bottom = std::clamp<std::int64_t>(range.bottom(), 0, count - 1);
    lowest = std::min(lowest.value_or(top), top);
    highest = std::max(highest.value_or(bottom), bottom);
  }
  // With rows 4–6 and 10 selected, Up, Left, Previous and Page Up start from 4, and any other move
  // starts from 10. An empty selection gives no origin.
  switch (cursorAction) {
    case MoveLeft:
    case MovePrevious:
    case MoveUp:
    case MovePageUp:
      return lowest;
    default:
      return highest;
  }
}

QModelIndex PhotoGridView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers) {
  if (!model() || geometry_.count == 0) return {};
  const std::int64_t last = geometry_.count - 1;
  const auto origin = moveOrigin(cursorAction);
  // Nothing to move from: the first key lands on the first tile (End on the last one).
  if (!origin) return model()->index(cursorAction == MoveEnd ? static_cast<int>(last) : 0, 0);
  std::int64_t row = *origin;
  const std::int64_t columns = geometry_.columns;
  // The page size is the number of whole grid lines that fit in the viewport, at least one. With
  // an 800 px viewport and 200 px per tile plus spacing, that is 4 lines, so with 5 columns Page
  // Down moves 20 items.
  const std::int64_t pageRows =
      std::max<std::int64_t>(1, viewport()->height() / (geometry_.item.height() + GridGeometry::kLineSpacing));
  switch (cursorAction) {
    case MoveLeft:
    case MovePrevious:
      row -= 1;
      break;
    case MoveRight:
    case MoveNext:
      row += 1;
      break;
    case MoveUp:
      row -= columns;
      break;
    case MoveDown:
      row += columns;
      break;
    case MoveHome:
      row = 0;
      break;
    case MoveEnd:
      row = last;
      break;
    case MovePageUp:
      row -= pageRows * columns;
      break;
    case MovePageDown:
      row += pageRows * columns;
      break;
  }
  // The clamp keeps a move at the ends. Left from item 0 stays on 0, and Down from the last line
  // lands on the last item rather than in the same column.
  return model()->index(static_cast<int>(std::clamp<std::int64_t>(row, 0, last)), 0);
}

int PhotoGridView::horizontalOffset() const { return 0; }
// The only offset is the vertical scroll bar's value.
int PhotoGridView::verticalOffset() const { return verticalScrollBar()->value(); }
bool PhotoGridView::isIndexHidden(const QModelIndex&) const { return false; }

void PhotoGridView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  if (!model() || !selectionModel()) return;
  // The rubber band is in viewport coordinates, so it is shifted into content coordinates. The
  // band's bottom gets + 1 because a QRect's bottom edge is inclusive.
  const QRect content = rect.normalized().translated(horizontalOffset(), verticalOffset());
  const auto [lower, upper] = geometry_.itemsInRows(content.top(), std::int64_t{content.bottom()} + 1);
  QItemSelection selection;
  std::int64_t runStart = -1;
  // Items the band touches are gathered into runs of consecutive indexes, and each run becomes one
  // selection range. With 5 columns, a band over the last two columns of the first two lines
  // yields items 3–4 and 8–9, which makes two ranges.
  const auto close = [&](std::int64_t end) {
    if (runStart < 0) return;
    selection.select(model()->index(static_cast<int>(runStart), 0), model()->index(static_cast<int>(end), 0));
    runStart = -1;
  };
  for (std::int64_t row = lower; row < upper; ++row) {
    if (geometry_.itemRect(row).intersects(content)) {
      if (runStart < 0) runStart = row;
    } else {
      close(row - 1);
    }
  }
  // The last open run ends at the band's final item.
  close(upper - 1);
  selectionModel()->select(selection, command);
}

QRegion PhotoGridView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  // Only rows in view add to the region, so a selection of thousands of items builds no more
  // rectangles than the screen shows.
  const auto [lower, upper] = rowsInView();
  for (const auto& range : selection) {
    const std::int64_t from = std::max<std::int64_t>(range.top(), lower);
    const std::int64_t to = std::min<std::int64_t>(range.bottom() + 1, upper);
    for (std::int64_t row = from; row < to; ++row) region += visualRect(model()->index(static_cast<int>(row), 0));
  }
  return region;
}

void PhotoGridView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QAbstractItemView::selectionChanged(selected, deselected);
  if (!selectionModel() || !model()) return;
  // Each bound tile is compared before it is set, so tiles whose state did not change are left
  // alone.
  for (auto& [row, tile] : shown_) {
    const bool isSelected = selectionModel()->isSelected(model()->index(static_cast<int>(row), 0));
    if (tile->isSelected() != isSelected) tile->setSelected(isSelected);
  }
}

void PhotoGridView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QAbstractItemView::currentChanged(current, previous);
  if (current.isValid()) emit currentMoved(current);
  // A reader follows the keyboard from photo to photo.
  if (current.isValid() && hasFocus() && QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(current.row());
    QAccessible::updateAccessibility(&event);
  }
}

QItemSelectionModel::SelectionFlags PhotoGridView::selectionCommand(const QModelIndex& index,
                                                                    const QEvent* event) const {
  // Right-clicks and shift-clicks get NoUpdate, so the base view changes no selection. A
  // shift-click is announced only on press, so one click is not reported twice. The const_cast is
  // needed because this override is const but must emit.
  if (event && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    // A right-click leaves the selection to the context menu's own rule.
    if (mouse->button() == Qt::RightButton) return QItemSelectionModel::NoUpdate;
    if (mouse->modifiers().testFlag(Qt::ShiftModifier) && index.isValid()) {
      if (event->type() == QEvent::MouseButtonPress) emit const_cast<PhotoGridView*>(this)->shiftClicked(index);
      return QItemSelectionModel::NoUpdate;
    }
  }
  return QAbstractItemView::selectionCommand(index, event);
}

void PhotoGridView::keyPressEvent(QKeyEvent* event) {
  // Space is consumed before the base view sees it. The host decides between toggling a preview
  // and opening one.
  if (event->key() == Qt::Key_Space) {
    emit spacePressed();
    event->accept();
    return;
  }
  // Shift with a move extends the selection along the files' order, from the anchor to the new
  // item, as a shift-click does; the base view would select the rectangle between the two.
  static const std::map<int, CursorAction> moves{{Qt::Key_Left, MoveLeft},     {Qt::Key_Right, MoveRight},
                                                 {Qt::Key_Up, MoveUp},         {Qt::Key_Down, MoveDown},
                                                 {Qt::Key_Home, MoveHome},     {Qt::Key_End, MoveEnd},
                                                 {Qt::Key_PageUp, MovePageUp}, {Qt::Key_PageDown, MovePageDown}};
  const auto move = moves.find(event->key());
  if (event->modifiers().testFlag(Qt::ShiftModifier) && move != moves.end() && selectionModel()) {
    const QModelIndex next = moveCursor(move->second, event->modifiers());
    if (next.isValid()) {
      // The current row moves without touching the selection. The host's shift-click handler then
      // extends the selection from its anchor. Without a selection model, the key falls through to
      // the base view.
      selectionModel()->setCurrentIndex(next, QItemSelectionModel::NoUpdate);
      scrollTo(next);
      emit shiftClicked(next);
    }
    event->accept();
    return;
  }
  // The current row is kept as a persistent index so it can be compared after the base view has
  // handled the key.
  const QPersistentModelIndex before = currentIndex();
  QAbstractItemView::keyPressEvent(event);
  // Wherever a key takes the keyboard's tile, the grid scrolls the least it must to show it
  // whole. Clicks do not scroll (the tile is where the pointer is), nor does a selection made
  // elsewhere (Select All, the model's own), which leaves the keyboard's tile where it was.
  const QModelIndex current = currentIndex();
  if (current.isValid() && (move != moves.end() || current != before)) scrollTo(current);
  // A move key at the grid's edge stays with the grid: the screen around it must not scroll
  // in its place.
  if (move != moves.end()) event->accept();
}

void PhotoGridView::contextMenuEvent(QContextMenuEvent* event) {
  if (!onMenuRequest) return;
  // The event's position is in the view's coordinates, so it is mapped into the viewport before
  // the hit test. An invalid index means empty space.
  const QModelIndex index = indexAt(viewport()->mapFrom(this, event->pos()));
  if (QMenu* menu = onMenuRequest(index)) {
    // The menu deletes itself once closed. A host that returns null gets no menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
  }
}

void PhotoGridView::scrollContentsBy(int dx, int dy) {
  // The pixels scroll first, then the tiles are rebound for the new band. The signal lets the host
  // publish the new visible range.
  viewport()->scroll(dx, dy);
  refreshVisibleTiles();
  emit viewportGeometryChanged();
}

void PhotoGridView::resizeEvent(QResizeEvent* event) {
  QAbstractItemView::resizeEvent(event);
  // A new width can change the number of columns, so the layout is recomputed before tiles are
  // rebound.
  relayout();
  refreshVisibleTiles();
  emit viewportGeometryChanged();
}

void PhotoGridView::showEvent(QShowEvent* event) {
  QAbstractItemView::showEvent(event);
  relayout();
  refreshVisibleTiles();
  // The shown signal goes out once the tiles for the first band are bound.
  emit shown();
  // Coming on screen, the grid is where the keyboard starts, once the window has settled its
  // own focus. A window the system merely restores keeps the focus it had.
  if (!event->spontaneous()) {
    QTimer::singleShot(0, this, [this] { takeFocusOnAppearance(); });
  }
}

bool PhotoGridView::takesFocusOnAppearance(const QWidget* focused, const QWidget* window, bool firstAppearance) {
  // No focus, or focus on the window itself, means the grid takes it. A text field keeps the
  // keyboard except on the grid's first appearance. For example, a button that accepts clicks
  // keeps focus, while a Tab-only control gives it up.
  if (focused == nullptr || focused == window) return true;
  if (qobject_cast<const QLineEdit*>(focused) != nullptr || qobject_cast<const QTextEdit*>(focused) != nullptr ||
      qobject_cast<const QPlainTextEdit*>(focused) != nullptr)
    return firstAppearance;
  // A control that takes the keyboard only through Tab is also handed it by the window itself
  // (on activation, or when the screen that held it leaves): it holds nothing the user chose.
  return !(focused->focusPolicy() & Qt::ClickFocus);
}

void PhotoGridView::takeFocusOnAppearance() {
  // The timer may fire after the grid has hidden again.
  if (!isVisible()) return;
  const bool first = !hasAppeared_;
  // The first appearance is recorded even when the grid already has focus, so a later appearance
  // never counts as the first.
  hasAppeared_ = true;
  if (hasFocus()) return;
  QWidget* top = window();
  if (takesFocusOnAppearance(top->focusWidget(), top, first)) setFocus(Qt::OtherFocusReason);
}

void PhotoGridView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  const QRect area = event->rect();
  // The whole dirty area is filled first, as the opaque-paint attribute requires. Then only bound
  // tiles whose rectangle meets that area are painted.
  painter.fillRect(area, Theme::color(surface_, this));
  const int offset = verticalOffset();
  for (const auto& [row, tile] : shown_) {
    const QRect rect = geometry_.itemRect(row).translated(0, -offset);
    if (rect.intersects(area)) tile->paint(painter, rect, this);
  }
}

void PhotoGridView::setHoveredRow(std::int64_t row) {
  // Row -1 means no hover. No tile is ever bound at -1, so tileAt finds nothing there to update.
  if (hoveredRow_ == row) return;
  if (auto* old = tileAt(hoveredRow_)) old->setHovering(false);
  hoveredRow_ = row;
  if (auto* now = tileAt(hoveredRow_)) now->setHovering(true);
}

void PhotoGridView::mouseMoveEvent(QMouseEvent* event) {
  QAbstractItemView::mouseMoveEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  // Gaps and empty space clear the hover mark.
  setHoveredRow(index.isValid() ? index.row() : -1);
}

void PhotoGridView::leaveEvent(QEvent* event) {
  QAbstractItemView::leaveEvent(event);
  // Leaving the view or its viewport clears the hover mark, as does a Leave event in
  // viewportEvent.
  setHoveredRow(-1);
}

void PhotoGridView::focusInEvent(QFocusEvent* event) {
  // The base view would make the first tile current on any focus but a click's, and the current
  // tile is the focused photo: focus alone would mark a photo nobody chose (and open the
  // inspector for it). Only clicks and keys make a tile current here.
  QAbstractScrollArea::focusInEvent(event);
  // Input methods are turned off for the grid, which takes keys rather than text.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  viewport()->update();
  emit focusChanged();
}

void PhotoGridView::focusOutEvent(QFocusEvent* event) {
  QAbstractItemView::focusOutEvent(event);
  emit focusChanged();
}

bool PhotoGridView::viewportEvent(QEvent* event) {
  // Tooltip events are always consumed here. Without a bound tile or a tooltip, any shown tip is
  // hidden. Over the chip, the chip's own text is shown, and the given rectangle hides the tip
  // once the pointer leaves that area.
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const ThumbCellItem* tile = index.isValid() ? tileAt(index.row()) : nullptr;
    if (!tile || tile->toolTip().isEmpty()) {
      QToolTip::hideText();
      return true;
    }
    const QRect rect = visualRect(index);
    const QRect chip = tile->chipRect(rect);
    const QString text = chip.contains(help->pos()) ? tile->chipToolTip() : tile->toolTip();
    QToolTip::showText(help->globalPos(), safeToolTipText(text), viewport(), chip.contains(help->pos()) ? chip : rect);
    return true;
  }
  if (event->type() == QEvent::Leave) setHoveredRow(-1);
  return QAbstractItemView::viewportEvent(event);
}

}  // namespace kestrune
