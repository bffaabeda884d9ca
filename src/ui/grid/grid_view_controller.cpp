/*
 * Drives the photo grid. Each update from the app model is reconciled against the shown list
 * through a GridCatalogIndex and becomes row inserts, silent record swaps or a full reset of the
 * GridItemModel; the model's selection is then mirrored onto the view. Selection, shift anchors
 * and the last-clicked photo flow the other way, from view signals into the model.
 * applyingSelection_ marks changes the controller makes itself, so they are not pushed back. Menu,
 * preview and open requests leave through handler callbacks, and the thumbnailer's viewport is
 * republished at most once per event-loop turn.
 */
#include "ui/grid/grid_view_controller.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include "platform/l10n.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/grid/open_confirmation_policy.hpp"

namespace kestrune {

// The model is held weakly: every read locks it and gives an empty or default answer once the
// model is gone.
GridViewController::GridViewController(std::weak_ptr<AppModel> model, QWidget* parent)
    : QObject(parent), model_(std::move(model)) {
  items_.setMetaLookup([this](const Uuid& id) { return metaFor(id); });
  // The default open handler also captures only the weak model, so it does nothing after the model
  // is released.
  openFilesHandler = [model = model_](const std::vector<SharedRecoveredFile>& files) {
    if (const auto live = model.lock()) live->openFiles(files);
  };
  view_ = new PhotoGridView(parent);
  view_->setModel(&items_);
  view_->configureTile = [this](ThumbCellItem& tile, std::int64_t row) { configureTile(tile, row); };
  view_->endDisplaying = [](ThumbCellItem& tile) { tile.cancelThumbnailRequest(); };
  connect(view_, &PhotoGridView::viewportGeometryChanged, this, &GridViewController::scheduleViewportPublish);
  // Showing the grid bumps the catalogue version, so the thumbnailer gets a fresh viewport even
  // when the ids are unchanged.
  connect(view_, &PhotoGridView::shown, this, [this] {
    ++viewportCatalogVersion_;
    scheduleViewportPublish();
  });
  // The indicators are refreshed on the next event-loop turn rather than inside the signal.
  connect(view_, &PhotoGridView::focusChanged, this,
          [this] { QTimer::singleShot(0, this, [this] { refreshFocusIndicators(); }); });
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection&) { selectionDidChange(selected); });
  connect(view_, &PhotoGridView::spacePressed, this, &GridViewController::toggleQuickLook);
  connect(view_, &PhotoGridView::shiftClicked, this, &GridViewController::handleShiftClick);
  connect(view_, &PhotoGridView::currentMoved, this, [this](const QModelIndex& current) {
    // Current moves caused by the controller's own selection work, such as the reset in a reload,
    // leave the anchor and the last click alone.
    if (applyingSelection_) return;
    // A plain click or key anchors later shift ranges on its tile, also when that tile was
    // selected already (the click then only drops the others, and nothing is newly selected).
    const auto modifiers = QGuiApplication::keyboardModifiers();
    if (!modifiers.testFlag(Qt::ShiftModifier) && !modifiers.testFlag(Qt::ControlModifier))
      selectionAnchor_ = current.row();
    if (const auto file = items_.fileAt(current.row())) setLastClickedID(file->id);
  });
  // The QPointer lets the view ask for a menu after the controller is destroyed and get none.
  view_->onMenuRequest = [guard = QPointer<GridViewController>(this)](const QModelIndex& index) -> QMenu* {
    return guard ? guard->makeContextMenu(index) : nullptr;
  };
  // The marked row is the last-clicked file's index in the catalogue, or none when nothing was
  // clicked or that file is no longer displayed.
  view_->markedRow = [this]() -> std::optional<std::int64_t> {
    const auto clicked = lastClickedID();
    if (!clicked) return std::nullopt;
    const auto found = catalogIndex_.indexesByID.find(*clicked);
    if (found == catalogIndex_.indexesByID.end()) return std::nullopt;
    return found->second;
  };
}

GridViewController::~GridViewController() = default;

// ---- Model reads ----

std::optional<FileMeta> GridViewController::metaFor(const Uuid& id) const {
  // Returns none when the model, its metadata map or the entry is missing.
  const auto model = model_.lock();
  if (!model || !model->meta()) return std::nullopt;
  const auto found = model->meta()->find(id);
  if (found == model->meta()->end()) return std::nullopt;
  return found->second;
}

// False with no model or no source map; otherwise AppModel::copyMap decides for this file.
bool GridViewController::sourceMissingBytes(const RecoveredFile& file) const {
  const auto model = model_.lock();
  if (!model || !model->currentSourceMap()) return false;
  return AppModel::copyMap(*model->currentSourceMap(), file);
}

bool GridViewController::viewHasFocus() const {
  // Focus counts only in the active window, so an inactive window shows no keyboard-focus mark.
  return view_->window() && view_->window()->isActiveWindow() && view_->hasFocus();
}

// ---- Tile size ----

void GridViewController::setCompactTiles(bool compact) {
  if (compactTiles_ == compact) return;
  compactTiles_ = compact;
  view_->setCompactTiles(compact);
}

// ---- The update pass ----

void GridViewController::update(const std::vector<SharedRecoveredFile>& files,
                                const std::unordered_set<Uuid>& selection, std::uint64_t previewCacheRevision,
                                std::optional<std::uint64_t> displayedFilesRevision, bool mediaBusy,
                                bool refreshPreviewsOnClear,
                                std::optional<AppModel::DisplayedFilesLineage> displayedFilesLineage) {
  // 1. A changed preview-cache revision means the caches were cleared: every image in view is
  // stale, and no tile asks again before the next turn.
  bool cacheCleared = false;
  // The first revision seen is only recorded: there is nothing earlier to compare it with, so it
  // never counts as a clear.
  if (!hasObservedPreviewCacheRevision_) {
    previewCacheRevision_ = previewCacheRevision;
    hasObservedPreviewCacheRevision_ = true;
  } else {
    cacheCleared = previewCacheRevision_ != previewCacheRevision;
    previewCacheRevision_ = previewCacheRevision;
    if (cacheCleared) {
      ++previewControlEpoch_;
      // Tiles configured from now until the deferred step at the end of this pass run without
      // thumbnail requests.
      thumbnailRequestsSuppressed_ = true;
      for (const auto& [row, tile] : view_->visibleTiles()) tile->resetThumbnail(refreshPreviewsOnClear);
    }
  }

  // 2. Reconcile.
  // Rows that still hold the very record shown need no id read. The rows hold the list of the
  // last update, so the lineage of the publication after it tells how many they are; otherwise
  // a tight pass over pointers finds them.
  const auto& shown = items_.files();
  const std::size_t common = std::min(shown.size(), files.size());
  std::size_t same = 0;
  // With the same publication, the rows hold this exact list, so the whole common prefix matches.
  // With the next publication, keptRecords counts the leading records that survived, capped by the
  // common length. E.g. 100 rows shown, 120 files, keptRecords 90: same = 90, and the loop below
  // compares pointers from row 90 to 99.
  if (displayedFilesLineage && lineage_ && displayedFilesLineage->publication == lineage_->publication) {
    same = common;
  } else if (displayedFilesLineage && lineage_ && displayedFilesLineage->publication == lineage_->publication + 1) {
    same = std::min(displayedFilesLineage->keptRecords, common);
  } else if (common > 0 && std::memcmp(static_cast<const void*>(shown.data()), static_cast<const void*>(files.data()),
                                       common * sizeof(SharedRecoveredFile)) == 0) {
    // Byte-equal handles are the same record: one memory comparison proves a long prefix.
    same = common;
  }
  // The lineage is stored before the pointer loop; the next update compares its own lineage
  // against this one.
  lineage_ = displayedFilesLineage;
  while (same < common && shown[same].get() == files[same].get()) ++same;
  // The index reads ids only from row `same` on, and reports unchanged at once when the
  // displayed-files revision matches its stored one.
  const auto change = catalogIndex_.reconcile(
      static_cast<std::int64_t>(files.size()), displayedFilesRevision,
      [&files](std::int64_t i) { return files[static_cast<std::size_t>(i)]->id; }, static_cast<std::int64_t>(same));

  // 3. Act on the change.
  switch (change.kind) {
    case GridCatalogIndex::Change::Kind::unchanged:
      // Same rows: the records are swapped without row signals, and each visible tile refreshes
      // its metadata and missing-bytes state in place.
      items_.replaceRecords(files, same);
      for (const auto& [row, tile] : view_->visibleTiles()) {
        // With an unchanged revision the list length is not checked, so a visible tile's row can
        // lie past the new list; such tiles are skipped.
        if (row >= static_cast<std::int64_t>(files.size())) continue;
        const auto& file = *files[static_cast<std::size_t>(row)];
        tile->updateMeta(file, metaFor(file.id), sourceMissingBytes(file));
      }
      break;
    case GridCatalogIndex::Change::Kind::inserted:
      ++viewportCatalogVersion_;
      scheduleViewportPublish();
      // The publish is queued before the rows are announced, but it runs on a later turn, when the
      // new rows are in place.
      items_.insertRows(files, change.lower, change.upper, same);
      break;
    case GridCatalogIndex::Change::Kind::reload: {
      ++viewportCatalogVersion_;
      scheduleViewportPublish();
      // A reload drops the shift anchor, because row numbers no longer mean the same files, and
      // forces the shared id list to be rebuilt.
      selectionAnchor_.reset();
      sharedIDsOutdated_ = true;
      // A last-clicked file that is gone is cleared only on the next turn, and only if it is still
      // the last click and still absent. An update later in this turn that brings the file back
      // therefore keeps it.
      if (const auto clicked = lastClickedID(); clicked && !catalogIndex_.indexesByID.contains(*clicked)) {
        QTimer::singleShot(0, this, [this, dropped = *clicked] {
          if (lastClickedID() == dropped && !catalogIndex_.indexesByID.contains(dropped))
            setLastClickedID(std::nullopt);
        });
      }
      // The scroll value is saved around the reset and restored afterwards, and then the visible
      // tiles are configured again.
      const int scrollValue = view_->verticalScrollBar()->value();
      applyingSelection_ = true;  // the reset clears the view's selection; the model keeps its own
      items_.resetRows(files);
      applyingSelection_ = false;
      view_->verticalScrollBar()->setValue(scrollValue);
      view_->refreshVisibleTiles();
      break;
    }
  }

  // 4. The model's selection, without writing it back.
  applySelection(selection);

  // 5–7. Media work ending, or a cleared cache, asks the tiles in view to try again.
  if (mediaBusy) {
    // While the medium is busy, the pass only notes it, unless the cache was also cleared; a clear
    // must still schedule the deferred step below.
    mediaWasBusy_ = true;
    if (!cacheCleared) return;
  }
  // Retries run only on the busy-to-idle edge, and not while requests are suppressed after a
  // clear. A pass that is busy and also cleared keeps mediaWasBusy_ true and leaves the rest to
  // the timer.
  if (mediaWasBusy_ && !mediaBusy && !thumbnailRequestsSuppressed_) retryVisibleThumbnails();
  mediaWasBusy_ = mediaBusy;
  if (cacheCleared) {
    // The deferred step lifts the suppression only if no later clear changed the revision
    // meanwhile, and it retries only when asked to and the medium is idle.
    QTimer::singleShot(0, this, [this, revision = previewCacheRevision, refreshPreviewsOnClear] {
      if (previewCacheRevision_ != revision) return;
      thumbnailRequestsSuppressed_ = false;
      if (refreshPreviewsOnClear && !mediaWasBusy_) retryVisibleThumbnails();
    });
  }
}

// Only the difference between the view's selection and the model's is applied, and new rows are
// grouped into contiguous runs, so a large selection becomes few ranges. E.g. wanted {2, 3, 4, 7}
// with nothing current gives the ranges 2–4 and 7–7.
void GridViewController::applySelection(const std::unordered_set<Uuid>& selection) {
  auto* selectionModel = view_->selectionModel();
  const auto wanted = catalogIndex_.selectedIndexes(selection);
  std::set<std::int64_t> current;
  for (const auto& index : selectionModel->selectedIndexes()) current.insert(index.row());
  if (wanted == current) return;
  // The flag keeps selectionDidChange from pushing the model's own selection back to it.
  applyingSelection_ = true;
  QItemSelection deselect;
  for (const auto row : current) {
    if (!wanted.contains(row))
      deselect.select(items_.index(static_cast<int>(row)), items_.index(static_cast<int>(row)));
  }
  QItemSelection select;
  std::int64_t runStart = -1;
  std::int64_t previous = -2;
  for (const auto row : wanted) {
    if (current.contains(row)) continue;
    // A row that does not directly follow the previous one closes the open run before it starts
    // its own.
    if (row != previous + 1 && runStart >= 0) {
      select.select(items_.index(static_cast<int>(runStart)), items_.index(static_cast<int>(previous)));
      runStart = -1;
    }
    if (runStart < 0) runStart = row;
    previous = row;
  }
  if (runStart >= 0) select.select(items_.index(static_cast<int>(runStart)), items_.index(static_cast<int>(previous)));
  if (!deselect.isEmpty()) selectionModel->select(deselect, QItemSelectionModel::Deselect);
  if (!select.isEmpty()) selectionModel->select(select, QItemSelectionModel::Select);
  applyingSelection_ = false;
}

void GridViewController::selectionDidChange(const QItemSelection& selected) {
  if (applyingSelection_) return;
  // A plain or Ctrl selection sets the anchor of later shift ranges: the highest new item.
  if (!QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier)) {
    // The anchor becomes the highest bottom row among the newly selected ranges: selecting rows
    // 3–8 in one step makes row 8 the anchor. With Shift held, the anchor stays where it was.
    std::optional<std::int64_t> highest;
    for (const auto& range : selected) highest = std::max<std::int64_t>(highest.value_or(-1), range.bottom());
    if (highest) selectionAnchor_ = highest;
  }
  pushSelectionToModel();
}

void GridViewController::handleShiftClick(const QModelIndex& index) {
  if (applyingSelection_ || !index.isValid()) return;
  const std::int64_t clicked = index.row();
  auto* selectionModel = view_->selectionModel();
  // The flag is held until the selection is complete, so selectionDidChange neither moves the
  // anchor nor pushes a half-made selection.
  applyingSelection_ = true;
  if (selectionAnchor_) {
    // Everything from the anchor to the clicked item, nothing else; the anchor stays.
    const auto lower = static_cast<int>(std::min(*selectionAnchor_, clicked));
    const auto upper = static_cast<int>(std::max(*selectionAnchor_, clicked));
    selectionModel->select(QItemSelection(items_.index(lower), items_.index(std::min(upper, items_.rowCount() - 1))),
                           QItemSelectionModel::ClearAndSelect);
  } else {
    // No anchor (right after a reload): the clicked item joins the selection.
    selectionModel->select(index, QItemSelectionModel::Select);
  }
  applyingSelection_ = false;
  if (const auto file = items_.fileAt(clicked)) setLastClickedID(file->id);
  pushSelectionToModel();
}

// Ranges come in no set order, so the rows are sorted to give the files in display order; rows
// without a file are skipped.
std::vector<SharedRecoveredFile> GridViewController::selectedFiles() const {
  std::vector<std::int64_t> rows;
  for (const auto& range : view_->selectionModel()->selection()) {
    for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  std::vector<SharedRecoveredFile> files;
  files.reserve(rows.size());
  for (const auto row : rows) {
    if (auto file = items_.fileAt(row)) files.push_back(std::move(file));
  }
  return files;
}

void GridViewController::pushSelectionToModel() {
  if (applyingSelection_) return;
  const auto model = model_.lock();
  if (!model) return;
  AppModel::Selection ids;
  for (const auto& file : selectedFiles()) ids.insert(file->id);
  if (model->selection() == ids) return;
  model->setSelection(std::move(ids));
}

bool GridViewController::resultFileActionsAllowed() const {
  const auto model = model_.lock();
  return model && model->canStartMediaWork() && model->canContinueResultFileAction();
}

// ---- Context menu and its actions ----

QMenu* GridViewController::makeContextMenu(const QModelIndex& index) {
  // A right-click on an unselected photo first makes it the only selection, as a plain click
  // would, and anchors it there. A right-click inside the selection keeps the selection as it is.
  if (!index.isValid() || !items_.fileAt(index.row())) return nullptr;
  auto* selectionModel = view_->selectionModel();
  if (!selectionModel->isSelected(index)) {
    applyingSelection_ = true;
    selectionModel->select(index, QItemSelectionModel::ClearAndSelect);
    // NoUpdate moves the current index without touching the selection just set.
    selectionModel->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    applyingSelection_ = false;
    selectionAnchor_ = index.row();
    setLastClickedID(items_.fileAt(index.row())->id);
    pushSelectionToModel();
  }
  // The targets are fixed when the menu opens, so its actions act on these files even if the
  // selection changes while the menu is up.
  menuTargetFiles_ = selectedFiles();
  if (menuTargetFiles_.empty()) return nullptr;
  const auto model = model_.lock();
  const bool scanning = model && model->isScanning();
  const bool recovering = model && model->isRecovering();
  const bool allowed = resultFileActionsAllowed();
  const auto count = static_cast<std::int64_t>(menuTargetFiles_.size());
  const auto text = [](std::string_view english) { return QString::fromStdString(L10n::string(english)); };
  const auto counted = [](std::string_view english, std::int64_t n) {
    return QString::fromStdString(L10n::format(L10n::string(english), {n}));
  };

  auto* menu = new QMenu(view_);
  QPointer<GridViewController> guard(this);
  // Each action checks the guard, because the menu can outlive the controller.
  QAction* preview = menu->addAction(text("Preview"), this, [guard] {
    if (guard) guard->ctxQuickLook();
  });
  preview->setEnabled(allowed && onPreviewRequest != nullptr);
  QAction* open = menu->addAction(count == 1 ? text("Open") : counted("Open %lld Files", count), this, [guard] {
    if (guard) guard->ctxOpen();
  });
  open->setEnabled(allowed && openFilesHandler != nullptr);
  menu->addSeparator();
  QString recoverTitle;
  // Scanning takes precedence over recovering in the title; whether the item is enabled depends
  // only on resultFileActionsAllowed and the export check.
  if (scanning) {
    recoverTitle = text("Recover (pause scan first)…");
  } else if (recovering) {
    recoverTitle = text("Recover (wait for recovery)…");
  } else if (count == 1) {
    recoverTitle = text("Recover This…");
  } else {
    recoverTitle = counted("Recover %lld Selected…", count);
  }
  QAction* recover = menu->addAction(recoverTitle, this, [guard] {
    if (guard) guard->ctxRecover();
  });
  // A raw-image export holds the card: a recovery started now could not run.
  recover->setEnabled(allowed && !(model && model->isExportingImage()));
  return menu;
}

void GridViewController::toggleQuickLook() {
  // Closing needs no permission: a preview on screen closes even while the medium is busy.
  if (onPreviewToggleOff && onPreviewToggleOff()) return;
  if (!resultFileActionsAllowed() || !onPreviewRequest) return;
  auto files = selectedFiles();
  // With nothing selected, the photo the keyboard or the last click rests on is previewed alone,
  // so the keyboard alone can reach a preview.
  if (files.empty()) {
    // The focused photo is looked up by id, so it is found at its current row even after rows have
    // moved.
    if (const auto focused = lastClickedID()) {
      if (const auto found = catalogIndex_.indexesByID.find(*focused); found != catalogIndex_.indexesByID.end()) {
        if (auto file = items_.fileAt(found->second)) files.push_back(std::move(file));
      }
    }
  }
  if (files.empty()) return;
  if (const auto model = model_.lock(); model && model->diagnostics()) {
    model->diagnostics()->record(
        DiagnosticRecord{DiagnosticEvent::quickLookRequested, std::nullopt, static_cast<std::int64_t>(files.size())});
  }
  onPreviewRequest(files);
}

// Previews one photo by id, and moves keyboard focus to the grid when the grid is in a window.
void GridViewController::quickLook(const Uuid& fileID) {
  if (!resultFileActionsAllowed() || !onPreviewRequest) return;
  const auto found = catalogIndex_.indexesByID.find(fileID);
  if (found == catalogIndex_.indexesByID.end()) return;
  auto file = items_.fileAt(found->second);
  if (!file) return;
  if (view_->window() != nullptr) view_->setFocus(Qt::OtherFocusReason);
  if (const auto model = model_.lock(); model && model->diagnostics()) {
    model->diagnostics()->record(DiagnosticRecord{DiagnosticEvent::quickLookRequested, std::nullopt, 1});
  }
  onPreviewRequest({std::move(file)});
}

void GridViewController::ctxQuickLook() {
  // Uses the files fixed when the menu opened, not the current selection.
  if (!resultFileActionsAllowed() || !onPreviewRequest || menuTargetFiles_.empty()) return;
  if (const auto model = model_.lock(); model && model->diagnostics()) {
    model->diagnostics()->record(DiagnosticRecord{DiagnosticEvent::quickLookRequested, std::nullopt,
                                                  static_cast<std::int64_t>(menuTargetFiles_.size())});
  }
  onPreviewRequest(menuTargetFiles_);
}

void GridViewController::ctxOpen() { openFiles(menuTargetFiles_); }

void GridViewController::openSelection() { openFiles(selectedFiles()); }

void GridViewController::openFiles(std::vector<SharedRecoveredFile> files) {
  if (files.empty() || !resultFileActionsAllowed() || !openFilesHandler) return;
  // Held here, so that the token goes back even when the grid is gone after the question.
  const std::shared_ptr<KestruneUpdateWorkState> work = workState;
  std::optional<KestruneUpdateWorkState::WorkToken> token;
  // With a work state present, opening needs a token from beginWork; getting none refuses the
  // open.
  if (work) {
    token = work->beginWork();
    if (!token) return;
  }
  // The lambda captures the locals by reference; each exit after a token was taken calls it once.
  const auto endWork = [&work, &token] {
    if (work && token) work->endWork(*token);
  };
  // When the policy gives no prompt for this count, the files open without a question.
  if (const auto prompt = OpenConfirmationPolicy::prompt(static_cast<std::int64_t>(files.size()))) {
    const ConfirmationRequest request{prompt->message, prompt->informative, prompt->confirmTitle, prompt->cancelTitle,
                                      false};
    const QPointer<GridViewController> guard(this);
    const bool confirmed = PanelRunners::current().confirm(view_->window(), request);
    // The question can outlive the controller: if the controller was destroyed while waiting, only
    // the token is returned.
    if (!guard) {
      endWork();
      return;
    }
    if (!confirmed) {
      endWork();
      return;
    }
  }
  if (!model_.expired()) openFilesHandler(files);
  endWork();
}

void GridViewController::ctxRecover() {
  if (!resultFileActionsAllowed()) return;
  // The model's selection is set to the menu's targets first, so a recovery started by the
  // callback acts on those files.
  if (const auto model = model_.lock()) {
    AppModel::Selection ids;
    for (const auto& file : menuTargetFiles_) ids.insert(file->id);
    model->setSelection(std::move(ids));
  }
  if (onRecoverRequest) onRecoverRequest();
}

// ---- Tiles ----

void GridViewController::configureTile(ThumbCellItem& tile, std::int64_t row) {
  const auto file = items_.fileAt(row);
  if (!file) return;
  const auto model = model_.lock();
  // Thumbnail requests are allowed only outside the suppression window that follows a cache clear.
  tile.configure(*file, model ? model->thumbnailer() : nullptr, metaFor(file->id), !thumbnailRequestsSuppressed_,
                 sourceMissingBytes(*file), compactTiles_);
  tile.setSelected(view_->selectionModel()->isSelected(items_.index(static_cast<int>(row))));
  const auto clicked = lastClickedID();
  tile.setShowsKeyboardFocus(viewHasFocus() && clicked && *clicked == file->id);
}

void GridViewController::retryVisibleThumbnails() {
  for (const auto& [row, tile] : view_->visibleTiles()) tile->retryThumbnailIfNeeded();
}

// ---- Last-clicked photo and focus marks ----

std::optional<Uuid> GridViewController::lastClickedID() const {
  // The model's focused result is used while the model lives; the standalone copy is used only
  // once the model is gone.
  if (const auto model = model_.lock()) return model->focusedResultID();
  return standaloneLastClickedID_;
}

void GridViewController::setLastClickedID(std::optional<Uuid> id) {
  if (const auto model = model_.lock()) {
    // Writes only on change, then always redraws the focus marks.
    if (model->focusedResultID() != id) model->setFocusedResultID(id);
  } else {
    standaloneLastClickedID_ = id;
  }
  refreshFocusIndicators();
}

// A tile shows the mark only when the grid has focus and the tile holds the last-clicked file.
void GridViewController::refreshFocusIndicators() {
  const bool focused = viewHasFocus();
  const auto clicked = lastClickedID();
  for (const auto& [row, tile] : view_->visibleTiles()) {
    const auto file = items_.fileAt(row);
    if (!file) continue;
    tile->setShowsKeyboardFocus(focused && clicked && *clicked == file->id);
  }
}

// ---- Viewport publication ----

void GridViewController::scheduleViewportPublish() {
  // Requests are coalesced: however many arrive in one turn, one queued call publishes. Clearing
  // the flag before publishing lets the publish request another.
  if (viewportPublishScheduled_) return;
  viewportPublishScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        viewportPublishScheduled_ = false;
        publishViewport();
      },
      Qt::QueuedConnection);
}

// The lowest and highest valid indexes give a half-open range, whatever their order, and
// out-of-range values are ignored. {5, 3, 12, −1} with count 10 gives [3, 6); with none valid the
// range is [0, 0).
ViewportRange GridViewController::visibleItemRange(const std::vector<std::int64_t>& itemIndexes, std::int64_t count) {
  std::optional<std::int64_t> lowest;
  std::optional<std::int64_t> highest;
  for (const auto index : itemIndexes) {
    if (index < 0 || index >= count) continue;
    if (!lowest || index < *lowest) lowest = index;
    if (!highest || index > *highest) highest = index;
  }
  if (!lowest) return {0, 0};
  return {*lowest, *highest + 1};
}

void GridViewController::publishViewport() {
  const auto model = model_.lock();
  if (!model || !model->thumbnailer()) return;
  const auto& viewport = model->thumbnailer()->viewport();
  if (!viewport) return;
  // A hidden grid publishes an empty range, while the ids are still shared.
  const auto range = visibleItemRange(view_->isVisible() ? view_->visibleItemIndexes() : std::vector<std::int64_t>{},
                                      static_cast<std::int64_t>(items_.files().size()));
  // Scrolling republishes the same ids; an append adds only its own.
  const auto& ids = catalogIndex_.ids;
  // The shared list is rebuilt after a reload or when it is longer than the index. Otherwise only
  // the new tail is appended, stopping at the first append that fails.
  if (sharedIDsOutdated_ || sharedIDs_.size() > ids.size()) {
    sharedIDs_ = DisplayedIDList(ids);
    sharedIDsOutdated_ = false;
  } else {
    for (std::size_t i = sharedIDs_.size(); i < ids.size(); ++i) {
      if (!sharedIDs_.append(ids[i])) break;
    }
  }
  auto shared = sharedIDs_.view();
  const auto n = static_cast<std::int64_t>(shared.size());
  // The range is clamped into the shared list, which can be shorter than the rows when an append
  // stopped early.
  const std::int64_t lower = std::min(n, std::max<std::int64_t>(range.lower, 0));
  const std::int64_t upper = std::min(n, std::max(range.upper, lower));
  // The catalogue version sent with it is raised only by showing the grid, appends and reloads.
  viewport->publish(std::move(shared), ViewportRange{lower, upper}, viewportCatalogVersion_);
}

}  // namespace kestrune
