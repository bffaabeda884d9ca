/*
 * Builds the source-picker screen. On the left is a rail that lists memory cards and then
 * file-backed sources. In the middle is a scrollable workspace with the selected source's detail
 * pane, its action buttons and its notice banners. Along the bottom is a bar with a caption and
 * the scan button. Everything shown is derived from the model: `onModelChanged` maps each changed
 * `ModelProperty` to the rebuild or update steps that read it, and the constructor runs those
 * steps once. Rebuilds discard old widgets with `deleteLater` and then put the keyboard focus back
 * where a screen reader can follow it. Folder and file panels run through `runPanel`, which tells
 * the model that a picker is up and records diagnostics.
 */
#include "ui/sources/disk_picker_view.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <variant>

#include "catalog/byte_count_text.hpp"
#include "platform/l10n.hpp"
#include "shared/diagnostics.hpp"
#include "ui/base/file_source_open_panel.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/panel_runners.hpp"
#include "ui/base/recovery_destination_picker.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/picker_wrap_layout.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/section_label.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"
#include "ui/sources/disk_rail_row.hpp"
#include "ui/sources/picker_notice_banner.hpp"
#include "ui/sources/saved_scan_panel.hpp"
#include "ui/sources/source_detail_pane.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString localized(std::string_view english) { return q(L10n::string(english)); }

// A region filled with a theme colour, with an optional separator along its top edge.
class FilledRegion : public QWidget {
 public:
  // The colour token is kept and resolved against this widget at every paint, so a theme change
  // shows on the next repaint.
  FilledRegion(const ColorToken& fill, bool topSeparator, QWidget* parent)
      : QWidget(parent), fill_(fill), topSeparator_(topSeparator) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(fill_, this));
    // A one-pixel line across the full width at the top edge.
    if (topSeparator_) painter.fillRect(QRect(0, 0, width(), 1), Theme::color(Theme::separator, this));
  }

 private:
  ColorToken fill_;
  bool topSeparator_;
};

// A scroll area that shows its content on whatever is behind it.
QScrollArea* clearScrollArea(QWidget* parent) {
  // `widgetResizable` makes the content follow the viewport's width, and with horizontal scrolling
  // off the content wraps to that width. The background fill is turned off on both the area and
  // its viewport.
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  area->setAutoFillBackground(false);
  // Only the controls on it take the keyboard, which scrolls them into view; a nameless stop
  // before them would say nothing to a screen reader.
  area->setFocusPolicy(Qt::NoFocus);
  return area;
}

// The scroll area fills its content widget; here the region behind shows through instead.
void setClearWidget(QScrollArea* area, QWidget* content) {
  area->setWidget(content);
  // This must come after `setWidget`, because that call turns the content's fill back on.
  content->setAutoFillBackground(false);
}

QWidget* clearWidget(QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setAutoFillBackground(false);
  return widget;
}

// Title and tooltip are looked up in the localisation table. The identifier becomes the object
// name, which is how the button is found by name.
VeltraButton* actionButton(std::string_view title, const char* symbol, std::string_view tip, const char* identifier,
                           QWidget* parent) {
  auto* button = new VeltraButton(localized(title), SecondaryButtonStyle{VeltraControlSize::compact}, parent);
  button->setSymbol(symbol);
  button->setToolTip(localized(tip));
  button->setObjectName(QString::fromLatin1(identifier));
  return button;
}

// Removes and discards every item of a layout; widgets go later, as one of them may be the
// button whose click is being handled.
void clearLayout(QLayout* layout) {
  // Taking item 0 until none is left empties the layout from the front. A nested layout is emptied
  // first, and then its item is deleted. Each widget is hidden at once, so it disappears from the
  // screen even though its deletion waits for the event loop.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    delete item;
  }
}

// A plain card has no file source and gives false, as does any file source whose kind is not
// `ProtectiveCopy`.
bool isProtectiveCopy(const RemovableDisk& disk) {
  return disk.fileSource && std::holds_alternative<FileSourceDescriptor::ProtectiveCopy>(disk.fileSource->kind);
}

}  // namespace

std::string pickerLastScannedText(const std::optional<AppModel::Date>& lastScanStarted) {
  // With no recorded scan start, the text is the localised "Never" rather than a date.
  if (!lastScanStarted) return L10n::string("Never");
  return abbreviatedDateTimeText(*lastScanStarted);
}

// The checks run in order of precedence. For example, while storage maintenance is active the
// maintenance message shows even when a file-backed source is selected; with no source at all, the
// selection state is never looked at.
std::string pickerFooterCaption(const PickerFooterState& state) {
  if (state.isStorageMaintenanceActive) {
    return L10n::string("Finishing app-storage maintenance before another scan can begin…");
  }
  if (!state.anySources) return L10n::string("Connect a memory card or reader, then choose Refresh.");
  if (!state.anySelected) return L10n::string("Select a memory card to enable scanning.");
  if (state.selectedIsFileBacked) {
    return L10n::string("Scanning a copy or disk image needs no administrator password. It is only read.");
  }
  return L10n::string("You'll be asked to authenticate to read the card.");
}

std::string pickerCardCountText(std::int64_t cards) {
  // Only exactly 1 takes the singular, so 0 reads "0 cards detected".
  return L10n::formatted(cards == 1 ? "%lld card detected" : "%lld cards detected", L10n::Table::localizable, {cards});
}

std::string pickerExportingText(double fraction) {
  // Not-a-number counts as 0, and the value is clamped and then truncated. For example, 0.999
  // reads "Exporting 99%" and only 1.0 reads 100%; the doubled percent sign prints one literal
  // sign.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return L10n::formatted("Exporting %lld%%", L10n::Table::localizable,
                         {static_cast<std::int64_t>(std::trunc(clamped * 100))});
}

// The screen is a vertical stack: a main row (rail, vertical divider, workspace) and below it the
// action bar. After building, the view subscribes to the bridge and fills every part once.
DiskPickerView::DiskPickerView(ModelBridge& bridge, PickerModelCalls calls, QWidget* parent)
    : QWidget(parent), bridge_(bridge), calls_(std::move(calls)) {
  setObjectName(QStringLiteral("stage.picker"));
  auto* screen = new QVBoxLayout(this);
  screen->setContentsMargins(0, 0, 0, 0);
  screen->setSpacing(0);

  auto* mainRow = new QHBoxLayout;
  mainRow->setContentsMargins(0, 0, 0, 0);
  mainRow->setSpacing(0);
  // Stretch 1 gives the main row all the height beyond the action bar's own.
  screen->addLayout(mainRow, 1);

  // ---- Rail ----
  auto* rail = new FilledRegion(Theme::panel, false, this);
  rail->setObjectName(QStringLiteral("workflow.picker.rail"));
  // The width is fixed here; `setLargeText` switches it between the two rail widths.
  rail->setFixedWidth(kRailWidth);
  rail_ = rail;
  auto* railColumn = new QVBoxLayout(rail);
  railColumn->setContentsMargins(0, 0, 0, 0);
  railColumn->setSpacing(0);

  auto* headerRow = new QHBoxLayout;
  headerRow->setContentsMargins(14, 14, 14, 8);
  headerRow->setSpacing(8);
  headerRow->addWidget(new SectionLabel(localized("Memory cards"), rail));
  headerRow->addStretch(1);
  auto* refresh = new VeltraButton(QString(), GhostButtonStyle{VeltraControlSize::compact, true}, rail);
  refresh->setSymbol("arrow.clockwise");
  refresh->setAccessibleName(localized("Refresh"));
  refresh->setToolTip(localized("Refresh"));
  refresh->setObjectName(QStringLiteral("workflow.picker.refresh"));
  // Refresh only asks the model. The new list arrives as a `disks` change, which rebuilds the
  // rail.
  connect(refresh, &QAbstractButton::clicked, this, [this] { model().refreshDisks(); });
  headerRow->addWidget(refresh);
  railColumn->addLayout(headerRow);

  auto* listArea = clearScrollArea(rail);
  railListArea_ = listArea;
  listArea->setObjectName(QStringLiteral("workflow.disk-list"));
  // `railList_` holds the rows, and the member `railColumn_` is its layout, the one `rebuildRail`
  // empties and refills. This is separate from the local `railColumn`, which lays out the whole
  // rail.
  railList_ = clearWidget(listArea);
  railColumn_ = new QVBoxLayout(railList_);
  railColumn_->setContentsMargins(12, 4, 12, 4);
  railColumn_->setSpacing(2);
  setClearWidget(listArea, railList_);
  // The list takes the spare height, which keeps the divider and status block at the bottom of the
  // rail.
  railColumn->addWidget(listArea, 1);
  railColumn->addWidget(new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, rail));

  auto* status = clearWidget(rail);
  status->setObjectName(QStringLiteral("workflow.picker.status"));
  auto* statusColumn = new QVBoxLayout(status);
  statusColumn->setContentsMargins(14, 14, 14, 14);
  statusColumn->setSpacing(4);
  auto* readOnly =
      new ThemedLabel(localized("Card stays read-only"), Theme::textSecondary, Theme::Typography::supporting(), status);
  cardCount_ =
      new ThemedLabel(QString(), Theme::textSecondary, KitPainting::systemFont(11.5, FontWeight::regular), status);
  cardCount_->setObjectName(QStringLiteral("workflow.picker.card-count"));
  lastScanned_ =
      new ThemedLabel(QString(), Theme::textSecondary, KitPainting::systemFont(11.5, FontWeight::regular), status);
  lastScanned_->setObjectName(QStringLiteral("workflow.picker.last-scanned"));
  for (ThemedLabel* label : {readOnly, cardCount_, lastScanned_}) {
    // Plain text stops disk names and translations from being read as rich text. Word wrap lets
    // long text break inside the fixed-width rail.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    statusColumn->addWidget(label);
  }
  railColumn->addWidget(status);
  mainRow->addWidget(rail);
  mainRow->addWidget(new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator, this));

  // ---- Workspace ----
  auto* workspace = clearScrollArea(this);
  workspace->setObjectName(QStringLiteral("workflow.picker.workspace"));
  // Unlike the rail, the workspace can scroll sideways when its content needs more width than the
  // window leaves it.
  workspace->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* frame = clearWidget(workspace);
  auto* frameRow = new QHBoxLayout(frame);
  frameRow->setContentsMargins(0, 0, 0, 0);
  workspaceContent_ = clearWidget(frame);
  workspaceContent_->setMaximumWidth(kWorkspaceMaxWidth);
  workspaceColumn_ = new QVBoxLayout(workspaceContent_);
  workspaceColumn_->setContentsMargins(24, 24, 24, 24);
  workspaceColumn_->setSpacing(12);
  // As wide as the room allows up to its limit, from the leading edge.
  workspaceContent_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  frameRow->addWidget(workspaceContent_, 1);
  // The trailing stretch takes whatever width is left beyond the content's maximum.
  frameRow->addStretch(0);
  setClearWidget(workspace, frame);

  actions_ = clearWidget(workspaceContent_);
  actions_->setObjectName(QStringLiteral("workflow.picker.source-actions"));
  // The layout is not kept in a member; `rebuildActions` and `addSelectedSourceActions` reach it
  // through `actions_->layout()`.
  new PickerWrapLayout(8, actions_);
  auto* notices = clearWidget(workspaceContent_);
  notices->setObjectName(QStringLiteral("workflow.picker.notices"));
  noticeColumn_ = new QVBoxLayout(notices);
  noticeColumn_->setContentsMargins(0, 0, 0, 0);
  noticeColumn_->setSpacing(8);
  // `rebuildWorkspace` later inserts the detail pane at index 0, above these. The final stretch
  // keeps everything at the top.
  workspaceColumn_->addWidget(actions_);
  workspaceColumn_->addWidget(notices);
  workspaceColumn_->addStretch(1);
  mainRow->addWidget(workspace, 1);

  // ---- Action bar ----
  auto* bar = new FilledRegion(Theme::panel, true, this);
  bar->setObjectName(QStringLiteral("workflow.picker.action-bar"));
  bar->setMinimumHeight(60);
  actionBarRow_ = new QHBoxLayout(bar);
  actionBarRow_->setContentsMargins(16, 8, 16, 8);
  actionBarRow_->setSpacing(16);
  caption_ = new ElidingLabel(QString(), Theme::textSecondary, Theme::Typography::supporting(), 2, Qt::ElideRight, bar);
  caption_->setObjectName(QStringLiteral("workflow.picker.caption"));
  caption_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // A minimum width of 0 lets the caption shrink and elide instead of pushing the scan button out
  // of the bar.
  caption_->setMinimumWidth(0);
  actionBarRow_->addWidget(caption_, 1, Qt::AlignVCenter);
  scanButton_ = new VeltraButton(localized("Scan for Photos"), PrimaryButtonStyle{VeltraControlSize::main}, bar);
  scanButton_->setSymbol("magnifyingglass");
  scanButton_->setObjectName(QStringLiteral("workflow.picker.scan"));
  // The button goes through `startScan`, which asks for confirmation before replacing a saved
  // scan.
  connect(scanButton_, &QAbstractButton::clicked, this, &DiskPickerView::startScan);
  actionBarRow_->addWidget(scanButton_, 0, Qt::AlignVCenter);
  screen->addWidget(bar);
  // Return starts a scan from anywhere in the window, but never a scan that replaces a saved one.
  returnShortcut_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
  // Return and keypad Enter are separate keys, so each needs its own shortcut.
  enterShortcut_ = new QShortcut(QKeySequence(Qt::Key_Enter), this);
  for (QShortcut* shortcut : {returnShortcut_, enterShortcut_}) {
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      // The conditions are checked again on activation, even though `updateScanBar` also disables
      // the shortcuts.
      if (scanEnabled() && !model().resumableSummary()) model().startScan();
    });
  }

  connect(&bridge_, &ModelBridge::changed, this, &DiskPickerView::onModelChanged);
  // Seeding the last error before anything is built means an error already present at construction
  // is not treated as new, so it does not take the focus.
  lastErrorMessage_ = model().errorMessage();
  rebuildRail();
  updateStatus();
  // `rebuildWorkspace` also rebuilds the actions and, through them, the notices. No separate
  // notice build is needed here.
  rebuildWorkspace();
  updateScanBar();
}

AppModel& DiskPickerView::model() const { return bridge_.model(); }

void DiskPickerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Only the background is painted here; the rail and the action bar paint their own regions over
  // it.
  painter.fillRect(rect(), Theme::color(Theme::background, this));
}

void DiskPickerView::onModelChanged(ModelProperty property) {
  switch (property) {
    case ModelProperty::disks:
    case ModelProperty::selectedDiskID:
      // A new list or selection changes the rows, the card count, the detail pane, the actions and
      // the caption, so all of them are redone.
      rebuildRail();
      updateStatus();
      rebuildWorkspace();
      updateScanBar();
      break;
    case ModelProperty::errorMessage:
      // The banner must be rebuilt first: `errorMessageChanged` moves the focus to the
      // `errorText_` that this rebuild sets.
      rebuildNotices();
      errorMessageChanged();
      break;
    case ModelProperty::protectiveCopySuggestion:
    case ModelProperty::pickerNotice:
    case ModelProperty::resumableSummary:
      rebuildNotices();
      updateScanBar();
      break;
    case ModelProperty::lastScanStarted:
      updateStatus();
      break;
    case ModelProperty::imageExportFraction:
      // While the export row exists, only its text and bar are updated, so no widgets are
      // recreated on every progress tick. When they are gone, for example at the first tick after
      // an export starts, the whole row is rebuilt instead.
      if (exportText_ && exportBar_) {
        exportText_->setText(q(pickerExportingText(model().imageExportFraction())));
        static_cast<VeltraProgressBar*>(exportBar_.data())->setValue(model().imageExportFraction());
      } else {
        rebuildActions();
      }
      break;
    case ModelProperty::stage:
    case ModelProperty::isCopying:
    case ModelProperty::isExportingImage:
    case ModelProperty::isStorageMaintenanceActive:
    case ModelProperty::isUpdateInstallationReserved:
    case ModelProperty::isScanning:
    case ModelProperty::isRecovering:
    case ModelProperty::isRefreshingPreviews:
    case ModelProperty::isExportingReport:
      // Each of these affects which action buttons are enabled or shown, and whether scanning is
      // allowed.
      rebuildActions();
      updateScanBar();
      break;
    default:
      break;
  }
}

void DiskPickerView::setLargeText(bool largeText) {
  // Same value, no work.
  if (largeText == largeText_) return;
  largeText_ = largeText;
  rail_->setFixedWidth(largeText_ ? kLargeTextRailWidth : kRailWidth);
  caption_->setMaxLines(largeText_ ? 4 : 2);
  // Rail rows and the detail pane take `largeText_` when they are built, so both are rebuilt. The
  // status block and the scan bar do not read it.
  rebuildRail();
  rebuildWorkspace();
}

void DiskPickerView::rebuildRail() {
  // The window's focus widget, not the application's: the keyboard placed before the window is
  // active (its first appearance) stays in the rail too.
  QWidget* focused = window()->focusWidget();
  // Focus counts only when it was inside the list. Only a focused row gives a disk to return to;
  // the empty message or the list itself gives none.
  const bool hadFocus = focused != nullptr && railList_->isAncestorOf(focused);
  std::optional<std::string> focusedDisk;
  if (auto* row = qobject_cast<PickerRailRow*>(focused); row != nullptr && hadFocus) focusedDisk = row->diskID();
  clearLayout(railColumn_);
  // The placeholder goes with the cleared layout, so the pointer is dropped with it.
  emptyRail_ = nullptr;
  const auto& selected = model().selectedDiskID();
  // The keyboard on the selected row follows the selection when the model moves it (a source
  // just opened is selected): it goes with the new row instead of staying with the old.
  if (focusedDisk && focusedDisk == railSelection_ && selected) focusedDisk = selected;
  // Remembered for the next rebuild's comparison. For example, if focus sat on row A, which was
  // selected, and the model now selects B, the focus goes to B; focus on an unselected row C stays
  // with C.
  railSelection_ = selected;
  const auto& disks = model().disks();
  auto addRow = [&](const RemovableDisk& disk) {
    const bool isSelected = selected.has_value() && *selected == disk.id;
    auto* row = new PickerRailRow(disk, isSelected, largeText_, railList_);
    const std::string id = disk.id;
    // The id is copied into the lambda because `disk` belongs to the model's list, which may
    // change later.
    connect(row, &QAbstractButton::clicked, this, [this, id] { model().setSelectedDiskID(id); });
    railColumn_->addWidget(row);
    // Shown now rather than on the layout's next turn, so that it can take the keyboard at once.
    row->show();
  };

  bool anyCard = false;
  for (const RemovableDisk& disk : disks) {
    // The first pass lists only cards; file-backed sources follow later under their own heading.
    if (disk.fileSource) continue;
    anyCard = true;
    addRow(disk);
  }
  // The placeholder appears whenever no card is present, even if file-backed sources are listed
  // below it.
  if (!anyCard) {
    auto* empty = clearWidget(railList_);
    emptyRail_ = empty;
    empty->setObjectName(QStringLiteral("workflow.picker.empty-rail"));
    auto* column = new QVBoxLayout(empty);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);
    auto* title = new ThemedLabel(localized("No memory cards found"), Theme::textPrimary,
                                  Theme::font(13, FontWeight::semibold, TextStyle::body), empty);
    auto* hint =
        new ThemedLabel(localized("Insert an SD card or connect a card reader, then click Refresh to detect devices."),
                        Theme::textSecondary, Theme::Typography::supporting(), empty);
    for (ThemedLabel* label : {title, hint}) {
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      column->addWidget(label);
    }
    // Joining title and hint lets a screen reader read both when this widget holds the focus.
    empty->setAccessibleName(title->text() + QStringLiteral(" ") + hint->text());
    railColumn_->addWidget(empty);
    empty->show();
  }
  const bool anyFileSource =
      std::any_of(disks.begin(), disks.end(), [](const RemovableDisk& disk) { return disk.fileSource.has_value(); });
  if (anyFileSource) {
    auto* section = new QHBoxLayout;
    section->setContentsMargins(8, 16, 8, 4);
    auto* label = new SectionLabel(localized("Images and copies"), railList_);
    label->setObjectName(QStringLiteral("workflow.picker.file-sources"));
    section->addWidget(label);
    railColumn_->addLayout(section);
    for (const RemovableDisk& disk : disks) {
      if (disk.fileSource) addRow(disk);
    }
  }
  // The stretch keeps the rows at the top of the list.
  railColumn_->addStretch(1);
  // The rows are new: the keyboard stays with the same source, else goes where the list starts.
  if (hadFocus) focusRail(focusedDisk);
  // The chosen source shows in the list, also one just added below what the list shows; once
  // the new rows are laid out.
  QTimer::singleShot(0, railList_, [this] {
    for (auto* row : railList_->findChildren<PickerRailRow*>()) {
      // Rows from before the rebuild are still children until `deleteLater` runs, but
      // `clearLayout` hid them. The hidden check skips them, so only a current row is scrolled to.
      if (row->isSelected() && !row->isHidden()) railListArea_->ensureWidgetVisible(row, 0, 0);
    }
  });
}

void DiskPickerView::focusSourceList() { focusRail(std::nullopt); }

// Only widgets that are rail rows are candidates. The section heading's layout, the stretch and
// the placeholder do not cast to a row and are skipped.
void DiskPickerView::focusRail(const std::optional<std::string>& diskID) {
  PickerRailRow* same = nullptr;
  PickerRailRow* selected = nullptr;
  PickerRailRow* first = nullptr;
  for (int at = 0; at < railColumn_->count(); ++at) {
    auto* row = qobject_cast<PickerRailRow*>(railColumn_->itemAt(at)->widget());
    if (row == nullptr) continue;
    if (first == nullptr) first = row;
    if (selected == nullptr && row->isSelected()) selected = row;
    if (same == nullptr && diskID && row->diskID() == *diskID) same = row;
  }
  // With no source listed, the message that says so holds the keyboard (a screen reader reads
  // it) until the first card arrives, whose row then takes it.
  QWidget* target = same != nullptr ? same : selected != nullptr ? selected : first;
  if (target == nullptr) target = emptyRail_ != nullptr ? emptyRail_ : railList_;
  target->setFocus(Qt::OtherFocusReason);
}

void DiskPickerView::updateStatus() {
  // Only real cards are counted; file-backed sources in the same list are not.
  cardCount_->setText(q(pickerCardCountText(static_cast<std::int64_t>(model().realCards().size()))));
  lastScanned_->setText(q(L10n::formatted("Last scanned: %@", L10n::Table::localizable,
                                          {pickerLastScannedText(model().lastScanStarted())})));
}

void DiskPickerView::rebuildWorkspace() {
  if (detail_) {
    // The old pane leaves the layout and the screen at once and is deleted later, as in
    // `clearLayout`.
    workspaceColumn_->removeWidget(detail_);
    detail_->hide();
    detail_->deleteLater();
  }
  if (const auto disk = model().selectedDisk()) {
    // With no selection, the panel is told whether any source exists at all.
    detail_ = new SourceDetailPane(*disk, largeText_, workspaceContent_);
  } else {
    detail_ = new NoSelectionPanel(!model().disks().empty(), workspaceContent_);
  }
  // Index 0 puts the pane above the actions and notices.
  workspaceColumn_->insertWidget(0, detail_);
  rebuildActions();
}

void DiskPickerView::rebuildActions() {
  QLayout* row = actions_->layout();
  clearLayout(row);
  // The old export widgets still exist until their deferred deletion. Clearing the pointers stops
  // a fraction update from writing into a row that is about to disappear.
  exportText_.clear();
  exportBar_.clear();

  auto* makeCopy = actionButton("Make Protective Copy…", "shippingbox",
                                "Copy the selected card once to a different drive, then scan the copy. Nothing is "
                                "written to the card.",
                                "workflow.picker.make-copy", actions_);
  // These two buttons are always present. Only their enabled state follows the calls and the
  // model.
  makeCopy->setEnabled(calls_.mayMakeProtectiveCopy());
  connect(makeCopy, &QAbstractButton::clicked, this, &DiskPickerView::chooseFolderAndCopy);
  row->addWidget(makeCopy);

  auto* openImage = actionButton("Open Image or Copy…", "doc.zipper",
                                 "Scan a protective copy, or a disk image (.img, .dd or read-only .dmg).",
                                 "workflow.picker.open-image", actions_);
  openImage->setEnabled(model().canOpenImageOrCopy());
  connect(openImage, &QAbstractButton::clicked, this, &DiskPickerView::chooseImageOrCopy);
  row->addWidget(openImage);

  addSelectedSourceActions();
  // The wrapping layout's new height has to reach the workspace column.
  actions_->updateGeometry();
  // The notice banners' buttons and the saved-scan panel also depend on running work, so they are
  // rebuilt with the actions.
  rebuildNotices();
}

void DiskPickerView::addSelectedSourceActions() {
  QLayout* row = actions_->layout();
  // While an image export runs, its progress row replaces every selected-source action, whatever
  // is selected.
  if (model().isExportingImage()) {
    auto* progress = clearWidget(actions_);
    progress->setObjectName(QStringLiteral("workflow.picker.export-progress"));
    auto* line = new QHBoxLayout(progress);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* bar = new VeltraProgressBar(model().imageExportFraction(), localized("Export progress"), progress);
    bar->setFixedWidth(90);
    exportBar_ = bar;
    auto* text = new ThemedLabel(q(pickerExportingText(model().imageExportFraction())), Theme::textSecondary,
                                 KitPainting::systemFont(12, FontWeight::medium), progress);
    text->setObjectName(QStringLiteral("workflow.picker.export-text"));
    text->setTextFormat(Qt::PlainText);
    exportText_ = text;
    auto* cancel = new VeltraButton(localized("Cancel"), SecondaryButtonStyle{VeltraControlSize::compact}, progress);
    cancel->setObjectName(QStringLiteral("workflow.picker.export-cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] {
      // Cancel does nothing when no cancel call was supplied.
      if (calls_.cancelImageExport) calls_.cancelImageExport();
    });
    line->addWidget(bar, 0, Qt::AlignVCenter);
    line->addWidget(text, 0, Qt::AlignVCenter);
    line->addWidget(cancel, 0, Qt::AlignVCenter);
    // At least a button's height, and as tall as the Cancel button grows with the text.
    progress->setMinimumHeight(VeltraButton::controlHeight(VeltraControlSize::compact));
    row->addWidget(progress);
    return;
  }
  const auto selected = model().selectedDisk();
  // Cards get no extra actions; only file-backed sources continue past this point.
  if (!selected || !selected->fileSource) return;
  // Everything is also refused by the model when it runs; the stage and the running work
  // decide here only what is enabled.
  if (isProtectiveCopy(*selected)) {
    const std::vector<RemovableDisk> cards = calls_.cardsToContinueFrom();
    // Continue Copy is offered only when some card can be continued from. Its menu lists each card
    // by name and size.
    if (!cards.empty()) {
      auto* continueCopy =
          actionButton("Continue Copy…", "arrow.clockwise.circle",
                       "Choose the card that was copied. It is checked to be the same card before anything continues.",
                       "workflow.picker.continue-copy", actions_);
      continueCopy->setEnabled(calls_.mayContinueProtectiveCopy());
      // Parented to the button, the menu is deleted with it at the next rebuild.
      auto* menu = new QMenu(continueCopy);
      menu->setObjectName(QStringLiteral("workflow.picker.continue-copy.menu"));
      for (const RemovableDisk& card : cards) {
        const std::string title = L10n::formatted("From %@ (%@)", L10n::Table::localizable,
                                                  {card.displayName(), ByteCountText::file(card.sizeBytes)});
        QAction* item = menu->addAction(safeMenuText(q(title)));
        const std::string id = card.id;
        connect(item, &QAction::triggered, this, [this, id] {
          // Permission is checked again when the item is chosen, since the state may have changed
          // while the menu was open.
          if (calls_.mayContinueProtectiveCopy()) calls_.continueProtectiveCopy(id);
        });
      }
      connect(continueCopy, &QAbstractButton::clicked, continueCopy,
              [continueCopy, menu] { menu->popup(continueCopy->mapToGlobal(QPoint(0, continueCopy->height()))); });
      row->addWidget(continueCopy);
    }
    auto* exportImage = actionButton("Export Raw Image…", "square.and.arrow.up",
                                     "Save the copy as a standard .img file that other tools can open.",
                                     "workflow.picker.export-image", actions_);
    exportImage->setEnabled(calls_.mayExportRawImage());
    connect(exportImage, &QAbstractButton::clicked, this, &DiskPickerView::chooseFolderAndExportImage);
    row->addWidget(exportImage);
  }
  // Remove from List is offered for any file-backed source, copy or not. The click checks
  // `canOpenImageOrCopy` again before removing.
  auto* remove = actionButton("Remove from List", "minus.circle", "Takes it off this list. Nothing is deleted.",
                              "workflow.picker.remove-source", actions_);
  remove->setEnabled(model().canOpenImageOrCopy());
  const std::string id = selected->id;
  connect(remove, &QAbstractButton::clicked, this, [this, id] {
    if (model().canOpenImageOrCopy()) model().removeFileSource(id);
  });
  row->addWidget(remove);
}

template <class Run>
auto DiskPickerView::runPanel(Run run) {
  AppModel& m = model();
  m.setDestinationPickerIsPresented(true);
  if (const auto& diagnostics = m.diagnostics())
    diagnostics->record({DiagnosticEvent::destinationPickerPresented, {}, {}});
  auto chosen = run();
  m.setDestinationPickerIsPresented(false);
  if (const auto& diagnostics = m.diagnostics()) {
    diagnostics->record(
        {chosen ? DiagnosticEvent::destinationPickerAccepted : DiagnosticEvent::destinationPickerCancelled, {}, {}});
  }
  return chosen;
}

void DiskPickerView::chooseFolderAndCopy() {
  // The check is repeated here because the suggestion banner's button calls this too, and its
  // enabled state may be out of date.
  if (!calls_.mayMakeProtectiveCopy()) return;
  const auto folder = runPanel([this] {
    RecoveryDestinationPicker picker(calls_.protectiveCopyFolderSafety(),
                                     RecoveryDestinationPicker::Purpose::protectiveCopy);
    return picker.runModal(window());
  });
  // A cancelled panel gives an empty result, and nothing is started.
  if (folder) calls_.startProtectiveCopy(*folder);
}

void DiskPickerView::chooseImageOrCopy() {
  // If opening the panel is not allowed, nothing runs, not even the diagnostics.
  if (!model().canOpenImageOrCopy()) return;
  const auto file = runPanel([this] {
    FileSourceOpenPanel panel;
    return panel.runModal(window());
  });
  if (file) model().openImageOrCopy(*file);
}

void DiskPickerView::chooseFolderAndExportImage() {
  // Like the other panels, the request is refused before any panel opens when the export is not
  // allowed.
  if (!calls_.mayExportRawImage()) return;
  const auto folder = runPanel([this] {
    // The export is checked against its source wherever it starts, the picker included.
    RecoveryDestinationPicker picker(calls_.makeDestinationFolderSafety(),
                                     RecoveryDestinationPicker::Purpose::rawImageExport);
    return picker.runModal(window());
  });
  if (folder) calls_.exportRawImage(*folder);
}

}  // namespace kestrune

namespace kestrune {

bool DiskPickerView::pickerActionsDisabled() const {
  // True with no selection, during storage maintenance, or when media work cannot start. The
  // saved-scan panel uses this to disable its actions.
  return !model().selectedDisk() || model().isStorageMaintenanceActive() || !model().canStartMediaWork();
}

bool DiskPickerView::scanEnabled() const {
  // This adds one condition that `pickerActionsDisabled` lacks: no scan while an image export
  // runs.
  return model().selectedDisk().has_value() && !model().isStorageMaintenanceActive() && !model().isExportingImage() &&
         model().canStartMediaWork();
}

void DiskPickerView::updateScanBar() {
  const auto selected = model().selectedDisk();
  // `selected && …` gives false when nothing is selected, so the caption falls back to the
  // no-selection text.
  caption_->setText(q(pickerFooterCaption({.isStorageMaintenanceActive = model().isStorageMaintenanceActive(),
                                           .anySources = !model().disks().empty(),
                                           .anySelected = selected.has_value(),
                                           .selectedIsFileBacked = selected && selected->isFileBacked()})));
  scanButton_->setTitle(localized(model().resumableSummary() ? "New Scan (Start Over)" : "Scan for Photos"));
  scanButton_->setEnabled(scanEnabled());
  // With a saved scan the button still works through its confirmation, but Return and Enter are
  // turned off.
  const bool returnStarts = scanEnabled() && !model().resumableSummary();
  returnShortcut_->setEnabled(returnStarts);
  enterShortcut_->setEnabled(returnStarts);
}

void DiskPickerView::startScan() {
  if (!scanEnabled()) return;
  // Confirmation is asked only when a saved scan would be replaced; declining leaves everything as
  // it was.
  if (model().resumableSummary()) {
    // A new scan replaces the saved one; the user says so first.
    const ConfirmationRequest request{
        .title = L10n::string("Start over with a new scan?"),
        .message = L10n::string("The saved scan of this source is replaced by the new one. Recovered photos are not "
                                "affected."),
        .confirmTitle = L10n::string("New Scan (Start Over)"),
        .cancelTitle = L10n::string("Cancel"),
        .destructive = true};
    if (!PanelRunners::current().confirm(window(), request)) return;
  }
  model().startScan();
}

void DiskPickerView::confirmForgetSavedScan() {
  // Without a forget call, nothing is asked.
  if (!calls_.forgetSavedScan) return;
  const ConfirmationRequest request{
      .title = L10n::string("Forget this card's saved scan?"),
      .message = L10n::string("You can scan it again from the start. Recovered photos are not affected."),
      .confirmTitle = L10n::string("Forget Saved Scan"),
      .cancelTitle = L10n::string("Cancel"),
      .destructive = true};
  if (PanelRunners::current().confirm(window(), request)) calls_.forgetSavedScan();
}

void DiskPickerView::rebuildNotices() {
  // `errorText_` is dropped with the old banner, so a later focus move cannot reach a label
  // awaiting deletion.
  clearLayout(noticeColumn_);
  errorText_.clear();
  const AppModel& m = model();
  // Banners stack in a fixed order: error, protective-copy suggestion, picker notice, then the
  // saved-scan panel.
  if (const auto& error = m.errorMessage()) {
    auto* banner = new PickerNoticeBanner({.symbol = "exclamationmark.triangle.fill",
                                           .tint = Theme::warning,
                                           .fill = Theme::warning,
                                           .fillOpacity = 0.1,
                                           .border = Theme::warning,
                                           .borderOpacity = 0.35},
                                          q(*error), Theme::Typography::body(), nullptr, noticeColumn_->parentWidget());
    banner->setObjectName(QStringLiteral("workflow.picker.error"));
    // Reachable by the focus hop, so that assistive technologies read a new error.
    banner->textLabel()->setFocusPolicy(Qt::TabFocus);
    errorText_ = banner->textLabel();
    noticeColumn_->addWidget(banner);
  }
  if (m.protectiveCopySuggestion()) {
    auto* button =
        new VeltraButton(localized("Make a Protective Copy"), SecondaryButtonStyle{VeltraControlSize::compact});
    button->setSymbol("shippingbox");
    // The enabled state is taken at build time. `rebuildActions` refreshes it because it runs this
    // rebuild after any change to running work.
    button->setEnabled(calls_.mayMakeProtectiveCopy());
    connect(button, &QAbstractButton::clicked, this, &DiskPickerView::chooseFolderAndCopy);
    const QString text = q(AppModel::protectiveCopySuggestionText());
    auto* banner = new PickerNoticeBanner({.symbol = "shippingbox",
                                           .tint = Theme::accentForeground,
                                           .fill = Theme::accentTint,
                                           .fillOpacity = 1,
                                           .border = Theme::accent,
                                           .borderOpacity = 0.35},
                                          text, Theme::Typography::control(), button, noticeColumn_->parentWidget());
    banner->setObjectName(QStringLiteral("workflow.picker.suggestion"));
    banner->textLabel()->setObjectName(QStringLiteral("workflow.picker.copy-suggestion"));
    noticeColumn_->addWidget(banner);
  }
  if (const auto& notice = m.pickerNotice()) {
    auto* banner =
        new PickerNoticeBanner({.symbol = "info.circle.fill",
                                .tint = Theme::info,
                                .fill = Theme::info,
                                .fillOpacity = 0.1,
                                .border = Theme::info,
                                .borderOpacity = 0.35},
                               q(*notice), Theme::Typography::body(), nullptr, noticeColumn_->parentWidget());
    banner->setObjectName(QStringLiteral("workflow.picker.notice-banner"));
    banner->textLabel()->setObjectName(QStringLiteral("workflow.picker.notice"));
    noticeColumn_->addWidget(banner);
  }
  if (const auto& summary = m.resumableSummary()) {
    // View Results opens the saved session without continuing the scan; Continue opens it and
    // resumes.
    SavedScanPanel::Actions actions{.viewResults = [this] { model().openSession(false); },
                                    .continueScan = [this] { model().openSession(true); },
                                    .forget = {}};
    // The forget action is offered only when the call exists, and it confirms first.
    if (calls_.forgetSavedScan) actions.forget = [this] { confirmForgetSavedScan(); };
    noticeColumn_->addWidget(
        new SavedScanPanel(*summary, pickerActionsDisabled(), std::move(actions), noticeColumn_->parentWidget()));
  }
}

void DiskPickerView::errorMessageChanged() {
  const auto& error = model().errorMessage();
  // Focus moves only for an error that is present and differs from the last one seen. For example,
  // "A" followed by "A" again does not move it. "A", then no error, then "A" does, because
  // clearing the error resets the remembered value.
  const bool moved = error.has_value() && error != lastErrorMessage_;
  lastErrorMessage_ = error;
  if (!moved) return;
  // After the banner is laid out, so that the text is on screen when it takes the focus.
  QTimer::singleShot(0, this, [this] {
    // Checked when the timer fires, since a rebuild in between may have removed the banner.
    if (errorText_) errorText_->setFocus(Qt::OtherFocusReason);
  });
}

}  // namespace kestrune
