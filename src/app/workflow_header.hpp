#pragma once
// The strip across the top of the main workflow window: the application's icon and name, one
// status line that says what the workflow is doing and what was found, and Get Help, Settings
// and the Light/Dark picker. The status line follows every change of the model. With the
// desktop's large text the header takes a taller arrangement of three rows: the name, the status
// line under it (up to two lines), and the controls at the trailing edge. A status line that does
// not fit ends with "…"; its full text stays its accessible name. A status line with a count
// in it is set in the desktop's face, whose digits are all of one width, so that the line holds
// still while it counts.

#include <cstdint>
#include <string>

#include <QFont>
#include <QWidget>

#include "catalog/results_model_view.hpp"

namespace kestrune {

class AppModel;
class ElidingLabel;
class AppearanceController;
class ModelBridge;

// What the status line depends on, read from the model.
struct WorkflowHeaderState {
  ResultsModelView::Stage stage = ResultsModelView::Stage::picker;
  bool isRecovering = false;
  std::int64_t recoverDone = 0;
  std::int64_t recoverTotal = 0;
  bool isScanning = false;
  std::int64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t bytesScanned = 0;
  bool canResumeScan = false;

  static WorkflowHeaderState of(const AppModel& model);
};

// The status line: the first rule that applies, by stage and state.
std::string workflowHeaderSubtitle(const WorkflowHeaderState& state);
// "%lld photo" or "%lld photos" for the whole catalog.
std::string workflowHeaderPhotoCountText(std::int64_t count);
// The status line's type: the desktop's face when the line holds a number, the design's
// supporting type otherwise.
QFont workflowHeaderSubtitleFont(const QString& subtitle);

// The application's name, and in one row the status line under it: screen readers meet them as
// one heading, not as two texts.
class WorkflowHeaderIdentity : public QWidget {
  Q_OBJECT

 public:
  explicit WorkflowHeaderIdentity(QWidget* parent = nullptr);
};

class WorkflowHeader : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 52;
  // The window's own buttons live in the desktop's title bar, above the content, so the header
  // starts at the same margin as the guide window's header.
  static constexpr int kLeadingInset = 20;

  WorkflowHeader(ModelBridge& bridge, AppearanceController& appearance, QWidget* parent = nullptr);

  QString subtitle() const;

  // Switches between the one-row and the three-row arrangement.
  void setLargeText(bool largeText);
  bool largeText() const { return largeText_; }

 signals:
  void helpRequested();
  void settingsRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void arrange();
  void moveSubtitleTo(QWidget* parent);
  void nameIdentity();

  ModelBridge& bridge_;
  bool largeText_ = false;
  QWidget* icon_ = nullptr;
  WorkflowHeaderIdentity* identity_ = nullptr;
  QWidget* name_ = nullptr;
  ElidingLabel* subtitle_ = nullptr;
  QWidget* controls_ = nullptr;
};

}  // namespace kestrune
