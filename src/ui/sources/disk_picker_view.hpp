#pragma once
// The picker stage of the main window: the rail of sources (cards, then the opened disk images
// and protective copies) with its status lines, the workspace with the selected source's
// details, the source actions and the notice area, and the action bar along the bottom. It
// keeps no data of its own: every list is the model's and every action is one model call.

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

#include "model/app_model.hpp"
#include "ui/sources/picker_model_calls.hpp"

class QLabel;
class QShortcut;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;

namespace kestrune {

class ElidingLabel;
class ModelBridge;
class ThemedLabel;
class VeltraButton;

// "Last scanned: …": the date abbreviated and the time shortened in the user's locale, or
// "Never".
std::string pickerLastScannedText(const std::optional<AppModel::Date>& lastScanStarted);
// "%lld card detected" / "%lld cards detected".
std::string pickerCardCountText(std::int64_t cards);
// "Exporting %lld%%" with the fraction's whole percent, truncated, 0 to 100.
std::string pickerExportingText(double fraction);

// What the next scan will need, as the action bar says it.
struct PickerFooterState {
  bool isStorageMaintenanceActive = false;
  bool anySources = false;
  bool anySelected = false;
  bool selectedIsFileBacked = false;
};
std::string pickerFooterCaption(const PickerFooterState& state);

class DiskPickerView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRailWidth = 232;
  static constexpr int kLargeTextRailWidth = 300;
  static constexpr int kWorkspaceMaxWidth = 760;

  DiskPickerView(ModelBridge& bridge, PickerModelCalls calls = PickerModelCalls::pending(), QWidget* parent = nullptr);

  // Where the keyboard starts on this screen: the selected source's row in the list, else its
  // first row; while the list has no row, its message that no card was found.
  void focusSourceList();

  // Where the scan bar goes (a row, 16 apart).
  QHBoxLayout* actionBarRow() const { return actionBarRow_; }
  // Where the banners and the saved-scan panel go (a column, 8 apart), under the source actions.
  QVBoxLayout* noticeColumn() const { return noticeColumn_; }

  // The desktop's large text: the wider rail, rows with their size on a line of its own, and
  // the detail pane's stacked facts.
  void setLargeText(bool largeText);
  bool largeText() const { return largeText_; }

  // The source actions; each does nothing when its permission is false when it runs.
  void chooseFolderAndCopy();
  // The scan button: over a saved scan it asks first, as a new scan replaces it.
  void startScan();
  // The forget-saved-scan question; forgets when the user confirms.
  void confirmForgetSavedScan();
  void chooseImageOrCopy();
  void chooseFolderAndExportImage();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AppModel& model() const;
  void onModelChanged(ModelProperty property);
  void rebuildRail();
  // The row of `diskID`, else the selected row, else the first, else the list's message.
  void focusRail(const std::optional<std::string>& diskID);
  void updateStatus();
  void rebuildWorkspace();
  void rebuildActions();
  void addSelectedSourceActions();
  void rebuildNotices();
  void updateScanBar();
  bool scanEnabled() const;
  // Saved-scan buttons: no source selected, maintenance running or media work not allowed.
  bool pickerActionsDisabled() const;
  void errorMessageChanged();
  // Runs a folder or open panel with the model's panel flag set and the diagnostic pair recorded.
  template <class Run>
  auto runPanel(Run run);

  ModelBridge& bridge_;
  PickerModelCalls calls_;
  bool largeText_ = false;
  QWidget* rail_ = nullptr;
  QWidget* railList_ = nullptr;
  QScrollArea* railListArea_ = nullptr;
  // The message of a list without cards, while it shows.
  QWidget* emptyRail_ = nullptr;
  // The selected source when the rail was last built.
  std::optional<std::string> railSelection_;
  QVBoxLayout* railColumn_ = nullptr;
  ThemedLabel* cardCount_ = nullptr;
  ThemedLabel* lastScanned_ = nullptr;
  QWidget* workspaceContent_ = nullptr;
  QVBoxLayout* workspaceColumn_ = nullptr;
  QPointer<QWidget> detail_;
  QWidget* actions_ = nullptr;
  QVBoxLayout* noticeColumn_ = nullptr;
  QHBoxLayout* actionBarRow_ = nullptr;
  QPointer<ThemedLabel> exportText_;
  ElidingLabel* caption_ = nullptr;
  VeltraButton* scanButton_ = nullptr;
  QShortcut* returnShortcut_ = nullptr;
  QShortcut* enterShortcut_ = nullptr;
  QPointer<QWidget> errorText_;
  std::optional<std::string> lastErrorMessage_;
  QPointer<QWidget> exportBar_;
};

}  // namespace kestrune
