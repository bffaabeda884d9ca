#pragma once
// The strip along the bottom of the results screen through which photos are recovered: what is
// selected (count, size, condition), the destination folder with "Choose Folder…", and the
// Recover button (also Ctrl+R). `recoverSelection()` is the one way into the model's recovery;
// the screen connects the grid's recover request to it and opens the recovery sheet when the bar
// asks for it.

#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ui/base/next_turn_call.hpp"

class QBoxLayout;
class QShortcut;

namespace kestrune {

class AppModel;
class ElidingLabel;
class ModelBridge;
class VeltraButton;
class VeltraProgressBar;
struct ResultsSelectionSummary;

class ResultsActionBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinimumHeight = 60;
  // Main thread. The bridge (and its model) must outlive the bar.
  explicit ResultsActionBar(ModelBridge& bridge, QWidget* parent = nullptr);

  static std::string recoverButtonTitle(std::int64_t selectedCount);
  // The summary's second line: the breakdown, and while scanning the pause hint.
  static std::string selectionDetail(const ResultsSelectionSummary& summary, bool isScanning);

  bool canStartRecovery() const;
  bool recoverEnabled() const;
  bool canChooseRecoveryFolder() const;

  // Starts a recovery of the visible selection, asking for a folder first when none is chosen.
  void recoverSelection();
  // Only asks for a folder and keeps it.
  void chooseRecoveryFolder();
  // Inside a frame that already draws the top rule, the panel and the padding.
  void setHostedInFrame();
  // While the search field has focus Ctrl+R belongs to it.
  void setShortcutSuspended(bool suspended);
  // With the desktop's large text each line of the summary may wrap onto three.
  void setLargeText(bool largeText);
  bool largeText() const { return largeText_; }

  VeltraButton* recoverButton() const { return recover_; }
  VeltraButton* chooseFolderButton() const { return chooseFolder_; }
  ElidingLabel* summaryTitle() const { return summaryTitle_; }
  ElidingLabel* summaryDetail() const { return summaryDetail_; }
  QWidget* destinationLabel() const { return destination_; }

 signals:
  // The sheet should open for a recovery into the named folder.
  void recoverySheetRequested(const QString& folderName);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void arrange();
  std::optional<std::filesystem::path> presentRecoveryFolderPicker();
  void scheduleRefresh();
  void refresh();
  void followRecoveryEnd();

  ModelBridge& bridge_;
  AppModel& model_;
  NextTurnCall refreshCall_{this, [this] {
                              followRecoveryEnd();
                              refresh();
                            }};
  NextTurnCall arrangeCall_{this, [this] { arrange(); }};
  bool largeText_ = false;
  // Set when a recovery went to the remembered folder without asking: if the model then finds
  // another drive at that path, the folder is asked for again.
  bool awaitingRememberedFolderCheck_ = false;

  QBoxLayout* row_ = nullptr;
  QWidget* divider_ = nullptr;
  bool hosted_ = false;
  QWidget* controls_ = nullptr;
  QWidget* summary_ = nullptr;
  ElidingLabel* summaryTitle_ = nullptr;
  ElidingLabel* summaryDetail_ = nullptr;
  QWidget* export_ = nullptr;
  VeltraProgressBar* exportBar_ = nullptr;
  ElidingLabel* exportText_ = nullptr;
  QWidget* destination_ = nullptr;
  ElidingLabel* destinationName_ = nullptr;
  VeltraButton* chooseFolder_ = nullptr;
  VeltraButton* recover_ = nullptr;
  QShortcut* shortcut_ = nullptr;
};

}  // namespace kestrune
