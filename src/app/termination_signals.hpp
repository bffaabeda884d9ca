#pragma once
// SIGTERM (logout, shutdown, kill), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal went
// away) reach the event loop through a pipe: the handler only writes a byte, and the loop turns
// it into `received()`. Nobody is there to answer a question at such a moment, so the
// application quits without asking (QuitController::quitWithoutAsking).

#include <memory>

#include <QObject>

class QSocketNotifier;

namespace kestrune {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // The signals handled, in the order they are installed.
  static constexpr int kSignals[] = {15 /* SIGTERM */, 2 /* SIGINT */, 1 /* SIGHUP */};

  // Installs the handlers for the process; false when the pipe or a handler could not be set up
  // (the signals then keep their default action). One instance per process.
  static bool install();

  // Main thread, after install(): starts delivering the signals caught since install().
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 signals:
  void received();

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kestrune
