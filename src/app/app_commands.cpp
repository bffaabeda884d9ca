/*
 * Builds every menu action once, in the constructor: each is a QAction with a window-wide
 * shortcut, owned by this object, whose trigger calls a hook or a member of the published results
 * context. The four results items depend on two pieces of state, results_ (set by
 * setResultsContext) and the tour's presented flag. refresh recomputes which items are enabled
 * whenever the context, the tour or the update work state changes. runResultsAction checks the
 * same conditions again when an item is chosen. makeMenuBar can be called for several windows, and
 * all bars share these actions.
 */
#include "app/app_commands.hpp"

#include <QAction>
#include <QMenuBar>

#include "app/app_context.hpp"
#include "platform/l10n.hpp"
#include "shared/diagnostics.hpp"
#include "shell/kestrune_update_work_state.hpp"

namespace kestrune {

namespace {

QString localized(std::string_view english) { return QString::fromStdString(L10n::string(english)); }

// The action's parent is owner, so it is deleted along with AppCommands. An empty shortcut leaves
// the action without one. An empty run makes choosing the item do nothing, which covers hooks the
// caller left unset.
QAction* makeAction(QObject* owner, std::string_view title, const QKeySequence& shortcut, std::function<void()> run) {
  auto* action = new QAction(localized(title), owner);
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  // Window-wide: the shortcut works wherever the focus is in the main window.
  action->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(action, &QAction::triggered, owner, [run = std::move(run)] {
    if (run) run();
  });
  return action;
}

}  // namespace

AppCommands::AppCommands(Hooks hooks, WelcomeTourPresenter& tour, KestruneUpdateWorkState& workState,
                         std::shared_ptr<DiagnosticRecording> diagnostics, QObject* parent)
    : QObject(parent),
      hooks_(std::move(hooks)),
      tour_(tour),
      workState_(workState),
      diagnostics_(std::move(diagnostics)) {
  findPhotos_ = makeAction(this, "Find Photos", QKeySequence(Qt::CTRL | Qt::Key_F),
                           [this] { runResultsAction(&ResultsCommandContext::findPhotos); });
  clearFilters_ = makeAction(this, "Clear Filters", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F),
                             [this] { runResultsAction(&ResultsCommandContext::clearFilters); });
  openSelection_ = makeAction(this, "Open", QKeySequence(Qt::CTRL | Qt::Key_O),
                              [this] { runResultsAction(&ResultsCommandContext::openSelection); });
  exportReport_ = makeAction(this, "Export Scan Report…", QKeySequence(),
                             [this] { runResultsAction(&ResultsCommandContext::exportReport); });
  showWorkflow_ = makeAction(this, "Show The Kestrune", QKeySequence(), [this] {
    if (hooks_.presentWorkflow) hooks_.presentWorkflow();
  });
  about_ = makeAction(this, "About The Kestrune", QKeySequence(), [this] {
    if (diagnostics_)
      diagnostics_->record(DiagnosticRecord{.event = DiagnosticEvent::aboutOpened, .failure = {}, .count = {}});
    if (hooks_.showAbout) hooks_.showAbout();
  });
  // The hook is copied into the action here, so these items keep calling the hooks as they were
  // passed to the constructor.
  updateSettings_ = makeAction(this, "Update Settings…", QKeySequence(), hooks_.showUpdateSettings);
  checkForUpdates_ = makeAction(this, "Check for Updates…", QKeySequence(), hooks_.checkForUpdates);
  help_ = makeAction(this, "The Kestrune Help", QKeySequence(Qt::Key_F1), hooks_.showHelp);
  showWelcomeTour_ = makeAction(this, "Show Welcome Tour", QKeySequence(), [this] {
    // While installation is reserved the item is also disabled by refresh; this check covers a
    // trigger that arrives anyway.
    if (workState_.isInstallationReserved()) return;
    if (hooks_.presentWorkflow) hooks_.presentWorkflow();
    tour_.setPresented(true);
  });
  preferences_ = makeAction(this, "Preferences", QKeySequence(Qt::CTRL | Qt::Key_Comma), hooks_.showSettings);
  preferences_->setMenuRole(QAction::PreferencesRole);
  quit_ = makeAction(this, "Quit", QKeySequence(Qt::CTRL | Qt::Key_Q), hooks_.quit);
  quit_->setMenuRole(QAction::QuitRole);

  // Both subscriptions call refresh, so the enabled states follow the tour and the work state. The
  // call just after them sets the initial states before any change arrives.
  connect(&tour_, &WelcomeTourPresenter::presentedChanged, this, [this] { refresh(); });
  workStateSubscription_ = workState_.changes().subscribe([this](auto) { refresh(); });
  refresh();
}

AppCommands::~AppCommands() = default;

// Each call makes a new bar, but the actions are shared, so enabling or disabling an item shows in
// every bar.
QMenuBar* AppCommands::makeMenuBar(QWidget* parent) {
  auto* bar = new QMenuBar(parent);
  bar->setObjectName(QStringLiteral("app.menubar"));
  QMenu* file = bar->addMenu(localized("&File"));
  file->addAction(quit_);
  QMenu* edit = bar->addMenu(localized("&Edit"));
  edit->addAction(preferences_);
  QMenu* results = bar->addMenu(localized("&Results"));
  results->addActions({findPhotos_, clearFilters_, openSelection_, exportReport_});
  QMenu* window = bar->addMenu(localized("&Window"));
  window->addAction(showWorkflow_);
  QMenu* help = bar->addMenu(localized("&Help"));
  help->addActions({help_, showWelcomeTour_});
  help->addSeparator();
  help->addActions({updateSettings_, checkForUpdates_});
  help->addSeparator();
  help->addAction(about_);
  return bar;
}

void AppCommands::setResultsContext(std::optional<ResultsCommandContext> context) {
  results_ = std::move(context);
  refresh();
}

// The member pointer selects which of the context's callbacks to run.
void AppCommands::runResultsAction(std::function<void()> ResultsCommandContext::*action) {
  // Chosen after the context went or the tour came up: nothing happens.
  if (tour_.isPresented() || !results_) return;
  // The callback is copied before it runs, so it stays alive even if running it replaces results_
  // through setResultsContext.
  const auto run = (*results_).*action;
  if (run) run();
}

// For example, while the tour shows, all four results items are disabled even with a context. With
// a context whose canClearFilters is false, Find Photos is enabled and Clear Filters is not.
void AppCommands::refresh() {
  const bool usable = !tour_.isPresented() && results_.has_value();
  findPhotos_->setEnabled(usable);
  // results_ is dereferenced only when usable is true, because && stops at false.
  clearFilters_->setEnabled(usable && results_->canClearFilters);
  openSelection_->setEnabled(usable && results_->canOpenSelection);
  exportReport_->setEnabled(usable && results_->canExportReport);
  showWelcomeTour_->setEnabled(!workState_.isInstallationReserved());
}

}  // namespace kestrune
