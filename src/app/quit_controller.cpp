#include "app/quit_controller.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "ui/base/notice_alert.hpp"

namespace kestrune {

namespace {

TerminationPrompt modelPrompt(std::string_view message, std::string_view informative) {
  return TerminationPrompt{L10n::string(message, L10n::Table::model), L10n::string(informative, L10n::Table::model)};
}

}  // namespace

std::optional<TerminationPrompt> terminationPrompt(bool isScanning, bool isRecovering, ScanCheckpointOnQuit checkpoint,
                                                   bool isCopying) {
  if (isRecovering) {
    return modelPrompt("Quit while recovering photos?",
                       "Recovery stops. Photos already recovered stay in the destination folder. No partially written "
                       "file is kept.");
  }
  if (isCopying) {
    return modelPrompt("Quit while making a protective copy?",
                       "The copy pauses and everything copied so far is saved. Open the copy later and choose Continue "
                       "Copy with the same card connected.");
  }
  if (!isScanning) return std::nullopt;
  switch (checkpoint) {
    case ScanCheckpointOnQuit::savesCheckpoint:
      return modelPrompt("Quit while scanning?",
                         "The scan stops and your place is saved with the photos found so far. Reconnect the same card "
                         "later to continue scanning from where it stopped.");
    case ScanCheckpointOnQuit::keepsPreviousScan:
      return modelPrompt(
          "Quit while scanning?",
          "The scan stops. Photos found since this scan restarted from the beginning are not saved. Your "
          "previous saved scan of this card stays available.");
    case ScanCheckpointOnQuit::savesNothing:
      break;
  }
  return modelPrompt("Quit while scanning?",
                     "The scan stops, and the photos found so far are not saved. Scan the card again later to find "
                     "them.");
}

std::optional<TerminationPrompt> terminationPrompt(const AppModel& model) {
  // The checkpoint is asked only when a scan runs: it is the only case that words after it.
  const auto checkpoint = model.isScanning() ? model.scanCheckpointOnQuit() : ScanCheckpointOnQuit::savesNothing;
  return terminationPrompt(model.isScanning(), model.isRecovering(), checkpoint, model.isCopying());
}

QuitController::QuitController(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

QuitController::~QuitController() { *alive_ = false; }

void QuitController::requestQuit() {
  // The question is up, the model is preparing, or the loop is already ending: that quit
  // owns the one ending.
  if (confirming_ || replyPending_ || exited_) return;

  if (hooks_.hasPreparedUpdate && hooks_.hasPreparedUpdate() && hooks_.workState &&
      !hooks_.workState->isInstallationReserved()) {
    // When the application is not idle the update cannot be reserved; the quit goes on
    // without installing it (the update waits for the next quit) instead of being refused
    // without a word.
    holdsUpdateReservation_ = hooks_.workState->reserveInstallationIfIdle();
  }

  if (hooks_.confirmationPrompt && !withoutAsking_) {
    if (const auto prompt = hooks_.confirmationPrompt()) {
      confirming_ = true;
      const bool answered = hooks_.confirm ? hooks_.confirm(*prompt) : confirmTerminationWithAlert(*prompt, &question_);
      confirming_ = false;
      // A signal that came while the question was open decides for the user.
      const bool confirmed = answered || withoutAsking_;
      if (!confirmed) {
        if (holdsUpdateReservation_ && hooks_.workState) hooks_.workState->releaseInstallationReservation();
        holdsUpdateReservation_ = false;
        return;
      }
    }
  }

  const auto finish = [this] {
    exited_ = true;
    if (hooks_.exit) hooks_.exit();
  };
  if (!hooks_.prepareForTermination) {
    finish();
    return;
  }
  replyPending_ = true;
  hooks_.prepareForTermination([this, alive = std::weak_ptr<bool>(alive_), finish] {
    const auto stillHere = alive.lock();
    if (!stillHere || !*stillHere || !replyPending_) return;
    replyPending_ = false;
    finish();
  });
}

void QuitController::quitWithoutAsking() {
  withoutAsking_ = true;
  if (replyPending_ || exited_) return;  // already ending
  if (confirming_) {
    // The quit that asked goes on once its question is closed.
    if (hooks_.dismissQuestion) {
      hooks_.dismissQuestion();
    } else if (question_) {
      question_->reject();
    }
    return;
  }
  requestQuit();
}

bool confirmTerminationWithAlert(const TerminationPrompt& prompt, QPointer<QMessageBox>* shown) {
  const auto alert = makeAlert(QMessageBox::Warning, prompt.message, prompt.informative, QApplication::activeWindow());
  QMessageBox& box = *alert;
  QPushButton* quit =
      box.addButton(QString::fromStdString(L10n::string("Quit", L10n::Table::model)), QMessageBox::AcceptRole);
  QPushButton* cancel =
      box.addButton(QString::fromStdString(L10n::string("Cancel", L10n::Table::model)), QMessageBox::RejectRole);
  box.setDefaultButton(quit);
  box.setEscapeButton(cancel);
  if (shown != nullptr) *shown = &box;
  box.exec();
  return box.clickedButton() == quit;
}

}  // namespace kestrune
