#pragma once
// The menu bar of the main window and its shortcuts. File: Quit (Ctrl+Q). Edit: Preferences
// (Ctrl+,). Results: four items that act on the focused results screen, all disabled without
// one and while the welcome tour shows. Window: Show The Kestrune. Help: the guide (F1), the
// welcome tour, the update items and About. Each item only opens a window, calls a hook or
// the results screen's published action.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>

#include "catalog/results_command_context.hpp"
#include "shell/update_changes.hpp"

class QAction;
class QMenuBar;
class QWidget;

namespace kestrune {

class KestruneUpdateWorkState;
class WelcomeTourPresenter;
class DiagnosticRecording;

class AppCommands : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void()> quit = {};
    std::function<void()> showSettings = {};
    std::function<void()> showHelp = {};
    std::function<void()> showAbout = {};
    std::function<void()> showUpdateSettings = {};
    std::function<void()> checkForUpdates = {};
    // Shows the main workflow window and brings it to the front.
    std::function<void()> presentWorkflow = {};
  };

  AppCommands(Hooks hooks, WelcomeTourPresenter& tour, KestruneUpdateWorkState& workState,
              std::shared_ptr<DiagnosticRecording> diagnostics, QObject* parent = nullptr);
  ~AppCommands() override;

  // A menu bar for a window, filled with the items; the bar belongs to the caller.
  QMenuBar* makeMenuBar(QWidget* parent);

  // The results screen that has focus publishes its commands here, and none when it loses it.
  void setResultsContext(std::optional<ResultsCommandContext> context);

  QAction* findPhotos() const { return findPhotos_; }
  QAction* clearFilters() const { return clearFilters_; }
  QAction* openSelection() const { return openSelection_; }
  QAction* exportReport() const { return exportReport_; }
  QAction* showWelcomeTour() const { return showWelcomeTour_; }
  QAction* help() const { return help_; }
  QAction* preferences() const { return preferences_; }
  QAction* quit() const { return quit_; }
  QAction* about() const { return about_; }
  QAction* checkForUpdates() const { return checkForUpdates_; }
  QAction* updateSettings() const { return updateSettings_; }
  QAction* showWorkflow() const { return showWorkflow_; }

 private:
  void refresh();
  void runResultsAction(std::function<void()> ResultsCommandContext::*action);

  Hooks hooks_;
  WelcomeTourPresenter& tour_;
  KestruneUpdateWorkState& workState_;
  std::shared_ptr<DiagnosticRecording> diagnostics_;
  std::optional<ResultsCommandContext> results_;
  std::unique_ptr<UpdateChangeHub::Subscription> workStateSubscription_;
  QAction* findPhotos_ = nullptr;
  QAction* clearFilters_ = nullptr;
  QAction* openSelection_ = nullptr;
  QAction* exportReport_ = nullptr;
  QAction* showWorkflow_ = nullptr;
  QAction* about_ = nullptr;
  QAction* updateSettings_ = nullptr;
  QAction* checkForUpdates_ = nullptr;
  QAction* help_ = nullptr;
  QAction* showWelcomeTour_ = nullptr;
  QAction* preferences_ = nullptr;
  QAction* quit_ = nullptr;
};

}  // namespace kestrune
