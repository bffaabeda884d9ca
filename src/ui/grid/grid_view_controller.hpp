#pragma once
// Drives the photo grid from the model's state. Each update hands it the displayed files, the
// selection, the preview-cache revision, the displayed-files revision and whether media work
// runs; it reconciles its rows with as little view work as it can (an append inserts rows,
// anything else resets them with the scroll position kept), applies the selection without
// echoing it back, refreshes the tiles in view, and reacts to a cleared preview cache and to
// media work ending by asking the tiles in view to repeat failed thumbnails.
//
// It is also the only writer of the thumbnailer's viewport: scrolling, resizing, catalogue
// changes and the view coming on screen lead to one publication of the visible range per turn
// of the event loop, so thumbnails are rendered in the order the user sees the files.
//
// Main thread only. The model is held weakly; every use tolerates its absence.

#include <QMenu>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "model/app_model.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "thumbnails/displayed_id_list.hpp"
#include "thumbnails/results_viewport.hpp"
#include "ui/grid/grid_catalog_index.hpp"
#include "ui/grid/grid_item_model.hpp"
#include "ui/grid/photo_grid_view.hpp"

namespace kestrune {

class GridViewController final : public QObject {
  Q_OBJECT

 public:
  // Makes the grid's view as a child of `parent`.
  GridViewController(std::weak_ptr<AppModel> model, QWidget* parent);
  ~GridViewController() override;

  PhotoGridView* collectionView() const { return view_; }
  GridItemModel& items() { return items_; }

  std::function<void()> onRecoverRequest;

  // ---- Interaction seams ----
  // Opens photos in their default applications: the model's open operation, unless replaced.
  // Without a handler Open is shown disabled and does nothing.
  std::function<void(const std::vector<SharedRecoveredFile>&)> openFilesHandler;
  // While set, every open holds a work token of it, so that an update cannot install meanwhile;
  // no token (an installation reserved) means no open.
  std::shared_ptr<KestruneUpdateWorkState> workState;

  // The space bar and the Preview menu item: the preview window of the given photos.
  std::function<void(const std::vector<SharedRecoveredFile>&)> onPreviewRequest;
  // Space first asks this to close a preview on screen; true means it did, and Space stops there.
  std::function<bool()> onPreviewToggleOff;

  void setCompactTiles(bool compact);
  bool compactTiles() const { return compactTiles_; }

  // One model state; `displayedFilesRevision` absent compares the ids every time. With the
  // files' lineage, a list that follows the one last taken (a scan's append) is taken without
  // comparing the records it kept; without it, or after a missed publication, they are compared.
  void update(const std::vector<SharedRecoveredFile>& files, const std::unordered_set<Uuid>& selection,
              std::uint64_t previewCacheRevision, std::optional<std::uint64_t> displayedFilesRevision, bool mediaBusy,
              bool refreshPreviewsOnClear,
              std::optional<AppModel::DisplayedFilesLineage> displayedFilesLineage = std::nullopt);

  // The photo whose tile carries the keyboard-focus mark: the model's focused result.
  std::optional<Uuid> lastClickedID() const;
  void setLastClickedID(std::optional<Uuid> id);
  void refreshFocusIndicators();

  // The right-click menu of an item (invalid: empty space); null when there is none. The caller
  // owns the menu.
  QMenu* makeContextMenu(const QModelIndex& index);
  void ctxQuickLook();
  void ctxOpen();
  void ctxRecover();
  // Opens the selected photos, as the Open command does: more than 20 ask first.
  void openSelection();
  // Writes the view's selection into the model when it differs.
  void pushSelectionToModel();
  // Space: the preview of the selection.
  void toggleQuickLook();
  // The preview of one photo of the grid (the inspector's Preview): the keyboard goes to the grid,
  // as after Space, and the request is recorded; the selection stays as it is.
  void quickLook(const Uuid& fileID);
  const std::vector<SharedRecoveredFile>& menuTargetFiles() const { return menuTargetFiles_; }

  void scheduleViewportPublish();
  void retryVisibleThumbnails();
  // From the smallest to the largest index below `count`, plus one; 0..<0 when none is.
  static ViewportRange visibleItemRange(const std::vector<std::int64_t>& itemIndexes, std::int64_t count);

  // ---- State, for the screens that host the grid and for tests ----
  const GridCatalogIndex& catalogIndex() const { return catalogIndex_; }
  std::uint64_t viewportCatalogVersion() const { return viewportCatalogVersion_; }
  bool thumbnailRequestsSuppressed() const { return thumbnailRequestsSuppressed_; }
  std::uint64_t previewControlEpoch() const { return previewControlEpoch_; }
  const std::vector<SharedRecoveredFile>& files() const { return items_.files(); }

 private:
  void publishViewport();
  void configureTile(ThumbCellItem& tile, std::int64_t row);
  std::optional<FileMeta> metaFor(const Uuid& id) const;
  bool sourceMissingBytes(const RecoveredFile& file) const;
  void reloadKeepingScrollPosition();
  void applySelection(const std::unordered_set<Uuid>& selection);
  void selectionDidChange(const QItemSelection& selected);
  void handleShiftClick(const QModelIndex& index);
  bool resultFileActionsAllowed() const;
  std::vector<SharedRecoveredFile> selectedFiles() const;
  void openFiles(std::vector<SharedRecoveredFile> files);
  bool viewHasFocus() const;

  std::weak_ptr<AppModel> model_;
  GridItemModel items_;
  GridCatalogIndex catalogIndex_;
  PhotoGridView* view_ = nullptr;
  std::optional<Uuid> standaloneLastClickedID_;
  bool compactTiles_ = false;
  bool mediaWasBusy_ = false;
  bool applyingSelection_ = false;
  std::uint64_t previewCacheRevision_ = 0;
  std::uint64_t previewControlEpoch_ = 0;
  bool hasObservedPreviewCacheRevision_ = false;
  bool thumbnailRequestsSuppressed_ = false;
  std::optional<std::int64_t> selectionAnchor_;
  std::vector<SharedRecoveredFile> menuTargetFiles_;
  std::uint64_t viewportCatalogVersion_ = 0;
  bool viewportPublishScheduled_ = false;
  std::optional<AppModel::DisplayedFilesLineage> lineage_;
  // The ids shared with the thumbnailer: an append extends them, any other change makes them anew.
  DisplayedIDList sharedIDs_;
  bool sharedIDsOutdated_ = false;
};

// Through it the results screen's buttons reach the grid it hosts; it never keeps the grid alive.
struct GridCommandRelay {
  QPointer<GridViewController> controller;
};

}  // namespace kestrune
