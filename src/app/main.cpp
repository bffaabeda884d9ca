// The windowed application: one instance per user, the object graph built once, the main
// workflow window, and the quit path for the window's close button, the menu and SIGTERM.

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "app/app_windows.hpp"
#include "app/main_workflow_window.hpp"
#include "app/quit_controller.hpp"
#include "app/single_instance.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/appearance_controller.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/grid/preview_window.hpp"
#include "ui/kit/application_theme.hpp"

namespace {

// The write end of the pipe through which SIGTERM reaches the event loop.
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 't';
  // Only async-signal-safe calls here; a full pipe already carries a request.
  [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
}

bool installTerminationPipe() {
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("thekestrune"));
  QApplication::setDesktopFileName(QStringLiteral("thekestrune"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/thekestrune.svg")));
  // Closing the last window does not end the program by itself: the quit path decides.
  QApplication::setQuitOnLastWindowClosed(false);
  const bool smoke = QApplication::arguments().contains(QStringLiteral("--smoke"));
  // First of all, so that a SIGTERM at any later moment waits for the event loop.
  const bool terminationPipeReady = installTerminationPipe();

  // Before the model exists: a second instance must not touch the sessions, caches or card.
  kestrune::SingleInstance instance(kestrune::SingleInstance::defaultFolder());
  if (instance.acquire() == kestrune::SingleInstance::Outcome::another) return 0;

  kestrune::AppContext context(kestrune::AppContext::Options{.adjustEnvironment = {}, .windowsAreBusy = [] {
                                                               return QApplication::activeModalWidget() != nullptr ||
                                                                      kestrune::PreviewWindow::isAnyVisible();
                                                             }});
  kestrune::installApplicationTheme(context.appearance().mode());
  kestrune::AppearanceBridge appearance(context.appearance());

  kestrune::MainWorkflowWindow window(context, appearance);
  kestrune::AppWindows windows(context, appearance, window);
  kestrune::QuitController quitController(kestrune::QuitController::Hooks{
      .hasPreparedUpdate = [&context] { return context.updates()->installation().preparedBuild.has_value(); },
      .workState = context.workState(),
      .confirmationPrompt = [&context] { return kestrune::terminationPrompt(*context.model()); },
      .confirm = {},
      .prepareForTermination =
          [&context](std::function<void()> completion) { context.prepareForTermination(std::move(completion)); },
      // exit(), not quit(): quit() would ask every window to close again, and the main window
      // answers a close with a quit request. A prepared update the quit reserved installs now.
      .exit =
          [&context] {
            context.finishUpdatesAtExit();
            QCoreApplication::exit(0);
          }});
  const auto quit = [&quitController] { quitController.requestQuit(); };
  context.setQuitRequest(quit);
  QObject::connect(&window, &kestrune::MainWorkflowWindow::closeRequested, &application, quit);

  kestrune::AppCommands commands(windows.commandHooks(quit), context.tourPresenter(), *context.workState(),
                                 context.diagnostics());
  window.setMenuBar(commands.makeMenuBar(&window));
  QObject::connect(&instance, &kestrune::SingleInstance::raiseRequested, &window,
                   [&windows] { windows.presentWorkflow(); });
  QObject::connect(&window, &kestrune::MainWorkflowWindow::helpRequested, &window, [&windows] { windows.showHelp(); });
  QObject::connect(&window, &kestrune::MainWorkflowWindow::settingsRequested, &window,
                   [&windows] { windows.showSettings(); });
  QObject::connect(&window, &kestrune::MainWorkflowWindow::resultsCommandsChanged, &window,
                   [&commands](std::optional<kestrune::ResultsCommandContext> results) {
                     commands.setResultsContext(std::move(results));
                   });

  std::unique_ptr<QSocketNotifier> termination;
  if (terminationPipeReady) {
    termination = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
    QObject::connect(termination.get(), &QSocketNotifier::activated, &application, [quit] {
      char bytes[16];
      while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
      }
      quit();
    });
  }

  window.show();
  if (smoke) {
    // Starts, shows the window once the event loop runs, and leaves through the quit path.
    QTimer::singleShot(500, &window, [&window] { window.close(); });
  }
  return application.exec();
}
