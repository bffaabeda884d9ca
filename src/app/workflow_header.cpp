#include "app/workflow_header.hpp"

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
#include "ui/kit/hairline_divider.hpp"
#include "ui/kit/theme.hpp"
#include "ui/kit/themed_label.hpp"
#include "ui/kit/veltra_button.hpp"

namespace kestrune {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString localized(std::string_view english) { return q(L10n::string(english)); }

bool containsNumber(const QString& text) {
  for (const QChar c : text) {
    if (c.isNumber()) return true;
  }
  return false;
}

QFont subtitleFont(const QString& subtitle) {
  if (!containsNumber(subtitle)) return Theme::Typography::supporting();
  // Digits that keep their width, so a running count does not make the line jitter.
  QFont font = Theme::Typography::supporting();
  font.setFamily(QStringLiteral("monospace"));
  font.setStyleHint(QFont::Monospace);
  font.setPointSizeF(11.5);
  font.setWeight(QFont::Normal);
  return font;
}

VeltraButton* utilityButton(const char* symbol, std::string_view tip, std::string_view label, const char* identifier,
                            QWidget* parent) {
  auto* button = new VeltraButton(QString(), GhostButtonStyle{VeltraControlSize::compact, true}, parent);
  button->setSymbol(symbol);
  button->setToolTip(localized(tip));
  button->setAccessibleName(localized(label));
  button->setObjectName(QString::fromLatin1(identifier));
  return button;
}

}  // namespace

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
  return L10n::formatted(count == 1 ? "%lld photo" : "%lld photos", L10n::Table::localizable, {count});
}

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
  if (state.canResumeScan) return L10n::string("Scan paused · no photos found so far");
  return L10n::string("Scan incomplete · no photos found so far");
}

WorkflowHeader::WorkflowHeader(ModelBridge& bridge, AppearanceController& appearance, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
  setObjectName(QStringLiteral("workflow.header"));
  setMinimumHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kLeadingInset, 0, 16, 0);
  row->setSpacing(10);

  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(QStringLiteral(":/app/thekestrune.svg")).pixmap(32, 32));
  icon->setFixedSize(32, 32);
  icon->setAccessibleName(QString());
  row->addWidget(icon);

  auto* identity = new QWidget(this);
  auto* column = new QVBoxLayout(identity);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  auto* name = new ThemedLabel(localized("The Kestrune"), Theme::textPrimary, Theme::Typography::identity(), identity);
  name->setTextFormat(Qt::PlainText);
  subtitle_ = new ThemedLabel(QString(), Theme::textSecondary, Theme::Typography::supporting(), identity);
  subtitle_->setObjectName(QStringLiteral("workflow.header.subtitle"));
  subtitle_->setTextFormat(Qt::PlainText);
  // The name column gives way to the controls in a narrow window.
  subtitle_->setMinimumWidth(0);
  subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The two lines sit together in the middle of the strip.
  column->addStretch(1);
  column->addWidget(name);
  column->addWidget(subtitle_);
  column->addStretch(1);
  row->addWidget(identity, 1);
  row->addSpacing(12);

  auto* help =
      utilityButton("questionmark.circle", "Open The Kestrune Guide", "Get Help", "workflow.header.get-help", this);
  auto* settings = utilityButton("gearshape", "Open Settings", "Settings", "workflow.header.settings", this);
  connect(help, &QAbstractButton::clicked, this, &WorkflowHeader::helpRequested);
  connect(settings, &QAbstractButton::clicked, this, &WorkflowHeader::settingsRequested);
  row->addWidget(help);
  row->addWidget(settings);
  auto* divider = new HairlineDivider(Qt::Vertical, HairlineDivider::Role::separator, this);
  divider->setFixedHeight(16);
  row->addSpacing(4);
  row->addWidget(divider);
  row->addSpacing(4);
  row->addWidget(new AppearancePicker(appearance, SegmentedPicker::Presentation::iconOnly,
                                      QStringLiteral("workflow.header.appearance"), this));

  connect(&bridge_, &ModelBridge::changed, this, [this] { refresh(); });
  refresh();
}

QString WorkflowHeader::subtitle() const { return subtitle_->text(); }

void WorkflowHeader::refresh() {
  const QString text = q(workflowHeaderSubtitle(WorkflowHeaderState::of(bridge_.model())));
  if (text == subtitle_->text()) return;
  subtitle_->setFont(subtitleFont(text));
  subtitle_->setText(text);
  subtitle_->setToolTip(QString());
}

void WorkflowHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::color(Theme::panel, this));
  // The separator along the bottom edge.
  painter.fillRect(QRectF(0, height() - 1, width(), 1), Theme::color(Theme::separator, this));
}

}  // namespace kestrune
