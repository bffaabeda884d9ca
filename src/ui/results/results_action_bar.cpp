/*
 * Builds the results screen's bottom bar: a selection summary (or, while a raw image exports, a
 * progress row with Cancel), the chosen destination folder, a Choose Folder button and the Recover
 * button with its Ctrl+R shortcut. Each model change schedules a refresh. refresh() reads the
 * model, rewrites every text, visibility and enabled state, then calls arrange(), which picks a
 * one-row or two-row layout from the width the controls need. Recovery runs through
 * recoverSelection(), which uses the remembered folder or presents the picker, starts the model's
 * recovery and requests the recovery sheet. followRecoveryEnd() forgets a remembered folder that
 * another drive now answers for and asks again.
 */
#include "ui/results/results_action_bar.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "catalog/results_selection_summary.hpp"
#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/base/recovery_destination_picker.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/safe_display_text.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/veltra_button.hpp"
#include "ui/kit/veltra_progress_bar.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// Looks up the localised string keyed by its English text.
QString loc(std::string_view english) { return q(L10n::string(english)); }

// The folder symbol before the destination's name.
class FolderGlyph : public QWidget {
 public:
  explicit FolderGlyph(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setAccessibleName(QString());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QPixmap icon = KitPainting::symbol("folder", 12.5, Theme::color(Theme::textSecondary, this),
                                             FontWeight::regular, devicePixelRatioF());
    // The pixmap's size in points, centred in the 16 × 16 glyph.
    const QSizeF size = QSizeF(icon.size()) / icon.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), icon);
  }
};

// Lists only files that are both visible and selected; null entries are skipped. The full
// selection is passed as well, and a missing meta map is replaced by one shared empty map.
ResultsSelectionSummary summaryOf(const AppModel& model) {
  std::vector<RecoveredFile> visible;
  for (const auto& file : model.visibleFiles()) {
    if (file && model.selection().contains(file->id)) visible.push_back(*file);
  }
  static const MetaMap kNoMeta;
  return ResultsSelectionSummary::make(visible, model.selection(), model.meta() ? *model.meta() : kNoMeta);
}

}  // namespace

// 0 gives "Recover Photos", 1 the singular, and 5 goes through the format as "Recover 5 Photos".
std::string ResultsActionBar::recoverButtonTitle(std::int64_t selectedCount) {
  if (selectedCount == 0) return L10n::string("Recover Photos");
  if (selectedCount == 1) return L10n::string("Recover 1 Photo");
  return L10n::formatted("Recover %lld Photos", L10n::Table::localizable, {selectedCount});
}

std::string ResultsActionBar::selectionDetail(const ResultsSelectionSummary& summary, bool isScanning) {
  std::string out = summary.breakdown();
  if (isScanning) {
    // The separator is added only after a non-empty breakdown, so while scanning with no breakdown
    // the hint stands alone.
    if (!out.empty()) out += " · ";
    out += L10n::string("Pause the scan to recover photos.");
  }
  return out;
}

ResultsActionBar::ResultsActionBar(ModelBridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge), model_(bridge.model()) {
  setObjectName(QStringLiteral("results.action-bar"));
  setMinimumHeight(kMinimumHeight);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  divider_ = new HairlineDivider(Qt::Horizontal, HairlineDivider::Role::separator, this);
  outer->addWidget(divider_);
  // arrange() switches this row between a horizontal and a vertical direction. Its stretch of 1
  // gives it the height left under the divider.
  row_ = new QBoxLayout(QBoxLayout::LeftToRight);
  row_->setContentsMargins(16, 8, 16, 8);
  row_->setSpacing(16);
  outer->addLayout(row_, 1);
  auto* row = row_;
  summary_ = new QWidget(this);
  summary_->setObjectName(QStringLiteral("results.selection-summary"));
  auto* lines = new QVBoxLayout(summary_);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  summaryTitle_ = new ElidingLabel(QString(), Theme::textPrimary,
                                   Theme::font(13, FontWeight::semibold, TextStyle::body), 1, Qt::ElideRight, summary_);
  summaryDetail_ =
      new ElidingLabel(QString(), Theme::textSecondary, Theme::Typography::supporting(), 1, Qt::ElideRight, summary_);
  lines->addWidget(summaryTitle_);
  lines->addWidget(summaryDetail_);
  // Ignored width: the summary's text never widens the bar, and it takes what the controls leave,
  // at least 120 points.
  summary_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  summary_->setMinimumWidth(120);
  row->addWidget(summary_, 1, Qt::AlignVCenter);

  // The export row sits in the same row as the summary; refresh() shows exactly one of them.
  export_ = new QWidget(this);
  auto* exportRow = new QHBoxLayout(export_);
  exportRow->setContentsMargins(0, 0, 0, 0);
  exportRow->setSpacing(8);
  // Starts at 0.0 so the bar is determinate from the start and never sweeps.
  exportBar_ = new VeltraProgressBar(0.0, loc("Exporting the raw image"), export_);
  exportBar_->setFixedWidth(120);
  exportText_ = new ElidingLabel(QString(), Theme::textSecondary, KitPainting::systemFont(12.5, FontWeight::medium), 1,
                                 Qt::ElideRight, export_);
  auto* exportCancel = new VeltraButton(loc("Cancel"), SecondaryButtonStyle{VeltraControlSize::compact}, export_);
  exportCancel->setSymbol("xmark");
  exportCancel->setObjectName(QStringLiteral("results.export-image.cancel"));
  // The export reads the flag on its own queue; the token guards it with its own lock.
  connect(exportCancel, &QAbstractButton::clicked, this, [this] {
    // The token is null when no export is running, and the click then does nothing.
    if (const auto& token = model_.imageExportCancellation()) token->cancel();
  });
  exportRow->addWidget(exportBar_, 0, Qt::AlignVCenter);
  exportRow->addWidget(exportText_, 1);
  exportRow->addWidget(exportCancel, 0, Qt::AlignVCenter);
  row->addWidget(export_, 1);

  // The destination and the buttons form one widget, so arrange() can move them as a unit.
  controls_ = new QWidget(this);
  auto* slot = new QHBoxLayout(controls_);
  slot->setContentsMargins(0, 0, 0, 0);
  slot->setSpacing(8);
  auto* to = new ElidingLabel(loc("To"), Theme::textSecondary, Theme::font(12, FontWeight::regular, TextStyle::body), 1,
                              Qt::ElideRight, controls_);
  // As wide as its text in its font of the moment: a fixed width would cut it once the text grows.
  to->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  slot->addWidget(to, 0, Qt::AlignVCenter);
  destination_ = new QWidget(controls_);
  destination_->setObjectName(QStringLiteral("results.destination"));
  auto* label = new QHBoxLayout(destination_);
  label->setContentsMargins(0, 0, 0, 0);
  label->setSpacing(4);
  label->addWidget(new FolderGlyph(destination_));
  destinationName_ =
      new ElidingLabel(QString(), Theme::textPrimary, Theme::font(12.5, FontWeight::medium, TextStyle::body), 1,
                       Qt::ElideMiddle, destination_);
  // The name's own width, measured again whenever its text or its font changes, up to the room
  // the slot leaves it beside the folder glyph.
  destinationName_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  // 160 points: the 180-point slot less the 16-point glyph and the 4-point spacing.
  destinationName_->setMaximumWidth(180 - 20);
  label->addWidget(destinationName_, 1);
  destination_->setMaximumWidth(180);
  slot->addWidget(destination_, 0, Qt::AlignVCenter);
  chooseFolder_ = new VeltraButton(loc("Choose Folder…"), SecondaryButtonStyle{VeltraControlSize::compact}, controls_);
  chooseFolder_->setObjectName(QStringLiteral("results.choose-folder"));
  chooseFolder_->setSymbol("folder.badge.plus");
  chooseFolder_->setToolTip(
      loc("Choose a folder on a different drive for the recovered photos. Nothing is written to the card."));
  connect(chooseFolder_, &QAbstractButton::clicked, this, [this] { chooseRecoveryFolder(); });
  slot->addWidget(chooseFolder_, 0, Qt::AlignVCenter);
  // Only in the narrow arrangement does the row of controls span the bar.
  slot->addStretch(0);

  recover_ = new VeltraButton(q(recoverButtonTitle(0)), PrimaryButtonStyle{VeltraControlSize::main}, controls_);
  recover_->setObjectName(QStringLiteral("workflow.results.recover-selected"));
  recover_->setSymbol("square.and.arrow.down");
  // Shown also while the search field holds Ctrl+R: the key names the button's shortcut.
  recover_->setKeyCap(QStringLiteral("⌘R"));
  connect(recover_, &QAbstractButton::clicked, this, [this] { recoverSelection(); });
  // Together with the slot's own 8-point spacing this leaves 16 points before the Recover button.
  slot->addSpacing(8);
  slot->addWidget(recover_, 0, Qt::AlignVCenter);
  row->addWidget(controls_, 0, Qt::AlignVCenter);

  shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
  // Fires anywhere in the window, even while the button is disabled, so the handler checks the
  // enabled state again. setShortcutSuspended switches it off.
  shortcut_->setContext(Qt::WindowShortcut);
  connect(shortcut_, &QShortcut::activated, this, [this] {
    if (recover_->isEnabled()) recoverSelection();
  });

  connect(&bridge_, &ModelBridge::changed, this, [this](ModelProperty property) {
    (void)property;
    scheduleRefresh();
  });
  // Brings texts and states in line with the model before the first change arrives.
  refresh();
}

bool ResultsActionBar::canStartRecovery() const {
  return model_.canStartMediaWork() && model_.canContinueResultFileAction();
}

bool ResultsActionBar::recoverEnabled() const {
  // Beyond being allowed to start, this needs at least one visible selected photo and no image
  // export running.
  return model_.visibleSelectionCount() >= 1 && !model_.isExportingImage() && canStartRecovery();
}

bool ResultsActionBar::canChooseRecoveryFolder() const { return !model_.isExportingImage() && canStartRecovery(); }

void ResultsActionBar::setHostedInFrame() {
  // Hosted in a frame: no divider, margins or minimum height, and paintEvent leaves the background
  // to the frame. arrange() then counts no margins.
  hosted_ = true;
  divider_->hide();
  row_->setContentsMargins(0, 0, 0, 0);
  setMinimumHeight(0);
  arrange();
}

// Only the shortcut is suspended; the button can still be clicked.
void ResultsActionBar::setShortcutSuspended(bool suspended) { shortcut_->setEnabled(!suspended); }

std::optional<std::filesystem::path> ResultsActionBar::presentRecoveryFolderPicker() {
  if (!model_.canStartMediaWork() || !model_.canContinueResultFileAction()) return std::nullopt;
  if (!model_.canStartMediaWork() || !model_.canContinueResultFileAction()) return std::nullopt;
  auto safety = model_.makeDestinationFolderSafety();
  // Without a destination safety check nothing is presented and no folder is returned.
  if (!safety) return std::nullopt;
  // The flag is raised around the modal run, and diagnostics record whether the picker was
  // presented, cancelled or accepted.
  model_.setDestinationPickerIsPresented(true);
  model_.diagnostics()->record({DiagnosticEvent::destinationPickerPresented, std::nullopt, std::nullopt});
  RecoveryDestinationPicker picker(std::move(safety), RecoveryDestinationPicker::Purpose::recovery);
  const auto chosen = picker.runModal(window());
  model_.setDestinationPickerIsPresented(false);
  if (!chosen) {
    model_.diagnostics()->record({DiagnosticEvent::destinationPickerCancelled, std::nullopt, std::nullopt});
    return std::nullopt;
  }
  model_.diagnostics()->record({DiagnosticEvent::destinationPickerAccepted, std::nullopt, std::nullopt});
  // Stored in the model, so later recoveries reuse the folder without asking.
  model_.setChosenRecoveryFolder(*chosen);
  return chosen;
}

void ResultsActionBar::chooseRecoveryFolder() {
  if (!canStartRecovery()) return;
  // The result is not needed here: the folder is kept in the model and the next refresh shows it.
  presentRecoveryFolderPicker();
}

void ResultsActionBar::recoverSelection() {
  if (!canStartRecovery()) return;
  if (model_.visibleSelectionCount() < 1) return;
  if (!model_.canStartMediaWork() || !model_.canContinueResultFileAction()) return;
  std::optional<std::filesystem::path> folder = model_.chosenRecoveryFolder();
  // Only a folder that came from the model, not one just picked, is checked again when the
  // recovery ends.
  const bool remembered = folder.has_value();
  if (!folder) folder = presentRecoveryFolderPicker();
  if (!folder) return;
  // The result before recover() lets a new result produced during the call, such as an immediate
  // error, be told apart. A result equal to the previous one is not told apart.
  const std::optional<std::string> previous = model_.recoverResult();
  const QString folderName = QString::fromStdString(folder->filename().string());
  model_.recover(*folder);
  const bool started = model_.isRecovering();
  // Set only when a recovery is running, so followRecoveryEnd() has something to follow.
  awaitingRememberedFolderCheck_ = remembered && started;
  // The sheet is requested when a recovery started or a new result appeared, and gets the folder's
  // last path component.
  if (started || (model_.recoverResult() && model_.recoverResult() != previous)) {
    emit recoverySheetRequested(folderName);
  }
}

void ResultsActionBar::followRecoveryEnd() {
  // Nothing to do unless this bar started a recovery with a remembered folder and that recovery
  // has stopped.
  if (!awaitingRememberedFolderCheck_ || model_.isRecovering()) return;
  // Neither a result nor an outcome yet: the flag stays set and a later call checks again.
  if (!model_.recoverResult() && !model_.lastRecoveryOutcome()) return;
  awaitingRememberedFolderCheck_ = false;
  const auto& result = model_.recoverResult();
  // Only an error whose text ends with the folder-changed text leads on; any other end just clears
  // the flag.
  if (!model_.recoverResultIsError() || !result || !result->ends_with(AppModel::recoveryFolderChangedText())) return;
  // Another drive answers at the remembered path: forget it and ask for the folder again, after
  // the model has finished publishing this end.
  QTimer::singleShot(0, this, [this] {
    // With the folder forgotten, recoverSelection() presents the picker, and because the folder is
    // then not remembered, the check is not armed again.
    model_.setChosenRecoveryFolder(std::nullopt);
    recoverSelection();
  });
}

void ResultsActionBar::scheduleRefresh() { refreshCall_.request(); }

void ResultsActionBar::refresh() {
  // While exporting, the progress row replaces the summary; the Recover button and the folder
  // picker are disabled as well.
  const bool exporting = model_.isExportingImage();
  summary_->setVisible(!exporting);
  export_->setVisible(exporting);
  if (exporting) {
    const double fraction = model_.imageExportFraction();
    exportBar_->setValue(fraction);
    // Truncated like the bar's own value text: 0.427 reads 42.
    const auto p = static_cast<std::int64_t>(std::trunc(std::clamp(fraction, 0.0, 1.0) * 100));
    exportText_->setText(q(L10n::formatted("Exporting the raw image %lld%%…", L10n::Table::localizable, {p})));
  }
  const ResultsSelectionSummary summary = summaryOf(model_);
  // The two states use different fonts, so the fonts are set again on every refresh, not just the
  // texts.
  if (summary.count == 0) {
    summaryTitle_->setFont(Theme::font(13, FontWeight::semibold, TextStyle::body));
    summaryTitle_->setText(loc("Select the photos you want back"));
    summaryDetail_->setFont(Theme::Typography::supporting());
    summaryDetail_->setText(
        loc(model_.isScanning() ? "Pause the scan to recover photos."
                                : "Click a photo to select it. Space opens Preview. Ctrl+A selects everything shown."));
  } else {
    summaryTitle_->setFont(KitPainting::systemFont(13, FontWeight::semibold));
    summaryTitle_->setText(q(summary.title()));
    summaryDetail_->setFont(KitPainting::systemFont(11.5, FontWeight::regular));
    summaryDetail_->setText(q(selectionDetail(summary, model_.isScanning())));
  }
  // Read as a single element: "title, detail".
  summary_->setAccessibleName(summaryTitle_->text() + QStringLiteral(", ") + summaryDetail_->text());

  const auto& folder = model_.chosenRecoveryFolder();
  // Hidden when no folder has been chosen. The name passes through safeDisplayText, and the full
  // path goes to the tooltip.
  destination_->setVisible(folder.has_value());
  if (folder) {
    const QString name = safeDisplayText(QString::fromStdString(folder->filename().string()));
    destinationName_->setText(name);
    destination_->setToolTip(safeToolTipText(QString::fromStdString(folder->string())));
    destination_->setAccessibleName(
        q(L10n::formatted("Destination folder %@", L10n::Table::localizable, {name.toStdString()})));
  }
  chooseFolder_->setEnabled(canChooseRecoveryFolder());

  // The count is the visible selection, the same count recoverEnabled() checks.
  recover_->setTitle(q(recoverButtonTitle(model_.visibleSelectionCount())));
  recover_->setEnabled(recoverEnabled());
  recover_->setToolTip(loc(model_.isScanning() ? "Pause the scan first. Recovery is disabled while scanning."
                                               : "Recover the selected photos to the chosen folder."));
  // The button's and the folder's widths follow their texts, which may no longer fit beside the
  // summary though the bar's own width stays as it was.
  arrange();
}

void ResultsActionBar::setLargeText(bool largeText) {
  if (largeText == largeText_) return;
  largeText_ = largeText;
  // Large text allows the summary up to three lines. updateGeometry() is needed because the bar's
  // height hint changes with them.
  const int lines = largeText_ ? 3 : 1;
  summaryTitle_->setMaxLines(lines);
  summaryDetail_->setMaxLines(lines);
  updateGeometry();
  arrange();
}

void ResultsActionBar::arrange() {
  // Wide: summary, then the controls, on one row. Narrow: the summary above a row of the
  // destination, flexible space and the button.
  constexpr int kSummaryRoom = 220;
  const int margins = hosted_ ? 0 : 32;
  // Outside a frame, with controls needing 300 points, the single row needs at least 32 + 220 + 16
  // + 300 = 568 points.
  const bool wide = width() >= margins + kSummaryRoom + 16 + controls_->sizeHint().width();
  row_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  row_->setSpacing(wide ? 16 : 8);
  if (auto* slot = qobject_cast<QHBoxLayout*>(controls_->layout())) {
    // The stretch before the spacing and the button.
    if (QLayoutItem* item = slot->itemAt(slot->indexOf(chooseFolder_) + 1); item && item->spacerItem()) {
      slot->setStretch(slot->indexOf(chooseFolder_) + 1, wide ? 0 : 1);
    }
  }
  // Narrow: no alignment, so the controls widget fills the row's width.
  row_->setAlignment(controls_, wide ? Qt::AlignVCenter : Qt::Alignment{});
}

void ResultsActionBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange();
}

void ResultsActionBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The desktop's text size changed: whether the controls still fit beside the summary is decided
  // again once every label of the bar has its new type.
  if (event->type() == QEvent::FontChange) arrangeCall_.request();
}

void ResultsActionBar::paintEvent(QPaintEvent*) {
  // Hosted in a frame, the bar paints nothing of its own.
  if (hosted_) return;
  QPainter painter(this);
  painter.fillRect(rect(), Theme::color(Theme::panel, this));
}

}  // namespace kestrune
