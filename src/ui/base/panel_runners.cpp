/*
 * Holds the process-wide set of panel runners that code asks for confirmations, notices and file
 * or folder choices, and lets tests swap them for a scope. current() starts as live(), whose
 * runners show real dialogs; ScopedPanelRunners copies the whole set, overrides the fields it is
 * given, and writes the copy back when it ends, so nested scopes must end in the reverse order
 * they began.
 */
#include "ui/base/panel_runners.hpp"

#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <system_error>

#include "ui/base/file_source_open_panel.hpp"
#include "ui/base/notice_alert.hpp"
#include "ui/base/recovery_destination_picker.hpp"

namespace kestrune {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

bool liveConfirm(QWidget* parent, const ConfirmationRequest& request) {
  const auto alert = makeAlert(request.destructive ? QMessageBox::Warning : QMessageBox::Question, request.title,
                               request.message, parent);
  QMessageBox& box = *alert;
  auto* confirm = box.addButton(text(request.confirmTitle), QMessageBox::AcceptRole);
  auto* cancel = box.addButton(text(request.cancelTitle), QMessageBox::RejectRole);
  // A destructive request defaults to cancel, so Enter alone never confirms it; closing the box
  // any way other than the confirm button returns false.
  box.setDefaultButton(request.destructive ? cancel : confirm);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == confirm;
}

}  // namespace

// No work state and no settings store: the last folders of the file panels then stay in memory
// only.
PanelRunners PanelRunners::live() {
  return PanelRunners{
      .confirm = liveConfirm,
      .notice = [](QWidget* parent, const std::string& title,
                   const std::string& message) { showNotice(title, message, parent); },
      .chooseFolder = RecoveryDestinationPicker::runLive,
      .chooseFile = FileSourceOpenPanel::runLive,
      .workState = {},
      .lastFolders = {},
  };
}

PanelRunners& PanelRunners::current() {
  static PanelRunners runners = live();
  return runners;
}

ScopedPanelRunners::ScopedPanelRunners(PanelRunners runners) : saved_(PanelRunners::current()) {
  auto& current = PanelRunners::current();
  // A runner the test leaves out keeps the one in place, so a test scripts only what it uses.
  if (runners.confirm) current.confirm = std::move(runners.confirm);
  if (runners.notice) current.notice = std::move(runners.notice);
  if (runners.chooseFolder) current.chooseFolder = std::move(runners.chooseFolder);
  if (runners.chooseFile) current.chooseFile = std::move(runners.chooseFile);
  // The work state is held weakly; an empty or expired one counts as left out.
  if (!runners.workState.expired()) current.workState = std::move(runners.workState);
  if (runners.lastFolders) current.lastFolders = std::move(runners.lastFolders);
}

ScopedPanelRunners::~ScopedPanelRunners() { PanelRunners::current() = saved_; }

}  // namespace kestrune
