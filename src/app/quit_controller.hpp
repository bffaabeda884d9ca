#pragma once
// The one way the application ends: the Quit item, the main window's close button and the
// termination signals all ask here. A quit may wait for an update to be reserved, asks the user
// first while photos are being recovered, copied or scanned, and then lets the model put its work
// down before the process ends. A quit already asked or already preparing swallows later
// requests, so that two requests give one question and one ending. A quit without asking (a
// signal: the session ends, nobody may be there to answer) never asks, and closes a question
// already open as if Quit had been chosen.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include "model/scan_checkpoint_on_quit.hpp"

namespace kestrune {

class AppModel;
class KestruneUpdateWorkState;

// The question asked before quitting; confirm "Quit", cancel "Cancel".
struct TerminationPrompt {
  std::string message;
  std::string informative;

  friend bool operator==(const TerminationPrompt&, const TerminationPrompt&) = default;
};

// Recovering first, then copying, then scanning worded by what quitting does to its saved
// progress; nothing running asks nothing.
std::optional<TerminationPrompt> terminationPrompt(bool isScanning, bool isRecovering, ScanCheckpointOnQuit checkpoint,
                                                   bool isCopying);

// The question for what the model is doing now.
std::optional<TerminationPrompt> terminationPrompt(const AppModel& model);

class QuitController : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // Whether an update is downloaded and waits to be installed at quit. Empty: none.
    std::function<bool()> hasPreparedUpdate = {};
    std::shared_ptr<KestruneUpdateWorkState> workState = nullptr;
    // The question for the work now running, or none. Empty: quit without asking.
    std::function<std::optional<TerminationPrompt>()> confirmationPrompt = {};
    // Shows the question and answers whether the user chose Quit. Tests answer without a dialog.
    // Empty: the modal alert below.
    std::function<bool(const TerminationPrompt&)> confirm = {};
    // Closes the question `confirm` shows, so that it returns. Empty with an empty `confirm`:
    // the controller closes its own alert.
    std::function<void()> dismissQuestion = {};
    // Lets the model stop its work; calls the completion on the main thread once done. Empty:
    // nothing to prepare.
    std::function<void(std::function<void()> completion)> prepareForTermination = {};
    // Ends the event loop.
    std::function<void()> exit = {};
  };

  explicit QuitController(Hooks hooks, QObject* parent = nullptr);
  ~QuitController() override;

  // Main thread. Any number of times; see the header comment.
  void requestQuit();
  // Main thread. The same ending without the question; see the header comment.
  void quitWithoutAsking();

  bool isPreparing() const { return replyPending_; }
  // An update reservation this quit holds, so that it installs as the process ends.
  bool holdsUpdateReservation() const { return holdsUpdateReservation_; }

 private:
  Hooks hooks_;
  bool confirming_ = false;
  bool replyPending_ = false;
  bool exited_ = false;
  bool holdsUpdateReservation_ = false;
  bool withoutAsking_ = false;
  QPointer<QMessageBox> question_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The quit question as a modal alert over the active window. `shown` holds the alert while it is
// open, so that it can be closed from outside.
bool confirmTerminationWithAlert(const TerminationPrompt& prompt, QPointer<QMessageBox>* shown = nullptr);

}  // namespace kestrune
