/*
 * Builds the folder request for each destination purpose, runs it through the current panel
 * runners, and implements the live folder dialog together with the background check that switches
 * its New Folder on and off. In the live dialog, every folder entered goes to
 * `DestinationFolderCheck::directoryChanged`, which turns New Folder off, takes a work token and
 * runs the judge on the thread pool. The answer comes back as a queued call on the main thread,
 * where the token is ended and `publish` keeps the answer only if its number, the shown folder and
 * the presenting flag still match. `start` must come before the first `directoryChanged` and
 * `stop` after the dialog closes.
 */
#include "ui/base/recovery_destination_picker.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QPointer>
#include <QThreadPool>

#include <string>
#include <system_error>

#include "platform/l10n.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "ui/base/file_panel_frame.hpp"

namespace kestrune {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Part of the key under which the purpose's last folder is kept: never renamed.
std::string purposeName(RecoveryDestinationPicker::Purpose purpose) {
  // The result becomes part of the request's purpose key, for example `destination.recovery`; a
  // value outside the enum falls through to "other".
  switch (purpose) {
    case RecoveryDestinationPicker::Purpose::recovery:
      return "recovery";
    case RecoveryDestinationPicker::Purpose::scanReport:
      return "scanReport";
    case RecoveryDestinationPicker::Purpose::protectiveCopy:
      return "protectiveCopy";
    case RecoveryDestinationPicker::Purpose::rawImageExport:
      return "rawImageExport";
  }
  return "other";
}

}  // namespace

DestinationFolderCheck::DestinationFolderCheck(Judge judge, Background background,
                                               std::shared_ptr<KestruneUpdateWorkState> workState, QObject* parent)
    : QObject(parent), judge_(std::move(judge)), background_(std::move(background)), workState_(std::move(workState)) {}

void DestinationFolderCheck::start() {
  // `validation_` is zeroed so nothing from an earlier run can publish before the first folder is
  // reported.
  presenting_ = true;
  validation_ = 0;
  setAllowed(false);
}

void DestinationFolderCheck::stop() {
  // Answers still in flight after this are dropped by `publish`, but their tokens are still ended.
  presenting_ = false;
  validation_ = 0;
  shown_.reset();
  setAllowed(false);
}

void DestinationFolderCheck::setAllowed(bool allowed) {
  // Emits only on a real change, so repeated refusals leave the dialog's option alone.
  if (allowed == allowed_) return;
  allowed_ = allowed;
  emit newFolderAllowedChanged(allowed_);
}

void DestinationFolderCheck::directoryChanged(const std::optional<std::filesystem::path>& folder) {
  // Off from the moment the panel moves, until this very folder's check says otherwise.
  validation_ = 0;
  shown_ = folder;
  setAllowed(false);
  // Any early return leaves New Folder off: without a judge or runner, a check is never started.
  if (!presenting_ || !folder || !judge_ || !background_) return;
  // A check in flight keeps an update from installing; while one holds the application, no
  // check runs and New Folder stays off here.
  std::optional<KestruneUpdateWorkState::WorkToken> token;
  if (workState_) {
    token = workState_->beginWork();
    // The registry refused new work, so no check runs and New Folder stays off for this folder.
    if (!token) return;
  }
  // Numbers start at 1, so none matches the 0 that blocks publishing. Moving to A then B gives
  // checks 1 and 2; A's late answer carries 1 ≠ 2 and is dropped.
  const std::uint64_t check = ++nextCheck_;
  validation_ = check;
  // The check object may be gone before the answer arrives (in `runLive` it is a local), so the
  // reply holds a guarded pointer.
  QPointer<DestinationFolderCheck> self(this);
  background_([self, judge = judge_, folder = *folder, check, work = workState_, token] {
    const bool allowed = judge(folder);
    // Posted to the application object rather than to `self`, so the token is still ended after
    // the check is destroyed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, folder, check, allowed, work, token] {
          // First and always, also when the answer is dropped or the panel is gone.
          if (work && token) work->endWork(*token);
          if (self) self->publish(check, folder, allowed);
        },
        Qt::QueuedConnection);
  });
}

void DestinationFolderCheck::publish(std::uint64_t check, const std::filesystem::path& folder, bool allowed) {
  // A superseded check ran to its end; its answer is dropped.
  if (!presenting_ || validation_ != check || shown_ != folder) return;
  setAllowed(allowed);
}

DestinationFolderCheck::Background DestinationFolderCheck::threadPool() {
  return [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
}

std::string RecoveryDestinationPicker::prompt(Purpose purpose) {
  switch (purpose) {
    case Purpose::recovery:
      return L10n::string("Recover Here");
    case Purpose::scanReport:
      return L10n::string("Save Report Here");
    case Purpose::protectiveCopy:
      return L10n::string("Copy Here");
    case Purpose::rawImageExport:
      return L10n::string("Export Here");
  }
  return {};
}

std::string RecoveryDestinationPicker::message(Purpose purpose) {
  switch (purpose) {
    case Purpose::recovery:
      return L10n::string("Choose a folder to save the recovered photos (not the card itself).");
    case Purpose::scanReport:
      return L10n::string("Choose a folder to save the scan report (not the card itself).");
    case Purpose::protectiveCopy:
      return L10n::string("Choose a folder on a different drive for the copy. Nothing is written to the card.");
    case Purpose::rawImageExport:
      return L10n::string("Choose a folder for the raw image (not inside the protective copy).");
  }
  return {};
}

RecoveryDestinationPicker::RecoveryDestinationPicker(std::optional<DestinationFolderSafety> safety, Purpose purpose) {
  // For example, `scanReport` gives the key `destination.scanReport`.
  request_.purpose = "destination." + purposeName(purpose);
  request_.prompt = prompt(purpose);
  request_.message = message(purpose);
  // The title repeats the message.
  request_.title = request_.message;
  request_.safety = std::move(safety);
}

std::optional<std::filesystem::path> RecoveryDestinationPicker::runModal(QWidget* parent) {
  const auto chosen = PanelRunners::current().chooseFolder(parent, request_);
  if (!chosen) return std::nullopt;
  return std::filesystem::path(*chosen);
}

std::optional<std::string> RecoveryDestinationPicker::runLive(QWidget* parent, const FolderPanelRequest& request) {
  QFileDialog dialog(parent, text(request.title),
                     text(FilePanelFrame::startFolder(request.purpose, request.startFolder)));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // New Folder (and renaming, deleting) stays off until a check says the shown folder is safe.
  dialog.setOption(QFileDialog::ReadOnly, true);
  // An empty prompt keeps the dialog's own Accept label.
  if (!request.prompt.empty()) dialog.setLabelText(QFileDialog::Accept, text(request.prompt));
  FilePanelFrame::prepare(dialog, request.message);

  DestinationFolderCheck::Judge judge;
  if (request.safety) {
    judge = [safety = *request.safety](const std::filesystem::path& folder) {
      return safety.canCreateDirectory(folder);
    };
  }
  // With no live work registry, the lock gives null and checks run without tokens.
  DestinationFolderCheck check(judge, DestinationFolderCheck::threadPool(), PanelRunners::current().workState.lock());
  QObject::connect(&check, &DestinationFolderCheck::newFolderAllowedChanged, &dialog,
                   [&dialog](bool allowed) { dialog.setOption(QFileDialog::ReadOnly, !allowed); });
  QObject::connect(&dialog, &QFileDialog::directoryEntered, &check, [&check](const QString& folder) {
    if (folder.isEmpty()) {
      check.directoryChanged(std::nullopt);
    } else {
      check.directoryChanged(std::filesystem::path(folder.toStdString()));
    }
  });
  check.start();
  // The start folder was set before the signal was connected, so its check is started here by
  // hand; an empty path counts as no folder.
  const QString start = dialog.directory().absolutePath();
  check.directoryChanged(start.isEmpty() ? std::nullopt : std::optional<std::filesystem::path>(start.toStdString()));
  const int answer = dialog.exec();
  // Stopped before returning, so answers arriving after the dialog closes are dropped.
  check.stop();
  // An accepted dialog with no selection is treated like a cancel.
  if (answer != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  // The next panel of this purpose opens in the chosen folder, however it was reached.
  const std::filesystem::path chosen(dialog.selectedFiles().front().toStdString());
  // Remembered as chosen, before resolution, and even when resolution below fails.
  FilePanelFrame::remember(request.purpose, chosen);
  // A folder reached through a symbolic link is handed over as the folder it names.
  std::error_code error;
  const auto resolved = std::filesystem::canonical(chosen, error);
  // Resolution fails for a folder that no longer exists or cannot be read; the caller then sees
  // the same result as a cancel.
  if (error) return std::nullopt;
  return resolved.string();
}

}  // namespace kestrune
