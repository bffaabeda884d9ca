#pragma once
// The sheet that follows one recovery: its progress with Cancel while it runs, then in place the
// outcome (icon, headline, the summary's sentences, Show in File Manager, Done), or a short
// message when the recovery did not start or stopped before anything was written. The presenter
// closes it through `done` and `showInFileManager`; while a recovery runs it cannot be closed
// except through Cancel.

#include <QWidget>

#include <functional>

#include "ui/base/next_turn_call.hpp"

class QDialog;

namespace kestrune {

class AppModel;
class ElidingLabel;
class ModelBridge;
class ResultsProgressBar;
class VeltraButton;

class ResultsRecoverySheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 420;
  enum class Content { progress, completion, message };

  // Main thread. The bridge (and its model) must outlive the sheet.
  ResultsRecoverySheet(ModelBridge& bridge, QString folderName, QWidget* parent = nullptr);

  // Shows a sheet over `parent`'s window, modal to that window, without blocking: Done closes
  // it, Show in File Manager closes it and runs `showInFileManager`; while a recovery runs it
  // cannot be closed except through Cancel. The dialog deletes itself when closed.
  static QDialog* present(QWidget* parent, ModelBridge& bridge, const QString& folderName,
                          std::function<void()> showInFileManager);

  void setFolderName(QString folderName);
  Content content() const { return content_; }
  // The presenter may close the sheet only when this is true.
  bool isDismissible() const;
  // The sheet's keys in its current content: Escape is Cancel while a recovery runs, Return and
  // Enter are Done once it has ended. True when the key did something.
  bool activateKey(int key);

  ElidingLabel* headline() const;
  ElidingLabel* detail() const;
  VeltraButton* cancelButton() const { return cancel_; }
  VeltraButton* doneButton() const;
  VeltraButton* showInFileManagerButton() const { return show_; }

 signals:
  void showInFileManager();
  void done();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  QWidget* makeProgress();
  QWidget* makeCompletion();
  QWidget* makeMessage();

  ModelBridge& bridge_;
  AppModel& model_;
  QString folderName_;
  Content content_ = Content::message;
  NextTurnCall refreshCall_{this, [this] { refresh(); }};

  QWidget* progress_ = nullptr;
  ElidingLabel* progressHeadline_ = nullptr;
  ElidingLabel* destination_ = nullptr;
  ResultsProgressBar* bar_ = nullptr;
  ElidingLabel* counter_ = nullptr;
  VeltraButton* cancel_ = nullptr;

  QWidget* completion_ = nullptr;
  class SheetIcon* completionIcon_ = nullptr;
  ElidingLabel* completionHeadline_ = nullptr;
  class SelectableText* summary_ = nullptr;
  VeltraButton* show_ = nullptr;
  VeltraButton* completionDone_ = nullptr;

  QWidget* message_ = nullptr;
  class SheetIcon* messageIcon_ = nullptr;
  ElidingLabel* messageTitle_ = nullptr;
  class SelectableText* explanation_ = nullptr;
  VeltraButton* messageDone_ = nullptr;
};

}  // namespace kestrune
