/*
 * Builds the Settings window: a scrolling body of grouped controls above a divider and a footer
 * with a status message and a Reset Defaults button. rebuildContent deletes and recreates every
 * control, either as two columns of groups or, in the accessibility layout, as a page picker plus
 * the groups of one page. Control pointers are nulled before each rebuild, so refresh and
 * refreshStorage skip any control the current page lacks. User edits write straight to the
 * settings store. Store and model notifications come back through refresh and refreshStorage,
 * which set values with signals blocked so that showing a value never writes it again.
 */
#include "ui/windows/settings_view.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "model/app_model.hpp"
#include "model/kestrune_defaults.hpp"
#include "platform/l10n.hpp"
#include "shell/app_settings_store.hpp"
#include "shell/appearance_controller.hpp"
#include "ui/base/appearance_bridge.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/base/screen_fit.hpp"
#include "ui/base/themed_window_styler.hpp"
#include "ui/base/window_close_keys.hpp"
#include "ui/kit/appearance_picker.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/segmented_picker.hpp"
#include "ui/kit/surface_background.hpp"
#include "ui/kit/symbol_icons.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_checkbox.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/token_fill.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string localized(std::string_view english) { return L10n::string(english, L10n::Table::localizable); }
// Localizes an English key from the localizable table and converts it for Qt.
QString ui(std::string_view english) { return qs(localized(english)); }

// Shown in the footer whenever no local message is set.
constexpr char kDefaultFooter[] =
    "Defaults apply to the next new or saved scan. Clear Filters changes only the current results.";
constexpr char kResetMessage[] = "Defaults and Light appearance restored.";
// Spoken instead of the shorter visible reset message while that message is shown.
constexpr char kResetAccessibleText[] =
    "Restored shipped defaults and Light appearance. Cards, recovered photos, sessions, and caches were not changed.";

// A symbol drawn in one colour token; a picture only.
class SymbolView : public QWidget {
 public:
  SymbolView(std::string symbol, const ColorToken& tint, qreal size, int width, QWidget* parent)
      : QWidget(parent), symbol_(std::move(symbol)), tint_(tint), size_(size) {
    // The height is the ceiling of the symbol size, so 16.5 gives 17; the width is passed
    // separately.
    setFixedSize(width, static_cast<int>(std::ceil(size)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    const QPixmap pixmap = KitPainting::symbol(symbol_, size_, Theme::color(tint_, this), FontWeight::regular, ratio);
    const QSizeF shown(pixmap.width() / ratio, pixmap.height() / ratio);
    painter.drawPixmap(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), pixmap);
  }

 private:
  std::string symbol_;
  ColorToken tint_;
  qreal size_;
};

ThemedLabel* note(const QString& text, QWidget* parent) {
  // A secondary-colour, supporting-type label that wraps; used for notes, the footer and the
  // storage guidance.
  auto* label = new ThemedLabel(text, Theme::textSecondary, Theme::Typography::supporting(), parent);
  label->setWordWrap(true);
  return label;
}

// Title, at least 8 points of space, then the control.
QWidget* settingsRow(const char* title, QWidget* control, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new ThemedLabel(ui(title), Theme::textPrimary, Theme::Typography::control(), row));
  // Adds 8 minus the layout spacing, here a negative 4, so the gap after the title starts from 8
  // points rather than 12.
  layout->addSpacing(8 - layout->spacing());
  layout->addStretch(1);
  // The control may be built without a parent; it is reparented into the row before being laid
  // out.
  control->setParent(row);
  layout->addWidget(control);
  return row;
}

QVBoxLayout* stack(QWidget* host, int spacing) {
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace

// Maps each guidance case to its localized sentence; a value outside the enum yields an empty
// string.
std::string message(SettingsStorageGuidance guidance) {
  switch (guidance) {
    case SettingsStorageGuidance::chooseAnotherCard:
      return localized("Choose Another Card to return to the card picker before clearing storage.");
    case SettingsStorageGuidance::finishMediaWork:
      return localized("Finish current media work before clearing storage.");
    case SettingsStorageGuidance::noSavedSession:
      return localized("No saved session is available to clear. Cache cleanup is separate.");
  }
  return {};
}

// Checks run in priority order: away from the picker, maintenance unavailable, the model's own
// message, then no stored sessions. The first one that applies wins, and nullopt means nothing
// blocks clearing. For example, at the picker with maintenance available, no message and no
// sessions, the result is the no-saved-session text.
std::optional<std::string> storageGuidanceMessage(bool atPicker, bool maintenanceAvailable,
                                                  const std::optional<std::string>& maintenanceMessage,
                                                  bool hasStoredSessions) {
  if (!atPicker) return message(SettingsStorageGuidance::chooseAnotherCard);
  if (!maintenanceAvailable) return message(SettingsStorageGuidance::finishMediaWork);
  if (maintenanceMessage) return maintenanceMessage;
  if (!hasStoredSessions) return message(SettingsStorageGuidance::noSavedSession);
  return std::nullopt;
}

// The raw values are English keys, used both as identifiers and, through ui(), as picker titles.
// Any value outside the enum maps to "Results".
std::string_view SettingsView::rawValue(SettingsPage page) {
  switch (page) {
    case SettingsPage::results:
      return "Results";
    case SettingsPage::recovery:
      return "Recovery";
    case SettingsPage::storage:
      return "Storage";
    case SettingsPage::more:
      return "More";
  }
  return "Results";
}

// An exact, case-sensitive reverse lookup over the four pages; an unknown string gives nullopt.
std::optional<SettingsView::SettingsPage> SettingsView::pageFromRawValue(std::string_view raw) {
  for (const SettingsPage page :
       {SettingsPage::results, SettingsPage::recovery, SettingsPage::storage, SettingsPage::more}) {
    if (rawValue(page) == raw) return page;
  }
  return std::nullopt;
}

SettingsView::SettingsView(AppModel& model, ModelBridge& modelBridge, AppearanceBridge& appearance,
                           AppSettingsStore& settings, Actions actions, StorageCalls storage, QWidget* parent)
    : QWidget(parent),
      model_(model),
      settings_(settings),
      appearance_(appearance),
      actions_(std::move(actions)),
      storage_(std::move(storage)) {
  setObjectName(QStringLiteral("settings.window"));
  setWindowTitle(ui("Settings"));
  // The styler starts in the controller's current mode and is attached to the bridge so later mode
  // changes restyle the window.
  auto* styler = new ThemedWindowStyler(this, {appearance.controller().mode(), false, false, false});
  appearance.attach(styler);
  closeWindowFromKeyboard(*this, EscapeCloses::yes);

  auto* root = stack(this, 0);
  body_ = new QWidget(this);
  bodyLayout_ = stack(body_, 0);
  // The body gets stretch 1, so it takes all height the divider and footer leave. It scrolls only
  // when the window is too short for it.
  root->addWidget(scrollingWhereShort(this, body_), 1);
  root->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, this));

  auto* footer = new TokenFill(Theme::panel, this);
  auto* footerRow = new QHBoxLayout(footer);
  footerRow->setContentsMargins(20, 12, 20, 12);
  footerRow->setSpacing(12);
  footerMessage_ = note(QString(), footer);
  footerMessage_->setObjectName(QStringLiteral("settings.footer-message"));
  // Tab focus lets the message receive focus, which resetDefaults relies on to have it read.
  footerMessage_->setFocusPolicy(Qt::TabFocus);
  footerRow->addWidget(footerMessage_, 1);
  footerRow->addSpacing(12 - footerRow->spacing());
  auto* reset = new VeltraButton(ui("Reset Defaults"), SecondaryButtonStyle{VeltraControlSize::compact}, footer);
  reset->setObjectName(QStringLiteral("settings.reset-defaults"));
  connect(reset, &VeltraButton::clicked, this, [this] { resetDefaults(); });
  footerRow->addWidget(reset);
  root->addWidget(footer);

  // Content must exist before the size is fixed and before refresh fills the controls.
  rebuildContent();
  fixSizeWithinScreen(*this, kStandardSize);

  // A change to update-installation reservation only toggles the whole window. Every other model
  // property refreshes the storage rows.
  connect(&modelBridge, &ModelBridge::changed, this, [this](ModelProperty property) {
    switch (property) {
      case ModelProperty::isUpdateInstallationReserved:
        setEnabled(!model_.isUpdateInstallationReserved());
        break;
      default:
        refreshStorage();
        break;
    }
  });
  // The subscription is held as a member so it lasts as long as the view. Only defaults changes
  // trigger a full refresh.
  settingsSubscription_ = settings_.changes().subscribe([this](ShellProperty property) {
    if (property == ShellProperty::defaults) refresh();
  });
  // The initial enabled state and values are set here because the bridge and store report only
  // later changes.
  setEnabled(!model_.isUpdateInstallationReserved());
  refresh();
}

SettingsView::~SettingsView() = default;

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The storage status is asked for again each time the window is shown, when that callback was
  // supplied.
  if (storage_.refreshStorageStatus) storage_.refreshStorageStatus();
}

void SettingsView::setAccessibilityLayout(bool accessibility) {
  // An unchanged flag returns early, avoiding a needless rebuild.
  if (accessibility == accessibilityLayout_) return;
  accessibilityLayout_ = accessibility;
  // The order is resize, rebuild, then refresh, since the rebuilt controls start without values.
  fixSizeWithinScreen(*this, accessibility ? kAccessibilitySize : kStandardSize);
  rebuildContent();
  refresh();
}

void SettingsView::setAccessibilityPage(SettingsPage page) {
  // The page is stored even in the standard layout and is used the next time the accessibility
  // layout is turned on.
  accessibilityPage_ = page;
  if (accessibilityLayout_) {
    rebuildContent();
    refresh();
  }
}

void SettingsView::rebuildContent() {
  if (content_ != nullptr) {
    bodyLayout_->removeWidget(content_);
    content_->hide();
    // Out of the tree at once, so that nothing finds the old controls by name meanwhile.
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  // Every control pointer is cleared, and only the builders for the current layout set theirs
  // again. On the accessibility Results page, for instance, the storage pointers stay null and
  // refreshStorage returns early.
  sort_ = organize_ = nullptr;
  showOnlyIntact_ = useOriginalNames_ = revealDestination_ = skipDuplicates_ = nullptr;
  sessionsDetail_ = cacheDetail_ = storageGuidance_ = nullptr;
  clearSessions_ = clearCache_ = nullptr;
  storageProgress_ = nullptr;
  pagePicker_ = nullptr;

  content_ = new QWidget(body_);
  auto* padded = new QVBoxLayout(content_);
  padded->setContentsMargins(20, 20, 20, 20);
  padded->setSpacing(16);
  if (!accessibilityLayout_) {
    auto* columns = new QHBoxLayout();
    columns->setSpacing(16);
    auto* left = new QVBoxLayout();
    left->setSpacing(16);
    left->addWidget(group("results", "Results Defaults", resultsControls()));
    left->addWidget(group("recovery", "Recovery Defaults", recoveryControls()));
    left->addStretch(1);
    auto* right = new QVBoxLayout();
    right->setSpacing(16);
    right->addWidget(group("storage", "Sessions & Storage", storageControls()));
    right->addWidget(group("appearance", "Appearance", appearanceControls()));
    right->addWidget(group("help", "Help", helpControls()));
    right->addStretch(1);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    padded->addLayout(columns, 1);
  } else {
    std::vector<SegmentedPicker::Segment> segments;
    for (const SettingsPage page :
         {SettingsPage::results, SettingsPage::recovery, SettingsPage::storage, SettingsPage::more}) {
      // Each segment's value is the page enum as an int, which the picker's getter and setter
      // convert back.
      segments.push_back({QVariant(static_cast<int>(page)), ui(rawValue(page)), std::nullopt, std::nullopt});
    }
    pagePicker_ = new SegmentedPicker(
        ui("Settings"),
        SegmentedPicker::Binding{.get = [this] { return QVariant(static_cast<int>(accessibilityPage_)); },
                                 // Rebuilt after the click has finished: the picker belongs to what is rebuilt.
                                 .set =
                                     [this](const QVariant& value) {
                                       const auto page = static_cast<SettingsPage>(value.toInt());
                                       QTimer::singleShot(0, this, [this, page] { setAccessibilityPage(page); });
                                     }},
        std::move(segments), SegmentedPicker::Presentation::titleOnly, VeltraControlSize::compact, content_);
    pagePicker_->setObjectName(QStringLiteral("settings.page-picker"));
    padded->addWidget(pagePicker_, 0, Qt::AlignLeft);
    // Each accessibility page shows one group, except More, which carries both Appearance and
    // Help.
    switch (accessibilityPage_) {
      case SettingsPage::results:
        padded->addWidget(group("results", "Results Defaults", resultsControls()));
        break;
      case SettingsPage::recovery:
        padded->addWidget(group("recovery", "Recovery Defaults", recoveryControls()));
        break;
      case SettingsPage::storage:
        padded->addWidget(group("storage", "Sessions & Storage", storageControls()));
        break;
      case SettingsPage::more:
        padded->addWidget(group("appearance", "Appearance", appearanceControls()));
        padded->addWidget(group("help", "Help", helpControls()));
        break;
    }
    // The stretch keeps the groups at the top when the window is taller than they are.
    padded->addStretch(1);
  }
  bodyLayout_->addWidget(content_);
  content_->show();
}

QWidget* SettingsView::group(const char* id, const char* title, QWidget* content) {
  auto* card = new QWidget(content_);
  // The object name joins a fixed prefix and the id, for example "settings.group.storage".
  card->setObjectName(QStringLiteral("settings.group.") + QString::fromLatin1(id));
  themedCard(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  column->addWidget(new SectionLabel(ui(title), card));
  // Section content is built under content_ and moved into the card here; the card itself lives
  // under content_, so a rebuild deletes both.
  content->setParent(card);
  column->addWidget(content);
  return card;
}

ThemedCheckbox* SettingsView::preferenceCheckbox(const char* title, const char* identifier, QWidget* parent,
                                                 void (AppSettingsStore::*setter)(bool)) {
  auto* box = new ThemedCheckbox(ui(title), parent);
  box->setObjectName(QString::fromLatin1(identifier));
  // Published, then stored as a Boolean at once.
  // The store is named first: g++ 12's undefined-behaviour checks of a member-pointer call on a
  // member expression read the object's address from a register only its virtual branch sets.
  connect(box, &QAbstractButton::toggled, this, [this, setter](bool on) {
    AppSettingsStore& store = settings_;
    (store.*setter)(on);
  });
  return box;
}

QWidget* SettingsView::resultsControls() {
  auto* host = new QWidget(content_);
  auto* column = stack(host, 12);
  // Built without a parent; settingsRow reparents it into the row.
  sort_ = new QComboBox();
  sort_->setObjectName(QStringLiteral("settings.sort"));
  sort_->setAccessibleName(ui("Sort"));
  sort_->setFixedWidth(170);
  sort_->setToolTip(ui("Photos with the same sort value keep their discovery order."));
  // Item data holds the enum as an int, and refresh selects by that data, so the list order need
  // not match the enum.
  for (const KestruneResultsSort sort : allResultsSorts())
    sort_->addItem(qs(displayName(sort)), static_cast<int>(sort));
  // activated fires only for user choices, so programmatic selection in refresh never writes to
  // the store.
  connect(sort_, &QComboBox::activated, this, [this](int index) {
    settings_.setResultsSort(static_cast<KestruneResultsSort>(sort_->itemData(index).toInt()));
  });
  column->addWidget(settingsRow("Sort", sort_, host));
  showOnlyIntact_ =
      preferenceCheckbox("Looks intact only", "settings.show-only-intact", host, &AppSettingsStore::setShowOnlyIntact);
  column->addWidget(showOnlyIntact_);
  column->addWidget(note(ui("Verification runs after a scan pauses or finishes. Unknown and partial files stay hidden "
                            "when this is on."),
                         host));
  return host;
}

QWidget* SettingsView::recoveryControls() {
  auto* host = new QWidget(content_);
  auto* column = stack(host, 12);
  organize_ = new QComboBox();
  organize_->setObjectName(QStringLiteral("settings.organize"));
  organize_->setAccessibleName(ui("Organize into"));
  organize_->setFixedWidth(170);
  for (const KestruneRecoveryOrganization organization : allRecoveryOrganizations()) {
    organize_->addItem(qs(displayName(organization)), static_cast<int>(organization));
  }
  connect(organize_, &QComboBox::activated, this, [this](int index) {
    settings_.setRecoveryOrganization(static_cast<KestruneRecoveryOrganization>(organize_->itemData(index).toInt()));
  });
  column->addWidget(settingsRow("Organize into", organize_, host));
  useOriginalNames_ = preferenceCheckbox("Use original names when the card lists them", "settings.use-original-names",
                                         host, &AppSettingsStore::setUseOriginalNames);
  column->addWidget(useOriginalNames_);
  column->addWidget(note(ui("When off, recovered photos are named by capture date, or IMG_00001 style when the date is "
                            "unknown."),
                         host));
  revealDestination_ =
      preferenceCheckbox("Show destination in the file manager after recovery", "settings.reveal-destination", host,
                         &AppSettingsStore::setRevealDestinationAfterRecovery);
  column->addWidget(revealDestination_);
  skipDuplicates_ = preferenceCheckbox("Skip exact duplicate photos when recovering", "settings.skip-duplicates", host,
                                       &AppSettingsStore::setSkipExactDuplicates);
  column->addWidget(skipDuplicates_);
  column->addWidget(note(ui("The file manager opens only after a completed recovery that wrote at least one file, not "
                            "after cancellation."),
                         host));
  return host;
}

QWidget* SettingsView::storageRow(const char* title, ThemedLabel*& detail, const char* button, const char* symbol,
                                  const char* identifier, VeltraButton*& buttonOut, std::function<void()> action) {
  auto* row = new QWidget(content_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new SymbolView(symbol, Theme::accentText, 16, 18, row));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(new ThemedLabel(ui(title), Theme::textPrimary, Theme::Typography::control(), row));
  // The detail starts empty; refreshStorage fills it with the model's summary.
  detail = new ThemedLabel(QString(), Theme::textSecondary, KitPainting::systemFont(11.5, FontWeight::regular), row);
  detail->setWordWrap(true);
  texts->addWidget(detail);
  layout->addLayout(texts, 1);
  buttonOut = new VeltraButton(ui(button), SecondaryButtonStyle{VeltraControlSize::compact}, row);
  buttonOut->setObjectName(QString::fromLatin1(identifier));
  connect(buttonOut, &VeltraButton::clicked, this, std::move(action));
  layout->addWidget(buttonOut);
  return row;
}

QWidget* SettingsView::storageControls() {
  auto* host = new QWidget(content_);
  auto* column = stack(host, 12);
  QWidget* sessions = storageRow("Previous sessions", sessionsDetail_, "Clear Sessions", "clock.arrow.circlepath",
                                 "settings.clear-sessions", clearSessions_, [this] { requestClearSessions(); });
  sessionsDetail_->setObjectName(QStringLiteral("settings.sessions-detail"));
  // storageRow parents rows to content_; they are moved under this section's host.
  sessions->setParent(host);
  column->addWidget(sessions);
  column->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::hairline, host));
  QWidget* cache = storageRow("Preview cache", cacheDetail_, "Clear Cache", "photo.stack", "settings.clear-cache",
                              clearCache_, [this] { clearCache(); });
  cacheDetail_->setObjectName(QStringLiteral("settings.cache-detail"));
  cache->setParent(host);
  column->addWidget(cache);

  storageProgress_ = new QWidget(host);
  storageProgress_->setObjectName(QStringLiteral("settings.storage-progress"));
  auto* progressRow = new QHBoxLayout(storageProgress_);
  progressRow->setContentsMargins(0, 0, 0, 0);
  progressRow->setSpacing(8);
  auto* spinner = new QProgressBar(storageProgress_);
  // A range of 0 to 0 makes the bar an indeterminate busy indicator.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(48, 6);
  progressRow->addWidget(spinner);
  progressRow->addWidget(note(ui("Updating app-owned storage…"), storageProgress_), 1);
  column->addWidget(storageProgress_);

  // It starts empty; refreshStorage sets its text and shows it only when there is guidance.
  storageGuidance_ = note(QString(), host);
  storageGuidance_->setObjectName(QStringLiteral("settings.storage-guidance"));
  column->addWidget(storageGuidance_);
  return host;
}

QWidget* SettingsView::appearanceControls() {
  auto* host = new QWidget(content_);
  auto* column = stack(host, 8);
  // The picker is bound to the appearance controller and changes the mode directly, without going
  // through the settings store.
  auto* picker = new AppearancePicker(appearance_.controller(), SegmentedPicker::Presentation::iconAndTitle,
                                      QStringLiteral("settings.appearance"), host);
  column->addWidget(picker, 0, Qt::AlignLeft);
  column->addWidget(note(ui("The same appearance is used by the workflow, Settings, Help, and About windows."), host));
  return host;
}

QWidget* SettingsView::helpControls() {
  auto* host = new QWidget(content_);
  // One row: the system font draws these labels wider than the design's, and the right column
  // has no height to spare for a second one.
  auto* row = new QHBoxLayout(host);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const auto button = [host](const char* title, const char* identifier) {
    auto* made = new VeltraButton(ui(title), SecondaryButtonStyle{VeltraControlSize::compact}, host);
    made->setObjectName(QString::fromLatin1(identifier));
    return made;
  };
  VeltraButton* updates = button("Updates…", "settings.account-updates");
  connect(updates, &VeltraButton::clicked, this, [this] {
    // Each action is optional, and a missing callback makes the button do nothing.
    if (actions_.openUpdateSettings) actions_.openUpdateSettings();
  });
  VeltraButton* tour = button("Show Welcome Tour", "settings.welcome-tour");
  tour->setToolTip(ui("Open the Welcome Tour"));
  connect(tour, &VeltraButton::clicked, this, [this] {
    if (actions_.showWelcomeTour) actions_.showWelcomeTour();
  });
  VeltraButton* help = button("Get Help", "settings.get-help");
  connect(help, &VeltraButton::clicked, this, [this] {
    if (actions_.openHelp) actions_.openHelp();
  });
  row->addWidget(updates);
  row->addWidget(tour);
  row->addWidget(help);
  row->addStretch(1);
  return host;
}

void SettingsView::refresh() {
  const KestruneDefaults& defaults = settings_.defaults();
  if (sort_ != nullptr) {
    const QSignalBlocker block(sort_);
    // findData gives -1 when the stored value has no item, which leaves the combo with no
    // selection.
    sort_->setCurrentIndex(sort_->findData(static_cast<int>(defaults.resultsSort)));
  }
  if (organize_ != nullptr) {
    const QSignalBlocker block(organize_);
    organize_->setCurrentIndex(organize_->findData(static_cast<int>(defaults.recoveryOrganization)));
  }
  const auto show = [](ThemedCheckbox* box, bool value) {
    // A control absent from the current page is skipped.
    if (box == nullptr) return;
    const QSignalBlocker block(box);
    box->setChecked(value);
  };
  show(showOnlyIntact_, defaults.showOnlyIntact);
  show(useOriginalNames_, defaults.useOriginalNames);
  show(revealDestination_, defaults.revealDestinationAfterRecovery);
  show(skipDuplicates_, defaults.skipExactDuplicates);
  refreshStorage();
  refreshFooter();
}

void SettingsView::refreshStorage() {
  // clearSessions_ stands for the whole storage section, whose widgets are all built together in
  // storageControls.
  if (clearSessions_ == nullptr) return;
  const bool active = model_.isStorageMaintenanceActive();
  const bool available = model_.isStorageMaintenanceAvailable();
  sessionsDetail_->setText(qs(model_.sessionStorageSummary()));
  cacheDetail_->setText(qs(model_.previewCacheStorageSummary()));
  // Clear Sessions needs no active maintenance, stored sessions, availability and a callback.
  // Clear Cache needs the same except stored sessions.
  clearSessions_->setEnabled(!active && model_.hasStoredSessions() && available && storage_.clearPreviousSessions);
  clearCache_->setEnabled(!active && available && storage_.clearPreviewCaches);
  storageProgress_->setVisible(active);
  // While maintenance runs, the progress row shows and guidance is hidden.
  const auto guidance = active ? std::nullopt
                               : storageGuidanceMessage(model_.stage() == ResultsModelView::Stage::picker, available,
                                                        model_.storageMaintenanceMessage(), model_.hasStoredSessions());
  storageGuidance_->setText(guidance ? qs(*guidance) : QString());
  storageGuidance_->setVisible(guidance.has_value());
}

void SettingsView::refreshFooter() {
  footerMessage_->setText(localMessage_ ? qs(*localMessage_) : ui(kDefaultFooter));
  // Whenever a local message is set, the accessible name uses the longer reset text, even if the
  // visible text differs.
  footerMessage_->setAccessibleName(localMessage_ ? ui(kResetAccessibleText) : ui(kDefaultFooter));
}

void SettingsView::resetDefaults() {
  // Shipped defaults are stored and persisted, and the mode is set to Light, before the message is
  // set. Refresh then shows the new values and the message together.
  settings_.setDefaults(KestruneDefaults{});
  settings_.persistAll();
  appearance_.controller().setMode(ThemeMode::light);
  localMessage_ = localized(kResetMessage);
  refresh();
  // The message takes the keyboard focus on the next turn, so screen readers read it.
  QTimer::singleShot(0, footerMessage_, [label = footerMessage_] { label->setFocus(Qt::OtherFocusReason); });
}

void SettingsView::requestClearSessions() {
  const ConfirmationRequest request{
      .title = localized("Clear Previous Sessions?"),
      .message = localized("This removes saved scan catalogs and Continue Scan shortcuts. It does not modify a memory "
                           "card or delete recovered photos."),
      .confirmTitle = localized("Clear Previous Sessions"),
      .cancelTitle = localized("Cancel"),
      .destructive = true};
  const auto& confirm = PanelRunners::current().confirm;
  // A missing confirm runner counts as a cancel, so nothing is cleared.
  if (!confirm || !confirm(this, request)) return;
  // The reset message is dropped so the footer returns to its default text before clearing starts.
  localMessage_.reset();
  refreshFooter();
  if (storage_.clearPreviousSessions) storage_.clearPreviousSessions();
}

void SettingsView::clearCache() {
  // The cache is cleared without confirmation, unlike sessions.
  localMessage_.reset();
  refreshFooter();
  if (storage_.clearPreviewCaches) storage_.clearPreviewCaches();
}

}  // namespace kestrune
