/*
 * Shows the update preferences and status over the update coordinator and the work state. The
 * constructor builds the widgets once, subscribes to both change hubs and refreshes. From then on
 * refresh writes every control from the coordinator's current values, so the toggles and the check
 * button reflect the coordinator and not their own click state. Toggle clicks go to the
 * coordinator's engine and are followed by a refresh. Showing the window starts the coordinator
 * and rereads the version. The content is disabled while the work state reports an installation
 * reserved.
 */
#include "ui/windows/updates_settings_view.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "platform/l10n.hpp"
#include "shell/app_metadata.hpp"
#include "shell/app_update_coordinator.hpp"
#include "shell/kestrune_update_work_state.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/base/window_close_keys.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
// A localized string from the localizable table, converted for Qt.
QString ui(const char* english) { return qs(L10n::string(english, L10n::Table::localizable)); }

}  // namespace

std::optional<std::string> lastUpdateCheckText(const std::optional<std::chrono::system_clock::time_point>& date,
                                               const QLocale& locale) {
  // No date means never checked; refresh then hides the line.
  if (!date) return std::nullopt;
  // Converted to milliseconds since the epoch, then to local time, and formatted in the locale's
  // short date and time form.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
  return L10n::formatted("Last checked %@", L10n::Table::localizable,
                         {locale.toString(local, QLocale::ShortFormat).toStdString()});
}

UpdatesSettingsView::UpdatesSettingsView(AppearanceBridge& appearance, AppUpdateCoordinator& updates,
                                         KestruneUpdateWorkState& workState, QWidget* parent)
    : QWidget(parent), updates_(updates), workState_(workState) {
  setObjectName(QStringLiteral("account-updates.window"));
  setWindowTitle(ui("Update Settings"));
  auto* styler = new ThemedWindowStyler(this, {appearance.controller().mode(), false, false, false});
  appearance.attach(styler);
  build();
  fixSizeWithinScreen(*this, kStandardSize);
  closeWindowFromKeyboard(*this, EscapeCloses::yes);
  // Any coordinator change refreshes the window, but a work-state change does so only for
  // isInstallationReserved.
  updatesSubscription_ = updates_.changes().subscribe([this](UpdateProperty) { refresh(); });
  workStateSubscription_ = workState_.changes().subscribe([this](UpdateProperty property) {
    if (property == UpdateProperty::isInstallationReserved) refresh();
  });
  refresh();
}

UpdatesSettingsView::~UpdatesSettingsView() = default;

void UpdatesSettingsView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(this);
  outer->addWidget(scrollingWhereShort(this, content_));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  auto* header = new QHBoxLayout();
  auto* title = new ThemedLabel(ui("Updates"), Theme::textPrimary, Theme::font(20, FontWeight::bold, TextStyle::title2),
                                content_);
  title->setObjectName(QStringLiteral("account-updates.title"));
  title->setAccessibleDescription(ui("Heading"));
  // Baseline alignment keeps the large title and the small version text on one line of type.
  header->addWidget(title, 0, Qt::AlignBaseline);
  header->addStretch(1);
  version_ =
      new ThemedLabel(QString(), Theme::textSecondary, KitPainting::systemFont(12, FontWeight::regular), content_);
  version_->setObjectName(QStringLiteral("account-updates.version"));
  header->addWidget(version_, 0, Qt::AlignBaseline);
  column->addLayout(header);

  auto* card = new QWidget(content_);
  card->setObjectName(QStringLiteral("account-updates.card"));
  themedCard(card);
  auto* cardColumn = new QVBoxLayout(card);
  cardColumn->setContentsMargins(16, 16, 16, 16);
  cardColumn->setSpacing(12);
  cardColumn->addWidget(new SectionLabel(ui("Updates"), card));
  automaticChecks_ = new ThemedCheckbox(ui("Check for updates automatically"), card);
  automaticChecks_->setObjectName(QStringLiteral("account-updates.automatic-checks"));
  // clicked fires only for user clicks, not for the setChecked calls in refresh.
  connect(automaticChecks_, &QAbstractButton::clicked, this, [this](bool checked) { setAutomaticChecks(checked); });
  cardColumn->addWidget(automaticChecks_);
  automaticInstallation_ = new ThemedCheckbox(ui("Download and install updates when idle"), card);
  automaticInstallation_->setObjectName(QStringLiteral("account-updates.automatic-installation"));
  connect(automaticInstallation_, &QAbstractButton::clicked, this,
          [this](bool checked) { setAutomaticInstallation(checked); });
  cardColumn->addWidget(automaticInstallation_);
  auto* note = new ThemedLabel(ui("Updates wait for active work, previews, and open dialogs to finish."),
                               Theme::textSecondary, Theme::Typography::supporting(), card);
  note->setObjectName(QStringLiteral("account-updates.note"));
  note->setWordWrap(true);
  cardColumn->addWidget(note);
  column->addWidget(card);

  // The stretch pushes the status row and the check button to the bottom of the window.
  column->addStretch(1);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(12);
  auto* statusColumn = new QVBoxLayout();
  statusColumn->setSpacing(2);
  status_ = new ThemedLabel(QString(), Theme::textSecondary, Theme::Typography::supporting(), content_);
  status_->setObjectName(QStringLiteral("account-updates.status"));
  status_->setWordWrap(true);
  statusColumn->addWidget(status_);
  lastCheck_ = new ThemedLabel(QString(), Theme::textSecondary, Theme::Typography::supporting(), content_);
  lastCheck_->setObjectName(QStringLiteral("account-updates.last-check"));
  statusColumn->addWidget(lastCheck_);
  // The status column takes the spare width; the button keeps its own size.
  bottom->addLayout(statusColumn, 1);
  check_ = new VeltraButton(ui("Check for Updates…"), SecondaryButtonStyle{VeltraControlSize::compact}, content_);
  check_->setObjectName(QStringLiteral("account-updates.check-for-updates"));
  connect(check_, &VeltraButton::clicked, this, [this] { updates_.checkForUpdates(); });
  bottom->addWidget(check_, 0, Qt::AlignVCenter);
  column->addLayout(bottom);
}

void UpdatesSettingsView::setAutomaticChecks(bool value) {
  // Without an engine nothing changes, but the refresh still returns the clicked checkbox to the
  // coordinator's value.
  if (const auto& engine = updates_.controller()) {
    engine->setAutomaticallyChecksForUpdates(value);
    // Installing by itself is only ever on together with checking by itself.
    if (!value) engine->setAutomaticallyDownloadsUpdates(false);
  }
  refresh();
}

void UpdatesSettingsView::setAutomaticInstallation(bool value) {
  if (const auto& engine = updates_.controller()) {
    // Turning installation on while automatic checks are off stores false, and the refresh below
    // unticks the box again.
    engine->setAutomaticallyDownloadsUpdates(value && updates_.automaticChecks());
  }
  refresh();
}

void UpdatesSettingsView::refresh() {
  // The toggles show the coordinator's mirrors; a click changes them only through the engine.
  {
    // The blockers last only for this block, so only the two setChecked calls are silenced.
    const QSignalBlocker blockChecks(automaticChecks_);
    const QSignalBlocker blockInstallation(automaticInstallation_);
    automaticChecks_->setChecked(updates_.automaticChecks());
    automaticInstallation_->setChecked(updates_.automaticInstallation());
  }
  automaticChecks_->setEnabled(updates_.isConfigured());
  // Installation is offered only while the coordinator is configured and automatic checks are on.
  automaticInstallation_->setEnabled(updates_.isConfigured() && updates_.automaticChecks());
  status_->setText(qs(updates_.status()));
  const auto lastCheck = lastUpdateCheckText(updates_.lastCheckDate());
  lastCheck_->setText(lastCheck ? qs(*lastCheck) : QString());
  lastCheck_->setVisible(lastCheck.has_value());
  // Checking is disabled while the coordinator is busy or says it cannot check.
  check_->setEnabled(!updates_.isBusy() && updates_.canCheckForUpdates());
  // Disabling content_ greys out everything in the scrolled area, the check button included.
  content_->setEnabled(!workState_.isInstallationReserved());
}

void UpdatesSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The version line is read afresh whenever the window comes on screen.
  version_->setText(qs(AppMetadata::current().versionAndBuild()));
  // Starts the coordinator each time the window is shown, then refreshes to pick up its state.
  updates_.start();
  refresh();
}

void UpdatesSettingsView::setAccessibilityLayout(bool accessibility) {
  accessibilityLayout_ = accessibility;
  // Only the window size follows this flag; the content stays the same.
  fixSizeWithinScreen(*this, accessibility ? kAccessibilitySize : kStandardSize);
}

}  // namespace kestrune
