/*
 * Carries termination signals from an async handler to the Qt event loop through one process-wide
 * non-blocking pipe. install() creates the pipe and sets the handlers; the constructor then
 * watches the read end and emits received() once per batch of pending bytes, so it must run after
 * install() on the main thread.
 */
#include "app/termination_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace kestrune {

namespace {

// Checks at compile time that the hard-coded numbers in kSignals equal the platform's signal
// constants, in the order the header lists them.
static_assert(TerminationSignals::kSignals[0] == SIGTERM && TerminationSignals::kSignals[1] == SIGINT &&
              TerminationSignals::kSignals[2] == SIGHUP);

// The pipe through which a signal reaches the event loop.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  // write() may change errno, and the interrupted code must see its own value afterwards.
  const int saved = errno;
  const char byte = 's';
  // Only async-signal-safe calls here; a full pipe already carries a request.
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool TerminationSignals::install() {
  // The pipe is made only once, so a second install() reuses it. O_NONBLOCK keeps the handler's
  // write from blocking on a full pipe and lets the reader drain it.
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool all = true;
  // The call comes before `&& all`, so every signal is still tried after an earlier failure.
  for (const int signal : kSignals) all = ::sigaction(signal, &action, nullptr) == 0 && all;
  return all;
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  // Without a pipe no notifier is made and received() is never emitted.
  if (signalPipe[0] < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Drains every pending byte until read returns 0 or fails with EAGAIN, so several signals
    // caught together give a single received().
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    emit received();
  });
}

TerminationSignals::~TerminationSignals() = default;

}  // namespace kestrune
