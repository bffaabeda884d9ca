#pragma once
// The main window's screen once a scan has results: the rail on the left, the workspace (toolbar,
// notice strip, photo grid or empty state, toasts) in the middle, the focused photo's inspector on
// the right and the action bar along the bottom. It owns the few view states its pieces share,
// publishes the Results menu's actions, and turns each user action into one model call.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/results_command_context.hpp"
#include "disk/destination_safety.hpp"
#include "model/app_model.hpp"
#include "ui/base/next_turn_call.hpp"
#include "ui/grid/grid_view_controller.hpp"
#include "ui/kit/toast.hpp"

class QDialog;
class QLineEdit;
class QSpacerItem;
class QStackedLayout;
class QToolButton;
class QMenu;

namespace kestrune {

class KeyCap;
class KestruneUpdateWorkState;
class MainExecutor;
class ModelBridge;
class RecoveredGrid;
class ResultsInspector;
class SegmentedPicker;
class ThemedLabel;
class VeltraButton;

enum class ResultsThumbnailSize { small, medium };

// Why the grid has nothing to show.
enum class ResultsEmptyState { stillScanning, scanIncomplete, scanComplete, filteredOut, preparing };

// The case for a model state whose catalog or displayed list is empty.
ResultsEmptyState resultsEmptyState(bool catalogEmpty, bool isScanning, std::uint64_t totalBytes,
                                    std::uint64_t bytesScanned, bool filtersNarrowCatalog);
// The state's title and explanation, localised.
std::string resultsEmptyTitle(ResultsEmptyState state);
std::string resultsEmptyExplanation(ResultsEmptyState state);

// The inspector column shows at 1100 points and wider, and below that only while a photo is focused.
bool resultsShowsInspector(double windowWidth, bool hasFocusedResult);

class ResultsView final : public QWidget {
  Q_OBJECT

 public:
  struct Services {
    std::shared_ptr<MainExecutor> executor;              // the toast's timer
    std::shared_ptr<KestruneUpdateWorkState> workState;  // tokens around opening photos
  };

  ResultsView(ModelBridge& bridge, Services services, QWidget* parent = nullptr);
  ~ResultsView() override;

  // The slots the rail and the action bar are built into; the view takes ownership.
  void setRail(QWidget* rail);
  void setActionBar(QWidget* actionBar);
  QWidget* rail() const { return rail_; }
  QWidget* actionBar() const { return actionBar_; }

  // The Results menu's actions, or none outside results or with an empty catalog.
  std::optional<ResultsCommandContext> commandContext();

  // The screen's actions.
  void focusSearch();
  // Where the keyboard starts on this screen: the grid, or the empty state that stands for it.
  void focusGrid();
  void quickLookFocused();
  void openFocused();
  void openSelectedFiles();
  void chooseFolderAndExportReport();
  void chooseFolderAndExportImage();
  void revealLastRecovery();
  // The grid's Recover: the action bar in the slot recovers the selection, as its button does.
  void recoverSelection();
  // The action bar asked the model to recover into `folderName`: the sheet follows it. The
  // screen also opens the sheet by itself whenever a recovery is running as it comes on screen
  // and whenever one starts; only the sheet's own buttons close it.
  void showRecoverySheet(const QString& folderName);

  // For tests and the window.
  QWidget* toolbar() const { return toolbar_; }
  QLineEdit* searchField() const { return search_; }
  QToolButton* sortButton() const { return sort_; }
  QToolButton* moreButton() const { return more_; }
  QMenu* moreMenu() const { return moreMenu_; }
  SegmentedPicker* thumbnailSizePicker() const { return sizePicker_; }
  ThemedLabel* showingCount() const { return count_; }
  VeltraButton* selectAllButton() const { return selectAll_; }
  VeltraButton* deselectAllButton() const { return deselectAll_; }
  QWidget* noticeStrip() const { return notice_; }
  QString noticeText() const;
  VeltraButton* noticeDismissButton() const { return dismiss_; }
  QWidget* emptyStateView() const { return empty_; }
  std::optional<ResultsEmptyState> shownEmptyState() const;
  RecoveredGrid* grid() const { return grid_; }
  ResultsInspector* inspector() const { return inspector_; }
  const std::optional<ToastMessage>& toast() const { return toast_; }
  const std::optional<std::string>& actionError() const { return actionError_; }
  ResultsThumbnailSize thumbnailSize() const { return thumbnailSize_; }
  GridCommandRelay& gridRelay() { return relay_; }
  bool showingRecoverySheet() const { return showingRecoverySheet_; }
  // The sheet's window while it is open.
  QDialog* recoverySheetWindow() const;

 signals:
  // The Results menu's context changed (its flags or its presence).
  void commandContextChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The rail's width grows with the text scale: its buttons and headings keep room for their text.
  int railWidth() const;
  void fitSideColumns();
  void requestRecoverySheet();
  void presentRecoverySheet();
  QString recoverySheetFolderName() const;
  void buildToolbar(QWidget* workspace);
  void buildMoreMenu();
  void refresh();
  void refreshToolbar();
  void refreshNotice();
  void refreshBody();
  void refreshInspector();
  void route(ModelProperty property);
  void setToast(std::optional<ToastMessage> toast);
  void setActionError(std::optional<std::string> error);
  std::optional<std::filesystem::path> runFolderPicker(int purpose, std::optional<DestinationFolderSafety> safety);
  // Opens the files while the update machinery sees the application busy, asking first for many.
  void openWhileBusy(std::vector<SharedRecoveredFile> files);
  void replaceSlot(QWidget*& current, QWidget* replacement);

  ModelBridge& bridge_;
  Services services_;
  GridCommandRelay relay_;
  ResultsThumbnailSize thumbnailSize_ = ResultsThumbnailSize::medium;
  std::optional<ToastMessage> toast_;
  std::optional<std::string> actionError_;
  bool showingRecoverySheet_ = false;
  NextTurnCall recoverySheetCall_{this, [this] {
                                    if (showingRecoverySheet_) presentRecoverySheet();
                                  }};
  bool wasRecovering_ = false;
  std::optional<QString> recoveringFolderName_;
  QPointer<QDialog> recoverySheet_;

  QWidget* rail_ = nullptr;
  QWidget* railColumn_ = nullptr;
  QSpacerItem* railPreferredWidth_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  QSpacerItem* inspectorPreferredWidth_ = nullptr;
  QWidget* actionBar_ = nullptr;
  QWidget* workspace_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QWidget* controlsRow_ = nullptr;
  QWidget* selectionRow_ = nullptr;
  QWidget* searchBox_ = nullptr;
  QLineEdit* search_ = nullptr;
  KeyCap* searchKeyCap_ = nullptr;
  QToolButton* searchClear_ = nullptr;
  QToolButton* sort_ = nullptr;
  QMenu* sortMenu_ = nullptr;
  QToolButton* more_ = nullptr;
  QMenu* moreMenu_ = nullptr;
  SegmentedPicker* sizePicker_ = nullptr;
  ThemedLabel* count_ = nullptr;
  VeltraButton* selectAll_ = nullptr;
  VeltraButton* deselectAll_ = nullptr;
  QWidget* notice_ = nullptr;
  ThemedLabel* noticeLabel_ = nullptr;
  VeltraButton* dismiss_ = nullptr;
  QStackedLayout* body_ = nullptr;
  QWidget* gridHolder_ = nullptr;
  RecoveredGrid* grid_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* inspectorColumn_ = nullptr;
  ResultsInspector* inspector_ = nullptr;
  class ToastPresenter* toastPresenter_ = nullptr;
  std::optional<ResultsEmptyState> emptyState_;
};

}  // namespace kestrune
