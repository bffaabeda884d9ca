/*
 * Holds the process-wide set of panel runners that the interface calls instead of opening dialogs
 * itself: a confirmation, a notice, a folder chooser and a file chooser. live() fills the set with
 * modal Qt dialogs, and current() returns one static instance created on first use.
 * ScopedPanelRunners swaps individual runners in for its lifetime and restores the whole set when
 * it is destroyed. Chosen paths come back canonicalised, and a cancel, an empty choice or a failed
 * resolution comes back as nullopt.
 */
#include "ui/panel_runners.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <system_error>

#include "ui/notice_alert.hpp"

namespace kestrune {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// canonical needs the path to exist. A choice that has vanished or cannot be resolved sets error
// and is reported like a cancel.
std::optional<std::string> realPath(const QString& chosen) {
  if (chosen.isEmpty()) return std::nullopt;
  std::error_code error;
  // A folder reached through a symbolic link is handed over as the folder it names.
  auto resolved = std::filesystem::canonical(std::filesystem::path(chosen.toStdString()), error);
  if (error) return std::nullopt;
  return resolved.string();
}

bool liveConfirm(QWidget* parent, const ConfirmationRequest& request) {
  // The title is used both as the window title and as the main text, and the message becomes the
  // informative text beneath it.
  QMessageBox box(request.destructive ? QMessageBox::Warning : QMessageBox::Question, text(request.title),
                  text(request.title), QMessageBox::NoButton, parent);
  // Plain text, so a title containing markup is shown literally.
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(text(request.message));
  auto* confirm = box.addButton(text(request.confirmTitle), QMessageBox::AcceptRole);
  auto* cancel = box.addButton(text(request.cancelTitle), QMessageBox::RejectRole);
  // For a destructive request Cancel is the default, so Return does not confirm. Escape always
  // cancels.
  box.setDefaultButton(request.destructive ? cancel : confirm);
  box.setEscapeButton(cancel);
  box.exec();
  // True only for a click on the confirm button; closing the box any other way gives false.
  return box.clickedButton() == confirm;
}

std::optional<std::string> liveChooseFolder(QWidget* parent, const FolderPanelRequest& request) {
  QFileDialog dialog(parent, text(request.title), text(request.startFolder));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (!request.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, text(request.prompt));
  // Only the first selected entry is used.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return realPath(dialog.selectedFiles().front());
}

std::optional<std::string> liveChooseFile(QWidget* parent, const FilePanelRequest& request) {
  QFileDialog dialog(parent, text(request.title), text(request.startFolder));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QStringList patterns;
  // Extensions are given without the dot: {"jpg", "png"} becomes the single filter "*.jpg *.png".
  // With no extensions no filter is set and every file is listed.
  for (const auto& extension : request.allowedExtensions) patterns << QStringLiteral("*.") + text(extension);
  if (!patterns.isEmpty()) dialog.setNameFilter(patterns.join(QLatin1Char(' ')));
  if (!request.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, text(request.prompt));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return realPath(dialog.selectedFiles().front());
}

}  // namespace

// The notice runner reorders its arguments to showNotice's (title, message, parent).
PanelRunners PanelRunners::live() {
  return PanelRunners{
      .confirm = liveConfirm,
      .notice = [](QWidget* parent, const std::string& title,
                   const std::string& message) { showNotice(title, message, parent); },
      .chooseFolder = liveChooseFolder,
      .chooseFile = liveChooseFile,
  };
}

PanelRunners& PanelRunners::current() {
  // A function-local static: created on first call and kept until exit. Tests change this instance
  // in place through ScopedPanelRunners.
  static PanelRunners runners = live();
  return runners;
}

// saved_ is a snapshot of the whole set taken before any runner is replaced.
ScopedPanelRunners::ScopedPanelRunners(PanelRunners runners) : saved_(PanelRunners::current()) {
  auto& current = PanelRunners::current();
  // A runner the test leaves out keeps the one in place, so a test scripts only what it uses.
  if (runners.confirm) current.confirm = std::move(runners.confirm);
  if (runners.notice) current.notice = std::move(runners.notice);
  if (runners.chooseFolder) current.chooseFolder = std::move(runners.chooseFolder);
  if (runners.chooseFile) current.chooseFile = std::move(runners.chooseFile);
}

// Restores every runner, including those the scope did not replace. Nested scopes unwind correctly
// only in reverse order of creation, because each one restores the snapshot taken when it was
// built.
ScopedPanelRunners::~ScopedPanelRunners() { PanelRunners::current() = saved_; }

}  // namespace kestrune
