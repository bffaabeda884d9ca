/*
 * Builds and lays out the header strip of the workflow window and derives its status line from the
 * model. WorkflowHeaderState::of copies what the line needs, workflowHeaderSubtitle picks the text
 * by its first matching rule, and workflowHeaderSubtitleFont picks its type. The WorkflowHeader
 * constructor makes its widgets once. arrange() puts those same widgets into a one-row or
 * three-row layout, and refresh() reruns on every ModelBridge::changed. nameIdentity() keeps the
 * heading's accessible name in step with both the text and the arrangement.
 */
#include "app/workflow_header.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "model/app_model.hpp"
#include "platform/l10n.hpp"
#include "shell/appearance_controller.hpp"
#include "ui/base/model_bridge.hpp"
#include "ui/kit/appearance_picker.hpp"
#include "ui/kit/eliding_label.hpp"
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_painting.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// Looks up the English text in the localization table and converts it to a QString.
QString localized(std::string_view english) { return q(L10n::string(english)); }

// A compact ghost button that shows only a symbol. The tooltip and the accessible name are
// localized separately, and the identifier becomes the object name.
VeltraButton* utilityButton(const char* symbol, std::string_view tip, std::string_view label, const char* identifier,
                            QWidget* parent) {
  auto* button = new VeltraButton(QString(), GhostButtonStyle{VeltraControlSize::compact, true}, parent);
  button->setSymbol(symbol);
  button->setToolTip(localized(tip));
  button->setAccessibleName(localized(label));
  button->setObjectName(QString::fromLatin1(identifier));
  return button;
}

// Makes the identity widget report itself to accessibility as a heading.
class IdentityInterface : public KitAccessibility::ElementInterface {
 public:
  explicit IdentityInterface(WorkflowHeaderIdentity* identity)
      : ElementInterface(identity, {QAccessible::Heading, {}, {}, {}}) {}
};

}  // namespace

WorkflowHeaderIdentity::WorkflowHeaderIdentity(QWidget* parent) : QWidget(parent) {
  // Registers the heading interface for this widget type before the widget is used.
  KitAccessibility::install<WorkflowHeaderIdentity, IdentityInterface>();
  setObjectName(QStringLiteral("workflow.header.identity"));
}

// Takes a snapshot of the model, so the status rules can be tested without one. The file count is
// the size of the model's file list.
WorkflowHeaderState WorkflowHeaderState::of(const AppModel& model) {
  return WorkflowHeaderState{.stage = model.stage(),
                             .isRecovering = model.isRecovering(),
                             .recoverDone = model.recoverDone(),
                             .recoverTotal = model.recoverTotal(),
                             .isScanning = model.isScanning(),
                             .fileCount = static_cast<std::int64_t>(model.files().size()),
                             .totalBytes = model.totalBytes(),
                             .bytesScanned = model.bytesScanned(),
                             .canResumeScan = model.canResumeScan()};
}

std::string workflowHeaderPhotoCountText(std::int64_t count) {
  // Picks the singular text only for exactly 1, so 0 and 2 both read "photos".
  return L10n::formatted(count == 1 ? "%lld photo" : "%lld photos", L10n::Table::localizable, {count});
}

QFont workflowHeaderSubtitleFont(const QString& subtitle) {
  // Any numeric character counts, not only the ASCII digits.
  const bool counts = std::any_of(subtitle.begin(), subtitle.end(), [](QChar c) { return c.isNumber(); });
  // "Scan complete · no recoverable photos found" has no number and keeps the supporting type.
  // "Recovering 3 of 10 photos…" gets the 11.5-point system font.
  return counts ? KitPainting::systemFont(11.5, FontWeight::regular) : Theme::Typography::supporting();
}

// Any stage other than results has a fixed line. In results the order of the checks decides:
// recovering, then scanning, then photos found, then the kind of empty result.
std::string workflowHeaderSubtitle(const WorkflowHeaderState& state) {
  using Stage = ResultsModelView::Stage;
  switch (state.stage) {
    case Stage::picker:
      return L10n::string("Recover deleted photos from memory cards");
    case Stage::scanning:
      return L10n::string("Scanning the selected card safely…");
    case Stage::copying:
      return L10n::string("Making a protective copy of the card…");
    case Stage::results:
      break;
  }
  // Recovery is checked first and wins over a scan that is still running.
  if (state.isRecovering) {
    return L10n::formatted("Recovering %lld of %lld photos…", L10n::Table::localizable,
                           {state.recoverDone, state.recoverTotal});
  }
  if (state.isScanning) {
    return L10n::formatted("Scanning continues · %@ found", L10n::Table::localizable,
                           {workflowHeaderPhotoCountText(state.fileCount)});
  }
  if (state.fileCount > 0) {
    return L10n::formatted("Review and recover %@", L10n::Table::localizable,
                           {workflowHeaderPhotoCountText(state.fileCount)});
  }
  // Unsigned on purpose: a total of 0 wraps to the largest value and is never complete.
  if (state.totalBytes - 1 < state.bytesScanned) return L10n::string("Scan complete · no recoverable photos found");
  // The scan is unfinished and can be resumed.
  if (state.canResumeScan) return L10n::string("Scan paused · no photos found so far");
  return L10n::string("Scan incomplete · no photos found so far");
}

// The widgets are made once here. arrange() only moves them between layouts, and the ModelBridge
// reference must outlive the header.
WorkflowHeader::WorkflowHeader(ModelBridge& bridge, AppearanceController& appearance, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("workflow.header"));
  setMinimumHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* icon = new QLabel(this);
  // The 32-pixel icon matches the 32 in the 42-pixel offset used in the three-row layout.
  icon->setPixmap(QIcon(QStringLiteral(":/app/thekestrune.svg")).pixmap(32, 32));
  icon->setFixedSize(32, 32);
  icon->setAccessibleName(QString());
  icon_ = icon;

  identity_ = new WorkflowHeaderIdentity(this);
  auto* name =
      new ThemedLabel(localized("The Kestrune"), Theme::textPrimary, Theme::Typography::identity(), identity_);
  name->setObjectName(QStringLiteral("workflow.header.name"));
  name->setTextFormat(Qt::PlainText);
  name_ = name;
  subtitle_ = new ElidingLabel(QString(), Theme::textSecondary, Theme::Typography::supporting(), 1, Qt::ElideRight,
                               this);
  subtitle_->setObjectName(QStringLiteral("workflow.header.subtitle"));
  // The name column gives way to the controls in a narrow window.
  subtitle_->setMinimumWidth(0);

  // The controls sit in one container, so arrange() can move them as a unit between the row and
  // the column.
  controls_ = new QWidget(this);
  controls_->setObjectName(QStringLiteral("workflow.header.controls"));
  auto* controls = new QHBoxLayout(controls_);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(4);
  auto* help = utilityButton("questionmark.circle", "Open The Kestrune Guide", "Get Help", "workflow.header.get-help",
                             controls_);
  auto* settings = utilityButton("gearshape", "Open Settings", "Settings", "workflow.header.settings", controls_);
  connect(help, &QAbstractButton::clicked, this, &WorkflowHeader::helpRequested);
  connect(settings, &QAbstractButton::clicked, this, &WorkflowHeader::settingsRequested);
  controls->addWidget(help);
  controls->addWidget(settings);
  auto* divider = new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator, controls_);
  divider->setFixedHeight(16);
  controls->addSpacing(4);
  controls->addWidget(divider);
  controls->addSpacing(4);
  controls->addWidget(new AppearancePicker(appearance, SegmentedPicker::Presentation::iconOnly,
                                           QStringLiteral("workflow.header.appearance"), controls_));
  // Fixed in both directions, so the controls keep their size while the name column shrinks.
  controls_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  // The layout comes first, so refresh() and nameIdentity() run against the current arrangement.
  // Then the text is set once before any model change arrives.
  arrange();
  connect(&bridge_, &ModelBridge::changed, this, [this] { refresh(); });
  refresh();
}

void WorkflowHeader::setLargeText(bool largeText) {
  // The same value leaves the layout and the accessible name untouched.
  if (largeText == largeText_) return;
  largeText_ = largeText;
  arrange();
  // The accessible name depends on the arrangement, so it is rebuilt after the switch.
  nameIdentity();
}

void WorkflowHeader::moveSubtitleTo(QWidget* parent) {
  // Returns when the parent is already the target, so setParent() and show() run only on a real
  // move.
  if (subtitle_->parentWidget() == parent) return;
  // A new parent hides a widget.
  subtitle_->setParent(parent);
  subtitle_->show();
}

void WorkflowHeader::arrange() {
  // The same widgets in a new arrangement: deleting a layout leaves its widgets alone.
  delete layout();
  // The identity column is rebuilt too, because the subtitle may be added to it or taken out of
  // it.
  delete identity_->layout();
  auto* identity = new QVBoxLayout(identity_);
  identity->setContentsMargins(0, 0, 0, 0);
  identity->setSpacing(1);
  // The name (and in one row the status line) sit together in the middle of their row.
  identity->addStretch(1);
  identity->addWidget(name_);
  // In one row the subtitle lives inside the identity column on a single line. Its Ignored
  // horizontal policy lets it be narrower than its text and elide instead of widening the header.
  if (!largeText_) {
    moveSubtitleTo(identity_);
    subtitle_->setMaxLines(1);
    subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    identity->addWidget(subtitle_);
  }
  identity->addStretch(1);

  // The name row has no parent until it is added to the header's outer layout below.
  auto* nameRow = new QHBoxLayout;
  nameRow->setContentsMargins(0, 0, 0, 0);
  nameRow->setSpacing(10);
  nameRow->addWidget(icon_, 0, Qt::AlignVCenter);
  nameRow->addWidget(identity_, 1);

  if (!largeText_) {
    // One row: 20 pixels of leading inset and 16 of trailing, with the name row taking all spare
    // width and the controls centred vertically.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kLeadingInset, 0, 16, 0);
    row->setSpacing(0);
    row->addLayout(nameRow, 1);
    row->addSpacing(12);
    row->addWidget(controls_, 0, Qt::AlignVCenter);
    setMinimumHeight(kHeight);
    // Lifts any height limit, so the layout alone decides the height in one row.
    setMaximumHeight(QWIDGETSIZE_MAX);
    updateGeometry();
    return;
  }

  // Three rows: the name row, the subtitle under the name, and the controls, with 8 pixels of
  // padding above and below.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kLeadingInset, 8, 16, 8);
  column->setSpacing(8);
  column->addLayout(nameRow);
  // Under the name: past the icon (32) and the row's spacing (10).
  auto* subtitleRow = new QHBoxLayout;
  subtitleRow->setContentsMargins(42, 0, 0, 0);
  // Here the subtitle moves out of the identity column to the header itself, so it is no longer
  // part of the heading.
  moveSubtitleTo(this);
  subtitle_->setMaxLines(2);
  QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Height-for-width lets the layout give the subtitle room for its second line at narrow widths.
  wrapping.setHeightForWidth(true);
  subtitle_->setSizePolicy(wrapping);
  subtitleRow->addWidget(subtitle_, 1);
  column->addLayout(subtitleRow);
  auto* controlsRow = new QHBoxLayout;
  controlsRow->setContentsMargins(0, 0, 0, 0);
  controlsRow->setSpacing(4);
  // The 42-pixel lead and the stretch push the controls to the trailing edge.
  controlsRow->addSpacing(42);
  controlsRow->addStretch(1);
  controlsRow->addWidget(controls_, 0, Qt::AlignVCenter);
  column->addLayout(controlsRow);
  // Only a minimum is set, so the three rows can grow taller than kHeight.
  setMinimumHeight(kHeight);
  updateGeometry();
}

QString WorkflowHeader::subtitle() const { return subtitle_->text(); }

void WorkflowHeader::refresh() {
  // The whole line is derived again from the model on every change, not patched.
  const QString text = q(workflowHeaderSubtitle(WorkflowHeaderState::of(bridge_.model())));
  const QFont font = workflowHeaderSubtitleFont(text);
  // The font is assigned only when it differs from the current one.
  if (subtitle_->font() != font) subtitle_->setFont(font);
  subtitle_->setText(text);
  nameIdentity();
}

void WorkflowHeader::nameIdentity() {
  // In one row the heading reads the status line too; in three rows the line is a text of its own.
  const QString name = static_cast<ThemedLabel*>(name_)->text();
  // In one row this reads, for example, "The Kestrune, Review and recover 5 photos".
  identity_->setAccessibleName(largeText_ ? name : name + QStringLiteral(", ") + subtitle_->text());
}

void WorkflowHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fills the whole strip first, so the separator line is drawn over it.
  painter.fillRect(rect(), Theme::color(Theme::panel, this));
  // The separator along the bottom edge.
  painter.fillRect(QRectF(0, height() - 1, width(), 1), Theme::color(Theme::separator, this));
}

}  // namespace kestrune
