// The windowed application: one instance per user, the object graph built once, the main
// workflow window, and the quit path for the window's close button, the menu and the
// termination signals.

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QTimer>

#include "app/app_commands.hpp"
#include "app/app_context.hpp"
#include "app/app_windows.hpp"
#include "app/live_helpers_check.hpp"
#include "app/main_workflow_window.hpp"
#include "app/quit_controller.hpp"
#include "app/single_instance.hpp"
#include "app/termination_signals.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/appearance_controller.hpp"
#include "shell/update_installer.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/notice_alert.hpp"
#include "ui/grid/preview_window.hpp"
#include "ui/kit/application_theme.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("thekestrune"));
  QApplication::setDesktopFileName(QStringLiteral("thekestrune"));
  // What window titles fall back to, instead of the program's file name.
  QApplication::setApplicationDisplayName(kestrune::applicationWindowTitle());
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/thekestrune.svg")));
  // Closing the last window does not end the program by itself: the quit path decides.
  QApplication::setQuitOnLastWindowClosed(false);
  const bool smoke = QApplication::arguments().contains(QStringLiteral("--smoke"));
  // First of all, so that a termination signal at any later moment waits for the event loop.
  kestrune::TerminationSignals::install();

  // Before the model exists: a second instance must not touch the sessions, caches or card.
  // Started by the build this update replaces, which quits right after: wait for it to let go.
  const bool afterUpdate = QApplication::arguments().contains(
      QString::fromLatin1(kestrune::kRelaunchAfterUpdateArgument.data(),
                          static_cast<qsizetype>(kestrune::kRelaunchAfterUpdateArgument.size())));
  constexpr std::chrono::seconds kWaitForReplacedBuild{60};
  kestrune::SingleInstance instance(kestrune::SingleInstance::defaultFolder());
  if (instance.acquire(afterUpdate ? kWaitForReplacedBuild : std::chrono::seconds(0)) ==
      kestrune::SingleInstance::Outcome::another) {
    return 0;
  }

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
      .dismissQuestion = {},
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

  // Nobody may be there to answer at logout or shutdown: the work is put down resumably and
  // the checkpoint saved, without the question.
  kestrune::TerminationSignals terminationSignals;
  QObject::connect(&terminationSignals, &kestrune::TerminationSignals::received, &application,
                   [&quitController] { quitController.quitWithoutAsking(); });

  window.show();
  std::optional<std::string> smokeFailure;
  std::thread helpersCheck;
  if (smoke) {
    // Starts, shows the window, proves that the disk utility and the decode service answer from
    // where the program finds them, and leaves through the quit path.
    helpersCheck = std::thread([&window, &smokeFailure] {
      auto failure = kestrune::checkLiveHelpers();
      QMetaObject::invokeMethod(
          &window,
          [&window, &smokeFailure, failure = std::move(failure)] {
            smokeFailure = failure;
            QTimer::singleShot(500, &window, [&window] { window.close(); });
          },
          Qt::QueuedConnection);
    });
  }
  const int status = application.exec();
  if (helpersCheck.joinable()) helpersCheck.join();
  if (smokeFailure) {
    std::fprintf(stderr, "thekestrune: the smoke start failed: %s\n", smokeFailure->c_str());
    return 1;
  }
  return status;
}
