/*
 * Builds the update engine's prompts as dialogs that delete themselves when closed, and tracks
 * each through a QPointer, so a field reads null once its dialog is gone. Each present call first
 * closes any dialog of the same kind, then builds a new one with makeDialog, adds its buttons and
 * shows it without blocking. The offer and ready dialogs keep the chosen answer in a shared value
 * that starts as the gentlest answer and report it from finished. The download dialog instead runs
 * the stored cancel call from rejected, unless that call was cleared first. Two free functions
 * show the coordinator's notice and start the installed build.
 */
#include "ui/windows/update_prompt_dialogs.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "platform/l10n.hpp"
#include "ui/base/notice_alert.hpp"

namespace kestrune {

namespace {

// Looks up the localized form of an English source string and converts it for Qt; formatted fills
// each %@ in order from the arguments.
QString text(std::string_view english) { return QString::fromStdString(L10n::string(english)); }

QString formatted(std::string_view english, std::initializer_list<L10n::Arg> args) {
  return QString::fromStdString(L10n::formatted(english, L10n::Table::localizable, args));
}

// The title appears twice, as window title and as a bold heading, both plain text; callers append
// further widgets to the returned QVBoxLayout, which their static_casts rely on.
QDialog* makeDialog(QWidget* parent, const QString& title, const QString& message) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  dialog->setMinimumWidth(440);
  auto* layout = new QVBoxLayout(dialog);
  auto* heading = new QLabel(title, dialog);
  heading->setTextFormat(Qt::PlainText);
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  layout->addWidget(heading);
  auto* body = new QLabel(message, dialog);
  body->setTextFormat(Qt::PlainText);  // versions and notes come from the feed: shown as written
  body->setWordWrap(true);
  layout->addWidget(body);
  return dialog;
}

// The role only places the button within the box: the box's own accepted and rejected signals are
// never connected, so each caller wires clicked itself; the object name lets the button be found
// by name.
QPushButton* addButton(QDialogButtonBox* box, const QString& title, QDialogButtonBox::ButtonRole role,
                       const char* name) {
  QPushButton* button = box->addButton(title, role);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

// Closes a dialog that is being replaced, giving its gentlest answer.
// One already answered and hidden is left alone: rejecting it again would answer twice.
void closeExisting(const QPointer<QDialog>& dialog) {
  if (dialog && dialog->isVisible()) dialog->reject();
}

}  // namespace

UpdatePromptDialogs::UpdatePromptDialogs(QWidget* parent) : parent_(parent) {}

// The cancel call is cleared before the progress dialog is rejected, so tearing down the dialogs
// does not cancel the download; the offer and ready dialogs still report their default answers
// through finished.
UpdatePromptDialogs::~UpdatePromptDialogs() {
  cancelDownload_ = nullptr;
  for (const auto& dialog : {offer_, progress_, ready_}) closeExisting(dialog);
}

void UpdatePromptDialogs::presentOffer(const UpdateOffer& offer, std::function<void(UpdateOfferAnswer)> answer) {
  // A previous offer still on screen is rejected first, so its caller hears remind me later before
  // the new offer appears.
  closeExisting(offer_);
  QDialog* dialog = makeDialog(
      parent_, text("A new version of The Kestrune is available"),
      formatted("The Kestrune %@ is available; you have %@. It installs only after current work and open dialogs "
                "finish.",
                {offer.displayVersion, offer.runningVersion}));
  // The layout is known to be the QVBoxLayout that makeDialog created.
  auto* layout = static_cast<QVBoxLayout*>(dialog->layout());
  // The notes box appears only when the feed gave notes; read-only, so they can be scrolled and
  // copied but not edited.
  if (!offer.releaseNotes.empty()) {
    layout->addWidget(new QLabel(text("Release notes:"), dialog));
    auto* notes = new QPlainTextEdit(QString::fromStdString(offer.releaseNotes), dialog);
    notes->setObjectName(QStringLiteral("update.offer.notes"));
    notes->setReadOnly(true);
    notes->setMinimumHeight(120);
    layout->addWidget(notes);
  }
  auto* buttons = new QDialogButtonBox(dialog);
  // Shared between the button handlers and the finished handler; only Install and Skip overwrite
  // it, so Escape, the close box and Remind Me Later all report remind me later.
  auto choice = std::make_shared<UpdateOfferAnswer>(UpdateOfferAnswer::remindMeLater);
  QPushButton* install =
      addButton(buttons, text("Install Update"), QDialogButtonBox::AcceptRole, "update.offer.install");
  QPushButton* skip =
      addButton(buttons, text("Skip This Version"), QDialogButtonBox::DestructiveRole, "update.offer.skip");
  QPushButton* later = addButton(buttons, text("Remind Me Later"), QDialogButtonBox::RejectRole, "update.offer.later");
  // Return picks Install Update.
  install->setDefault(true);
  QObject::connect(install, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = UpdateOfferAnswer::install;
    dialog->accept();
  });
  QObject::connect(skip, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = UpdateOfferAnswer::skipThisVersion;
    dialog->accept();
  });
  QObject::connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  // finished comes after the dialog is hidden.
  QObject::connect(dialog, &QDialog::finished, dialog, [choice, answer = std::move(answer)] { answer(*choice); });
  offer_ = dialog;
  // Application modal yet shown with show(), so this returns at once and the answer arrives later
  // through finished.
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->show();
}

void UpdatePromptDialogs::presentDownloadProgress(const UpdateOffer& offer, std::function<void()> cancel) {
  // An earlier progress dialog is rejected with its cancel call cleared first, so replacing it
  // does not cancel the download.
  if (progress_) {
    cancelDownload_ = nullptr;
    progress_->reject();
  }
  cancelDownload_ = std::move(cancel);
  QDialog* dialog = makeDialog(parent_, text("Downloading the update…"),
                               formatted("The Kestrune %@ is being downloaded and checked.", {offer.displayVersion}));
  auto* layout = static_cast<QVBoxLayout*>(dialog->layout());
  auto* bar = new QProgressBar(dialog);
  bar->setObjectName(QStringLiteral("update.progress.bar"));
  // A range of 1000 steps shows tenths of a percent.
  bar->setRange(0, 1000);
  bar->setValue(0);
  layout->addWidget(bar);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* cancelButton =
      addButton(buttons, text("Cancel"), QDialogButtonBox::RejectRole, "update.progress.cancel");
  QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  // Cancel, Escape or closing the window all cancel, unless the engine closed it itself.
  QObject::connect(dialog, &QDialog::rejected, dialog, [this] {
    // std::exchange runs the cancel call at most once, and not at all once dismissDownloadProgress
    // or a replacement has cleared it.
    if (auto cancelNow = std::exchange(cancelDownload_, nullptr)) cancelNow();
  });
  progress_ = dialog;
  progressBar_ = bar;
  // Not modal: work may go on while the update downloads; it installs only when that work ends.
  dialog->setWindowModality(Qt::NonModal);
  dialog->show();
}

void UpdatePromptDialogs::showDownloadProgress(std::uint64_t received, std::uint64_t total) {
  // Does nothing once the dialog is gone, and skips a zero total, which would divide by zero.
  if (!progressBar_ || total == 0) return;
  // Clamped so the bar never passes 1000; received 3 of total 8 gives 3 * 1000 / 8 = 375.
  const std::uint64_t shown = std::min(received, total);
  progressBar_->setValue(static_cast<int>(shown * 1000 / total));
}

void UpdatePromptDialogs::dismissDownloadProgress() {
  // Clearing first means no later rejection can cancel; accept emits accepted, not rejected, so
  // the cancel handler stays silent.
  cancelDownload_ = nullptr;
  if (progress_) progress_->accept();
}

void UpdatePromptDialogs::presentReadyToInstall(const UpdateOffer& offer,
                                                std::function<void(ReadyToInstallAnswer)> answer) {
  closeExisting(ready_);
  QDialog* dialog =
      makeDialog(parent_, text("The update is ready to install"),
                 formatted("The Kestrune %@ has been downloaded and checked. Install it now and relaunch, "
                           "or let it install when you quit. Either way it waits until current work and "
                           "open dialogs finish.",
                           {offer.displayVersion}));
  auto* buttons = new QDialogButtonBox(dialog);
  // Starts as install on quit, which Escape, the close box and the Install on Quit button all
  // report.
  auto choice = std::make_shared<ReadyToInstallAnswer>(ReadyToInstallAnswer::installOnQuit);
  QPushButton* install =
      addButton(buttons, text("Install and Relaunch"), QDialogButtonBox::AcceptRole, "update.ready.install");
  QPushButton* later = addButton(buttons, text("Install on Quit"), QDialogButtonBox::RejectRole, "update.ready.later");
  install->setDefault(true);
  QObject::connect(install, &QPushButton::clicked, dialog, [dialog, choice] {
    *choice = ReadyToInstallAnswer::installAndRelaunch;
    dialog->accept();
  });
  QObject::connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
  dialog->layout()->addWidget(buttons);
  QObject::connect(dialog, &QDialog::finished, dialog, [choice, answer = std::move(answer)] { answer(*choice); });
  ready_ = dialog;
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->show();
}

void UpdatePromptDialogs::presentUpToDate(const std::string& runningVersion) {
  presentUpdateNotice(
      L10n::string("You're up to date"),
      L10n::formatted("The Kestrune %@ is the newest version available.", L10n::Table::localizable, {runningVersion}),
      {}, parent_);
}

void UpdatePromptDialogs::presentCheckFailed(const UpdateError& error) {
  presentUpdateNotice(L10n::string("The update could not be finished"), L10n::string(error.description), {}, parent_);
}

void presentUpdateNotice(const std::string& title, const std::string& text, std::function<void()> closed,
                         QWidget* parent) {
  // Ownership passes from the unique_ptr to the dialog itself, which deletes itself once
  // dismissed.
  QMessageBox* alert = makeNoticeAlert(title, text, parent).release();
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::ApplicationModal);
  // An empty closed call is skipped.
  QObject::connect(alert, &QDialog::finished, alert, [closed = std::move(closed)] {
    if (closed) closed();
  });
  alert->show();
}

bool startInstalledBuild(const std::filesystem::path& launcher) {
  // Launched with no arguments and detached, so it keeps running after this process exits.
  return QProcess::startDetached(QString::fromStdString(launcher.string()), {});
}

}  // namespace kestrune
